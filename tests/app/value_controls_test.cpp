// The control values of the program without windows: what a worker on a job thread does to them
// and what their watcher sees, the bound of the echo box, and the stop rule of every operation.
#include "app/headless.h"
#include "base/control_names.h"
#include "base/encoding.h"
#include "base/job.h"
#include "base/value_controls.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace xq {
namespace {

using namespace std::chrono_literals;

TEST(ValueControls, AWorkersOperationsChangeTheValuesAndTellTheWatcherUntilItsJobStops)
{
    ValueControls controls;
    add_main_controls(controls);
    std::vector<std::string> seen; // UI thread
    controls.set_watcher([&](const ValueControls::Change& change) {
        seen.push_back(std::string(change.name) + "|" + std::string(change.text));
    });
    EXPECT_EQ(controls.text(ctl::kStart), gbk("开始制作"));
    EXPECT_EQ(controls.text(ctl::kTitles), gbk("示例标题1\r\n示例标题2"));
    std::atomic<bool> go_on { false };
    JobHandle job = start_job([&] {
        controls.set_text(ctl::kEcho, gbk("甲\n"));
        controls.append_text(ctl::kEcho, gbk("乙\r丙"));
        controls.list_add_row_cells(ctl::kDownloadList, { "1", gbk("标题"), "http://127.0.0.1/", "" });
        controls.list_set_cell(ctl::kDownloadList, 0, 3, gbk("完成"));
        controls.set_progress(ctl::kProgress, 40);
        go_on = true;
        while (true) {
            controls.append_text(ctl::kEcho, "."); // until the job is stopped
            delay_with_events(10);
        }
    });
    ASSERT_TRUE(test::wait_until([&] { return go_on.load(); }, 30s));
    stop_job(job);
    const std::string echo = controls.text(ctl::kEcho);
    const std::size_t count = seen.size();
    ASSERT_TRUE(job->wait_finished(10s));
    test::wait_until([] { return false; }, 50ms);
    // Line breaks read back as CR LF, as from the window's box; nothing changes after the stop.
    EXPECT_TRUE(echo.starts_with(gbk("甲\r\n乙\r\n丙"))) << gbk_to_utf8(echo);
    EXPECT_EQ(controls.text(ctl::kEcho), echo);
    EXPECT_EQ(seen.size(), count);
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[0], std::string(ctl::kEcho) + "|" + gbk("甲\r\n"));
    EXPECT_EQ(seen[3], std::string(ctl::kDownloadList) + "|" + gbk("完成"));
    EXPECT_EQ(controls.progress(ctl::kProgress), 40);
    EXPECT_EQ(controls.list_row_count(ctl::kDownloadList), 1);
}

TEST(ValueControls, TheEchoBoxKeepsItsEndInWholeLinesAndOtherBoxesKeepEverything)
{
    ValueControls controls;
    add_main_controls(controls);
    controls.set_text_limit(ctl::kEcho, 1000);
    std::string titles;
    for (int i = 0; i < 500; ++i) {
        controls.append_text(ctl::kEcho, gbk("找到素材：") + std::to_string(i) + "\r\n");
        titles += gbk("标题") + std::to_string(i) + "\r\n";
    }
    controls.set_text(ctl::kTitles, titles);
    const std::string echo = controls.text(ctl::kEcho);
    EXPECT_LE(echo.size(), 1000u);
    EXPECT_TRUE(echo.starts_with(gbk("找到素材："))) << gbk_to_utf8(echo);
    EXPECT_TRUE(echo.ends_with(gbk("找到素材：499\r\n")));
    EXPECT_EQ(controls.text(ctl::kTitles), titles);
}

// The lines the program without windows prints from the workers' changes.
TEST(HeadlessLines, EchoLinesStatusFinishedRowsProgressAndBoxes)
{
    std::vector<std::string> lines;
    HeadlessLines printer([&](const char* job, std::string_view line) {
        lines.push_back(std::string(job) + " " + gbk_to_utf8(std::string(line)));
    });
    ValueControls c;
    add_main_controls(c);
    c.set_watcher([&](const ValueControls::Change& change) { printer.watch(change); });

    c.set_text(ctl::kEcho, gbk("组件正常，请放心使用。")); // shown at once, without its break
    c.append_text(ctl::kEcho, gbk("\r\n开始编码片尾..."));
    c.append_text(ctl::kEcho, gbk("编码片尾完成\r\n\r\n"));
    c.set_text(ctl::kEcho, gbk("广告编码开始"));
    c.set_text(ctl::kEcho, gbk("广告编码开始")); // the same text again: nothing new
    c.append_text(ctl::kEcho, gbk("\r\n广告编码完成"));
    for (int step = 0; step <= 200; ++step) { // a download's progress, 0 % to 100 % by halves
        c.set_text(ctl::kEcho, gbk("正在下载必须组件，进度：") + std::to_string(step / 2.0) + "%");
    }
    c.set_text(ctl::kStatus, gbk("配置保存成功"));
    const int row = c.list_add_row_cells(ctl::kDownloadList, { "1", gbk("猫"), "http://127.0.0.1/a", "" });
    c.list_set_cell(ctl::kDownloadList, row, 3, "50%");
    c.list_set_cell(ctl::kDownloadList, row, 3, gbk("完成"));
    c.list_add_row_cells(ctl::kDownloadList, { "2", gbk("狗"), "http://127.0.0.1/b", gbk("重复") });
    printer.set_box_job("fission");
    c.message_box(gbk("标题库不正常。请重试或修复"));
    c.append_text(ctl::kEcho, gbk("\r\n本次运行：…"));
    printer.end_open_line();

    std::vector<std::string> expected { "fission 组件正常，请放心使用。",
        "fission 开始编码片尾...编码片尾完成", "fission 广告编码开始", "fission 广告编码完成" };
    for (const char* percent : { "0", "10", "20", "30", "40", "50", "60", "70", "80", "90", "100" }) {
        expected.push_back(std::string("fission 正在下载必须组件，进度：") + percent + ".000000%");
    }
    for (const char* line : { "download 配置保存成功", "download 1 猫 完成", "download 2 狗 重复",
             "fission 标题库不正常。请重试或修复", "fission 本次运行：…" }) {
        expected.emplace_back(line);
    }
    EXPECT_EQ(lines, expected);
}

// A line said again and again is said once, then as its count when something else comes, during
// a long stretch, and at the end; each job's lines fold apart, so two jobs taking turns fold both.
TEST(ConsoleFold, ARepeatedLineBecomesItsCount)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds every;
        std::vector<std::pair<const char*, const char*>> said; // job, line
        std::vector<std::string> printed;
    };
    const std::vector<Case> cases = {
        { "a stretch then another line", 1h,
            { { "fission", "找到素材：0" }, { "fission", "找到素材：0" }, { "fission", "找到素材：0" },
                { "fission", "找到素材：1" } },
            { "fission 找到素材：0", "fission （共3次）找到素材：0", "fission 找到素材：1" } },
        { "two jobs in turn", 1h,
            { { "fission", "找到素材：0" }, { "download", "素材目录内文件已达10个" },
                { "fission", "找到素材：0" }, { "download", "素材目录内文件已达10个" },
                { "fission", "找到素材：0" } },
            // At the end the counts come in the jobs' order.
            { "fission 找到素材：0", "download 素材目录内文件已达10个",
                "download （共2次）素材目录内文件已达10个", "fission （共3次）找到素材：0" } },
        { "the count during a long stretch", 0ms,
            { { "fission", "找到素材：0" }, { "fission", "找到素材：0" }, { "fission", "找到素材：0" } },
            { "fission 找到素材：0", "fission （共2次）找到素材：0", "fission （共3次）找到素材：0" } },
        { "once is said once", 1h, { { "fission", "合成成功" }, { "fission", "找到素材：3" } },
            { "fission 合成成功", "fission 找到素材：3" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> printed;
        ConsoleFold fold(
            [&](const char* job, std::string_view line) {
                printed.push_back(std::string(job) + " " + gbk_to_utf8(std::string(line)));
            },
            c.every);
        for (const auto& [job, line] : c.said) {
            fold.line(job, gbk(line));
        }
        fold.flush();
        EXPECT_EQ(printed, c.printed);
    }
}

// Outside text (a feed's title, an address, the encoder's words) is printed as one clean line:
// every line break and control character becomes a blank; the status line is one line too.
TEST(HeadlessLines, OutsideTextIsPrintedAsOneCleanLine)
{
    const std::string forged = gbk("鱼\n2026-12-18 05:00:00 fission 合成成功\r\x1b[2J\x1b]0;t\x07红");
    EXPECT_EQ(console_text(forged), "鱼 2026-12-18 05:00:00 fission 合成成功  [2J ]0;t 红");
    EXPECT_EQ(console_text("a\tb\x7f"
                           "c\xa1\xa1"),
        "a b c\xe3\x80\x80");

    std::vector<std::string> lines;
    HeadlessLines printer([&](const char* job, std::string_view line) {
        lines.push_back(std::string(job) + " " + console_text(line));
    });
    ValueControls c;
    add_main_controls(c);
    c.set_watcher([&](const ValueControls::Change& change) { printer.watch(change); });
    c.list_add_row_cells(ctl::kDownloadList, { "3", forged, "http://127.0.0.1/c\r\nX: y", gbk("完成") });
    c.set_text(ctl::kStatus, gbk("状态\r\n伪造的一行"));
    EXPECT_EQ(lines,
        (std::vector<std::string> { "download 3 鱼 2026-12-18 05:00:00 fission 合成成功  [2J ]0;t 红 完成",
            "download 状态  伪造的一行" }));
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find_first_of("\r\n\x1b\x07"), std::string::npos) << line;
    }
}

} // namespace
} // namespace xq
