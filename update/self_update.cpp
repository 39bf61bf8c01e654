/*
 * Turns the update server's version manifest into a ReleaseInfo and carries that release through
 * offer, progress display, installation, desktop entry and start. read_release parses the bytes
 * for read_release_object, which checks the fields as UTF-8 and converts them to GBK once all have
 * passed. The download belongs at release_download_path until install_downloaded_release has
 * compared it with the size and digest from the ReleaseInfo; start_new_version comes after that.
 * No signature is checked here, so the manifest bytes must be verified beforehand, as fetch_signed
 * does.
 */
#include "update/self_update.h"

#include "base/encoding.h"
#include "base/text_util.h"
#include "fs/file_ops.h"
#include "fs/run_folder_lock.h"
#include "platform/process.h"
#include "update/manifest.h"
#include "update/system_integration.h"

#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace xq {
namespace {

char ascii_lower(char c)
{
    // Only A to Z change, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
    // through untouched.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ci(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal reads as many bytes from b as a holds.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return ascii_lower(x) == ascii_lower(y);
    });
}

bool starts_with_ci(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && equals_ci(text.substr(0, prefix.size()), prefix);
}

bool has_control_character(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Plain char may be signed: without the cast a byte such as 0xe4 from a Chinese character
        // would be negative and count as a control character.
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
    });
}

// Stores the reason if the caller wants one and returns false, so that a failed check can end in a
// single return statement.
bool fail(std::string* problem, const char* why)
{
    if (problem) {
        *problem = why;
    }
    return false;
}

// A member that must be a JSON string; its UTF-8 value goes to `utf8`.
bool text_member(const nlohmann::ordered_json& manifest, const char* key, std::string& utf8)
{
    const auto it = manifest.find(key);
    // The type is tested first because get<std::string>() throws on a value of another type.
    if (it == manifest.end() || !it->is_string()) {
        return false;
    }
    utf8 = it->get<std::string>();
    return true;
}

bool is_hex_digest(std::string_view text)
{
    // Both letter cases pass here; read_release_object lowers them, since
    // install_downloaded_release compares the digest as exact text.
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

} // namespace

bool is_safe_release_file_name(std::string_view name, std::string_view own_file_name)
{
    // ".." is refused anywhere in the name, so "a..b" fails as well. With both kinds of slash
    // refused too, release_file_path cannot lead out of the run folder.
    if (name.empty() || name == "." || name.find("..") != std::string_view::npos
        || name.find_first_of("/\\") != std::string_view::npos || has_control_character(name)) {
        return false;
    }
    // The final rename replaces a file of the same name, so the running program's own name must
    // not get through.
    return !equals_ci(name, own_file_name) && !equals_ci(name, "data") && !equals_ci(name, "bin");
}

bool is_release_download_url(std::string_view url)
{
    // Index of the first byte after the scheme, where the host has to begin.
    std::size_t rest = 0;
    if (starts_with_ci(url, "http://")) {
        rest = 7;
    } else if (starts_with_ci(url, "https://")) {
        rest = 8;
    } else {
        return false;
    }
    const bool blank = url.find(' ') != std::string_view::npos;
    return url.size() > rest && url[rest] != '/' && !blank && !has_control_character(url);
}

bool read_release_object(const nlohmann::ordered_json& manifest, std::string_view own_file_name,
    ReleaseInfo& out, std::string* problem)
{
    if (!manifest.is_object()) {
        return fail(problem, "the manifest is no JSON object");
    }
    std::string version, notes, time, file_name, url, sha256;
    if (!text_member(manifest, "版本", version) || !text_member(manifest, "更新说明", notes)
        || !text_member(manifest, "更新时间", time) || !text_member(manifest, "文件名", file_name)
        || !text_member(manifest, "下载地址", url) || !text_member(manifest, "sha256", sha256)) {
        return fail(problem, "a key is missing or not text");
    }
    // -1 means no usable size. A missing key, a fraction or a value of another type leaves it so,
    // and the single check below refuses them all.
    std::int64_t size = -1;
    if (const auto it = manifest.find("大小"); it != manifest.end()) {
        // The parser holds non-negative integers as unsigned; one above INT64_MAX does not fit the
        // signed size and becomes -1.
        if (it->is_number_unsigned()) {
            const auto v = it->get<std::uint64_t>();
            size = v <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(v) : -1;
        } else if (it->is_number_integer()) {
            size = std::max<std::int64_t>(it->get<std::int64_t>(), -1);
        } else if (it->is_string()) {
            const std::string digits = it->get<std::string>();
            std::int64_t v = -1;
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
            // from_chars stops at the first character it cannot use, so the whole string must have
            // been consumed: "123" gives 123, while "12k" and "123 " give -1. Overflow shows in
            // ec. "-5" does convert, but is then refused as negative.
            size = ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() ? v : -1;
        }
    }
    // Zero passes here; install_downloaded_release refuses such a file through kMinProgramBytes.
    if (size < 0) {
        return fail(problem, "no size");
    }
    // The name is still UTF-8 at this point, so own_file_name has to be UTF-8 as well for the
    // comparison to work.
    if (!is_safe_release_file_name(file_name, own_file_name)) {
        return fail(problem, "the file name is no plain name beside the program");
    }
    if (!is_release_download_url(url)) {
        return fail(problem, "the download address is not http or https");
    }
    if (!is_hex_digest(sha256)) {
        return fail(problem, "the digest is not 64 hex digits");
    }
    // out is written only from here on, after the last check, so a refused manifest leaves the
    // caller's ReleaseInfo as it was.
    out.version = utf8_to_gbk(version);
    out.notes = utf8_to_gbk(notes);
    out.time = utf8_to_gbk(time);
    out.file_name = utf8_to_gbk(file_name);
    out.download_url = utf8_to_gbk(url);
    out.sha256.clear();
    for (const char c : sha256) {
        out.sha256.push_back(ascii_lower(c));
    }
    out.size = size;
    return true;
}

bool read_release(
    std::string_view manifest_bytes, std::string_view own_file_name, ReleaseInfo& out, std::string* problem)
{
    // The parser checks that the text is UTF-8; nothing of the text is ever run.
    const auto manifest = nlohmann::ordered_json::parse(manifest_bytes, nullptr, false);
    // The parse call above has exceptions switched off; malformed text comes back as a discarded
    // value instead.
    if (manifest.is_discarded()) {
        return fail(problem, "the manifest is no UTF-8 JSON");
    }
    return read_release_object(manifest, own_file_name, out, problem);
}

bool should_offer(std::string_view offered_version, std::string_view running_version)
{
    // The texts are compared byte for byte: with "1.2" running, "1.2.0" counts as different and is
    // offered.
    return !offered_version.empty() && offered_version != running_version;
}

std::string cut_gbk(std::string_view gbk_text, std::size_t max_bytes)
{
    std::size_t i = 0;
    while (i < gbk_text.size()) {
        const auto lead = static_cast<unsigned char>(gbk_text[i]);
        // A byte from 0x81 to 0xfe starts a two-byte character. At the very end of the text it has
        // no partner and counts as one byte, so the walk stays within the text.
        const std::size_t width = lead >= 0x81 && lead <= 0xfe && i + 1 < gbk_text.size() ? 2 : 1;
        // With max_bytes 200 and a two-byte character starting at offset 199, 199 + 2 exceeds 200
        // and the cut falls at 199.
        if (i + width > max_bytes) {
            break;
        }
        i += width;
    }
    return std::string(gbk_text.substr(0, i));
}

std::string offer_message(const ReleaseInfo& release)
{
    return gbk("发现新版本：v") + release.version + gbk("，更新内容：\r\n")
        + cut_gbk(release.notes, kOfferNotesBytes) + gbk("\r\nUpgradeTime：") + release.time;
}

std::string version_field_text(std::string_view running_version)
{
    return gbk(kVersionFieldPrefix) + std::string(running_version);
}

std::string format_g13(double value)
{
    // to_chars is specified as printf in the C locale: no locale's decimal comma can slip in.
    char buffer[64];
    const auto [end, ec]
        = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 13);
    // to_chars writes no terminating zero, so the string is built from the range up to end.
    // Thirteen significant digits turn 1/3 into 0.3333333333333, and 1.5 stays "1.5".
    return ec == std::errc() ? std::string(buffer, end) : std::string("0");
}

std::string progress_text(std::int64_t total, std::int64_t received)
{
    // For total 2048 and received 512 the text shows 0.5kb/2kb and 25%. The test on total avoids a
    // division by zero.
    const double percent
        = total > 0 ? static_cast<double>(received) / static_cast<double>(total) * 100.0 : 0.0;
    return gbk("已下载：") + format_g13(static_cast<double>(received) / 1024.0) + "kb/"
        + format_g13(static_cast<double>(total) / 1024.0) + gbk("kb\r\n进度：") + format_g13(percent) + "%";
}

bool download_complete(std::int64_t total, std::int64_t received)
{
    // A total of 0 does not count as complete, even when 0 bytes were received.
    return total > 0 && received == total;
}

std::string release_file_path(const std::string& run_folder, const std::string& file_name)
{
    return run_folder + "/" + file_name;
}

std::string release_download_path(const std::string& final_path)
{
    // The suffix keeps the temporary file in the same folder as the final one, so the rename at
    // installation stays within one folder.
    return final_path + ".download";
}

bool install_downloaded_release(const std::string& temporary_path, const std::string& final_path,
    std::int64_t size, const std::string& sha256)
{
    const std::string tmp = fs_path(temporary_path);
    struct stat st { };
    // The order matters, as each step runs only if those before it succeeded. lstat does not
    // follow links, so a symbolic link fails S_ISREG; the size is compared before the costlier
    // hashing; chmod precedes rename, so the file is already executable when it appears under its
    // final name.
    const bool ok = ::lstat(tmp.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size
        && size >= kMinProgramBytes && sha256_of_file(temporary_path) == sha256
        && ::chmod(tmp.c_str(), 0755) == 0 && std::rename(tmp.c_str(), fs_path(final_path).c_str()) == 0;
    if (!ok) {
        ::unlink(tmp.c_str());
    }
    return ok;
}

std::string desktop_folder()
{
    const char* over = std::getenv("XQ_MV_DESKTOP_DIR");
    // A variable that is set but empty counts as not set.
    if (over && *over) {
        return utf8_to_gbk(over);
    }
    return from_qstring(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation));
}

bool create_desktop_shortcut(const std::string& name, const std::string& target, const std::string& arguments,
    const std::string& icon, int, const std::string& description, const std::string&)
{
    std::string entry_name = name;
    // "D:\tools\App.exe" becomes "App". A name without a separator keeps its dots, so "App 1.2"
    // stays whole, and a leading dot is not taken for the start of an extension.
    if (const std::size_t sep = entry_name.find_last_of("/\\"); sep != std::string::npos) {
        entry_name = entry_name.substr(sep + 1);
        if (const std::size_t dot = entry_name.rfind('.'); dot != std::string::npos && dot > 0) {
            entry_name.erase(dot);
        }
    }
    const std::string target_utf8 = gbk_to_utf8(target);
    const std::size_t last = target_utf8.rfind('/');
    // Line breaks would end the key and start another: no control characters anywhere.
    if (entry_name.empty() || target_utf8.empty() || target_utf8.front() != '/' || last == std::string::npos
        || has_control_character(target_utf8) || has_control_character(entry_name)
        || has_control_character(arguments) || has_control_character(icon)
        || has_control_character(description)) {
        return false;
    }
    // For a target directly under the root, such as "/app", the part before the slash would be
    // empty, so "/" is used.
    const std::string folder = last == 0 ? std::string("/") : target_utf8.substr(0, last);
    std::string exec = desktop_exec_quote(target_utf8);
    if (!arguments.empty()) {
        // The whole arguments text becomes one quoted word: "-a -b" reaches the program as a
        // single argument, not two.
        exec += " " + desktop_exec_quote(gbk_to_utf8(arguments));
    }
    // desktop_exec_quote has already escaped the Exec value. Path, Icon and Comment get their
    // backslashes doubled here, because a desktop entry reads a backslash as the start of an
    // escape.
    std::string entry = "[Desktop Entry]\n"
                        "Type=Application\n"
                        "Name="
        + gbk_to_utf8(entry_name)
        + "\n"
          "Exec="
        + exec
        + "\n"
          "Path="
        + replace_all(folder, "\\", "\\\\")
        + "\n"
          "Terminal=false\n";
    if (!icon.empty()) {
        entry += "Icon=" + replace_all(gbk_to_utf8(icon), "\\", "\\\\") + "\n";
    }
    if (!description.empty()) {
        entry += "Comment=" + replace_all(gbk_to_utf8(description), "\\", "\\\\") + "\n";
    }
    const std::string folder_path = desktop_folder();
    if (folder_path.empty() || !make_folders(folder_path)) {
        return false;
    }
    const std::string path = folder_path + "/" + entry_name + ".desktop";
    if (!write_file_atomic(path, entry)) {
        return false;
    }
    // Desktops start only entries that are executable (and, on some, marked trusted by the user).
    return ::chmod(fs_path(path).c_str(), 0755) == 0;
}

bool start_new_version(const std::string& path)
{
    const std::string program = fs_path(path);
    if (!platform::is_executable_file(program)) {
        return false;
    }
    const std::size_t last = program.rfind('/');
    platform::SpawnPlan plan;
    plan.program = program;
    // For "/opt/x/app" the working folder is "/opt/x"; a path without a slash starts in the
    // current folder.
    plan.working_dir = last == std::string::npos ? std::string(".") : program.substr(0, last);
    // The new version starts while this program is ending: it waits for the run folder's lock.
    plan.environment.push_back(std::string(kWaitForRunLockVariable) + "=1");
    return platform::spawn_detached(plan);
}

} // namespace xq
