// One program per run folder: the real program, started twice on one folder. The second says so
// and ends; a start that was told to wait (a restart, an update) runs once the first has ended.
// Whatever has the lock file's name, the lock holds.
#include "base/encoding.h"
#include "fs/run_folder_lock.h"
#include "tests/support/child_program.h"
#include "tests/support/test_support.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace xq {
namespace {

using namespace std::chrono_literals;

class RunLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        exe = dir.utf8() + "/xq_mv";
        ASSERT_TRUE(QFile::copy(QString::fromStdString(test::built_program()), QString::fromStdString(exe)));
        lock = dir.utf8() + "/data/run.lock";
    }
    // The program's environment: offscreen, its own home, told to wait for the lock or not.
    std::vector<std::string> environment(bool wait, const std::string& time_scale = "1") const
    {
        return { "QT_QPA_PLATFORM=offscreen", "HOME=" + dir.utf8(), "XDG_DATA_HOME=" + dir.utf8() + "/xdg",
            "XDG_CONFIG_HOME=" + dir.utf8() + "/config", "XQ_MV_TIME_SCALE=" + time_scale,
            std::string(kWaitForRunLockVariable) + (wait ? "=1" : "=") };
    }
    // Starts the first program and waits until it holds the folder. It is told to wait for the
    // lock, so the test's own brief look at the lock never turns it away.
    std::unique_ptr<test::ChildProgram> start_first()
    {
        auto first = std::make_unique<test::ChildProgram>(
            std::vector<std::string> { exe }, environment(true), test::ChildProgram::Output::merged);
        EXPECT_TRUE(test::wait_until([&] { return test::lock_is_held(lock); }, 60s)) << first->output();
        return first;
    }

    test::TempDir dir;
    std::string exe;
    std::string lock;
};

constexpr const char* kRefusal = "中已有一个星屿剪辑在运行";

TEST_F(RunLockTest, ASecondProgramInTheSameFolderSaysSoAndEnds)
{
    auto first = start_first();
    // Without the wait, and with a wait that runs out while the first still runs.
    for (const bool wait : { false, true }) {
        test::ChildProgram second({ exe }, environment(wait, "0.01"), test::ChildProgram::Output::merged);
        EXPECT_EQ(second.wait(60s), 2) << second.output();
        EXPECT_NE(second.output().find("“" + dir.utf8() + "”" + kRefusal), std::string::npos)
            << second.output();
    }
    // The first goes on in its folder.
    EXPECT_EQ(first->wait(500ms), -1);
    EXPECT_TRUE(test::lock_is_held(lock));
    EXPECT_EQ(first->output().find(kRefusal), std::string::npos);
}

TEST_F(RunLockTest, AStartToldToWaitRunsOnceTheFirstHasEnded)
{
    auto first = start_first();
    test::ChildProgram next({ exe }, environment(true), test::ChildProgram::Output::merged);
    ASSERT_TRUE(next.read_until("waiting for it to end", 60s)) << next.output();
    // The system drops the lock of a killed program; its lock file stays behind.
    first->kill();
    ASSERT_TRUE(test::wait_until([&] { return test::lock_is_held(lock); }, 30s)) << next.output();
    EXPECT_EQ(next.wait(1s), -1) << next.output();
    EXPECT_EQ(next.output().find(kRefusal), std::string::npos) << next.output();
}

// Whatever holds the lock file's name, one program per folder holds: a link (to a file, a
// folder or nowhere), a FIFO, a socket or an empty folder is replaced by a regular lock file,
// never followed, and a second program is refused as beside any lock file; --status sees the
// folder held. A folder holding files cannot be replaced: the program says why and ends with
// status 2 before it does anything.
TEST_F(RunLockTest, AnyFileTypeAtTheLocksNameKeepsOneProgramPerFolder)
{
    const std::string outside = dir.utf8() + "/outside";
    std::filesystem::create_directories(outside + "/folder");
    const std::string victim = outside + "/victim.txt";
    test::write_bytes(victim, "untouched\n");
    struct Case {
        const char* what;
        std::function<void()> make;
        bool replaced; // else refused
    };
    const Case cases[] = {
        { "a link to a file", [&] { std::filesystem::create_symlink(victim, lock); }, true },
        { "a link to a folder", [&] { std::filesystem::create_directory_symlink(outside + "/folder", lock); },
            true },
        { "a link leading nowhere", [&] { std::filesystem::create_symlink(outside + "/none", lock); }, true },
        { "a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, true },
        { "a socket",
            [&] {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un address {};
                address.sun_family = AF_UNIX;
                ASSERT_LT(lock.size(), sizeof address.sun_path);
                std::memcpy(address.sun_path, lock.c_str(), lock.size() + 1);
                ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
                ::close(fd);
            },
            true },
        { "an empty folder", [&] { std::filesystem::create_directory(lock); }, true },
        { "a folder holding a file",
            [&] {
                std::filesystem::create_directory(lock);
                test::write_bytes(lock + "/kept", "kept\n");
            },
            false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir.utf8() + "/data");
        std::filesystem::create_directories(dir.utf8() + "/data");
        c.make();
        if (!c.replaced) {
            test::ChildProgram refused(
                { exe }, environment(false, "0.01"), test::ChildProgram::Output::merged);
            EXPECT_EQ(refused.wait(60s), 2) << refused.output();
            EXPECT_NE(refused.output().find("运行锁文件无法使用（它的位置被一个不空的文件夹占用"),
                std::string::npos)
                << refused.output();
            EXPECT_NE(refused.output().find(lock), std::string::npos) << refused.output();
            EXPECT_EQ(test::read_bytes(lock + "/kept"), "kept\n");
            continue;
        }
        auto first = start_first();
        struct stat st { };
        ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        test::ChildProgram second({ exe }, environment(false, "0.01"), test::ChildProgram::Output::merged);
        EXPECT_EQ(second.wait(60s), 2) << second.output();
        EXPECT_NE(second.output().find(kRefusal), std::string::npos) << second.output();
        test::ChildProgram status(
            { exe, "--status", "--json" }, environment(false), test::ChildProgram::Output::captured_quiet);
        ASSERT_EQ(status.wait(60s), 0) << status.output();
        EXPECT_NE(status.output().find("\"program_running\": true"), std::string::npos) << status.output();
        EXPECT_EQ(first->wait(0ms), -1) << first->output();
        EXPECT_EQ(first->output().find("going on without the lock"), std::string::npos) << first->output();
        first->kill();
        EXPECT_EQ(test::read_bytes(victim), "untouched\n");
        EXPECT_TRUE(std::filesystem::is_empty(outside + "/folder"));
        EXPECT_FALSE(std::filesystem::exists(outside + "/none"));
    }
}

// True when some process waits for a lock on the file or folder `path` (a line of /proc/locks
// with "->": "1: -> FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF").
bool someone_waits_for(const std::string& path)
{
    struct stat st { };
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    char file[64];
    std::snprintf(file, sizeof file, " %02x:%02x:%llu ", ::major(st.st_dev), ::minor(st.st_dev),
        static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        if (line.find(" -> ") != std::string::npos && (line + " ").find(file) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A start that finds a FIFO at the lock's name replaces it only under the data folder's lock,
// and looks again once it has that lock: another program that replaced the FIFO meanwhile and
// holds its new lock file (here the test) keeps the folder, and the start is refused as beside
// any program.
TEST_F(RunLockTest, AStartNeverRemovesTheLockFileAnotherStartHasJustMade)
{
    const std::string data = dir.utf8() + "/data";
    std::filesystem::create_directories(data);
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    const int folder = ::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(::flock(folder, LOCK_EX), 0);
    test::ChildProgram start({ exe }, environment(false, "0.01"), test::ChildProgram::Output::merged);
    // The start waits for the folder to replace the FIFO.
    ASSERT_TRUE(test::wait_until([&] { return someone_waits_for(data); }, 60s)) << start.output();
    // Meanwhile another program replaces it and holds its lock file.
    ASSERT_EQ(::unlink(lock.c_str()), 0);
    const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    ::close(folder);
    EXPECT_EQ(start.wait(60s), 2) << start.output();
    EXPECT_NE(start.output().find(kRefusal), std::string::npos) << start.output();
    struct stat named { };
    struct stat mine { };
    ASSERT_EQ(::lstat(lock.c_str(), &named), 0);
    ASSERT_EQ(::fstat(held, &mine), 0);
    EXPECT_EQ(named.st_ino, mine.st_ino); // the file held is still the lock file
    ::close(held);
}

} // namespace
} // namespace xq
