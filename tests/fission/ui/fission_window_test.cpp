// The fission job through the real main window: the window's own part (closing it during a
// run, the notification settings window's check boxes, the settings it keeps current while a
// run goes on) and the main roads from its buttons (a run from the start button makes videos, the
// button stops it), so its host and its settings cell stay covered. The worker itself is tested
// without a window (tests/fission/fission_*_test.cpp).
#include "fission/fission.h"
#include "fission/title_library.h"
#include "notify/notify.h"
#include "notify/notify_names.h"
#include "notify/ui/notification_settings_window.h"
#include "tests/fission/ui/fission_fixture.h"
#include "tests/notify/fake_robots.h"
#include "tests/notify/important_event_window_robot.h"

#include <QDateTime>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <set>
#include <thread>

namespace xq::test {
namespace {

using Fission = FissionWindow;

const std::string kUsedUp = gbk("标题库已用完，您可以重新开始制作");

// The main road from the start button: a run makes a video of each title, then ends.
TEST_F(Fission, TwoTitlesMakeTwoVideosThenTheRunEnds)
{
    prepare_advert_clip();
    controls().set_text(ctl::kTitles, gbk("甲\r\n乙"));
    // Three different clips (the same bytes twice would make one video only).
    const char* sources[] = { "testsrc", "testsrc2", "rgbtestsrc" };
    int i = 0;
    for (const char* name : { "片一.mp4", "片二.mp4", "片三.mp4" }) {
        make_clip(material + "/" + gbk(name), 0.6, sources[i++]);
    }

    press(ctl::kStart);
    EXPECT_EQ(controls().text(ctl::kStart), gbk("停止制作"));
    EXPECT_EQ(controls().text(ctl::kTitleGroup), gbk("本次读取到 2 个长尾词,第一个是：甲"));
    EXPECT_EQ(window->findChild<QProgressBar*>(QString::fromUtf8(ctl::kProgress))->value(), 1);
    ASSERT_TRUE(wait_until(
        [&] { return echo().starts_with(kUsedUp) && controls().text(ctl::kStart) == gbk("开始制作"); }, 120s))
        << gbk_to_utf8(echo());

    EXPECT_EQ(file_names(output), (std::vector<std::string> { "前缀_乙.mp4", "前缀_甲.mp4" }));
    // The last title's video ended the run: the third clip was never taken. The work files of
    // the passes are gone, none of them into the Trash.
    EXPECT_EQ(file_names(material).size(), 1u);
    for (const auto& n : file_names(bin)) {
        EXPECT_FALSE(n.starts_with("linshi")) << n;
    }
    EXPECT_TRUE(file_names(m_root.path("xdg/Trash/files")).empty());

    EXPECT_EQ(successful_passes(), 2);
    for (const char* name : { "前缀_甲.mp4", "前缀_乙.mp4" }) {
        const std::string video = output + "/" + gbk(name);
        EXPECT_NEAR(probe_duration(video), 0.5 + 0.6, 0.3) << name;
        expect_finished_video(video, 0.5 + 0.6);
        const auto sizes = probe_frame_sizes(video);
        ASSERT_FALSE(sizes.empty()) << name;
        EXPECT_EQ(sizes, std::vector<std::string>(sizes.size(), "1920x1080")) << name;
    }
}

// A run's progress as the window shows it where the bar is: the bar holds the run's share of its
// titles with "本次已制作 X/N" on it, the label over it the figures, the expected end and the
// step; the label beside "GPU加速" the encoder in use.
TEST_F(Fission, TheWindowShowsTheRunsProgressAndTheEncoder)
{
    RunProgress p;
    p.made = 25;
    p.waiting = 4;
    p.titles_left = 75;
    p.last_hour = 9;
    p.end_of = RunProgress::EndOf::material;
    p.expected_end_ms = QDateTime(QDate(2026, 12, 19), QTime(4, 5)).toMSecsSinceEpoch();
    p.step = 3;
    p.step_name = gbk("编码");
    p.encode_percent = 60;
    window->host().run_progress(p);
    window->host().encoder_in_use(gbk("h264_vaapi"));

    auto* bar = window->findChild<QProgressBar*>(QString::fromUtf8(ctl::kProgress));
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->value(), 25);
    EXPECT_EQ(bar->text(), QString::fromUtf8("本次已制作 25/100"));
    auto* figures = window->findChild<QLabel*>(QString::fromUtf8(ctl::kRunProgress));
    ASSERT_NE(figures, nullptr);
    EXPECT_EQ(figures->text(),
        QString::fromUtf8("待处理素材4个，剩余标题75个，近1小时9个\n预计12-19 04:05素材用完；3/6编码 60%"));
    EXPECT_FALSE(figures->isHidden());
    // Over the bar, on the fission tab, within the tab's page and clear of the bar itself.
    EXPECT_EQ(figures->parentWidget(), bar->parentWidget());
    EXPECT_LE(figures->geometry().bottom(), bar->geometry().top());
    EXPECT_TRUE(figures->parentWidget()->rect().contains(figures->geometry()));
    auto* encoder = window->findChild<QLabel*>(QString::fromUtf8(ctl::kEncoderInUse));
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(encoder->text(), QString::fromUtf8("h264_vaapi"));
    auto* gpu = window->findChild<QWidget*>(QString::fromUtf8(ctl::kGpu));
    EXPECT_EQ(encoder->parentWidget(), gpu->parentWidget());
    EXPECT_FALSE(encoder->geometry().intersects(gpu->geometry()));
    // No control of the tab lies under the new labels.
    for (QWidget* label : { static_cast<QWidget*>(figures), static_cast<QWidget*>(encoder) }) {
        for (QWidget* other : label->parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (other != label) {
                EXPECT_FALSE(label->geometry().intersects(other->geometry()))
                    << label->objectName().toStdString() << " over " << other->objectName().toStdString();
            }
        }
    }

    // With no title made yet the bar still says that the run goes on.
    p.made = 0;
    window->host().run_progress(p);
    EXPECT_EQ(bar->value(), 1);
    EXPECT_EQ(bar->text(), QString::fromUtf8("本次已制作 0/75"));
}

// The stop from the button.
TEST_F(Fission, StopDuringAnEncodeEndsEverything)
{
    prepare_advert_clip();
    controls().set_text(ctl::kTitles, gbk("甲\r\n乙"));
    make_clip(material + "/long.mp4", 30); // takes far longer to encode than the test waits

    // An unrelated program named ffmpeg, started before the run (so with a lower id).
    const std::string decoy = m_root.utf8() + "/other/ffmpeg";
    fs::create_directories(m_root.utf8() + "/other");
    fs::copy_file("/bin/sleep", decoy);
    // Its folder is not bin: ours are told apart by it.
    ChildProgram other({ "/bin/sh", "-c", "cd \"$1\" && exec ./ffmpeg 60", "sh", m_root.utf8() + "/other" },
        {}, ChildProgram::Output::captured_quiet);
    ASSERT_TRUE(other.started());
    ASSERT_TRUE(wait_until([&] { return running_program(other.pid()) == decoy; }, 10s));

    press(ctl::kStart);
    const std::string bin_utf8 = gbk_to_utf8(bin);
    ASSERT_TRUE(wait_until(
        [&] { return echo().ends_with(gbk("开始编码片尾...")) && !ffmpeg_in(bin_utf8).empty(); }, 30s));
    press(ctl::kStart);
    const size_t seen = echo_log.size(); // the press itself gives the run-end line

    EXPECT_EQ(controls().text(ctl::kStart), gbk("开始制作"));
    EXPECT_TRUE(wait_until([&] { return ffmpeg_in(bin_utf8).empty(); }, 5s));
    EXPECT_EQ(running_program(other.pid()), decoy);
    other.kill();
    other.wait(10s);
    // Longer than any of the worker's scaled pauses: nothing may follow the press.
    wait_until([] { return false; }, 500ms);
    EXPECT_EQ(echo_log.size(), seen);
    EXPECT_TRUE(file_names(output).empty());
    EXPECT_EQ(title_count(), 2);
    // The clip stays material until its video is delivered.
    EXPECT_EQ(file_names(material), std::vector<std::string> { "long.mp4" });
}

// Closing the main window ends every encoder the program started: the fission run's and an
// advert preparation's.
TEST_F(Fission, ClosingTheWindowEndsEveryEncoder)
{
    prepare_advert_clip();
    controls().set_text(ctl::kTitles, gbk("甲\r\n乙"));
    make_clip(material + "/long.mp4", 30);
    const std::string long_advert = m_root.path("long_advert.mp4");
    make_clip(long_advert, 20, "testsrc", "1280x720");
    press(ctl::kStart);
    const std::string bin_utf8 = gbk_to_utf8(bin);
    ASSERT_TRUE(wait_until([&] { return echo().ends_with(gbk("开始编码片尾...")); }, 30s));
    controls().set_text(ctl::kAdvert, long_advert);
    press(ctl::kPrepareAdvert);
    ASSERT_TRUE(wait_until([&] { return ffmpeg_in(bin_utf8).size() == 2; }, 30s));
    window->close();
    window.reset();
    EXPECT_TRUE(ffmpeg_in(bin_utf8).empty());
    window = std::make_unique<MainWindow>(); // for the fixture's tear-down
}

// Closing the window during a run ends it as a stop press does: the run-end line is in the
// echo box once, and so in the saved settings; the run's marker goes with it.
TEST_F(Fission, ClosingTheWindowDuringARunKeepsItsRunEndLine)
{
    prepare_advert_clip();
    controls().set_text(ctl::kTitles, gbk("甲\r\n乙"));
    make_clip(material + "/long.mp4", 30);
    const std::string marker = gbk_to_utf8(data_folder()) + "/current_run.txt";
    press(ctl::kStart);
    EXPECT_TRUE(fs::exists(marker));
    ASSERT_TRUE(wait_until([&] { return echo().ends_with(gbk("开始编码片尾...")); }, 30s));
    window->show();
    window->close();
    // Longer than any of the worker's scaled pauses: nothing may follow.
    wait_until([] { return false; }, 500ms);

    const std::string line = gbk("本次运行：制作视频0个，失败0个，跳过重复素材0个，平均每个视频用时0.0秒");
    auto times = [&line](const std::string& text) {
        int n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(times(echo()), 1) << gbk_to_utf8(echo());
    EXPECT_TRUE(echo().ends_with(line + "\r\n")) << gbk_to_utf8(echo());
    EXPECT_EQ(times(read_bytes(gbk_to_utf8(settings_file()))), 1);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(controls().text(ctl::kStart), gbk("开始制作"));
    window.reset();
    window = std::make_unique<MainWindow>(); // for the fixture's tear-down
}

// Closing the window during a run sends the run's end to the robot before the program ends: the
// close waits for the robot's answer, so the program's exit, which stops every job at once,
// finds the notice delivered.
TEST_F(Fission, ClosingTheWindowDuringARunSendsTheRunEndNoticeBeforeTheProgramEnds)
{
    ImportantEventWindowRobot important;
    FakeRobots& robots = important.robots;
    // The robot takes its time to answer, as over a slow network (well inside the post's time
    // limit, 300 ms at this fixture's time scale, even on a loaded machine).
    std::atomic<int> answered { 0 };
    robots.set_override([&answered](const RobotRequest&, RobotResponse&) {
        std::this_thread::sleep_for(100ms);
        ++answered;
        return false;
    });
    controls().set_text(ctl::kTitles, gbk("甲\r\n乙"));
    press(ctl::kStart);
    ASSERT_TRUE(wait_polling_empty(60s)) << gbk_to_utf8(echo());
    window->show();
    window->close();
    // What the program does once its event loop has ended.
    stop_all_jobs(5s);
    ASSERT_EQ(robots.count(), 1u);
    EXPECT_NE(robots.requests()[0].body.find("视频制作已停止：本次运行：制作视频0个"), std::string::npos)
        << robots.requests()[0].body;
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(echo().find(undelivered_notice_text()), std::string::npos) << gbk_to_utf8(echo());
    window.reset();
    window = std::make_unique<MainWindow>(); // for the fixture's tear-down
}

// A stop signal (a logout, `kill`, a service manager, a closed terminal) ends the program as a
// close does, without a box: the run ends with its line, the settings are saved, the run-end
// notice reaches the robot, and the event loop ends with status 0. The signal reaches this
// process through the handler the program installs, so it takes the program's own road.
TEST_F(Fission, EveryStopSignalEndsTheProgramAsACloseDoes)
{
    ImportantEventWindowRobot important;
    FakeRobots& robots = important.robots;
    std::atomic<int> answered { 0 };
    robots.set_override([&answered](const RobotRequest&, RobotResponse&) {
        std::this_thread::sleep_for(100ms);
        ++answered;
        return false;
    });
    struct sigaction hup { };
    ASSERT_EQ(::sigaction(SIGHUP, nullptr, &hup), 0);
    struct Case {
        const char* what;
        int signal;
    };
    std::vector<Case> cases { { "SIGTERM", SIGTERM }, { "SIGINT", SIGINT } };
    if (hup.sa_handler != SIG_IGN) { // started under nohup, SIGHUP stays ignored
        cases.push_back({ "SIGHUP", SIGHUP });
    }
    const std::string settings = gbk_to_utf8(settings_file());
    const std::string line = gbk("本次运行：制作视频0个");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = robots.count();
        const int answered_before = answered;
        window->stop_on_signals();
        controls().set_text(ctl::kTitles, gbk("甲\r\n乙"));
        press(ctl::kStart);
        ASSERT_TRUE(wait_polling_empty(60s)) << gbk_to_utf8(echo());
        window->show();
        fs::remove(settings);
        ASSERT_EQ(::raise(c.signal), 0);
        // Only a bound against a program that never ends (which exits with 1).
        QTimer hung;
        QObject::connect(&hung, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        hung.start(120s);
        EXPECT_EQ(QCoreApplication::exec(), 0);
        stop_all_jobs(5s); // what the program does once its event loop has ended
        EXPECT_FALSE(window->isVisible());
        EXPECT_NE(echo().find(line), std::string::npos) << gbk_to_utf8(echo());
        EXPECT_EQ(controls().text(ctl::kStart), gbk("开始制作"));
        ASSERT_TRUE(fs::exists(settings));
        EXPECT_NE(read_bytes(settings).find(line), std::string::npos);
        ASSERT_EQ(robots.count(), before + 1);
        EXPECT_NE(
            robots.requests().back().body.find("视频制作已停止：本次运行：制作视频0个"), std::string::npos)
            << robots.requests().back().body;
        EXPECT_EQ(answered, answered_before + 1);
        EXPECT_EQ(echo().find(undelivered_notice_text()), std::string::npos) << gbk_to_utf8(echo());
        // The next case starts from the settings this one saved.
        window.reset();
        window = std::make_unique<MainWindow>();
        window->initialize();
        ASSERT_TRUE(wait_until([&] { return echo().ends_with(gbk("组件正常，请放心使用。")); }, 10s))
            << gbk_to_utf8(echo());
    }
}

// The start button refuses an output folder that is the material folder, also through a link:
// every finished video would be taken again as material. Another folder starts the run.
TEST_F(Fission, TheStartButtonRefusesAnOutputFolderThatIsTheMaterialFolder)
{
    prepare_advert_clip();
    const std::string link = m_root.path(gbk("链接到素材"));
    fs::create_directory_symlink(u8path(material), u8path(link));
    controls().set_text(ctl::kTitles, gbk("甲\r\n乙"));
    struct Case {
        const char* what;
        std::string output;
        bool refused;
    };
    const Case cases[] = {
        { "the same folder", material, true },
        { "the same folder with a separator at the end", material + "/", true },
        { "the material folder through a link", link, true },
        { "another folder", output, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        controls().set_text(ctl::kOutput, c.output);
        const std::string box = press_expecting_box(ctl::kStart);
        if (c.refused) {
            EXPECT_EQ(box, gbk("成品目录不能与素材目录相同"));
            EXPECT_EQ(controls().text(ctl::kStart), gbk("开始制作"));
        } else {
            EXPECT_EQ(box, "");
            EXPECT_EQ(controls().text(ctl::kStart), gbk("停止制作"));
        }
    }
    // A run going on whose folders are changed into one takes no clip, and says why; once they
    // differ again, the clip becomes a video.
    controls().set_text(ctl::kOutput, link);
    ASSERT_TRUE(wait_until([&] { return echo().ends_with(gbk("成品目录不能与素材目录相同\r\n")); }, 60s))
        << gbk_to_utf8(echo());
    make_clip(material + "/" + gbk("片.mp4"), 0.4, "testsrc", "160x120");
    // Longer than the clip's quiet time and many passes of the run.
    wait_until([] { return false; }, 1500ms);
    EXPECT_EQ(file_names(material), (std::vector<std::string> { "片.mp4" }));
    EXPECT_FALSE(echo_has_shown(gbk("1/6准备素材"))) << gbk_to_utf8(echo());
    controls().set_text(ctl::kOutput, output);
    ASSERT_TRUE(wait_until([&] { return file_names(output).size() == 1; }, 60s)) << gbk_to_utf8(echo());
}

// The window keeps its settings cell current: an output folder and a name prefix changed in
// the window while a run goes on are those of the next pass.
TEST_F(Fission, SettingsChangedInTheWindowDuringARunReachTheNextPass)
{
    prepare_advert_clip();
    controls().set_text(ctl::kTitles, gbk("甲\r\n乙\r\n丙"));
    make_clip(material + "/" + gbk("片一.mp4"), 0.4, "testsrc", "160x120");
    press(ctl::kStart);
    ASSERT_TRUE(wait_until([&] { return file_names(output).size() == 1; }, 60s)) << gbk_to_utf8(echo());
    ASSERT_TRUE(wait_polling_empty(30s));
    const std::string later = m_root.path(gbk("后来 的成品"));
    fs::create_directories(u8path(later));
    controls().set_text(ctl::kOutput, later);
    controls().set_text(ctl::kPrefix, gbk("新_"));
    EXPECT_EQ(window->fission_settings().get().output, later);
    make_clip(material + "/" + gbk("片二.mp4"), 0.5, "testsrc2", "160x120");
    ASSERT_TRUE(wait_until([&] { return file_names(later).size() == 1; }, 60s)) << gbk_to_utf8(echo());
    EXPECT_TRUE(controls().text(ctl::kStart) == gbk("停止制作"));
    press(ctl::kStart);
    EXPECT_EQ(file_names(output).size(), 1u);
    EXPECT_TRUE(file_names(output).front().starts_with("前缀_")) << file_names(output).front();
    EXPECT_TRUE(file_names(later).front().starts_with("新_")) << file_names(later).front();
    expect_finished_video(later + "/" + utf8_to_gbk(file_names(later).front()), 0.5 + 0.5);
}

// The notification settings window's check boxes decide whether the run-end notice of a stop
// goes out: not with "重要事件通知" unticked, and once it is ticked.
TEST_F(Fission, TheNotificationWindowsBoxesDecideTheRunEndNotice)
{
    ImportantEventWindowRobot important;
    FakeRobots& robots = important.robots;
    important.panel.controls().set_checked(ntf::kImportant, false);
    for (const bool ticked : { false, true }) {
        SCOPED_TRACE(ticked ? "ticked" : "unticked");
        important.panel.controls().set_checked(ntf::kImportant, ticked);
        controls().set_text(ctl::kTitles, gbk("甲\r\n乙"));
        press(ctl::kStart);
        ASSERT_TRUE(wait_polling_empty(60s)) << gbk_to_utf8(echo());
        press(ctl::kStart);
        if (ticked) {
            ASSERT_TRUE(wait_until([&] { return robots.count() == 1; }, 30s)) << robots.count();
            EXPECT_NE(
                robots.requests()[0].body.find("视频制作已停止：本次运行：制作视频0个"), std::string::npos)
                << robots.requests()[0].body;
        } else {
            EXPECT_FALSE(wait_until([&] { return robots.count() > 0; }, 1s));
        }
    }
}

// The echo box counts a line that repeats instead of showing it again: the empty material
// folder polled pass after pass is one line "（共N次）找到素材：0".
TEST_F(Fission, TheEchoBoxCountsARepeatedLine)
{
    controls().set_text(ctl::kTitles, gbk("甲\r\n乙"));
    press(ctl::kStart);
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string text = echo();
            return text.ends_with(gbk("次）找到素材：0\r\n")) && text.find(gbk("（共")) != std::string::npos;
        },
        60s))
        << gbk_to_utf8(echo());
    press(ctl::kStart);
    const std::string text = echo();
    const std::string line = gbk("找到素材：0\r\n");
    EXPECT_EQ(text.find(line), text.rfind(line)) << gbk_to_utf8(text);
}

} // namespace
} // namespace xq::test
