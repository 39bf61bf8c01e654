#include "app/headless.h"

#include "app/settings_model.h"
#include "app/status_page.h"

#include "app/main_controls.h"
#include "base/app_info.h"
#include "base/controls_host.h"
#include "base/control_names.h"
#include "base/encoding.h"
#include "base/job.h"
#include "base/job_host.h"
#include "base/text_util.h"
#include "download/category_catalogue.h"
#include "download/download.h"
#include "fission/fission.h"
#include "fission/title_library.h"
#include "fs/file_ops.h"
#include "fs/run_folder_lock.h"
#include "fs/settings_store.h"
#include "notify/notify.h"
#include "notify/notify_controls.h"
#include "platform/crash.h"
#include "platform/process.h"
#include "platform/stop_signals.h"
#include "update/discovery.h"
#include "update/system_integration.h"
#include "update/update_job.h"
#include "web/segmented_downloader.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <string_view>

namespace xq {
namespace {

constexpr const char* kFissionJob = "fission";
constexpr const char* kDownloadJob = "download";
constexpr const char* kProgramJob = "xq_mv";

// The final texts of the download list's "下载" cell (its fourth column); the percentages on
// the way are not shown.
constexpr int kDownloadCell = 3;
constexpr const char* kFinalMarks[] = { "完成", "失败", "重复" };

// Text appended to the echo box that never ends its line is shown once it is this long.
constexpr std::size_t kOpenLineLimit = 64 * 1024;

void write_out(const std::string& utf8, FILE* stream)
{
    std::fwrite(utf8.data(), 1, utf8.size(), stream);
    std::fflush(stream);
}

// One line of standard output: "yyyy-MM-dd HH:mm:ss job text" (UTF-8), the text kept to its line.
void say(const char* job, std::string_view local_line)
{
    const std::string time
        = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
    write_out(time + " " + job + " " + console_text(local_line) + "\n", stdout);
}

// How often the program without windows says how far the fission run has got, besides at each
// video, and how often a long stretch of one repeated line says its count.
std::chrono::milliseconds progress_period()
{
    return scaled(std::chrono::milliseconds(std::chrono::minutes(5)));
}

// Every line of `text`, without its line breaks, to `sink`; empty lines are left out.
void say_lines(const HeadlessLines::Sink& sink, const char* job, std::string_view text)
{
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (!line.empty()) {
            sink(job, line);
        }
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
}

void complain(std::string_view local_text)
{
    write_out("xq_mv: " + console_text(local_text) + "\n", stderr);
}

ValueControls::Kind value_kind(MainControlKind kind)
{
    switch (kind) {
    case MainControlKind::combo:
        return ValueControls::Kind::combo;
    case MainControlKind::edit:
        return ValueControls::Kind::edit;
    case MainControlKind::multi_edit:
        return ValueControls::Kind::multi_edit;
    case MainControlKind::check:
        return ValueControls::Kind::check;
    case MainControlKind::list:
        return ValueControls::Kind::list;
    case MainControlKind::progress:
        return ValueControls::Kind::progress;
    case MainControlKind::label:
    case MainControlKind::button:
    case MainControlKind::group:
        break;
    }
    return ValueControls::Kind::text;
}

ValueControls::Kind value_kind(NotifyControlKind kind)
{
    switch (kind) {
    case NotifyControlKind::check:
        return ValueControls::Kind::check;
    case NotifyControlKind::edit:
        return ValueControls::Kind::edit;
    case NotifyControlKind::multi_edit:
        return ValueControls::Kind::multi_edit;
    case NotifyControlKind::label:
    case NotifyControlKind::button:
    case NotifyControlKind::link:
        break;
    }
    return ValueControls::Kind::text;
}

std::string crash_log_path()
{
    return fs_path(data_folder()) + "/crash.log";
}

// bin/a.ts is missing, too short to be an advert, or older than the advert file.
bool advert_needs_preparing(const std::string& advert)
{
    const std::string ts = bin_folder() + "/a.ts";
    const QFileInfo prepared(QString::fromUtf8(fs_path(ts)));
    const QFileInfo source(QString::fromUtf8(fs_path(advert)));
    return !prepared.isFile() || prepared.size() < 100 || prepared.lastModified() < source.lastModified();
}

bool advert_ready()
{
    const QFileInfo prepared(QString::fromUtf8(fs_path(bin_folder() + "/a.ts")));
    return prepared.isFile() && prepared.size() >= 100;
}

// The program without windows, alive from the checks to the exit (UI thread).
class Headless {
public:
    explicit Headless(const HeadlessOptions& options)
        : m_jobs(options.jobs)
        , m_options(options)
    {
    }

    int run();

private:
    bool runs_download() const { return m_jobs != HeadlessJobs::fission; }
    bool runs_fission() const { return m_jobs != HeadlessJobs::download; }
    bool download_running() const { return m_download.going; }
    bool fission_running() const { return m_fission.going; }

    // The job's part before the buttons: the encoder check and the advert.
    void start_up(bool crashed, const std::string& runs);
    // As the window after its splash: the update server is looked for and asked for a newer
    // release; an offer is said and declined.
    static void check_updates();
    void press_start();
    void on_stop_signal();
    void check_jobs_ended();
    // Presses the stop buttons of the jobs going on and waits for them and their processes.
    void stop();
    // A fission run's progress, from its host (UI thread): kept for the status page, said at
    // each video and by the timer.
    void on_progress(const RunProgress& progress);
    void say_progress();

    HeadlessJobs m_jobs;
    HeadlessOptions m_options;
    StatusPage m_page;
    ValueControls m_main;
    ValueControls m_panel;
    // The jobs report to the window's controls held as values, whose changes become lines.
    ControlsHost m_host { m_main };
    ConsoleFold m_fold { [](const char* job, std::string_view line) { say(job, line); }, progress_period() };
    HeadlessLines m_lines { [this](const char* job, std::string_view line) { m_fold.line(job, line); } };
    std::optional<RunProgress> m_progress; // the fission run's latest
    int m_said_made = -1; // the videos made when the progress was last said
    // The saved settings, read once: nobody edits them while this program runs.
    DownloadSettingsCell m_download_settings;
    FissionSettingsCell m_fission_settings;
    JobOwner m_owner;
    JobRun m_download;
    JobRun m_fission;
    bool m_started = false;
    bool m_stopping = false;
};

int Headless::run()
{
    // A settings file that is no regular file (a FIFO would hold the start forever) is refused.
    for (const std::string& file : { settings_file(), notification_settings_path() }) {
        if (const std::string problem = settings_file_problem(file); !problem.empty()) {
            complain(problem);
            return kExitHeadlessRefused;
        }
    }
    // The jobs' settings come from the saved files, read as the windows read them.
    const ProductionSettings settings = load_production_settings();
    if (const std::vector<std::string> problems = headless_setting_problems(settings, m_jobs);
        !problems.empty()) {
        for (const std::string& problem : problems) {
            complain(problem);
        }
        complain(gbk("请在窗口中改正设置并保存配置（") + settings_file() + gbk("），然后重新运行。"));
        return kExitHeadlessRefused;
    }
    m_download_settings.set(settings.download);
    m_fission_settings.set(settings.fission);
    add_main_controls(m_main);
    add_notification_controls(m_panel);
    put_notify_settings(m_panel, settings.notify);

    std::string lock_problem;
    const platform::LockResult lock = take_run_folder_lock(&lock_problem);
    if (lock == platform::LockResult::refused) {
        complain(lock_problem);
        return kExitHeadlessRefused;
    }
    if (lock == platform::LockResult::unavailable) {
        // A file system that cannot lock must not make the program unusable.
        std::fprintf(stderr, "xq_mv: the run folder cannot be locked; going on without the lock\n");
    } else if (lock == platform::LockResult::held_elsewhere) {
        complain(gbk("文件夹“") + run_folder()
            + gbk("”中已有一个星屿剪辑在运行。同一文件夹中的两个程序会互相破坏正在制作的视频，所以本程序现在"
                  "退出。"));
        return kExitHeadlessRefused;
    }
    if (m_options.status_port >= 0) {
        std::string problem;
        if (!m_page.start(m_options.status_address, m_options.status_port, problem)) {
            complain(gbk("状态页无法打开：") + utf8_to_gbk(problem));
            return kExitHeadlessRefused;
        }
        say(kProgramJob, gbk("状态页：") + utf8_to_gbk(m_page.url()));
    }
    make_folder(data_folder());
    make_folder(bin_folder());

    m_main.set_watcher([this](const ValueControls::Change& change) { m_lines.watch(change); });
    m_host.on_run_progress([this](const RunProgress& progress) { on_progress(progress); });
    // The echo box keeps about the window's 3000 lines.
    m_main.set_text_limit(ctl::kEcho, 256 * 1024);
    if (m_panel.checked(ntf::kScreenshots)) {
        m_panel.set_checked(ntf::kScreenshots, false);
        say(kProgramJob, gbk("截屏通知在无界面模式下关闭（没有桌面可截屏），其他通知照常发送。"));
    }
    set_notification_panel(&m_panel);
    set_echo_controls(&m_main);

    const int signals = platform::watch_stop_signals();
    QSocketNotifier notifier(signals, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [this, signals] {
        platform::take_stop_signals(signals);
        on_stop_signal();
    });
    QTimer ended;
    QObject::connect(&ended, &QTimer::timeout, [this] { check_jobs_ended(); });
    ended.start(1000);
    QTimer progress;
    QObject::connect(&progress, &QTimer::timeout, [this] {
        if (fission_running()) {
            say_progress();
        }
    });
    progress.start(
        static_cast<int>(std::max<std::chrono::milliseconds::rep>(progress_period().count(), 100)));

    say(kProgramJob,
        gbk("无界面模式启动（") + std::string(app_info.version) + gbk("），运行文件夹：") + run_folder());
    const bool crashed = platform::take_unannounced_crash(crash_log_path());
    const std::string runs = take_run_report_at_startup(m_fission_settings.get().material);
    m_owner.start([this, crashed, runs] { start_up(crashed, runs); });
    m_owner.start([] { check_updates(); });

    const int rc = QCoreApplication::exec();
    if (!m_stopping) {
        stop();
    }
    stop_all_downloads();
    stop_all_jobs(std::chrono::seconds(5));
    m_page.stop(); // up while the jobs ran, ended with them
    m_lines.end_open_line();
    m_fold.flush();
    set_echo_controls(nullptr);
    set_notification_panel(nullptr);
    return rc;
}

void Headless::start_up(bool crashed, const std::string& runs)
{
    check_encoder_at_startup(m_host);
    if (crashed) {
        m_main.append_text(
            ctl::kEcho, gbk("\r\n上次运行时程序意外结束，错误报告已保存在：") + data_folder() + "/crash.log");
    }
    if (!runs.empty()) {
        m_main.append_text(ctl::kEcho, runs);
    }
    m_main.append_text(ctl::kEcho, "\r\n");
    if (runs_fission() && advert_needs_preparing(m_fission_settings.get().advert)) {
        run_on_ui([&] { say(kFissionJob, gbk("bin/a.ts 不存在或比广告视频旧：先为广告视频编码。")); });
        ensure_encoder_for_fission(m_host);
        prepare_advert(m_fission_settings.get(), m_host);
        if (!advert_ready()) {
            const std::string echo = m_main.text(ctl::kEcho);
            run_on_ui([&] {
                m_main.append_text(ctl::kEcho, "\r\n");
                // The reason is what the preparation said after its first line.
                std::string reason;
                for (std::size_t start = std::min(echo.find('\n'), echo.size()); start < echo.size();) {
                    const std::size_t end = std::min(echo.find('\n', start + 1), echo.size());
                    std::string line = echo.substr(start + 1, end - start - 1);
                    if (line.ends_with('\r')) {
                        line.pop_back();
                    }
                    if (!line.empty()) {
                        reason += (reason.empty() ? "" : " ") + line;
                    }
                    start = end;
                }
                complain(gbk("广告视频准备失败，无法制作视频：") + reason);
                m_stopping = true;
                QCoreApplication::exit(kExitHeadlessRefused);
            });
            return;
        }
    }
    run_on_ui([this] { press_start(); });
}

void Headless::on_progress(const RunProgress& progress)
{
    m_progress = progress;
    m_page.set_run_progress(progress);
    if (progress.made != m_said_made) {
        say_progress();
    }
}

void Headless::say_progress()
{
    if (m_progress) {
        m_said_made = m_progress->made;
        say(kFissionJob, run_progress_line(*m_progress));
    }
}

void Headless::check_updates()
{
    const auto say_update = [](std::string_view line) {
        const std::string text(line);
        run_on_ui([&] { say(kProgramJob, text); });
    };
    {
        ValueControls splash;
        splash.add(ctl::kSplashStatus, ValueControls::Kind::text);
        splash.set_watcher([](const ValueControls::Change& change) {
            if (change.what == ValueControls::Change::What::text_set && !change.text.empty()) {
                say(kProgramJob, change.text);
            }
        });
        discover_update_server(splash);
    }
    check_for_update(declining_update_panel(say_update), program_update_services());
}

void Headless::press_start()
{
    if (m_stopping) {
        return;
    }
    JobOwner::Scope scope(m_owner);
    if (runs_download()) {
        m_lines.set_box_job(kDownloadJob);
        toggle_download(m_download_settings, m_host, m_download);
    }
    if (runs_fission()) {
        m_lines.set_box_job(kFissionJob);
        toggle_fission(m_fission_settings, m_host, m_fission);
    }
    m_lines.set_box_job(kProgramJob);
    m_started = true;
    if (!download_running() && !fission_running()) {
        complain(gbk("没有任务能够开始。"));
        m_stopping = true;
        QCoreApplication::exit(kExitHeadlessRefused);
    }
}

void Headless::check_jobs_ended()
{
    if (!m_started || m_stopping || download_running() || fission_running()) {
        return;
    }
    say(kProgramJob, gbk("任务都已结束，程序退出。"));
    stop();
    QCoreApplication::exit(0);
}

void Headless::on_stop_signal()
{
    if (m_stopping) {
        return; // a second signal while the jobs stop changes nothing
    }
    say(kProgramJob, gbk("收到停止信号，正在停止任务……"));
    stop();
    say(kProgramJob, gbk("任务已停止，程序退出。"));
    QCoreApplication::exit(0);
}

void Headless::stop()
{
    m_stopping = true;
    // What the stop says begins a line of its own.
    m_lines.end_open_line();
    {
        JobOwner::Scope scope(m_owner);
        // As the stop buttons: the fission run's end line is given by its stop.
        end_fission_for_close(m_host, m_fission);
        if (download_running()) {
            m_lines.set_box_job(kDownloadJob);
            toggle_download(m_download_settings, m_host, m_download);
        }
    }
    // The run-end notice (of this stop, or of a run that ended by itself) reaches the robots
    // before the jobs stop, waiting for their answer a few seconds at most.
    finish_notices(kNoticesAtEnd);
    // The jobs unwind from their checkpoints; the processes they started end with them.
    m_owner.stop_jobs(std::chrono::seconds(30));
    stop_all_jobs(std::chrono::seconds(10));
    m_lines.end_open_line();
    m_fold.flush();
}

} // namespace

HeadlessLines::HeadlessLines(Sink sink)
    : m_sink(std::move(sink))
{
}

void HeadlessLines::watch(const ValueControls::Change& change)
{
    using What = ValueControls::Change::What;
    if (change.what == What::message) {
        say_lines(m_sink, m_box_job, change.text);
        return;
    }
    if (change.name == ctl::kEcho) {
        if (change.what == What::text_set && shown_as_progress(change.text)) {
            return;
        }
        if (change.what == What::text_set) {
            // The whole box is replaced. A worker that sets the text it already shows, or that
            // text and more, shows only what is new; any other text is shown whole, its last
            // line without its break too.
            if (m_box_known && change.text.starts_with(m_box)) {
                add_echo(change.text.substr(m_box.size()));
                end_open_line();
            } else {
                end_open_line();
                say_lines(m_sink, kFissionJob, change.text);
            }
            m_box = std::string(change.text);
            m_box_known = m_box.size() <= kOpenLineLimit;
            return;
        }
        if (m_box_known) {
            m_box += change.text;
            m_box_known = m_box.size() <= kOpenLineLimit;
        }
        add_echo(change.text);
        return;
    }
    if (change.name == ctl::kStatus && change.what == What::text_set) {
        // The status line is one line whatever its text holds.
        if (!change.text.empty()) {
            m_sink(kDownloadJob, change.text);
        }
        return;
    }
    if (change.name == ctl::kDownloadList && change.cells
        && (change.what == What::row_added
            || (change.what == What::cell_set && change.column == kDownloadCell))) {
        const std::vector<std::string>& cells = *change.cells;
        if (cells.size() <= kDownloadCell) {
            return;
        }
        for (const char* mark : kFinalMarks) {
            if (cells[kDownloadCell] == gbk(mark)) {
                // The number, the title and the mark; the address is left out (it is long).
                m_sink(kDownloadJob, cells[0] + " " + cells[1] + " " + cells[kDownloadCell]);
            }
        }
    }
}

bool HeadlessLines::shown_as_progress(std::string_view text)
{
    // A box replaced by one line ending in a percentage ("进度：37.2837%") is a progress report:
    // it is shown at every tenth of the way, not at every step.
    if (!text.ends_with('%') || text.find('\n') != std::string_view::npos) {
        m_last_percent = -1;
        return false;
    }
    std::size_t start = text.size() - 1;
    while (
        start > 0 && (std::isdigit(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '.')) {
        --start;
    }
    const std::string_view number = text.substr(start, text.size() - 1 - start);
    if (number.empty() || !std::isdigit(static_cast<unsigned char>(number.front()))) {
        m_last_percent = -1;
        return false;
    }
    int percent = 0;
    for (std::size_t i = 0; i < number.size() && number[i] != '.' && percent < 1000; ++i) {
        percent = percent * 10 + (number[i] - '0');
    }
    const bool show = m_last_percent < 0 || percent / 10 != m_last_percent / 10
        || (percent >= 100 && m_last_percent < 100);
    if (show) {
        m_last_percent = percent;
        m_box.clear();
        m_box_known = false;
        end_open_line();
        say_lines(m_sink, kFissionJob, text);
    }
    return true;
}

void HeadlessLines::add_echo(std::string_view text)
{
    m_open_line += text;
    const std::size_t last = m_open_line.rfind('\n');
    if (last != std::string::npos) {
        say_lines(m_sink, kFissionJob, std::string_view(m_open_line).substr(0, last));
        m_open_line.erase(0, last + 1);
    }
    if (m_open_line.size() > kOpenLineLimit) {
        end_open_line();
    }
}

void HeadlessLines::end_open_line()
{
    say_lines(m_sink, kFissionJob, m_open_line);
    m_open_line.clear();
}

ConsoleFold::ConsoleFold(HeadlessLines::Sink sink, std::chrono::milliseconds every)
    : m_sink(std::move(sink))
    , m_every(every)
{
}

void ConsoleFold::say_count(const char* job, Stretch& stretch)
{
    m_sink(job, gbk("（共") + dec(stretch.count) + gbk("次）") + stretch.line);
    stretch.said = stretch.count;
    stretch.shown = std::chrono::steady_clock::now();
}

void ConsoleFold::line(const char* job, std::string_view line)
{
    Stretch& stretch = m_jobs[job];
    if (stretch.count > 0 && stretch.line == line) {
        ++stretch.count;
        if (std::chrono::steady_clock::now() - stretch.shown >= m_every) {
            say_count(job, stretch);
        }
        return;
    }
    if (stretch.count > stretch.said) {
        say_count(job, stretch);
    }
    m_sink(job, line);
    stretch.line = std::string(line);
    stretch.count = 1;
    stretch.said = 1;
    stretch.shown = std::chrono::steady_clock::now();
}

void ConsoleFold::flush()
{
    for (auto& [job, stretch] : m_jobs) {
        if (stretch.count > stretch.said) {
            say_count(job.c_str(), stretch);
        }
    }
}

std::string console_text(std::string_view local_text)
{
    const std::string utf8 = gbk_to_utf8(std::string(local_text));
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const auto next = i + 1 < utf8.size() ? static_cast<unsigned char>(utf8[i + 1]) : 0;
        if (c < 0x20 || c == 0x7F) {
            out += ' ';
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            out += ' '; // U+0080 to U+009F, the C1 controls (0x9B begins an escape sequence)
            ++i;
        } else if (c == 0xE2 && next == 0x80 && i + 2 < utf8.size()
            && (utf8[i + 2] == '\xA8' || utf8[i + 2] == '\xA9')) {
            out += ' '; // the line and paragraph separators
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void add_main_controls(ValueControls& controls)
{
    for (const MainControlEntry& entry : main_controls()) {
        controls.add(entry.name, value_kind(entry.kind), gbk(entry.text));
    }
}

void add_notification_controls(ValueControls& controls)
{
    for (const NotifyControlEntry& entry : notification_controls()) {
        controls.add(
            entry.name, value_kind(entry.kind), gbk(entry.text ? entry.text : notification_examples_text()));
    }
}

std::vector<std::string> headless_setting_problems(const ProductionSettings& settings, HeadlessJobs jobs)
{
    std::vector<std::string> problems;
    const std::string& material = settings.download.save_folder;
    if (material.empty() || !folder_exists(material)) {
        problems.push_back(gbk("素材文件夹（保存目录）不存在：") + material);
    }
    if (jobs != HeadlessJobs::download) {
        const FissionSettings& f = settings.fission;
        if (f.output.empty() || !folder_exists(f.output)) {
            problems.push_back(gbk("成品视频保存目录不存在：") + f.output);
        } else if (same_folder(f.output, material)) {
            // Every finished video would be taken again as material.
            problems.push_back(gbk("成品目录不能与素材目录相同：") + f.output);
        }
        if (f.advert.empty() || !file_exists(f.advert)) {
            problems.push_back(gbk("广告视频不存在：") + f.advert);
        }
        if (TitleLibrary::split(f.titles).size() < 2) {
            problems.push_back(gbk("标题库中的标题少于两个（长尾词，一行一个）。"));
        }
    }
    if (jobs != HeadlessJobs::fission && settings.download.category.empty()) {
        problems.push_back(gbk("没有选择采集类目。"));
    }
    return problems;
}

int run_headless(const HeadlessOptions& options, int argc, char** argv)
{
    platform::install_crash_handler(crash_log_path(), app_info.internal_name, app_info.version);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QString::fromLatin1(app_info.internal_name));
    const std::string exe = platform::executable_path();
    if (!path_fits_local_text(exe.substr(0, exe.rfind('/')))) {
        complain(gbk("本程序所在文件夹的路径含有程序无法处理的字符，无法正常运行。请把本程序移动到名称只含中"
                     "文、英文字母、数字和常用标点的文件夹中，然后重新运行。"));
        return kExitHeadlessRefused;
    }
    Headless headless(options);
    return headless.run();
}

} // namespace xq
