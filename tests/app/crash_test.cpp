// A crash leaves a trace: this test program runs itself again as a child that installs the
// crash handler and crashes on purpose in each way; the parent reads the log and sees how the
// child ended. Only the child this test started is waited for.
#include "base/app_info.h"
#include "platform/crash.h"
#include "tests/support/test_support.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace xq {
namespace {

constexpr const char* kKindVar = "XQ_MV_CRASH_KIND";
constexpr const char* kLogVar = "XQ_MV_CRASH_LOG";

// Runs only in the child: installs the handler and crashes as told.
TEST(CrashChild, CrashesAsTold)
{
    const char* kind = std::getenv(kKindVar);
    const char* log = std::getenv(kLogVar);
    if (!kind || !log) {
        GTEST_SKIP() << "runs only as the crashing child";
    }
    const rlimit no_core { 0, 0 };
    ::setrlimit(RLIMIT_CORE, &no_core);
    platform::install_crash_handler(log, app_info.internal_name, app_info.version);
    const std::string k = kind;
    if (k == "segv") {
#if defined(__SANITIZE_ADDRESS__)
        // Under the sanitizers a store through null is reported and ended by them first.
        std::raise(SIGSEGV);
#else
        volatile int* nowhere = nullptr;
        *nowhere = 1;
#endif
    } else if (k == "bus") {
        std::raise(SIGBUS);
    } else if (k == "abort") {
        std::abort();
    } else if (k == "fpe") {
        std::raise(SIGFPE);
    } else if (k == "note") {
        platform::set_crash_note("a library's last words");
        std::abort();
    } else if (k == "throw") {
        // An exception that leaves a thread's function ends the program through terminate.
        std::thread([] { throw std::runtime_error("thrown and never caught"); }).join();
    }
    ADD_FAILURE() << "still alive after " << k;
}

struct Ending {
    bool signaled = false;
    int signal = 0;
};

std::string this_program()
{
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    return n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
}

// Starts `exe` with `arguments` and the environment changed by `settings` (NAME=value, later
// ones win); its output goes to `output` (or nowhere). Returns the child's id.
pid_t start_program(std::string exe, std::vector<std::string> arguments,
    const std::vector<std::string>& settings, const std::string& output = "/dev/null")
{
    // Everything the child needs is made before the fork.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        const std::string item = *e;
        const std::string name = item.substr(0, item.find('=') + 1);
        bool replaced = false;
        for (const std::string& s : settings) {
            replaced = replaced || s.rfind(name, 0) == 0;
        }
        if (!replaced) {
            env_text.push_back(item);
        }
    }
    env_text.insert(env_text.end(), settings.begin(), settings.end());
    std::vector<char*> env;
    for (std::string& s : env_text) {
        env.push_back(s.data());
    }
    env.push_back(nullptr);
    std::vector<char*> argv { exe.data() };
    for (std::string& a : arguments) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::execve(exe.c_str(), argv.data(), env.data());
        ::_exit(127);
    }
    ::close(out);
    return pid;
}

Ending wait_for(pid_t pid)
{
    Ending ending;
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return ending;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    ending.signaled = WIFSIGNALED(status);
    ending.signal = ending.signaled ? WTERMSIG(status) : 0;
    return ending;
}

Ending run_program(
    const std::string& exe, const std::string& argument, const std::vector<std::string>& settings)
{
    return wait_for(start_program(exe, { argument }, settings));
}

// Runs the child for `kind` with the log at `log` and waits for it.
Ending run_child(const std::string& kind, const std::string& log)
{
    return run_program(this_program(), "--gtest_filter=CrashChild.CrashesAsTold",
        { std::string(kKindVar) + "=" + kind, std::string(kLogVar) + "=" + log, "QT_QPA_PLATFORM=offscreen",
            // In a sanitizer build the fatal signals are left to the program's own handler.
            "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigfpe=0:detect_leaks=0",
            "UBSAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigfpe=0" });
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST(CrashTrace, EachFatalEndWritesAReportAndEndsAsBefore)
{
    struct Case {
        const char* kind;
        int signal;
        const char* reason;
    };
    const Case cases[] = {
        { "segv", SIGSEGV, "reason: SIGSEGV" },
        { "bus", SIGBUS, "reason: SIGBUS" },
        { "abort", SIGABRT, "reason: SIGABRT" },
        { "fpe", SIGFPE, "reason: SIGFPE" },
        { "throw", SIGABRT, "reason: uncaught exception: thrown and never caught" },
        { "note", SIGABRT, "reason: SIGABRT (abort)\nnote: a library's last words\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        test::TempDir dir;
        // The data folder is made at the crash when the program ends before making it.
        const std::string log = dir.utf8() + "/data/crash.log";
        const Ending ending = run_child(c.kind, log);
        EXPECT_TRUE(ending.signaled);
        EXPECT_EQ(ending.signal, c.signal);
        const std::string text = test::read_bytes(log);
        // One report, even where terminate ends in an abort.
        EXPECT_EQ(count_of(text, platform::kCrashReportMark), 1u) << text;
        EXPECT_NE(text.find(std::string("program: xq_mv ") + app_info.version + "\n"), std::string::npos);
        EXPECT_NE(text.find("\ntime: 20"), std::string::npos);
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        // The backtrace: at least a few frames between its heading and the report's end.
        const size_t from = text.find("backtrace:\n");
        const size_t to = text.find("=== end of report ===");
        ASSERT_NE(from, std::string::npos);
        ASSERT_NE(to, std::string::npos);
        EXPECT_GE(count_of(text.substr(from, to - from), "\n"), 4u) << text;
        EXPECT_NE(text.find("app_tests("), std::string::npos) << "frames name the program";
    }
}

// The program itself, started where no display answers: Qt aborts before any window, and the
// report in the data folder beside the program says why.
TEST(CrashTrace, AStartThatQtAbortsLeavesAReportThatSaysWhy)
{
    const std::string built = this_program().substr(0, this_program().rfind('/')) + "/../xq_mv";
    test::TempDir dir;
    const std::string exe = dir.utf8() + "/xq_mv";
    ASSERT_TRUE(QFile::copy(QString::fromStdString(built), QString::fromStdString(exe))) << built;
    const Ending ending = run_program(exe, "-v",
        { "QT_QPA_PLATFORM=xcb", "DISPLAY=:4242", "XAUTHORITY=" + dir.utf8() + "/none",
            "HOME=" + dir.utf8() });
    EXPECT_TRUE(ending.signaled);
    EXPECT_EQ(ending.signal, SIGABRT);
    const std::string text = test::read_bytes(dir.utf8() + "/data/crash.log");
    // It tried again a few times before giving up, and only the end left a report.
    EXPECT_EQ(count_of(text, platform::kCrashReportMark), 1u) << text;
    EXPECT_NE(text.find("reason: SIGABRT (abort)\nnote: "), std::string::npos) << text;
    EXPECT_NE(text.find("platform plugin"), std::string::npos) << text;
}

// Children of a test: ended (SIGTERM) and waited for when the test ends.
struct Children {
    std::vector<pid_t> pids;
    ~Children()
    {
        for (pid_t pid : pids) {
            ::kill(pid, SIGTERM);
            wait_for(pid);
        }
    }
};

// A display that answers only after the program's first try: the program starts again until it
// does, and its main window opens there.
TEST(CrashTrace, ADisplayThatAnswersLateStillGetsTheProgram)
{
    int number = 0;
    for (int n = 300 + ::getpid() % 300; n < 1000 && number == 0; ++n) {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
        const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
        if (::access(socket.c_str(), F_OK) != 0 && ::access(lock.c_str(), F_OK) != 0) {
            number = n;
        }
    }
    ASSERT_NE(number, 0);
    const std::string display = ":" + std::to_string(number);
    const std::string built = this_program().substr(0, this_program().rfind('/')) + "/../xq_mv";
    test::TempDir dir;
    const std::string exe = dir.utf8() + "/xq_mv";
    ASSERT_TRUE(QFile::copy(QString::fromStdString(built), QString::fromStdString(exe))) << built;
    const std::string output = dir.utf8() + "/output.txt";
    Children children;
    children.pids.push_back(start_program(exe, {},
        { "QT_QPA_PLATFORM=xcb", "DISPLAY=" + display, "XAUTHORITY=" + dir.utf8() + "/none",
            "HOME=" + dir.utf8() },
        output));
    ASSERT_TRUE(
        test::wait_until([&] { return test::read_bytes(output).find("starting again") != std::string::npos; },
            std::chrono::seconds(30)))
        << test::read_bytes(output);
    // Now the display comes.
    children.pids.push_back(start_program("/usr/bin/Xvfb",
        { display, "-nolisten", "tcp", "-screen", "0", "1024x768x24" }, {}, dir.utf8() + "/xvfb.txt"));
    std::string windows;
    const bool shown = test::wait_until(
        [&] {
            QProcess list;
            list.start(QStringLiteral("xwininfo"),
                { QStringLiteral("-display"), QString::fromStdString(display), QStringLiteral("-root"),
                    QStringLiteral("-tree") });
            list.waitForFinished(10000);
            windows = list.readAllStandardOutput().toStdString();
            return windows.find("星屿剪辑 v") != std::string::npos;
        },
        std::chrono::seconds(90));
    EXPECT_TRUE(shown) << windows << test::read_bytes(output);
    EXPECT_FALSE(std::filesystem::exists(dir.utf8() + "/data/crash.log"));
}

TEST(CrashTrace, ReportsAppendAndAreAnnouncedOnce)
{
    test::TempDir dir;
    const std::string log = dir.utf8() + "/crash.log";
    EXPECT_FALSE(platform::take_unannounced_crash(log)); // no log
    test::write_bytes(log, "kept\n");
    EXPECT_FALSE(platform::take_unannounced_crash(log)); // no report in it
    run_child("segv", log);
    EXPECT_TRUE(platform::take_unannounced_crash(log));
    EXPECT_FALSE(platform::take_unannounced_crash(log));
    run_child("abort", log);
    const std::string text = test::read_bytes(log);
    EXPECT_EQ(text.rfind("kept\n", 0), 0u);
    EXPECT_EQ(count_of(text, platform::kCrashReportMark), 2u);
    EXPECT_TRUE(platform::take_unannounced_crash(log));
    EXPECT_FALSE(platform::take_unannounced_crash(log));
}

TEST(CrashTrace, TheLogIsNeverWrittenThroughALink)
{
    test::TempDir dir;
    const std::string victim = dir.utf8() + "/victim.txt";
    const std::string log = dir.utf8() + "/crash.log";
    test::write_bytes(victim, "untouched\n" + std::string(platform::kCrashReportMark) + "\n");
    ASSERT_EQ(::symlink(victim.c_str(), log.c_str()), 0);
    const Ending ending = run_child("segv", log);
    EXPECT_TRUE(ending.signaled);
    EXPECT_EQ(ending.signal, SIGSEGV);
    EXPECT_EQ(test::read_bytes(victim), "untouched\n" + std::string(platform::kCrashReportMark) + "\n");
    // Nor is a linked log read or marked.
    EXPECT_FALSE(platform::take_unannounced_crash(log));
    EXPECT_EQ(test::read_bytes(victim), "untouched\n" + std::string(platform::kCrashReportMark) + "\n");
}

} // namespace
} // namespace xq
