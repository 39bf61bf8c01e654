// How far a fission run has got, as the job reports it to its host: the figures after each
// video, the pass's steps, and the encode's share read from the encoder's own progress report.
#include "fission/fission.h"
#include "fission/fission_internal.h"
#include "tests/fission/fission_jobs.h"

#include <QDateTime>

#include <algorithm>

namespace xq::test {
namespace {

using Progress = FissionJobs;

// Two clips, five titles: after each video the figures say what the run made and has left, the
// steps of every pass come in their order, the encode's share rises to 100, and once a rate is
// known the expected end lies ahead (here the material runs out first).
TEST_F(Progress, TheFiguresAfterEachVideoOfTheRun)
{
    prepare_advert_clip();
    set_titles(gbk("甲\r\n乙\r\n丙\r\n丁\r\n戊"));
    make_clip(material + "/one.mp4", 1.0, "testsrc");
    make_clip(material + "/two.mp4", 1.2, "testsrc2");
    const std::int64_t before = QDateTime::currentMSecsSinceEpoch();
    press_start();
    ASSERT_TRUE(wait_until(
        [&] { return file_names(output).size() == 2 && echo().ends_with(gbk("找到素材：0\r\n")); }, 120s))
        << gbk_to_utf8(echo());
    press_start();
    // Each message on its own line: the next pass's first line does not run into "合成成功".
    EXPECT_TRUE(echo_has_shown(gbk("合成成功\r\n找到素材：")));
    EXPECT_FALSE(echo_has_shown(gbk("合成成功找到素材")));

    const std::vector<RunProgress> log = host.run_progress_log();
    ASSERT_FALSE(log.empty());
    // After each video: the count, the titles left, the videos of the last hour.
    std::vector<RunProgress> after_video;
    for (size_t i = 1; i < log.size(); ++i) {
        if (log[i].made != log[i - 1].made) {
            after_video.push_back(log[i]);
        }
    }
    ASSERT_EQ(after_video.size(), 2u);
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE(n);
        const RunProgress& p = after_video[static_cast<size_t>(n - 1)];
        EXPECT_EQ(p.made, n);
        EXPECT_EQ(p.titles_left, 5 - n);
        EXPECT_EQ(p.last_hour, n);
        EXPECT_EQ(p.waiting, 2 - n);
        EXPECT_EQ(p.step, 0);
        EXPECT_EQ(p.end_of, RunProgress::EndOf::material); // fewer clips than titles
    }
    // After the first video one clip is left, at the rate of the first pass: its end lies ahead.
    EXPECT_GT(after_video[0].expected_end_ms, before);
    EXPECT_EQ(run_progress_end(after_video[1]), gbk("素材已用完，等待新素材"));
    EXPECT_EQ(log.back().made, 2);
    EXPECT_EQ(log.back().step_name, gbk("等待素材"));

    // Every pass goes through its six steps in order; the encode's share never falls and
    // reaches 100 before the rewrap.
    std::vector<int> steps;
    std::vector<int> percents;
    for (const RunProgress& p : log) {
        if (p.step > 0 && (steps.empty() || steps.back() != p.step)) {
            steps.push_back(p.step);
        }
        if (p.step == 3 && p.encode_percent >= 0) {
            percents.push_back(p.encode_percent);
        }
        if (p.step != 3) {
            EXPECT_EQ(p.encode_percent, -1);
        }
    }
    EXPECT_EQ(steps, (std::vector<int> { 1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6 }));
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(std::count(percents.begin(), percents.end(), 100), 2);
    for (size_t i = 1; i < percents.size(); ++i) {
        EXPECT_TRUE(percents[i] >= percents[i - 1] || percents[i] == 0) << i; // 0: the second encode
    }
}

// The encoder's real progress report of a real clip's encode, read while it runs with the
// clip's duration from the probe: the share rises step by step from under 100 to 100.
TEST_F(Progress, TheEncodeShareRisesFromTheEncodersOwnReport)
{
    make_clip(bin + "/long.mp4", 4.0, "testsrc2", "640x480", 25);
    std::vector<int> percents;
    double duration = 0;
    JobHandle job = start_job([&] {
        ASSERT_EQ(probe_media("long.mp4", &duration), MediaCheck::usable);
        EncodeProgress read(duration);
        // A short report period, so that a fast machine still reports on the way.
        const bool ok = run_encoder("ffmpeg -y " + progress_report_option()
                + "-stats_period 0.05 -i long.mp4 -vf scale=1920:1080 -c:v libx264 -preset slow long_b.mp4",
            bin + "/long_b.mp4", nullptr, nullptr, [&](std::string_view bytes) {
                if (read.feed(bytes)) {
                    percents.push_back(read.percent());
                }
            });
        EXPECT_TRUE(ok);
    });
    ASSERT_TRUE(wait_until([&] { return job->finished(); }, 120s));
    EXPECT_NEAR(duration, 4.0, 0.1);
    ASSERT_GE(percents.size(), 3u);
    EXPECT_LT(percents.front(), 100);
    EXPECT_EQ(percents.back(), 100);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_TRUE(std::any_of(percents.begin(), percents.end(), [](int p) { return p > 0 && p < 100; }));
}

// The report read in pieces as a pipe gives it: the share of the duration, the end at 100,
// a clip of unknown duration at 0 until its end.
TEST(EncodeProgressReport, ReadsTheSharePieceByPiece)
{
    struct Case {
        const char* name;
        double duration;
        std::vector<std::string> pieces;
        std::vector<int> shares;
    };
    const std::vector<Case> cases = {
        { "in pieces", 4.0,
            { "frame=10\nout_time_us=1000", "000\nout_time=00:00:01.000000\nprogress=cont", "inue\n",
                "out_time_us=3000000\r\nprogress=continue\r\n", "out_time_us=4000000\nprogress=end\n" },
            { 25, 75, 100 } },
        { "older builds", 2.0, { "out_time_ms=500000\nprogress=continue\n", "progress=end\n" }, { 25, 100 } },
        { "no duration", 0.0, { "out_time_us=500000\nprogress=continue\n", "progress=end\n" }, { 0, 100 } },
        { "past the end", 1.0, { "out_time_us=1500000\nprogress=continue\n", "progress=end\n" },
            { 99, 100 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EncodeProgress read(c.duration);
        std::vector<int> shares;
        for (const std::string& piece : c.pieces) {
            if (read.feed(piece)) {
                shares.push_back(read.percent());
            }
        }
        EXPECT_EQ(shares, c.shares);
    }
}

// The texts of a run's progress, as the window, the console and the page show them.
TEST(RunProgressText, SaysTheFiguresTheEndAndTheStep)
{
    RunProgress p;
    p.made = 12;
    p.waiting = 3;
    p.titles_left = 88;
    p.last_hour = 10;
    p.end_of = RunProgress::EndOf::material;
    p.expected_end_ms = QDateTime(QDate(2026, 12, 19), QTime(3, 40)).toMSecsSinceEpoch();
    p.step = 3;
    p.step_name = gbk("编码");
    p.encode_percent = 45;
    EXPECT_EQ(run_progress_line(p),
        gbk("本次已制作12个，待处理素材3个，剩余标题88个，近1小时10个，预计12-19 "
            "03:40素材用完，当前：3/6编码 45%"));
    EXPECT_EQ(run_progress_percent(p), 12);
    p.end_of = RunProgress::EndOf::titles;
    EXPECT_EQ(run_progress_end(p), gbk("预计12-19 03:40标题用完"));
    p.expected_end_ms = 0;
    EXPECT_EQ(run_progress_end(p), gbk("预计结束时间：待估算"));
    p.titles_left = 0;
    EXPECT_EQ(run_progress_end(p), gbk("标题已用完"));
    EXPECT_EQ(run_progress_percent(p), 100);
    p.step = 0;
    p.step_name = gbk("等待素材");
    p.encode_percent = -1;
    EXPECT_EQ(run_progress_step(p), gbk("等待素材"));
}

} // namespace
} // namespace xq::test
