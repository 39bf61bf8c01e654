// The children of the program end with it, however it ends; programs it starts detached do
// not. A copy of this test program is the "program": it starts a sleeper as an encoder is
// started (spawn_hidden, from a thread that then ends, as a job's thread does) and one detached,
// and the test kills it with SIGKILL.
#include "platform/process.h"
#include "tests/support/child_program.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

namespace xq::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kReportVar = "XQ_LIFETIME_REPORT";
constexpr const char* kTagVar = "XQ_LIFETIME_TAG";

// The program the test kills; run only by the test below.
TEST(DISABLED_ProcessLifetimeChild, StartsASleeperAndWaits)
{
    const char* report = std::getenv(kReportVar);
    const char* tag = std::getenv(kTagVar);
    ASSERT_TRUE(report && tag);
    int hidden = -1;
    std::thread([&] {
        hidden = platform::spawn_hidden("/bin/sleep", { std::string("30.") + tag + "1" });
    }).join();
    ASSERT_TRUE(platform::spawn_detached("/bin/sleep", { std::string("30.") + tag + "2" }, "/"));
    write_bytes(std::string(report) + ".part", std::to_string(hidden));
    std::filesystem::rename(std::string(report) + ".part", report);
    for (;;) {
        ::pause();
    }
}

// The command line of a process, its arguments separated by spaces; empty when it has ended
// (a zombie has none).
std::string command_of(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& ch : text) {
        ch = ch == '\0' ? ' ' : ch;
    }
    return text;
}

// The process whose command line is `command`, or -1.
int find_process(const std::string& command)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos
            && command_of(std::stoi(name)) == command) {
            return std::stoi(name);
        }
    }
    return -1;
}

TEST(ProcessLifetime, ChildrenEndWithTheProgramButDetachedProgramsDoNot)
{
    TempDir dir;
    const std::string report = dir.utf8() + "/report";
    // Tells this test's sleepers from any other's: the fraction digits of their seconds.
    const std::string tag = std::to_string(::getpid());
    const std::string hidden_command = "/bin/sleep 30." + tag + "1 ";
    const std::string detached_command = "/bin/sleep 30." + tag + "2 ";
    ChildProgram program(
        { QCoreApplication::applicationFilePath().toStdString(), "--gtest_also_run_disabled_tests",
            "--gtest_filter=DISABLED_ProcessLifetimeChild.StartsASleeperAndWaits" },
        { std::string(kReportVar) + "=" + report, std::string(kTagVar) + "=" + tag },
        ChildProgram::Output::merged);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(report); }, 60s)) << program.output();
    const int hidden = std::stoi(read_bytes(report));
    ASSERT_GT(hidden, 0);
    // The thread that started it has ended, and the sleeper still runs.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(command_of(hidden), hidden_command);
    int detached = -1;
    ASSERT_TRUE(wait_until([&] { return (detached = find_process(detached_command)) > 0; }, 10s));

    program.kill();
    program.wait(10s);
    EXPECT_TRUE(wait_until([&] { return command_of(hidden).empty(); }, 10s))
        << "the child outlived the program: " << command_of(hidden);
    EXPECT_EQ(command_of(detached), detached_command);

    // Both sleepers were started by this test's program: what is left of them ends now.
    for (int pid : { hidden, detached }) {
        const std::string command = command_of(pid);
        if (command == hidden_command || command == detached_command) {
            ::kill(pid, SIGKILL);
        }
    }
}

} // namespace
} // namespace xq::test
