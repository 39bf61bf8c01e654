// Encoder provisioning: bin/ffmpeg must be in place before any command line runs.
#include "fission/fission.h"
#include "fission/fission_internal.h"

#include "base/app_info.h"
#include "base/control_names.h"
#include "base/deployment.h"
#include "base/encoding.h"
#include "base/job.h"
#include "base/process_control.h"
#include "base/text_util.h"
#include "fs/file_ops.h"
#include "notify/notify.h"
#include "platform/process.h"
#include "update/discovery.h"
#include "update/manifest.h"
#include "web/segmented_downloader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>

namespace xq {
namespace {

// The encoder download. Without bin/ffmpeg and without an ffmpeg on PATH the Linux build is
// fetched from the update server. First the signed manifest "tool/index.json" is fetched and
// verified; only a build it lists is then downloaded, by the segmented downloader (3
// connections) into bin/ffmpeg.temp, and a reply whose length differs from the manifest's size
// is refused before anything is written. The finished file is checked against its entry
// through one open descriptor, made executable and renamed to bin/ffmpeg, never over a file
// that appeared meanwhile. One encoder download runs at a time; a pass that finds one running
// waits for it. After a failed attempt the next one waits 30 s, twice as long after each
// further failure up to 10 minutes, and the group chat hears of it once per stretch of
// failures (until an encoder is in place again).
enum class EncoderDownload { startup, per_pass };
enum class AttemptFailure { download, check };

constexpr const char* kProgressText = "正在下载必须组件，进度：";
constexpr const char* kDoneText = "组件下载完成";
constexpr const char* kMissingText = "组件缺失，正在下载\r\n";
constexpr const char* kWaitingText = "等待组件下载完成";
constexpr const char* kFailedText = "组件下载失败，";
constexpr const char* kRejectedText = "组件校验失败，已删除，";
constexpr const char* kRetryText = "秒后重试\r\n";
constexpr std::chrono::seconds kFirstRetryPause { 30 };
constexpr std::chrono::seconds kLongestRetryPause { 600 };

struct Provisioning {
    bool downloading = false; // an attempt is under way; cleared by its end
    int task = 0; // its download task; 0 while the manifest is fetched
    int failures = 0; // attempts that failed in a row
    std::chrono::steady_clock::time_point next_attempt {}; // none starts before this
    bool reported = false; // this stretch of failures has gone to the group chat
};
std::mutex g_download_mutex;
Provisioning g_provisioning; // guarded by g_download_mutex

DownloadTaskList& encoder_downloads()
{
    static auto* list = new DownloadTaskList; // reachable by stop_all_downloads until exit
    return *list;
}

// A stopped download makes no final call: its ended task counts as not running.
bool download_running_locked()
{
    const Provisioning& p = g_provisioning;
    return p.downloading && (p.task == 0 || !encoder_downloads().ended(p.task));
}

// An attempt that ended without a verdict (stopped): the next one may start at once.
void download_ended()
{
    std::lock_guard lock(g_download_mutex);
    g_provisioning.downloading = false;
}

// An encoder is in place: the stretch of failures, if any, is over.
void encoder_found()
{
    std::lock_guard lock(g_download_mutex);
    g_provisioning.failures = 0;
    g_provisioning.reported = false;
    g_provisioning.next_attempt = {};
}

} // namespace

void append_line(JobHost& host, const std::string& text)
{
    const std::string shown = host.echo_text();
    host.echo_append((shown.empty() || shown.ends_with("\r\n") ? "" : "\r\n") + text);
}

namespace {

// Ends an attempt as failed: the next one waits, the echo box says how long, and the first
// failure of a stretch is reported.
void attempt_failed(JobHost& host, AttemptFailure what)
{
    std::chrono::seconds pause;
    bool report = false;
    {
        std::lock_guard lock(g_download_mutex);
        Provisioning& p = g_provisioning;
        pause = std::min(kFirstRetryPause * (1 << std::min(p.failures, 5)), kLongestRetryPause);
        ++p.failures;
        p.next_attempt = std::chrono::steady_clock::now() + scaled(pause);
        report = !p.reported;
        p.reported = true;
        p.downloading = false;
    }
    append_line(host,
        gbk(what == AttemptFailure::download ? kFailedText : kRejectedText) + std::to_string(pause.count())
            + gbk(kRetryText));
    if (report) {
        // What is missing and how the user can end the wait, once per stretch of failures.
        host.echo_append(encoder_missing_text() + "\r\n");
        report_important_event(
            (what == AttemptFailure::download
                    ? gbk("编码组件ffmpeg下载失败，视频制作正在等待，稍后自动重试。请检查网络和更新服务器。")
                    : gbk("编码组件ffmpeg校验失败，已删除，稍后自动重试。请检查更新服务器上的文件。"))
            + encoder_missing_text());
    }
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

// Checks the completed temporary file against its manifest entry and gives it the encoder's
// name. The file is opened once, without following a link, and checked and made executable
// through that descriptor. False (the file removed) when any check fails.
bool install_encoder(const std::string& temp, const ManifestEntry& entry)
{
    const std::string from = fs_path(temp);
    const std::string target = encoder_path();
    const int fd = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = fd >= 0 && descriptor_matches_entry(fd, entry) && is_valid_file_path(target)
        && ::fchmod(fd, 0755) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!ok) {
        ::unlink(from.c_str());
        return false;
    }
    const QString to = QString::fromUtf8(fs_path(target));
    const QFileInfo existing(to);
    if (existing.isSymLink() && !existing.exists()) {
        QFile::remove(to); // a link whose target has gone
    }
    // QFile::rename never replaces an existing file: an encoder that appeared meanwhile stays.
    if (!QFile::rename(QString::fromUtf8(from), to)) {
        ::unlink(from.c_str());
        return file_exists(target);
    }
    return true;
}

// Starts an encoder download unless one is running or the pause after a failure lasts. The
// manifest is fetched on the calling thread; the download's callback writes the echo box from
// the download's thread, and the program stops every download before the window goes.
void start_encoder_download(JobHost& host, EncoderDownload which)
{
    {
        std::lock_guard lock(g_download_mutex);
        // An attempt that has just ended with the encoder in place needs no successor.
        if (download_running_locked() || std::chrono::steady_clock::now() < g_provisioning.next_attempt
            || file_exists(encoder_path())) {
            return;
        }
        g_provisioning.downloading = true;
        g_provisioning.task = 0;
    }
    const std::string base = which == EncoderDownload::startup
        ? update_base_url()
        : std::string(deployment::update_fallback_base_url());
    const std::string build = which == EncoderDownload::startup && !is_64bit_system() ? "ffmpeg32" : "ffmpeg";
    std::optional<Manifest> manifest;
    try {
        manifest = fetch_manifest(base + "tool/index.json");
        job_checkpoint(); // a fetch ended by a stop is no failure
    } catch (const JobStopped&) {
        download_ended();
        throw;
    }
    const ManifestEntry* listed = manifest ? manifest->find(build) : nullptr;
    if (!listed) {
        attempt_failed(host, AttemptFailure::download);
        return;
    }
    const ManifestEntry entry = *listed;
    const std::string temp = bin_folder() + "/ffmpeg.temp";
    JobHost* echo = &host;
    auto callback = [echo, entry, temp](int, int kind, int total, int received) {
        if (kind == -1) {
            attempt_failed(*echo, AttemptFailure::download);
            return;
        }
        const double p = static_cast<double>(received) / total * 100;
        char percent[32];
        std::snprintf(percent, sizeof percent, "%.13g", p);
        echo->echo_set(gbk(kProgressText) + percent + "%");
        if (std::fabs(p - 100) <= 0.0000001) {
            echo->echo_set(gbk(kDoneText));
        }
        if (kind == 0) {
            if (install_encoder(temp, entry)) {
                encoder_found();
                download_ended();
            } else {
                attempt_failed(*echo, AttemptFailure::check);
            }
        }
    };
    try {
        job_act([&] {
            make_folders(bin_folder());
            const int task = SegmentedDownloader(encoder_downloads())
                                 .start(base + "tool/" + build, temp, 3, callback, entry.size);
            std::lock_guard lock(g_download_mutex);
            g_provisioning.task = task;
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

std::string encoder_missing_text()
{
    return gbk("找不到编码组件ffmpeg（先找") + encoder_path()
        + gbk("，再找PATH）。也可以在本机安装：sudo apt install ffmpeg，装好后自动使用。");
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

bool run_encoder(const std::string& command_line, const std::string& output, int* exit_code,
    std::string* reason, const std::function<void(std::string_view)>& on_output)
{
    int code = -1;
    if (exit_code) {
        *exit_code = -1;
    }
    if (reason) {
        reason->clear();
    }
    std::string tail;
    const bool ran = on_output
        ? run_hidden_watching(command_line, bin_folder(), &code, reason ? &tail : nullptr, on_output)
        : run_hidden_in(command_line, bin_folder(), &code, reason ? &tail : nullptr);
    if (reason) {
        *reason = last_error_line(tail);
    }
    if (!ran) {
        return false;
    }
    if (exit_code) {
        *exit_code = code;
    }
    return code == 0 && file_size_of(output) > 0;
}

std::string encoder_says(const std::string& reason)
{
    return reason.empty() ? std::string() : "ffmpeg" + gbk("：") + reason;
}

namespace {

// What the encoder choice was made for: the switch, and the encoder build (the file the command
// lines run, as the link in bin leads to it: name, size and time), so a new build is probed
// again.
struct ChoiceKey {
    bool gpu = false;
    std::string build;
    bool operator==(const ChoiceKey&) const = default;
};

ChoiceKey choice_key(bool gpu)
{
    ChoiceKey key;
    key.gpu = gpu;
    if (key.gpu) {
        const QFileInfo info(QString::fromUtf8(program_of("ffmpeg", bin_folder())));
        const QFileInfo target(info.canonicalFilePath());
        key.build = target.absoluteFilePath().toStdString() + "|" + std::to_string(target.size()) + "|"
            + std::to_string(target.lastModified().toMSecsSinceEpoch());
    }
    return key;
}

std::mutex g_choice_mutex;
std::optional<ChoiceKey> g_choice_key; // guarded by g_choice_mutex
VideoEncoder g_choice = VideoEncoder::software; // guarded by g_choice_mutex

// A one-frame test encode needs a fraction of a second; one still running after this hangs on
// its device.
std::chrono::milliseconds probe_limit()
{
    return std::max(scaled(std::chrono::seconds(30)), std::chrono::milliseconds(std::chrono::seconds(15)));
}

} // namespace

VideoEncoder video_encoder(JobHost& host, bool gpu, bool probe_again)
{
    const ChoiceKey key = choice_key(gpu);
    std::lock_guard lock(g_choice_mutex);
    if (!probe_again && g_choice_key == key) {
        return g_choice;
    }
    host.encoder_in_use(gbk("正在检测编码器"));
    g_choice_key.reset(); // a probe cut short by a stop decides nothing
    VideoEncoder chosen = VideoEncoder::software;
    if (key.gpu) {
        // Each hardware encoder that does not work says why, in the order they were tried.
        std::string why;
        bool found = false;
        for (VideoEncoder hardware : hardware_encoders()) {
            int code = -1;
            std::string tail;
            if (!run_hidden_in(encoder_probe_command(hardware), bin_folder(), &code, &tail, probe_limit())) {
                why += (why.empty() ? "" : gbk("；")) + gbk("编码组件无法运行");
                break;
            }
            if (code == 0) {
                chosen = hardware;
                found = true;
                break;
            }
            const std::string line = last_error_line(tail);
            why += (why.empty() ? "" : gbk("；")) + std::string(encoder_name(hardware)) + gbk("：")
                + (line.empty() ? gbk("退出码") + std::to_string(code) : line);
        }
        append_line(host,
            found ? gbk("使用硬件编码：") + encoder_name(chosen) + "\r\n"
                  : gbk("本机没有可用的硬件编码，使用软件编码（") + why + gbk("）\r\n"));
    }
    g_choice_key = key;
    g_choice = chosen;
    host.encoder_in_use(encoder_caption(chosen));
    return chosen;
}

std::string encoder_caption(VideoEncoder encoder)
{
    return encoder == VideoEncoder::software ? gbk("软件编码") : std::string(encoder_name(encoder));
}

void check_encoder_at_startup(JobHost& host)
{
    if (encoder_in_place()) {
        encoder_found();
        host.echo_set(gbk("组件正常，请放心使用。"));
        return;
    }
    start_encoder_download(host, EncoderDownload::startup);
}

void ensure_encoder_for_fission(JobHost& host)
{
    if (encoder_in_place()) {
        encoder_found();
        return;
    }
    append_line(host, gbk(kMissingText));
    host.echo_append(gbk(kWaitingText));
    // Started after both texts, so that a download failing at once reports after them.
    start_encoder_download(host, EncoderDownload::per_pass);
    // An ffmpeg installed on the system meanwhile ends the wait as well. A failed attempt is
    // followed by the next one once its pause is over.
    while (!encoder_in_place()) {
        delay_with_events(1, 1);
        host.echo_append(".");
        start_encoder_download(host, EncoderDownload::per_pass);
    }
    encoder_found();
}

} // namespace xq
