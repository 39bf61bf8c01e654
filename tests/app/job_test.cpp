#include "app/app_info.h"
#include "app/job.h"
#include "app/process_control.h"
#include "app/ui/control_set.h"
#include "fs/file_ops.h"
#include "platform/process.h"
#include "tests/support/test_support.h"
#include "web/encoding.h"

#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <random>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace xq {
namespace {

std::set<std::string> names_in(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

// A job that changes a control, writes files and starts processes in a loop is stopped at
// random moments; once stop_job has returned nothing changes any more, and the thread ends.
TEST(Jobs, StopGuaranteeUnderStress)
{
    test::TempDir dir;
    QWidget window;
    auto* edit = new QLineEdit(&window);
    edit->setObjectName(QStringLiteral("box"));
    ControlSet controls(&window);
    controls.add(edit);
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pause_ms(0, 25);

    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        const std::string folder = dir.utf8() + "/r" + std::to_string(round);
        fs::create_directory(folder);
        const std::string gbk_folder = utf8_to_gbk(folder);
        JobHandle job = start_job([&controls, gbk_folder] {
            for (int i = 0;; ++i) {
                controls.set_text("box", std::to_string(i));
                write_file_atomic(gbk_folder + "/f" + std::to_string(i), "x");
                run_hidden_and_wait("touch \"" + gbk_folder + "/p" + std::to_string(i) + "\"");
                delay_with_events(1);
            }
        });
        test::wait_until([] { return false; }, std::chrono::milliseconds(pause_ms(random)));
        stop_job(job);
        const QString text_at_stop = edit->text();
        const auto job_files_at_stop = names_in(folder);
        ASSERT_TRUE(job->wait_finished(std::chrono::seconds(2)));
        // A process started before the stop may still finish its own write: let it.
        test::wait_until([] { return false; }, std::chrono::milliseconds(40));
        const auto settled = names_in(folder);
        test::wait_until([] { return false; }, std::chrono::milliseconds(40));
        EXPECT_EQ(edit->text(), text_at_stop);
        EXPECT_EQ(names_in(folder), settled);
        for (const auto& name : settled) {
            if (name[0] == 'f') {
                EXPECT_TRUE(job_files_at_stop.count(name)) << name << " written after the stop";
            }
        }
    }
}

TEST(Jobs, DelayOnTheUiThreadKeepsAnsweringClicks)
{
    QPushButton button;
    button.show();
    int clicks = 0;
    QObject::connect(&button, &QPushButton::clicked, [&] { ++clicks; });
    QTimer::singleShot(50, &button, [&] { QTest::mouseClick(&button, Qt::LeftButton); });
    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(delay_with_events(300));
    EXPECT_GE(timer.elapsed(), 290);
    EXPECT_EQ(clicks, 1);
}

TEST(Jobs, StoppingEndsADelayAtOnce)
{
    bool after_wait = false;
    JobHandle job = start_job([&] {
        delay_with_events(30, 1);
        after_wait = true;
    });
    test::wait_until([] { return false; }, std::chrono::milliseconds(50));
    QElapsedTimer timer;
    timer.start();
    stop_job(job);
    ASSERT_TRUE(job->wait_finished(std::chrono::seconds(2)));
    EXPECT_LT(timer.elapsed(), 1000);
    EXPECT_FALSE(after_wait);
}

TEST(Jobs, TimeScaleShortensWaits)
{
    set_time_scale(0.01);
    QElapsedTimer timer;
    timer.start();
    delay_with_events(10, 1);
    set_time_scale(1);
    EXPECT_GE(timer.elapsed(), 95);
    EXPECT_LT(timer.elapsed(), 2000);
}

TEST(CommandLine, SplitsByWindowsRules)
{
    struct Case {
        std::string line;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"ffmpeg -y -i a.mp4", {"ffmpeg", "-y", "-i", "a.mp4"}},
        {"ffmpeg -i \"C:\\my clips\\a.mp4\" out", {"ffmpeg", "-i", "C:\\my clips\\a.mp4", "out"}},
        {"\"C:\\Program Files\\x.exe\" a", {"C:\\Program Files\\x.exe", "a"}},
        {"p a\\\\\"b c\"", {"p", "a\\b c"}},      // 2n backslashes before a quote: n, and the quote opens
        {"p a\\\"b", {"p", "a\"b"}},               // 2n+1: n and a literal quote
        {"p a\\b\\\\c", {"p", "a\\b\\\\c"}},       // backslashes elsewhere are literal
        {"p \"a\"\"b\"", {"p", "a\"b"}},           // "" inside quotes
        {"p \"\"", {"p", ""}},                     // an empty argument
        {"p   \t x  ", {"p", "x"}},
        {"p \"unclosed arg", {"p", "unclosed arg"}}, // a stray quote runs to the end
        {"p 'a b'", {"p", "'a", "b'"}},            // single quotes mean nothing
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_command_line(c.line), c.args) << c.line;
    }
}

class RunHiddenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_cwd = fs::current_path();
        fs::create_directories(dir.utf8() + "/run");
        fs::create_directories(dir.utf8() + "/cwd");
        set_run_folder(dir.path() + "/run");
        fs::current_path(dir.utf8() + "/cwd");
    }
    void TearDown() override
    {
        fs::current_path(saved_cwd);
        set_run_folder("");
    }
    // A program named `name` in `folder` that writes `mark` into out.txt of the temp folder.
    void make_probe(const std::string& folder, const std::string& mark)
    {
        const std::string path = folder + "/xqprobe";
        test::write_bytes(path, "#!/bin/sh\necho " + mark + " > '" + dir.utf8() + "/out.txt'\nexit 7\n");
        fs::permissions(path, fs::perms::owner_all);
    }
    fs::path saved_cwd;
    test::TempDir dir;
};

TEST_F(RunHiddenTest, LooksInTheRunFolderThenTheCurrentFolder)
{
    make_probe(dir.utf8() + "/cwd", "cwd");
    int code = -1;
    ASSERT_TRUE(run_hidden_and_wait("xqprobe", &code));
    EXPECT_EQ(code, 7);
    EXPECT_EQ(test::read_bytes(dir.utf8() + "/out.txt"), "cwd\n");
    make_probe(dir.utf8() + "/run", "run");
    ASSERT_TRUE(run_hidden_and_wait("xqprobe"));
    EXPECT_EQ(test::read_bytes(dir.utf8() + "/out.txt"), "run\n");
    EXPECT_FALSE(run_hidden_and_wait("xq-no-such-program"));
    EXPECT_FALSE(run_hidden_and_wait(""));
}

TEST_F(RunHiddenTest, ArgumentsReachTheProgramWithoutAShell)
{
    const std::string name = "a b;c$(x)`y`&z 中文";
    ASSERT_TRUE(run_hidden_and_wait("touch \"" + dir.path() + "/" + gbk(name) + "\""));
    EXPECT_TRUE(fs::exists(dir.utf8() + "/" + name));
    EXPECT_FALSE(fs::exists(dir.utf8() + "/cwd/x"));
}

TEST_F(RunHiddenTest, StoppingEndsTheWaitButNotTheProcess)
{
    fs::copy_file("/bin/sleep", dir.utf8() + "/run/xqsleep");
    bool after = false;
    JobHandle job = start_job([&] {
        run_hidden_and_wait("xqsleep 30");
        after = true;
    });
    ASSERT_TRUE(test::wait_until([] { return !platform::find_processes_by_name("xqsleep", true).empty(); },
                                 std::chrono::seconds(5)));
    QElapsedTimer timer;
    timer.start();
    stop_job(job);
    ASSERT_TRUE(job->wait_finished(std::chrono::seconds(2)));
    EXPECT_LT(timer.elapsed(), 1000);
    EXPECT_FALSE(after);
    // The program keeps running until it is ended by name.
    EXPECT_TRUE(kill_process_by_name("XQSLEEP", false));
    EXPECT_FALSE(kill_process_by_name("xqsleep-not-running", false));
    // A stopped job starts nothing.
    bool started = true;
    JobHandle stopped = start_job([&] {
        test::wait_until([] { return false; }, std::chrono::milliseconds(1)); // plain wait, no checkpoint
        started = run_hidden_and_wait("true");
    });
    stop_job(stopped);
    ASSERT_TRUE(stopped->wait_finished(std::chrono::seconds(2)));
    EXPECT_TRUE(started); // the assignment never ran
}

TEST(KillProcess, EndsExactlyOneOfTwoFfmpegProcesses)
{
    if (!platform::find_processes_by_name("ffmpeg", false).empty()) {
        GTEST_SKIP() << "another ffmpeg runs on this machine";
    }
    const std::string ffmpeg = platform::find_in_path("ffmpeg");
    ASSERT_FALSE(ffmpeg.empty());
    const std::vector<std::string> args = {"-nostdin", "-re", "-f", "lavfi", "-i", "anullsrc", "-f", "null", "-"};
    const int a = platform::spawn_hidden(ffmpeg, args);
    const int b = platform::spawn_hidden(ffmpeg, args);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    ASSERT_TRUE(test::wait_until([] { return platform::find_processes_by_name("ffmpeg", true).size() == 2; },
                                 std::chrono::seconds(5)));
    EXPECT_TRUE(kill_process_by_name("FFMPEG", false));
    int status = 0;
    test::wait_until([&] { return waitpid(a, &status, WNOHANG) == a || waitpid(b, &status, WNOHANG) == b; },
                     std::chrono::seconds(5));
    EXPECT_EQ(platform::find_processes_by_name("ffmpeg", true).size(), 1u);
    EXPECT_FALSE(kill_process_by_name("FFMPEG", true)); // case counts when asked
    EXPECT_TRUE(kill_process_by_name("ffmpeg", true));
    waitpid(a, &status, 0);
    waitpid(b, &status, 0);
}

} // namespace
} // namespace xq
