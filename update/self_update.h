#pragma once
// Version check and self-update: the rules applied to what the update server offers, the texts
// of the update panel, the desktop entry of a downloaded version and starting it.
//
// What the server sends is outside input. A release is offered only when every field has the
// expected form: the file name is a plain name inside the program folder (never the running
// program, never its data or bin folder), the download address is http or https, and the size
// and SHA-256 of the file are given, so that the downloaded file can be checked before it is
// ever made executable or started.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace xq {

// Texts of the update panel (UTF-8 here; shown as local text).
inline constexpr const char* kVersionFieldPrefix = "版本v";
inline constexpr const char* kOfferTitle = "发现新版本，是否更新";
inline constexpr const char* kUpdateStartedText = "开始更新";
inline constexpr const char* kUpdateFinishedText = "更新结束";
inline constexpr const char* kUpdateFailedText
    = "抱歉，自动更新失败，请到官网下载，下载后，把文件复制到当前目录";
inline constexpr const char* kDriveAdviceText = "建议不要把软件放在C盘或者桌面，可以避免80%的软件异常";
inline constexpr const char* kOpenButtonPrefix = "打开：";
inline constexpr const char* kOpenButtonCaption = "打开最新版";
// Tag of the open button while a checked update is ready.
inline constexpr const char* kUpdateReadyTag = "升级";
// Bytes of the release notes shown in the offer box.
inline constexpr std::size_t kOfferNotesBytes = 200;
// A downloaded program file smaller than this is never offered.
inline constexpr std::int64_t kMinProgramBytes = 80;

// One release as the version manifest describes it. Texts are local (GBK) text; sha256 is 64
// lower-case hex digits.
struct ReleaseInfo {
    std::string version; // "版本"
    std::string notes; // "更新说明"
    std::string time; // "更新时间"
    std::string file_name; // "文件名"
    std::string download_url; // "下载地址"
    std::string sha256; // "sha256"
    std::int64_t size = 0; // "大小"
};

// Reads a release from the manifest's JSON object. False when a key is missing or not text
// ("大小" a non-negative integer, as a number or in decimal digits), the file name is not a
// safe release file name, the address not http or https, or the digest not 64 hex digits.
// `problem` (when given) says which check failed, for the log of a test.
bool read_release_object(const nlohmann::ordered_json& manifest, std::string_view own_file_name,
    ReleaseInfo& out, std::string* problem = nullptr);
// The same from the manifest's bytes, which must be UTF-8 JSON holding an object.
bool read_release(std::string_view manifest_bytes, std::string_view own_file_name, ReleaseInfo& out,
    std::string* problem = nullptr);

// A plain file name for a file beside the program (UTF-8): not empty, no "/" or "\", no "..",
// not "." , no control character, and none of the program's own file name, "data" or "bin"
// (ASCII letter case ignored, as a Windows folder would).
bool is_safe_release_file_name(std::string_view name, std::string_view own_file_name);
// An http or https URL with a host and no control characters or blanks.
bool is_release_download_url(std::string_view url);

// Any non-empty version other than the running one is offered (there is no ordering of
// versions: an older one is offered too).
bool should_offer(std::string_view offered_version, std::string_view running_version);

// The first `max_bytes` bytes of a GBK text, cut before a character that would not fit whole.
std::string cut_gbk(std::string_view gbk_text, std::size_t max_bytes);
// The offer box text: "发现新版本：v" + version + "，更新内容：\r\n" + the first 200 bytes of the
// notes + "\r\nUpgradeTime：" + time (local text).
std::string offer_message(const ReleaseInfo& release);
// "版本v" + the running version (local text).
std::string version_field_text(std::string_view running_version);

// A number as "%.13g" prints it in the C locale, whatever the process locale says.
std::string format_g13(double value);
// "已下载：<received/1024>kb/<total/1024>kb\r\n进度：<received/total*100>%" (local text); a total of
// 0 shows 0 percent.
std::string progress_text(std::int64_t total, std::int64_t received);
// The download is complete when every byte arrived: received == total, counted in bytes.
bool download_complete(std::int64_t total, std::int64_t received);

// Where a release is saved: run folder + "/" + file name (local text), and the temporary name
// it is downloaded to until it has been checked.
std::string release_file_path(const std::string& run_folder, const std::string& file_name);
std::string release_download_path(const std::string& final_path);

// Finishes a downloaded release: the temporary file must have the size and digest the signed
// manifest gives (and at least kMinProgramBytes); then it is made executable (0755) and renamed
// to `final_path`, replacing an older file of that name. On any failure the temporary file is
// deleted and nothing exists under a program name that was not there before. Local paths.
bool install_downloaded_release(const std::string& temporary_path, const std::string& final_path,
    std::int64_t size, const std::string& sha256);

// The user's desktop folder (local text): XQ_MV_DESKTOP_DIR when set (tests), else the
// desktop location of the session.
std::string desktop_folder();
// Creates (replacing) a desktop entry "<name>.desktop" in the desktop folder that starts
// `target`. A name holding a path separator is reduced to its file name without extension;
// "Exec" holds the target quoted (and `arguments`, when given, as one more quoted argument),
// "Path" the target's folder. Window style and hotkey have no meaning in a desktop entry and
// are not written. False when the target is no absolute path or the entry cannot be written.
// Texts are local (GBK); the entry itself is UTF-8, as its format requires.
bool create_desktop_shortcut(const std::string& name, const std::string& target,
    const std::string& arguments = "", const std::string& icon = "", int window_style = 1,
    const std::string& description = "", const std::string& hotkey = "");

// Starts the downloaded release detached, in its own folder, told to wait for the run folder's
// lock (fs/run_folder_lock.h) that this program still holds while it ends. False when it is not an existing
// executable file or could not be started; the caller then keeps running.
bool start_new_version(const std::string& path);

} // namespace xq
