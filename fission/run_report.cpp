// What the program says about whole fission runs: the figures of a run-end line, the marker
// of a run going on, and the start-up report of a run that a kill or a power cut interrupted
// and of today's production.
//
// The marker ("data/current_run.txt") is written when a run starts and removed when its
// run-end line is given. One left over at the next start therefore names a run that never
// said what it made; the record still knows, so the start-up report says it for it.
#include "fission/fission.h"
#include "fission/fission_internal.h"

#include "base/app_info.h"
#include "base/encoding.h"
#include "base/text_util.h"
#include "fs/clip_record.h"
#include "fs/file_ops.h"

#include <QDate>
#include <QDateTime>

#include <cstdio>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace xq {
namespace {

const char* const kMarkerTag = "xq-run-1";
// A marker is a tag, a run id and a time: anything longer is not one.
constexpr size_t kMarkerMaxBytes = 1024;

std::string marker_path()
{
    return data_folder() + "/current_run.txt";
}

} // namespace

std::optional<RunMark> read_run_mark()
{
    const int fd = ::open(fs_path(marker_path()).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string bytes;
    struct stat st { };
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buffer[kMarkerMaxBytes + 1];
        ssize_t got;
        while (
            bytes.size() <= kMarkerMaxBytes && (got = ::read(fd, buffer, sizeof buffer - bytes.size())) > 0) {
            bytes.append(buffer, static_cast<size_t>(got));
        }
    }
    ::close(fd);
    if (bytes.size() > kMarkerMaxBytes) {
        return std::nullopt;
    }
    const std::vector<std::string> lines = gbk_split(bytes, "\n");
    if (lines.size() < 2 || lines[0] != kMarkerTag || lines[1].empty()) {
        return std::nullopt;
    }
    return RunMark { lines[1], lines.size() > 2 ? lines[2] : std::string() };
}

namespace {

// The run id of the marker, nullopt when there is none or it is not one.
std::optional<std::string> marked_run()
{
    std::optional<RunMark> mark = read_run_mark();
    return mark ? std::optional<std::string>(std::move(mark->run)) : std::nullopt;
}

} // namespace

std::string run_figures(const RunSummary& sum)
{
    char average[32];
    std::snprintf(average, sizeof average, "%.1f", sum.average_seconds);
    return gbk("制作视频") + dec(sum.made) + gbk("个，失败") + dec(sum.failed) + gbk("个，跳过重复素材")
        + dec(sum.duplicates) + gbk("个，平均每个视频用时") + average + gbk("秒");
}

void mark_run_started(const std::string& run)
{
    make_folder(data_folder());
    const std::string started
        = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
    // A planted link is replaced, never written through; a temporary name, then a rename.
    write_own_file(marker_path(), std::string(kMarkerTag) + "\n" + run + "\n" + started + "\n");
}

void clear_run_mark(const std::string& run)
{
    if (marked_run() == run) {
        file_remove(marker_path());
    }
}

std::string take_run_report_at_startup(const std::string& material)
{
    const std::optional<std::string> interrupted = marked_run();
    std::string report;
    std::optional<ClipRecord> record;
    // No record file: nothing was ever recorded, and none is made just to say so.
    if (file_exists(record_path())) {
        record.emplace();
    }
    if (interrupted) {
        RunSummary sum = record ? record->summary(*interrupted) : RunSummary {};
        const UnfinishedDeliveries unfinished
            = unfinished_deliveries(*interrupted, material, record ? &*record : nullptr);
        if (unfinished.videos > 0) {
            sum.average_seconds
                = (sum.average_seconds * sum.made + unfinished.seconds) / (sum.made + unfinished.videos);
            sum.made += unfinished.videos;
        }
        report += gbk("\r\n上次运行被中断：") + run_figures(sum);
    }
    if (record) {
        const RunSummary today
            = record->day_summary(QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")).toStdString());
        if (today.made + today.failed + today.duplicates > 0) {
            report += gbk("\r\n今日：") + run_figures(today);
        }
        if (std::optional<std::string> problem = record->take_problem()) {
            report += "\r\n" + *problem;
        }
    }
    // Said once: the marker goes (a link planted under its name is removed, never followed).
    struct stat st { };
    if (::lstat(fs_path(marker_path()).c_str(), &st) == 0) {
        file_remove(marker_path());
    }
    return report;
}

} // namespace xq
