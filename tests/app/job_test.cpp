#include "base/app_info.h"
#include "base/encoding.h"
#include "base/job.h"
#include "base/process_control.h"
#include "base/text_util.h"
#include "base/ui/control_set.h"
#include "fs/file_ops.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <future>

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
    std::mt19937 random(12345); // NOLINT(cert-msc51-cpp): a fixed seed gives every run the same inputs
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

// Posts from a job keep their order with run_on_ui and are dropped once the job is stopped,
// also when they were queued before the stop.
TEST(Jobs, PostedCallsKeepOrderAndDieWithTheJob)
{
    std::vector<int> seen;
    std::atomic<bool> go { false };
    std::atomic<bool> posted { false };
    JobHandle job = start_job([&] {
        post_to_ui([&] { seen.push_back(1); });
        run_on_ui([&] { seen.push_back(2); });
        while (!go.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Queued while the job holds its action lock, as inside a transfer: no waiting.
        job_act([&] { post_to_ui([&] { seen.push_back(3); }); });
        posted = true;
        delay_with_events(30, 1);
    });
    ASSERT_TRUE(test::wait_until([&] { return seen.size() == 2; }, std::chrono::seconds(10)));
    go = true;
    // Waiting without serving events, so the last post is still queued at the stop.
    while (!posted.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop_job(job);
    ASSERT_TRUE(job->wait_finished(std::chrono::seconds(2)));
    QCoreApplication::processEvents();
    EXPECT_EQ(seen, (std::vector<int> { 1, 2 }));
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

// A job started by a job belongs to the same owner: stopping the owner stops both, and the jobs
// of another owner and of the program keep running.
TEST(Jobs, AnOwnerStopsTheJobsItsJobsStarted)
{
    const auto endless = [] {
        while (true) {
            delay_with_events(10);
        }
    };
    JobOwner owner;
    JobOwner other;
    std::promise<JobHandle> started;
    std::future<JobHandle> child = started.get_future();
    JobHandle parent = owner.start([&] {
        started.set_value(start_job(endless));
        endless();
    });
    JobHandle others = other.start(endless);
    JobHandle programs = start_job(endless);
    ASSERT_EQ(child.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const JobHandle grandchild = child.get();
    owner.stop_jobs(std::chrono::seconds(5));
    EXPECT_TRUE(parent->finished());
    EXPECT_TRUE(grandchild->stopped());
    EXPECT_TRUE(grandchild->wait_finished(std::chrono::seconds(5)));
    EXPECT_FALSE(others->stopped());
    EXPECT_FALSE(programs->stopped());
    other.stop_jobs(std::chrono::seconds(5));
    stop_job(programs);
    EXPECT_TRUE(others->finished());
    EXPECT_TRUE(programs->wait_finished(std::chrono::seconds(5)));
}

// Starting a job is an outward action: a stopped job that goes on to start one starts nothing.
TEST(Jobs, AStoppedJobStartsNoJob)
{
    std::atomic<bool> ran { false };
    std::promise<JobHandle> started;
    std::future<JobHandle> late = started.get_future();
    JobHandle job = start_job([&] {
        while (!current_job()->stopped()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        started.set_value(start_job([&] { ran = true; }));
    });
    stop_job(job);
    ASSERT_EQ(late.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const JobHandle child = late.get();
    EXPECT_TRUE(child->stopped());
    EXPECT_TRUE(child->wait_finished(std::chrono::seconds(5)));
    EXPECT_TRUE(job->wait_finished(std::chrono::seconds(5)));
    EXPECT_FALSE(ran.load());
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
        { "ffmpeg -y -i a.mp4", { "ffmpeg", "-y", "-i", "a.mp4" } },
        { "ffmpeg -i \"C:\\my clips\\a.mp4\" out", { "ffmpeg", "-i", "C:\\my clips\\a.mp4", "out" } },
        { "\"C:\\Program Files\\x.exe\" a", { "C:\\Program Files\\x.exe", "a" } },
        { "p a\\\\\"b c\"", { "p", "a\\b c" } }, // 2n backslashes before a quote: n, and the quote opens
        { "p a\\\"b", { "p", "a\"b" } }, // 2n+1: n and a literal quote
        { "p a\\b\\\\c", { "p", "a\\b\\\\c" } }, // backslashes elsewhere are literal
        { "p \"a\"\"b\"", { "p", "a\"b" } }, // "" inside quotes
        { "p \"\"", { "p", "" } }, // an empty argument
        { "p   \t x  ", { "p", "x" } },
        { "p \"unclosed arg", { "p", "unclosed arg" } }, // a stray quote runs to the end
        { "p 'a b'", { "p", "'a", "b'" } }, // single quotes mean nothing
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_command_line(c.line), c.args) << c.line;
    }
}

// What ffmpeg says when an encoder cannot work here (as this machine's ffmpeg says it): the line
// that gives the reason, not the closing ones that say only that the run failed.
TEST(CommandLine, TheLastErrorLineIsTheOneThatSaysWhy)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "[h264_nvenc @ 0x55b0] Cannot load libcuda.so.1\nError initializing output stream 0:0 -- Error "
          "while "
          "opening encoder for output stream #0:0 - maybe incorrect parameters such as bit_rate\n",
            "[h264_nvenc @ 0x55b0] Cannot load libcuda.so.1" },
        { "[AVHWDeviceContext @ 0x55e4] No VA display found for device /dev/dri/renderD128.\nDevice creation "
          "failed: -22.\nFailed to set value '/dev/dri/renderD128' for option 'vaapi_device': Invalid "
          "argument\nError parsing global options: Invalid argument\n",
            "[AVHWDeviceContext @ 0x55e4] No VA display found for device /dev/dri/renderD128." },
        { "frame=    3 fps=0.0 q=0.0 size=       0kB\rframe=   7 fps=0.0\r\nbroken pipe\r\nConversion "
          "failed!\r\n",
            "broken pipe" },
        { "Conversion failed!\n", "Conversion failed!" },
        { "\n \n", "" },
        // A write that failed late: the summary and the encoder's closing statistics follow it.
        { "frame=    1 fps=0.0 q=-1.0 size=       0kB time=00:00:00.00 bitrate=N/A speed=N/A    \r"
          "Error writing trailer of pipe:1: Broken pipe\n"
          "frame=   61 fps=0.0 q=-1.0 Lsize=       7kB time=00:00:02.32 bitrate=  23.3kbits/s speed=3.76x    "
          "\n"
          "video:16kB audio:0kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: unknown\n"
          "Error closing file pipe:1: Broken pipe\n"
          "[libx264 @ 0x5613e7634100] frame I:1     Avg QP:14.53  size:  6030\n"
          "[libx264 @ 0x5613e7634100] frame P:15    Avg QP:13.56  size:   487\n"
          "[libx264 @ 0x5613e7634100] frame B:45    Avg QP:13.94  size:    79\n"
          "[libx264 @ 0x5613e7634100] consecutive B-frames:  1.6%  0.0%  0.0% 98.4%\n"
          "[libx264 @ 0x5613e7634100] mb I  I16..4: 58.0% 30.7% 11.3%\n"
          "[libx264 @ 0x5613e7634100] mb P  I16..4:  2.5%  1.6%  0.3%  P16..4:  3.8%  3.0%  0.1%  "
          "skip:88.6%\n"
          "[libx264 @ 0x5613e7634100] mb B  I16..4:  0.2%  0.2%  0.0%  B16..8:  2.2%  0.0%  skip:97.4%\n"
          "[libx264 @ 0x5613e7634100] 8x8 transform intra:34.0% inter:86.0%\n"
          "[libx264 @ 0x5613e7634100] coded y,u,v intra: 4.5% 3.8% 4.0% inter: 0.1% 0.1% 0.1%\n"
          "[libx264 @ 0x5613e7634100] i16 v,h,dc,p: 81% 11%  1%  7%\n"
          "[libx264 @ 0x5613e7634100] i8 v,h,dc,ddl,ddr,vr,hd,vl,hu: 57%  8% 34%  0%  0%  0%  0%  0%  1%\n"
          "[libx264 @ 0x5613e7634100] i4 v,h,dc,ddl,ddr,vr,hd,vl,hu: 42% 37% 14%  2%  1%  2%  0%  2%  0%\n"
          "[libx264 @ 0x5613e7634100] i8c dc,h,v,p: 92%  4%  3%  1%\n"
          "[libx264 @ 0x5613e7634100] Weighted P-Frames: Y:0.0% UV:0.0%\n"
          "[libx264 @ 0x5613e7634100] ref P L0: 71.5%  3.6% 18.9%  5.9%\n"
          "[libx264 @ 0x5613e7634100] ref B L0: 65.2% 33.1%  1.7%\n"
          "[libx264 @ 0x5613e7634100] kb/s:55.34\n"
          "Conversion failed!\n",
            "Error closing file pipe:1: Broken pipe" },
        // A header that could not be written: the sound encoder's closing words follow it.
        { "Could not write header for output file #0 (incorrect codec parameters ?): No space left on "
          "device\n"
          "Error initializing output stream 0:0 -- \n"
          "[aac @ 0x55c6c4f07980] Qavg: 101.614\n"
          "[aac @ 0x55c6c4f07980] 2 frames left in the queue on closing\n"
          "Conversion failed!\n",
            "Could not write header for output file #0 (incorrect codec parameters ?): No space left on "
            "device" },
        { "[out#0/mp4 @ 0x5581] video:5kB audio:5kB subtitle:0kB other streams:0kB global headers:0kB "
          "muxing overhead: 36.5%\n[mp4 @ 0x5581] Error writing trailer: No space left on device\n"
          "frame=    5 fps=0.0 q=-1.0 Lsize=      13kB time=00:00:00.51 bitrate= 203.2kbits/s\n",
            "[mp4 @ 0x5581] Error writing trailer: No space left on device" },
    };
    for (const auto& [output, line] : cases) {
        EXPECT_EQ(last_error_line(output), line) << output;
    }
}

// A reason of any length is kept to a few KiB: the line is cut at a whole character and marked.
TEST(CommandLine, ALongErrorLineIsCutAndMarked)
{
    std::string said;
    for (int i = 0; i < 100000; ++i) {
        said += "错误";
    }
    const std::string line = last_error_line("a\n" + said + "\nConversion failed!\n");
    EXPECT_LE(line.size(), kReasonBytes);
    EXPECT_GT(line.size(), kReasonBytes - 16);
    EXPECT_TRUE(line.ends_with(gbk("…（已截断）")));
    const std::string kept = line.substr(0, line.size() - gbk("…（已截断）").size());
    EXPECT_TRUE(utf8_to_gbk(said).starts_with(kept));
    EXPECT_EQ(kept.size() % 2, 0u);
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

// A copy of /bin/sleep under a name no other program uses (the test process's id is part of
// it), so the tests can look for it and end it by name without touching anyone else's work.
std::string own_sleeper(const std::string& folder, const std::string& tag)
{
    std::string path = folder + "/xq" + std::to_string(getpid()) + tag;
    fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
    return path;
}

std::string base_name(const std::string& path)
{
    return fs::path(path).filename().string();
}

// True while `pid` exists and is not a zombie.
bool running(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return false;
    }
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// True once `pid` has left the process table (ended and reaped).
bool reaped(int pid)
{
    return !fs::exists("/proc/" + std::to_string(pid));
}

TEST_F(RunHiddenTest, StoppingEndsTheWaitAndTheProcess)
{
    const std::string sleeper = own_sleeper(dir.utf8() + "/run", "nap");
    bool after = false;
    JobHandle job = start_job([&] {
        run_hidden_and_wait(base_name(sleeper) + " 30");
        after = true;
    });
    std::vector<int> pids;
    ASSERT_TRUE(test::wait_until(
        [&] { return (pids = platform::find_processes_by_name(base_name(sleeper), true)).size() == 1; },
        std::chrono::seconds(5)));
    QElapsedTimer timer;
    timer.start();
    stop_job(job);
    ASSERT_TRUE(job->wait_finished(std::chrono::seconds(2)));
    EXPECT_LT(timer.elapsed(), 1000);
    EXPECT_FALSE(after);
    // The job's own process is ended with it, well within the grace before SIGKILL.
    EXPECT_TRUE(test::wait_until([&] { return reaped(pids[0]); }, std::chrono::milliseconds(1500)));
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

// A program that ignores SIGTERM, with a second process in its group: both survive the
// SIGTERM and end by the SIGKILL that follows the grace.
TEST_F(RunHiddenTest, StoppingEndsTheWholeGroupOfAStubbornProcess)
{
    const std::string sleeper = own_sleeper(dir.utf8(), "deaf");
    const std::string script = dir.utf8() + "/run/xq" + std::to_string(getpid()) + "stubborn";
    test::write_bytes(script, "#!/bin/sh\ntrap '' TERM\n'" + sleeper + "' 30 &\n'" + sleeper + "' 30\n");
    fs::permissions(script, fs::perms::owner_all);
    JobHandle job = start_job([&] { run_hidden_and_wait(base_name(script)); });
    std::vector<int> pids;
    ASSERT_TRUE(test::wait_until(
        [&] { return (pids = platform::find_processes_by_name(base_name(sleeper), true)).size() == 2; },
        std::chrono::seconds(5)));
    stop_job(job);
    ASSERT_TRUE(job->wait_finished(std::chrono::seconds(2)));
    test::wait_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(running(pids[0]) && running(pids[1])) << "SIGTERM is ignored: they live until the grace ends";
    EXPECT_TRUE(test::wait_until(
        [&] { return !running(pids[0]) && !running(pids[1]); }, kProcessEndGrace + std::chrono::seconds(3)));
}

// A child's standard output is handed over while it runs (a progress report), its error output
// kept apart: the first piece arrives before the child ends, and nothing is lost of either.
TEST_F(RunHiddenTest, TheOutputIsHandedOverWhileTheChildRuns)
{
    const std::string script = dir.utf8() + "/run/xqreporter";
    const std::string go = dir.utf8() + "/go";
    // The child goes on only once its first piece has been handed over (or after 30 s).
    test::write_bytes(script,
        "#!/bin/sh\necho 'progress=continue'\ni=0\nwhile [ ! -e '" + go
            + "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
              "head -c 100000 /dev/zero | tr '\\0' '#'\necho 'the reason' >&2\necho 'progress=end'\nexit "
              "0\n");
    fs::permissions(script, fs::perms::owner_all);
    std::string seen;
    bool first_before_end = false;
    std::string tail;
    int code = -1;
    ASSERT_TRUE(
        run_hidden_watching("xqreporter", utf8_to_gbk(dir.utf8()), &code, &tail, [&](std::string_view bytes) {
            if (seen.empty() && bytes.starts_with("progress=continue\n") && !fs::exists(go)) {
                first_before_end = true;
                test::write_bytes(go, "");
            }
            seen += bytes;
        }));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(first_before_end);
    EXPECT_EQ(seen, "progress=continue\n" + std::string(100000, '#') + "progress=end\n");
    EXPECT_EQ(last_error_line(tail), "the reason");
}

// A child started from its plan runs in its own folder with its own variables and
// writes into a pipe; the program's current folder stays as it was. A system program's output
// is kept up to its bound (the rest read and dropped, so the program never blocks), a program
// past its limit is ended and reaped, and a stop ends the wait at once.
TEST_F(RunHiddenTest, AChildRunsFromItsPlanAndItsOutputIsRead)
{
    const std::string script = dir.utf8() + "/speaker";
    test::write_bytes(script,
        "#!/bin/sh\npwd\necho \"$XQ_PLAN_TEST|$XQ_PLAN_KEPT\"\nhead -c 300000 /dev/zero | tr '\\0' '#'\n"
        "[ \"$1\" = hang ] && exec \"$2\" 30\nexit 3\n");
    fs::permissions(script, fs::perms::owner_all);
    fs::create_directories(dir.utf8() + "/child folder");
    setenv("XQ_PLAN_KEPT", "ours", 1);
    setenv("XQ_PLAN_TEST", "replaced", 1);

    platform::SpawnPlan plan;
    plan.program = script;
    plan.working_dir = dir.utf8() + "/child folder";
    plan.environment = { "XQ_PLAN_TEST=set for the child" };
    int read_end = -1;
    ASSERT_TRUE(platform::make_output_pipe(read_end, plan.output_fd));
    const int pid = platform::spawn_hidden(plan);
    platform::close_fd(plan.output_fd);
    ASSERT_GT(pid, 0);
    std::string out;
    int code = -1;
    EXPECT_EQ(platform::wait_child_reading(
                  pid, -1, &code, std::chrono::seconds(20), read_end, out, 1u << 20, platform::Keep::first),
        platform::WaitResult::exited);
    platform::close_fd(read_end);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(out.substr(0, out.find('#')), dir.utf8() + "/child folder\nset for the child|ours\n");
    EXPECT_EQ(out.size() - out.find('#'), 300000u);
    EXPECT_EQ(fs::current_path(), fs::path(dir.utf8() + "/cwd"));

    // Kept up to its bound; the exit code as it ended.
    ASSERT_TRUE(run_hidden_for_output(utf8_to_gbk(script), {}, out, 1000, std::chrono::seconds(20), &code));
    EXPECT_EQ(out.size(), 1000u);
    EXPECT_EQ(code, 3);
    // A command line run in a folder of its own: its relative names resolve there, its program
    // is looked up there (after the run folder), and the last of its error output is kept.
    test::write_bytes(dir.utf8() + "/child folder/xqtalker",
        "#!/bin/sh\npwd > here.txt\nhead -c 40000 /dev/zero | tr '\\0' '#' >&2\necho >&2\n"
        "echo 'the reason' >&2\necho 'Conversion failed!' >&2\nexit 1\n");
    fs::permissions(dir.utf8() + "/child folder/xqtalker", fs::perms::owner_all);
    std::string tail;
    ASSERT_TRUE(run_hidden_in("xqtalker", utf8_to_gbk(dir.utf8() + "/child folder"), &code, &tail));
    EXPECT_EQ(code, 1);
    EXPECT_EQ(test::read_bytes(dir.utf8() + "/child folder/here.txt"), dir.utf8() + "/child folder\n");
    EXPECT_EQ(tail.size(), kErrorTailBytes);
    EXPECT_TRUE(tail.ends_with("#\nthe reason\nConversion failed!\n"));
    EXPECT_EQ(last_error_line(tail), "the reason");
    EXPECT_EQ(fs::current_path(), fs::path(dir.utf8() + "/cwd"));

    // Only a bare name's PATH entry is run, never one of the run folder or the current folder.
    make_probe(dir.utf8() + "/run", "run");
    make_probe(dir.utf8() + "/cwd", "cwd");
    EXPECT_FALSE(run_hidden_for_output("xqprobe", {}, out, 1000, std::chrono::seconds(5)));
    EXPECT_FALSE(fs::exists(dir.utf8() + "/out.txt"));

    // Past its limit: ended, reaped, false.
    const std::string sleeper = own_sleeper(dir.utf8(), "late");
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(
        run_hidden_for_output(utf8_to_gbk(sleeper), { "30" }, out, 1000, std::chrono::milliseconds(300)));
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_TRUE(
        test::wait_until([&] { return platform::find_processes_by_name(base_name(sleeper), true).empty(); },
            kProcessEndGrace + std::chrono::seconds(3)));

    // A stop ends the wait at once, and the program with it.
    const std::string hanging = own_sleeper(dir.utf8(), "hang");
    bool after = false;
    JobHandle job = start_job([&] {
        std::string kept;
        run_hidden_for_output(
            utf8_to_gbk(script), { "hang", utf8_to_gbk(hanging) }, kept, 1000, std::chrono::seconds(60));
        after = true;
    });
    std::vector<int> pids;
    ASSERT_TRUE(test::wait_until(
        [&] { return (pids = platform::find_processes_by_name(base_name(hanging), true)).size() == 1; },
        std::chrono::seconds(5)));
    timer.restart();
    stop_job(job);
    ASSERT_TRUE(job->wait_finished(std::chrono::seconds(2)));
    EXPECT_LT(timer.elapsed(), 1000);
    EXPECT_FALSE(after);
    EXPECT_TRUE(
        test::wait_until([&] { return reaped(pids[0]); }, kProcessEndGrace + std::chrono::seconds(3)));
}

TEST_F(RunHiddenTest, AProgramThatCannotBeWaitedForCountsAsNotStarted)
{
    // With SIGCHLD ignored the system reaps the child itself and its exit cannot be read.
    struct sigaction ignore { };
    struct sigaction old { };
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGCHLD, &ignore, &old);
    int code = 5;
    const bool started = run_hidden_and_wait("true", &code);
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_FALSE(started);
}

TEST(ChildWait, AChildThatCannotBeFollowedIsEndedAndReaped)
{
    test::TempDir dir;
    const std::string sleeper = own_sleeper(dir.utf8(), "lost");
    // The undefined-behaviour sanitizer checks a type the first time it sees it, and that
    // check needs a free descriptor: the helper threads of a lost wait (the background reaper
    // and the ender) are shown to it once before the table is full.
    const int warm = platform::spawn_hidden(sleeper, { "30" });
    ASSERT_GT(warm, 0);
    int warm_code = 0;
    EXPECT_EQ(platform::wait_child(warm, -1, &warm_code, std::chrono::milliseconds(0)),
        platform::WaitResult::timed_out);
    platform::end_child(warm, std::chrono::milliseconds(2000));
    ASSERT_TRUE(test::wait_until([&] { return reaped(warm); }, std::chrono::seconds(5)));

    const int pid = platform::spawn_hidden(sleeper, { "30" });
    ASSERT_GT(pid, 0);
    // No descriptor left for the wait: the table is filled up to a lowered limit.
    rlimit old {};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 1024);
    setrlimit(RLIMIT_NOFILE, &low);
    std::vector<int> fillers;
    for (int fd; (fd = dup(0)) >= 0;) {
        fillers.push_back(fd);
    }
    int code = 0;
    const auto result = platform::wait_child(pid, -1, &code);
    for (int fd : fillers) {
        close(fd);
    }
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(result, platform::WaitResult::failed);
    EXPECT_TRUE(test::wait_until([&] { return reaped(pid); }, std::chrono::seconds(5)));
}

// The lookup behind ending a process by name. The test never signals by name: it checks what
// the lookup finds among two processes of its own, then ends them by their ids.
TEST(ProcessLookup, FindsEveryProcessOfTheNameWithTheCaseRule)
{
    // Two copies of a harmless program under a name only this test uses; the lookup ignores
    // letter case unless asked not to.
    test::TempDir dir;
    const std::string sleeper = own_sleeper(dir.utf8(), "twin");
    const std::string name = base_name(sleeper);
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(),
        [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const int a = platform::spawn_hidden(sleeper, { "30" });
    const int b = platform::spawn_hidden(sleeper, { "30" });
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    ASSERT_TRUE(test::wait_until(
        [&] { return platform::find_processes_by_name(name, true).size() == 2; }, std::chrono::seconds(5)));
    std::vector<int> found = platform::find_processes_by_name(upper, false);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<int> { std::min(a, b), std::max(a, b) }));
    EXPECT_TRUE(platform::find_processes_by_name(upper, true).empty()); // case counts when asked
    EXPECT_TRUE(platform::find_processes_by_name(name + "-not-running", false).empty());
    EXPECT_TRUE(platform::end_child(a, kProcessEndGrace));
    EXPECT_TRUE(platform::end_child(b, kProcessEndGrace));
    EXPECT_NE(platform::wait_child(a, -1, nullptr), platform::WaitResult::failed);
    EXPECT_NE(platform::wait_child(b, -1, nullptr), platform::WaitResult::failed);
    EXPECT_TRUE(platform::find_processes_by_name(name, true).empty());
}

TEST(TerminateProcess, RefusesIdsBelowZero)
{
    // -id names the process group of the child; kill() would end all of it.
    test::TempDir dir;
    const std::string sleeper = own_sleeper(dir.utf8(), "group");
    const int pid = platform::spawn_hidden(sleeper, { "30" });
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(terminate_process(-pid));
    EXPECT_FALSE(platform::terminate_process(-pid));
    test::wait_until([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_TRUE(running(pid));
    EXPECT_TRUE(platform::end_child(pid, kProcessEndGrace));
    EXPECT_EQ(platform::wait_child(pid, -1, nullptr), platform::WaitResult::exited);
    EXPECT_FALSE(platform::is_own_child(pid));
    // Nothing that is not an own, running child is signalled by end_child.
    EXPECT_FALSE(platform::end_child(getpid(), kProcessEndGrace));
    EXPECT_FALSE(platform::end_child(-1, kProcessEndGrace));
}

} // namespace
} // namespace xq
