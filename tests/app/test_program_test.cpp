// How CTest reads a test case's end: a skipped case is told by the test program's exit status
// alone, so nothing a case or a program it starts writes can turn a failure into a skip. The
// test lists two cases through the project's own listing (tests/list_cases.cmake) and runs
// them with CTest; each case runs this test program again with one of the cases below.
#include "tests/support/child_program.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

namespace xq::test {
namespace {

// Run only by the test below (disabled cases are not listed for CTest).
TEST(DISABLED_TestProgramChild, Skips)
{
    GTEST_SKIP() << "skipped on purpose";
}

// Like a test whose child program's output reaches CTest, then fails.
TEST(DISABLED_TestProgramChild, SaysSkippedThenFails)
{
    std::printf("[  SKIPPED ] a line of a child program\n");
    std::fflush(stdout);
    ADD_FAILURE() << "failed on purpose";
}

// The line of CTest's report that names `test`.
std::string line_of(const std::string& report, const std::string& test)
{
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        if (line.find("Test #") != std::string::npos && line.find(" " + test + " ") != std::string::npos) {
            return line;
        }
    }
    return {};
}

TEST(TestProgram, CTestCountsASkipOnlyByTheExitStatus)
{
    TempDir dir;
    const std::string self = QCoreApplication::applicationFilePath().toStdString();
    // A test program of two cases, each this program running one of the cases above.
    const std::string probe = dir.utf8() + "/probe_tests";
    write_bytes(probe,
        "#!/bin/sh\n"
        "case \"$1\" in\n"
        "--gtest_list_tests) printf 'Probe.\\n  SkipsAlone\\n  SaysSkippedThenFails\\n' ;;\n"
        "--gtest_filter=Probe.SkipsAlone) exec '"
            + self
            + "' --gtest_also_run_disabled_tests --gtest_filter=DISABLED_TestProgramChild.Skips ;;\n"
              "--gtest_filter=Probe.SaysSkippedThenFails) exec '"
            + self
            + "' --gtest_also_run_disabled_tests "
              "--gtest_filter=DISABLED_TestProgramChild.SaysSkippedThenFails ;;\n"
              "*) exit 2 ;;\n"
              "esac\n");
    std::filesystem::permissions(probe, std::filesystem::perms::owner_all);
    write_bytes(dir.utf8() + "/CTestTestfile.cmake",
        "set(XQ_AREA probe)\n"
        "set(XQ_EXE [==["
            + probe + "]==])\nset(XQ_TIMEOUT 120)\nset(XQ_WORKING_DIR [==[" + dir.utf8()
            + "]==])\n"
              "include([==[" XQ_SOURCE_DIR "/tests/list_cases.cmake]==])\n");

    ChildProgram ctest({ "ctest", "--test-dir", dir.utf8() }, {}, ChildProgram::Output::merged);
    ASSERT_TRUE(ctest.started());
    const int code = ctest.wait(std::chrono::seconds(300));
    const std::string& report = ctest.output();
    EXPECT_NE(code, 0) << report;
    EXPECT_NE(line_of(report, "probe.Probe.SkipsAlone").find("***Skipped"), std::string::npos) << report;
    const std::string failing = line_of(report, "probe.Probe.SaysSkippedThenFails");
    EXPECT_NE(failing.find("***Failed"), std::string::npos) << report;
    EXPECT_EQ(failing.find("***Skipped"), std::string::npos) << report;
}

} // namespace
} // namespace xq::test
