// A crash leaves a trace: this test program runs itself again as a child that installs the
// crash handler and crashes on purpose in each way; the parent reads the log and sees how the
// child ended. Only the child this test started is waited for.
#include "app/command_line.h"
#include "base/app_info.h"
#include "base/job.h"
#include "platform/crash.h"
#include "tests/support/test_support.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace xq {
namespace {

constexpr const char* kKindVar = "XQ_MV_CRASH_KIND";
constexpr const char* kLogVar = "XQ_MV_CRASH_LOG";
constexpr const char* kFileLimitVar = "XQ_MV_CRASH_FILE_LIMIT";

// Calls itself until the stack is used up.
int overflow(int depth)
{
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth < 0) {
        return 0; // never: the stack ends first
    }
    return overflow(depth + 1) + frame[0];
}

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
    if (const char* limit = std::getenv(kFileLimitVar)) {
        // Files may grow only this far: the report is cut short, as on a full disk.
        const auto bytes = static_cast<rlim_t>(std::atoll(limit));
        const rlimit small { bytes, bytes };
        ::setrlimit(RLIMIT_FSIZE, &small);
        std::signal(SIGXFSZ, SIG_IGN);
    }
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
    } else if (k == "job_overflow") {
        start_job([] { overflow(0); });
        std::this_thread::sleep_for(std::chrono::seconds(60));
    } else if (k == "throw") {
        // An exception that leaves a thread's function ends the program through terminate.
        std::thread([] { throw std::runtime_error("thrown and never caught"); }).join();
    }
    ADD_FAILURE() << "still alive after " << k;
}

struct Ending {
    bool signaled = false;
    int signal = 0;
    int exit_code = -1; // when it exited
    bool hung = false; // still running at the limit (then killed)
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

// Waits for the own child `pid` to end, at most `limit`; a child still running then is killed
// (it is this test's own) and counted as hung.
Ending wait_for(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(120))
{
    Ending ending;
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return ending;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (true) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ending.hung = true;
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ending.signaled = WIFSIGNALED(status);
    ending.signal = ending.signaled ? WTERMSIG(status) : 0;
    ending.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ending;
}

Ending run_program(const std::string& exe, const std::string& argument,
    const std::vector<std::string>& settings, const std::string& output = "/dev/null")
{
    return wait_for(start_program(exe, { argument }, settings, output));
}

// Runs the child for `kind` with the log at `log` and waits for it; its output goes to
// `output`, and `more` is added to its environment.
Ending run_child(const std::string& kind, const std::string& log, const std::string& output = "/dev/null",
    const std::vector<std::string>& more = {})
{
    std::vector<std::string> settings { std::string(kKindVar) + "=" + kind, std::string(kLogVar) + "=" + log,
        "QT_QPA_PLATFORM=offscreen",
        // In a sanitizer build the fatal signals are left to the program's own handler.
        "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigfpe=0:detect_leaks=0",
        "UBSAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigfpe=0" };
    settings.insert(settings.end(), more.begin(), more.end());
    return run_program(this_program(), "--gtest_filter=CrashChild.CrashesAsTold", settings, output);
}

// The GNU build id of the executable at `path`, as readelf shows it.
std::string build_id_of(const std::string& path)
{
    QProcess readelf;
    readelf.start(QStringLiteral("readelf"), { QStringLiteral("-n"), QString::fromStdString(path) });
    readelf.waitForFinished(60000);
    const std::string notes = readelf.readAllStandardOutput().toStdString();
    const std::string mark = "Build ID: ";
    const size_t at = notes.find(mark);
    return at == std::string::npos ? std::string()
                                   : notes.substr(at + mark.size(), notes.find('\n', at) - at - mark.size());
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
        // A stack overflow on a job's thread: the handler runs on the thread's spare stack.
        { "job_overflow", SIGSEGV, "reason: SIGSEGV" },
    };
    const std::string build_id = build_id_of(this_program());
    ASSERT_FALSE(build_id.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        test::TempDir dir;
        // The data folder is made at the crash when the program ends before making it.
        const std::string log = dir.utf8() + "/data/crash.log";
        const std::string output = dir.utf8() + "/output.txt";
        const Ending ending = run_child(c.kind, log, output);
        EXPECT_TRUE(ending.signaled);
        EXPECT_EQ(ending.signal, c.signal);
        const std::string text = test::read_bytes(log);
        // The binary the backtrace belongs to.
        EXPECT_NE(text.find("\nbuild id: " + build_id + "\n"), std::string::npos) << build_id << "\n" << text;
        EXPECT_NE(test::read_bytes(output).find("; report in " + log), std::string::npos)
            << test::read_bytes(output);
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

// A copy of the program in a fresh folder (its data folder is made beside it).
std::string copy_of_the_program(const test::TempDir& dir)
{
    const std::string built = this_program().substr(0, this_program().rfind('/')) + "/../xq_mv";
    std::string exe = dir.utf8() + "/xq_mv";
    EXPECT_TRUE(QFile::copy(QString::fromStdString(built), QString::fromStdString(exe))) << built;
    return exe;
}

// The program itself, started where no display can be reached, or where one takes the
// connection and never answers: it starts again a few times, then ends with the status of no
// display and says why, and what runs without one. That is no crash: no report is left, so none is announced
// at the next start.
TEST(CrashTrace, AStartWithoutAnAnsweringDisplayEndsWithAnErrorAndNoCrashReport)
{
    // A display on 127.0.0.1 that takes every connection (the kernel completes it in the
    // backlog) and never answers: nothing accepts or reads.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    int number = 0;
    for (int n = 100 + ::getpid() % 400; n < 1000 && number == 0; ++n) {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(6000 + n));
        if (::bind(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            number = n;
        }
    }
    ASSERT_NE(number, 0);
    ASSERT_EQ(::listen(silent, 64), 0);

    struct Case {
        const char* display;
        const char* why;
    };
    const std::string silent_display = "127.0.0.1:" + std::to_string(number);
    const Case cases[] = {
        { ":4242", "no display answered" },
        { silent_display.c_str(), "did not answer within 0.15 s" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.display);
        test::TempDir dir;
        const std::string exe = copy_of_the_program(dir);
        const std::string output = dir.utf8() + "/output.txt";
        // The time scale shortens the display's limit (15 s) and the pause between starts.
        const Ending ending = run_program(exe, "-v",
            { "QT_QPA_PLATFORM=xcb", std::string("DISPLAY=") + c.display,
                "XAUTHORITY=" + dir.utf8() + "/none", "HOME=" + dir.utf8(), "XQ_MV_TIME_SCALE=0.01" },
            output);
        const std::string said = test::read_bytes(output);
        EXPECT_FALSE(ending.hung) << said;
        EXPECT_FALSE(ending.signaled) << said;
        EXPECT_EQ(ending.exit_code, kExitNoDisplay) << said;
        EXPECT_NE(said.find(c.why), std::string::npos) << said;
        EXPECT_NE(
            said.find("no display answered after 8 starts; giving up (xq_mv --headless"), std::string::npos)
            << said;
        EXPECT_EQ(said.find("crashed"), std::string::npos) << said;
        EXPECT_FALSE(std::filesystem::exists(dir.utf8() + "/data/crash.log"));
    }
    ::close(silent);
}

// A log that cannot take a report whole: the crashed child still ends at once, by its signal,
// and nothing claims a report, neither its last line nor the next start.
TEST(CrashTrace, AReportThatCannotBeWrittenIsNeverClaimed)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& log)> prepare;
        std::vector<std::string> settings;
    };
    const Case cases[] = {
        // Opening a FIFO for writing would wait for a reader forever.
        { "fifo", [](const std::string& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }, {} },
        // Its folder cannot be made: a file holds the name.
        { "no folder", [](const std::string&) {}, {} },
        // No file may grow past 600 bytes (the child's short output stays below): the report
        // after 500 bytes of log is cut short, as on a full disk.
        { "cut short", [](const std::string& log) { test::write_bytes(log, std::string(499, '.') + "\n"); },
            { std::string(kFileLimitVar) + "=600" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        std::string log = dir.utf8() + "/crash.log";
        if (std::string(c.name) == "no folder") {
            test::write_bytes(dir.utf8() + "/data", "a file\n");
            log = dir.utf8() + "/data/crash.log";
        }
        c.prepare(log);
        const std::string output = dir.utf8() + "/output.txt";
        const Ending ending = run_child("segv", log, output, c.settings);
        const std::string said = test::read_bytes(output);
        EXPECT_FALSE(ending.hung) << said;
        EXPECT_TRUE(ending.signaled);
        EXPECT_EQ(ending.signal, SIGSEGV);
        EXPECT_NE(said.find("crashed: SIGSEGV"), std::string::npos) << said;
        EXPECT_EQ(said.find("report in"), std::string::npos) << said;
        EXPECT_NE(said.find("no crash report could be written"), std::string::npos) << said;
        EXPECT_FALSE(platform::take_unannounced_crash(log));
    }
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
    test::TempDir dir;
    const std::string exe = copy_of_the_program(dir);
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
