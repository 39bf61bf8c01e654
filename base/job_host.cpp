/*
 * Turns a RunProgress into GBK display text and a percentage, and ends a run from its own worker.
 * The one-line text is joined from the figures, end and step texts, so a change to one of them
 * also changes the line.
 */
#include "base/job_host.h"

#include "base/encoding.h"
#include "base/text_util.h"

#include <QDateTime>

#include <algorithm>

namespace xq {

std::string run_progress_figures(const RunProgress& p)
{
    return gbk("待处理素材") + dec(p.waiting) + gbk("个，剩余标题") + dec(p.titles_left) + gbk("个，近1小时")
        + dec(p.last_hour) + gbk("个");
}

std::string run_progress_end(const RunProgress& p)
{
    if (p.titles_left <= 0) {
        return gbk("标题已用完");
    }
    // An empty folder is reported only when material is what runs out first; otherwise the
    // estimate below is still shown.
    if (p.end_of == RunProgress::EndOf::material && p.waiting <= 0) {
        return gbk("素材已用完，等待新素材");
    }
    if (p.expected_end_ms <= 0) {
        return gbk("预计结束时间：待估算");
    }
    const QString at
        = QDateTime::fromMSecsSinceEpoch(p.expected_end_ms).toString(QStringLiteral("MM-dd HH:mm"));
    return gbk("预计") + at.toStdString()
        + (p.end_of == RunProgress::EndOf::titles ? gbk("标题用完") : gbk("素材用完"));
}

std::string run_progress_step(const RunProgress& p)
{
    if (p.step <= 0) {
        return p.step_name;
    }
    std::string text = dec(p.step) + "/" + dec(p.steps) + p.step_name;
    // 0 is a real share and is shown; only a negative value hides it.
    if (p.encode_percent >= 0) {
        text += " " + dec(p.encode_percent) + "%";
    }
    return text;
}

std::string run_progress_line(const RunProgress& p)
{
    std::string line = gbk("本次已制作") + dec(p.made) + gbk("个，") + run_progress_figures(p) + gbk("，")
        + run_progress_end(p);
    const std::string step = run_progress_step(p);
    if (!step.empty()) {
        line += gbk("，当前：") + step;
    }
    return line;
}

int run_progress_percent(const RunProgress& p)
{
    // Widened before adding so the sum cannot overflow int. 199 made and 1 left give 19900 / 200 =
    // 99, so 100 appears only when no titles are left.
    const long long all = static_cast<long long>(p.made) + std::max(p.titles_left, 0);
    return all <= 0 ? 0 : static_cast<int>(100LL * p.made / all);
}

void end_run_state(JobRun& run, JobHost& host, JobKind job)
{
    // Capturing by reference holds because a stopped worker leaves this wait by JobStopped only
    // when the queued call will be skipped.
    run_on_ui([&] {
        run.going = false;
        host.run_state(job, false);
    });
}

} // namespace xq
