// One program per run folder: the real program, started twice on one folder. The second says so
// and ends; a start that was told to wait (a restart, an update) runs once the first has ended.
#include "base/encoding.h"
#include "fs/run_folder_lock.h"
#include "tests/support/child_program.h"
#include "tests/support/test_support.h"

#include <QFile>

#include <gtest/gtest.h>

#include <thread>

#include <fcntl.h>
#include <sys/file.h>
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

} // namespace
} // namespace xq
