// The start of the program with its windows, before any window: without a display it says so in
// one line, with what runs without one, and ends with a status of its own; a settings file that
// is no regular file is refused (a FIFO would hold the start forever). The real program, as a
// child under a time limit, so that a start that hangs fails the test instead of stalling it.
#include "app/command_line.h"
#include "tests/support/child_program.h"
#include "tests/support/test_support.h"

#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>

namespace xq {
namespace {

using namespace std::chrono_literals;

class StartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        exe = dir.utf8() + "/xq_mv";
        ASSERT_TRUE(QFile::copy(QString::fromStdString(test::built_program()), QString::fromStdString(exe)));
    }
    std::vector<std::string> home() const
    {
        return { "HOME=" + dir.utf8(), "XDG_CONFIG_HOME=" + dir.utf8() + "/config",
            "XDG_DATA_HOME=" + dir.utf8() + "/xdg", "XQ_MV_TIME_SCALE=0.01", "XQ_MV_WAIT_FOR_RUN_LOCK" };
    }

    test::TempDir dir;
    std::string exe;
};

TEST_F(StartTest, WithoutADisplayItSaysSoInOneLineAndEndsWithItsOwnStatus)
{
    struct Case {
        const char* what;
        std::vector<std::string> env;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        { "no display named", { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE" }, {} },
        { "an empty display", { "DISPLAY=", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE" }, {} },
        { "the X platform asked for", { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" },
            { "-platform", "xcb" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> env = home();
        env.insert(env.end(), c.env.begin(), c.env.end());
        std::vector<std::string> argv { exe };
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        test::ChildProgram program(argv, env, test::ChildProgram::Output::merged);
        EXPECT_EQ(program.wait(60s), kExitNoDisplay) << program.output();
        const std::string& said = program.output();
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_TRUE(said.starts_with("xq_mv: 没有找到显示器")) << said;
        EXPECT_NE(said.find("xq_mv --headless（或 --download、--fission）"), std::string::npos) << said;
        // Nothing was written: no crash report, no folder.
        EXPECT_FALSE(std::filesystem::exists(dir.utf8() + "/data")) << said;
    }
}

// A FIFO or a folder at a settings file's name: a box says which file it is (and standard
// error), the program ends with status 2 before it takes the folder.
TEST_F(StartTest, ASettingsFileThatIsNoRegularFileIsRefused)
{
    const std::string liebian = dir.utf8() + "/data/liebian.ini";
    const std::string login = dir.utf8() + "/Documents/quillora/xq_mv/login.ini";
    std::filesystem::create_directories(dir.utf8() + "/data");
    std::filesystem::create_directories(dir.utf8() + "/Documents/quillora/xq_mv");
    struct Case {
        const char* what;
        std::string path;
        bool fifo; // else a folder
    };
    const Case cases[] = {
        { "a FIFO at data/liebian.ini", liebian, true },
        { "a FIFO at login.ini", login, true },
        { "a folder at data/liebian.ini", liebian, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(c.path.c_str(), 0600), 0);
        } else {
            std::filesystem::create_directory(c.path);
        }
        std::vector<std::string> env = home();
        env.push_back("QT_QPA_PLATFORM=offscreen");
        test::ChildProgram program({ exe }, env, test::ChildProgram::Output::merged);
        EXPECT_EQ(program.wait(60s), 2) << program.output();
        EXPECT_NE(program.output().find("设置文件不是可以读取的普通文件"), std::string::npos)
            << program.output();
        EXPECT_NE(program.output().find(c.path), std::string::npos) << program.output();
        EXPECT_FALSE(std::filesystem::exists(dir.utf8() + "/data/run.lock"));
        std::filesystem::remove(c.path);
    }
}

// True when the process `pid` has a handler of its own for `signal` (its line "SigCgt" in
// /proc): the window is up and reads the stop signals.
bool catches(int pid, int signal)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigCgt:")) {
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask >> (signal - 1)) & 1U;
        }
    }
    return false;
}

// A stop signal (a logout, `kill`, a closed terminal) ends the program with its window in
// order: it says so in one line, saves the settings and ends with status 0. (The run it ends
// and the run-end notice: tests/fission/ui/fission_window_test.cpp.)
TEST_F(StartTest, AStopSignalEndsTheWindowInOrder)
{
    const std::string settings = dir.utf8() + "/data/liebian.ini";
    struct sigaction hup { };
    ASSERT_EQ(::sigaction(SIGHUP, nullptr, &hup), 0);
    std::vector<int> signals { SIGTERM, SIGINT };
    if (hup.sa_handler != SIG_IGN) { // under nohup the program keeps SIGHUP ignored
        signals.push_back(SIGHUP);
    }
    for (const int signal : signals) {
        SCOPED_TRACE(signal);
        std::filesystem::remove(settings);
        std::vector<std::string> env = home();
        env.push_back("XQ_MV_UPDATE_BASE_URL=http://127.0.0.1:9/");
        test::ChildProgram program(
            { exe, "-platform", "offscreen" }, env, test::ChildProgram::Output::merged);
        ASSERT_TRUE(test::wait_until([&] { return catches(program.pid(), SIGTERM); }, 60s))
            << program.output();
        ASSERT_EQ(::kill(program.pid(), signal), 0);
        EXPECT_EQ(program.wait(60s), 0) << program.output();
        EXPECT_NE(program.output().find("xq_mv: 收到停止信号"), std::string::npos) << program.output();
        EXPECT_TRUE(std::filesystem::is_regular_file(settings)) << program.output();
    }
}

} // namespace
} // namespace xq
