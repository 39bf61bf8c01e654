/*
 * Reads the command line and decides how the program goes on: it answers help, version and status
 * itself, hands production without windows to run_headless, or returns nullopt so that the windows
 * open. Parsing only collects flags; combinations are checked next, and nothing is carried out
 * until those checks pass. For the status, production_status gathers one ProductionStatus from the
 * run-folder lock, the run mark and the record, and status_text or status_json renders it. Texts
 * from the run folder and record are GBK inside the program and become UTF-8 when rendered.
 */
#include "app/command_line.h"

#include "app/headless.h"
#include "base/app_info.h"
#include "base/encoding.h"
#include "fission/fission.h"
#include "fs/file_ops.h"
#include "fs/run_folder_lock.h"
#include "platform/run_lock.h"

#include <QDate>
#include <QDateTime>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

namespace xq {
namespace {

// Qt's own options, which Qt also takes with two dashes ("--platform offscreen").
constexpr const char* kQtOptions[] = { "platform", "platformpluginpath", "platformtheme", "plugin", "display",
    "geometry", "qwindowgeometry", "qwindowicon", "qwindowtitle", "title", "reverse", "session", "style",
    "stylesheet", "widgetcount", "nograb", "dograb", "sync", "qmljsdebugger", "fontengine" };

// `arg` must begin with two dashes, which are cut off unseen. The name ends at an equals sign if
// there is one, so "--platform=offscreen" and "--platform" both match; a bare "--" leaves an empty
// name and does not.
bool is_qt_option(std::string_view arg)
{
    arg.remove_prefix(2);
    const std::string_view name = arg.substr(0, arg.find('='));
    return std::any_of(
        std::begin(kQtOptions), std::end(kQtOptions), [&](const char* option) { return name == option; });
}

// Written out as it stands, without a conversion from GBK. The exit statuses listed here repeat
// the kExit constants of the header, so both must change together.
const char* const kHelp = R"(用法：xq_mv [选项]

不带选项时打开星屿剪辑的窗口。

选项：
  --status         显示生产状态：是否正在制作、今日制作数、上次运行、最近失败、最近24小时每小时的视频数。
                   另一个程序正在运行时也可使用；只读取记录，不打开窗口。
  --status --json  以一个 JSON 对象（UTF-8）显示同样的内容。
  --headless       不打开窗口，按窗口保存的设置（data/liebian.ini）下载素材并制作视频，
                   不需要显示器；每条信息带时间和任务名写到标准输出。SIGTERM、SIGINT（Ctrl+C）
                   或 SIGHUP（关闭终端）像停止按钮一样停止任务，发出运行结束通知后退出。
  --download       同 --headless，只下载素材（--headless --download 相同）。
  --fission        同 --headless，只制作视频（--headless --fission 相同）。
  --status-port N  与 --headless、--download、--fission 一起使用：任务运行期间在本机
                   http://127.0.0.1:N/ 提供生产状态网页（计数和最近24小时的图表），
                   /status.json 与 --status --json 相同；N 为 0 时使用空闲端口并写到标准输出。
  --status-address A  状态网页监听的地址（默认只在 127.0.0.1）。
  --version        显示版本号。
  --help, -h       显示本说明。

Qt 的选项（如 -platform offscreen、-display :1）照常可用。

退出状态：
  0  完成（无界面模式：收到停止信号后已停止，或任务都已结束）
  1  记录文件无法读取（已损坏、来自更新的版本）
  2  选项无法识别；设置或文件无法使用，重新启动也无济于事（原因写在标准错误：设置文件不是普通文件、
     成品目录与素材目录相同、广告视频无法准备、运行锁文件无法使用等；无界面模式下状态网页无法监听也算），
     或同一文件夹中已有程序在运行
  3  没有找到显示器，无法打开窗口（--headless、--download、--fission 不需要显示器）
)";

// Seconds rounded to a tenth, as the text shows them.
double tenth(double value)
{
    // 12.36 becomes 123.6, then 124, then 12.4.
    return std::round(value * 10.0) / 10.0;
}

// The figures shared by "today" and "last_run". Callers merge them in with update after their own
// keys, and ordered_json keeps that order in the output.
nlohmann::ordered_json counts_json(const RunSummary& counts)
{
    return { { "made", counts.made }, { "failed", counts.failed }, { "duplicates", counts.duplicates },
        { "average_seconds", tenth(counts.average_seconds) } };
}

// Flushed at once, so that a reader behind a pipe gets the text without waiting for the stream's
// buffer to fill or the program to end.
void print(const std::string& utf8, FILE* stream)
{
    std::fwrite(utf8.data(), 1, utf8.size(), stream);
    std::fflush(stream);
}

// When the record cannot be read, standard output stays empty and the reason goes to standard
// error, so a script reading the JSON does not receive half an object.
int show_status(bool json)
{
    std::string problem;
    const std::optional<ProductionStatus> status = production_status(problem);
    if (!status) {
        print("xq_mv: " + gbk_to_utf8(problem) + "\n", stderr);
        return kExitRecordUnreadable;
    }
    print(json ? status_json(*status) : status_text(*status), stdout);
    return 0;
}

} // namespace

// The lock is tested before the run mark is read, because the mark alone does not tell whether its
// run is still going on.
std::optional<ProductionStatus> production_status(std::string& problem)
{
    ProductionStatus status;
    status.program_running = platform::lock_is_held(fs_path(run_lock_path()));
    // A mark with the lock held means a run in progress; the same mark with the lock free means
    // that the run was cut short. Without a mark both flags stay false and `run` stays empty.
    if (const std::optional<RunMark> mark = read_run_mark()) {
        status.run = mark->run;
        status.run_started = mark->started;
        status.run_going_on = status.program_running;
        status.run_interrupted = !status.program_running;
    }
    // One reading of the clock serves both the day and the hours, so the two cannot fall on
    // different sides of midnight.
    const QDateTime now = QDateTime::currentDateTime();
    status.day = now.date().toString(QStringLiteral("yyyy-MM-dd")).toStdString();
    RecordQuery record;
    // The hours come first because the query for today takes them as an argument.
    status.hours = record.hours(now);
    status.today = record.day(status.day, status.hours);
    status.last_run = record.last_run();
    status.last_failure = record.last_failure();
    // A download's address is shown without the parameters that sign it or date it.
    if (status.last_failure
        && (status.last_failure->source.starts_with("http://")
            || status.last_failure->source.starts_with("https://"))) {
        // Only web addresses are shortened; a source that is a local path stays as recorded.
        status.last_failure->source = ClipRecord::address_key(status.last_failure->source);
    }
    // Looked at after the queries: on failure everything gathered is dropped, so callers get
    // either a full status or none.
    if (record.state() == RecordQuery::State::failed) {
        problem = record.problem() + gbk("：") + record_path();
        return std::nullopt;
    }
    return status;
}

// The whole text is put together in GBK and converted once at the end. A new literal with Chinese
// characters must therefore go through gbk(), while plain ASCII is the same in both encodings.
std::string status_text(const ProductionStatus& status)
{
    std::string text = gbk("星屿剪辑生产状态（") + run_folder() + gbk("）\n");
    // The order of the tests matters: a run going on also has `program_running` set, so the last
    // of the three must come after it to mean a program that is open but idle.
    if (status.run_going_on) {
        text += gbk("正在制作：是，自")
            + (status.run_started.empty() ? gbk("（时间不明）") : status.run_started) + gbk("起（运行")
            + status.run + gbk("）\n");
    } else if (status.run_interrupted) {
        text += gbk("正在制作：否（运行") + status.run + gbk("被中断，自") + status.run_started
            + gbk("起）\n");
    } else if (status.program_running) {
        text += gbk("正在制作：否（程序已打开，未在制作）\n");
    } else {
        text += gbk("正在制作：否\n");
    }
    text += gbk("今日（") + status.day + gbk("）：") + run_figures(status.today) + "\n";
    if (status.last_run) {
        text += gbk("上次运行（") + status.last_run->run + gbk("，") + status.last_run->first_time + gbk("至")
            + status.last_run->last_time + gbk("）：") + run_figures(status.last_run->counts) + "\n";
    } else {
        text += gbk("上次运行：无\n");
    }
    if (status.last_failure) {
        text += gbk("最近失败：") + status.last_failure->time + " " + status.last_failure->source
            + gbk("，原因：") + status.last_failure->reason + "\n";
    } else {
        text += gbk("最近失败：无\n");
    }
    text += gbk("最近24小时每小时制作视频数：\n");
    for (const PassBucket& hour : status.hours) {
        text += "  " + hour.start + gbk("时  ") + std::to_string(hour.counts.made);
        // The bracket with failures and duplicates appears only if one of them occurred: 12 made,
        // 1 failed and 0 duplicates shows all three figures, while 12 made alone shows just the
        // 12.
        if (hour.counts.failed + hour.counts.duplicates > 0) {
            text += gbk("（失败") + std::to_string(hour.counts.failed) + gbk("，重复")
                + std::to_string(hour.counts.duplicates) + gbk("）");
        }
        text += "\n";
    }
    return gbk_to_utf8(text);
}

std::string status_json(const ProductionStatus& status)
{
    using nlohmann::ordered_json;
    // The JSON library expects UTF-8, so GBK values are converted one by one here; times and days
    // are plain ASCII digits and go in directly.
    const auto text = [](const std::string& local) { return gbk_to_utf8(local); };
    ordered_json out;
    out["run_folder"] = text(run_folder());
    out["program_running"] = status.program_running;
    out["running"] = status.run_going_on;
    // A default-made ordered_json is null. The key is present either way, so readers can rely on
    // it and test its value.
    out["run"] = status.run.empty() ? ordered_json() : ordered_json(text(status.run));
    // The start of the marked run, going on or cut short, as the text gives it.
    out["running_since"] = !status.run.empty() && !status.run_started.empty()
        ? ordered_json(status.run_started)
        : ordered_json();
    out["interrupted"] = status.run_interrupted;
    // A list of pairs that begin with a text becomes an object, here {"day": ...}, to which the
    // counts are then added.
    ordered_json today { { "day", status.day } };
    today.update(counts_json(status.today));
    out["today"] = today;
    if (status.last_run) {
        ordered_json run { { "run", text(status.last_run->run) }, { "first", status.last_run->first_time },
            { "last", status.last_run->last_time } };
        run.update(counts_json(status.last_run->counts));
        out["last_run"] = run;
    } else {
        out["last_run"] = nullptr;
    }
    if (status.last_failure) {
        out["last_failure"]
            = { { "time", status.last_failure->time }, { "source", text(status.last_failure->source) },
                  { "reason", text(status.last_failure->reason) } };
    } else {
        out["last_failure"] = nullptr;
    }
    ordered_json hours = ordered_json::array();
    for (const PassBucket& hour : status.hours) {
        hours.push_back({ { "hour", hour.start }, { "made", hour.counts.made },
            { "failed", hour.counts.failed }, { "duplicates", hour.counts.duplicates } });
    }
    out["hours"] = hours;
    // Unlike "last_run", which is null when there is none, this key is left out altogether without
    // a progress report, as with --status.
    if (status.progress) {
        const RunProgress& p = *status.progress;
        // An expected end of 0 or less and a negative encoding percentage stand for values not
        // known and are written as null.
        out["progress"] = { { "made", p.made }, { "waiting", p.waiting }, { "titles_left", p.titles_left },
            { "last_hour", p.last_hour },
            { "end_of", p.end_of == RunProgress::EndOf::titles ? "titles" : "material" },
            { "expected_end",
                p.expected_end_ms > 0 ? ordered_json(QDateTime::fromMSecsSinceEpoch(p.expected_end_ms)
                                                         .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                                                         .toStdString())
                                      : ordered_json() },
            { "step", p.step }, { "steps", p.steps }, { "step_name", text(p.step_name) },
            { "encode_percent", p.encode_percent >= 0 ? ordered_json(p.encode_percent) : ordered_json() },
            { "text", text(run_progress_line(p)) } };
    }
    // Texts that are not whole UTF-8 (a damaged row) are written with replacement characters.
    return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Works in three stages: collect the flags, check how they combine, then act on the first that
// applies. An error anywhere wins over a valid option, so "--help --bogus" gives the usage status
// and not the help.
std::optional<int> run_command_line(int argc, char** argv)
{
    bool status = false;
    bool json = false;
    bool help = false;
    bool version = false;
    int headless_flags = 0; // how many times --headless
    int jobs_named = 0; // how many of --download, --fission
    HeadlessOptions options;
    bool page_asked = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--status-port" || arg == "--status-address") {
            // The value must be an argument of its own; "--status-port=8080" ends up among the
            // unknown options.
            if (i + 1 >= argc) {
                print("xq_mv: " + std::string(arg) + " 后面缺少值（xq_mv --help 列出选项）\n", stderr);
                return kExitUsage;
            }
            // Advancing `i` takes the value out of the loop, so it is not read as an option even
            // if it begins with a dash.
            const std::string value = argv[++i];
            page_asked = true;
            if (arg == "--status-address") {
                options.status_address = value;
                continue;
            }
            int port = -1;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
            // The number must fill the whole value: "80x" stops early at the x, an empty value or
            // one too large for an int sets `error`, and "-1" parses but falls outside the range.
            if (error != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535) {
                print("xq_mv: --status-port 需要0到65535之间的端口号：" + value + "\n", stderr);
                return kExitUsage;
            }
            options.status_port = port;
        } else if (arg == "--status") {
            status = true;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--help" || arg == "-h") {
            help = true;
        } else if (arg == "--version") {
            version = true;
        } else if (arg == "--headless") {
            ++headless_flags;
        } else if (arg == "--download" || arg == "--fission") {
            // "--headless --fission" is "--fission": the job named narrows it.
            ++jobs_named;
            options.jobs = arg == "--download" ? HeadlessJobs::download : HeadlessJobs::fission;
        } else if (arg.starts_with("--") && !is_qt_option(arg)) {
            // Only words with two dashes are refused. Options with one dash and plain words pass
            // without a message, which leaves "-platform offscreen" to Qt, including its value.
            print("xq_mv: 无法识别的选项：" + std::string(arg) + "（xq_mv --help 列出选项）\n", stderr);
            return kExitUsage;
        }
    }
    if (json && !status) {
        print("xq_mv: --json 只与 --status 一起使用（xq_mv --help 列出选项）\n", stderr);
        return kExitUsage;
    }
    // Both counts are kept apart because "--headless --fission" is allowed and adds up to 2, while
    // --headless twice, or --download with --fission, is refused.
    const int headless = headless_flags + jobs_named;
    if (headless_flags > 1 || jobs_named > 1) {
        print("xq_mv: --download 与 --fission 只能选一个，--headless 只写一次（xq_mv --help 列出选项）\n",
            stderr);
        return kExitUsage;
    }
    // A port below 0 means that none was given, so an address without a port is refused as well as
    // a page without a production run.
    if (page_asked && (headless == 0 || options.status_port < 0)) {
        print("xq_mv: --status-port 只与 --headless、--download、--fission 一起使用（--status-address 还需要 "
              "--status-port）\n",
            stderr);
        return kExitUsage;
    }
    if (headless > 0 && (status || json)) {
        print("xq_mv: --status 不能与 --headless、--download、--fission 一起使用\n", stderr);
        return kExitUsage;
    }
    // Help comes before version and version before status, so when several are given only the
    // first in this order is answered.
    if (help) {
        print(kHelp, stdout);
        return 0;
    }
    if (version) {
        print(std::string(app_info.internal_name) + " " + app_info.version + "\n", stdout);
        return 0;
    }
    if (status) {
        return show_status(json);
    }
    if (headless > 0) {
        // Returns once the event loop of the production run has ended or its start was refused;
        // the result becomes the exit status.
        return run_headless(options, argc, argv);
    }
    // Nothing here applied; options meant for Qt are still in `argv`, which is not changed.
    return std::nullopt;
}

} // namespace xq
