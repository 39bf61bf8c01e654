// Encoder provisioning: bin/ffmpeg must be in place before any command line runs.
#include "fission/fission.h"
#include "fission/fission_internal.h"

#include "app/app_info.h"
#include "app/deployment.h"
#include "app/control_names.h"
#include "app/process_control.h"
#include "app/text_util.h"
#include "fs/file_ops.h"
#include "notify/notify.h"
#include "platform/process.h"
#include "update/manifest.h"
#include "update/discovery.h"
#include "web/encoding.h"
#include "web/segmented_downloader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

#include <cmath>
#include <cstdio>
#include <mutex>

namespace xq {
namespace {

// The encoder download. Without bin/ffmpeg and without an ffmpeg on PATH the Linux build is
// fetched from the update server by the segmented downloader (3 connections) into
// bin/ffmpeg.temp. Once complete it is checked against the signed manifest "tool/index.json",
// made executable and renamed to bin/ffmpeg, never over a file that appeared meanwhile. One
// encoder download runs at a time; a pass that finds one running waits for it.
enum class EncoderDownload { startup, per_pass };

constexpr const char* kProgressText = "正在下载必须组件，进度：";
constexpr const char* kDoneText = "组件下载完成";
constexpr const char* kFailedText = "组件下载失败，稍后重试\r\n";
constexpr const char* kRejectedText = "组件校验失败，已删除\r\n";
// A waiting pass starts a new download this long after the last one failed.
constexpr int kRetryPauseSeconds = 30;

std::mutex g_download_mutex;
bool g_downloading = false; // guarded by g_download_mutex; cleared by the final call
int g_download_task = 0;    // guarded by g_download_mutex; 0 while the start is under way

DownloadTaskList& encoder_downloads()
{
    static auto* list = new DownloadTaskList; // reachable by stop_all_downloads until exit
    return *list;
}

// A stopped download makes no final call: its ended task counts as not running.
bool download_running_locked()
{
    return g_downloading && (g_download_task == 0 || !encoder_downloads().ended(g_download_task));
}

bool encoder_download_running()
{
    std::lock_guard lock(g_download_mutex);
    return download_running_locked();
}

void download_ended()
{
    std::lock_guard lock(g_download_mutex);
    g_downloading = false;
}

bool is_64bit_system()
{
    return QSysInfo::currentCpuArchitecture().contains(QStringLiteral("64"));
}

// An absolute path whose file name is not empty and free of the characters Windows refuses.
bool is_valid_file_path(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return path.starts_with("/") && !name.empty() && name.find_first_of("?/\\<>*|:\"") == std::string::npos;
}

// Checks the completed temporary file against the signed manifest and gives it the encoder's
// name. False (the file deleted) when any check fails; `error` says which.
bool install_encoder(const std::string& temp, const std::string& manifest_url, const std::string& build,
    std::string& error)
{
    const auto manifest = fetch_manifest(manifest_url, &error);
    const ManifestEntry* entry = manifest ? manifest->find(build) : nullptr;
    if (manifest && !entry) {
        error = build + " is not in the manifest";
    }
    bool ok = entry && file_matches_entry(temp, *entry, &error);
    const std::string target = encoder_path();
    if (ok && !is_valid_file_path(target)) {
        error = "encoder path not usable";
        ok = false;
    }
    const QString from = QString::fromUtf8(fs_path(temp));
    const QString to = QString::fromUtf8(fs_path(target));
    if (ok) {
        ok = QFile::setPermissions(from,
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther);
        const QFileInfo existing(to);
        if (existing.isSymLink() && !existing.exists()) {
            QFile::remove(to); // a link whose target has gone
        }
        // QFile::rename never replaces an existing file: an encoder that appeared meanwhile stays.
        if (ok && !QFile::rename(from, to)) {
            QFile::remove(from);
            return file_exists(target);
        }
    }
    if (!ok) {
        QFile::remove(from);
    }
    return ok;
}

// Starts the encoder download unless one is running. The callback writes the echo box from
// the download's thread; the program stops every download before the window goes.
void start_encoder_download(Controls& controls, EncoderDownload which)
{
    {
        std::lock_guard lock(g_download_mutex);
        if (download_running_locked()) {
            return;
        }
        g_downloading = true;
        g_download_task = 0;
    }
    const std::string base = which == EncoderDownload::startup ? update_base_url()
                                                               : std::string(deployment::update_fallback_base_url());
    const std::string build = which == EncoderDownload::startup && !is_64bit_system() ? "ffmpeg32" : "ffmpeg";
    const std::string url = base + "tool/" + build;
    const std::string manifest_url = base + "tool/index.json";
    const std::string temp = bin_folder() + "/ffmpeg.temp";
    Controls* echo = &controls;
    auto callback = [echo, manifest_url, build, temp](int, int kind, int total, int received) {
        if (kind == -1) {
            echo->append_text(ctl::kEcho, gbk(kFailedText));
            report_important_event(gbk("编码组件ffmpeg下载失败，视频制作正在等待，稍后自动重试。请检查网络和更新服务器。"));
            download_ended();
            return;
        }
        const double p = static_cast<double>(received) / total * 100;
        char percent[32];
        std::snprintf(percent, sizeof percent, "%.13g", p);
        echo->set_text(ctl::kEcho, gbk(kProgressText) + percent + "%");
        if (std::fabs(p - 100) <= 0.0000001) {
            echo->set_text(ctl::kEcho, gbk(kDoneText));
        }
        if (kind == 0) {
            std::string error;
            if (!install_encoder(temp, manifest_url, build, error)) {
                echo->append_text(ctl::kEcho, gbk(kRejectedText));
                report_important_event(gbk("编码组件ffmpeg校验失败，已删除，稍后自动重试。请检查更新服务器上的文件。"));
            }
            download_ended();
        }
    };
    try {
        job_act([&] {
            make_folders(bin_folder());
            const int task = SegmentedDownloader(encoder_downloads()).start(url, temp, 3, callback);
            std::lock_guard lock(g_download_mutex);
            g_download_task = task;
        });
    } catch (const JobStopped&) {
        download_ended();
        throw;
    }
}
// ---------------------------------------------------------------------------------------

// Links the first ffmpeg on PATH into the bin folder; false when there is none or the link
// cannot be made.
bool link_system_encoder()
{
    const std::string system = platform::find_in_path("ffmpeg");
    if (system.empty()) {
        return false;
    }
    const QString target = QFileInfo(QString::fromUtf8(system)).absoluteFilePath();
    const QString link = QString::fromUtf8(fs_path(encoder_path()));
    return job_act([&] {
        make_folders(bin_folder());
        const QFileInfo info(link);
        if (info.isSymLink() && !info.exists()) {
            QFile::remove(link); // a link whose target has gone
        }
        return QFile::link(target, link);
    });
}

} // namespace

std::string encoder_path()
{
    return bin_folder() + "/ffmpeg";
}

bool encoder_in_place()
{
    if (file_exists(encoder_path())) {
        return true;
    }
    // Another check may make the link at the same moment; either way it is there after.
    link_system_encoder();
    return file_exists(encoder_path());
}

bool enter_bin_folder()
{
    return QDir::setCurrent(QString::fromUtf8(fs_path(bin_folder())));
}

bool run_encoder(const std::string& command_line, const std::string& output)
{
    // The command lines name their files relative to bin: never run them from elsewhere.
    if (!enter_bin_folder()) {
        return false;
    }
    int exit_code = -1;
    if (!run_hidden_and_wait(command_line, &exit_code)) {
        return false;
    }
    return exit_code == 0 && file_size_of(output) > 0;
}

std::string apply_gpu_switch(Controls& controls, std::string command_line)
{
    if (!controls.checked(ctl::kGpu)) {
        command_line = replace_all(std::move(command_line), "-c:v h264_nvenc ", "");
    }
    return command_line;
}

void check_encoder_at_startup(Controls& controls)
{
    if (encoder_in_place()) {
        controls.set_text(ctl::kEcho, gbk("组件正常，请放心使用。"));
        return;
    }
    start_encoder_download(controls, EncoderDownload::startup);
}

void ensure_encoder_for_fission(Controls& controls)
{
    if (encoder_in_place()) {
        return;
    }
    controls.append_text(ctl::kEcho, gbk("组件缺失，正在下载"));
    controls.append_text(ctl::kEcho, gbk("等待组件下载完成"));
    // Started after both texts, so that a download failing at once reports after them.
    start_encoder_download(controls, EncoderDownload::per_pass);
    // An ffmpeg installed on the system meanwhile ends the wait as well. A failed download is
    // tried again after a pause while the pass waits.
    int idle_seconds = 0;
    while (!encoder_in_place()) {
        delay_with_events(1, 1);
        controls.append_text(ctl::kEcho, ".");
        if (encoder_download_running()) {
            idle_seconds = 0;
        } else if (++idle_seconds >= kRetryPauseSeconds) {
            idle_seconds = 0;
            start_encoder_download(controls, EncoderDownload::per_pass);
        }
    }
}

} // namespace xq
