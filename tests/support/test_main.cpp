// Entry point of every test executable. The main thread is the UI thread: a QApplication on the
// offscreen platform for the areas with windows, so that widgets are real, and a
// QCoreApplication for the areas without, whose programs link no widget library.
//
// Exit status: 0 when every case run passed (some may have been skipped), 1 when any failed,
// and kSkippedStatus when every case run was skipped and none failed. CTest tells a skipped case
// by that status alone (tests/list_cases.cmake), never by what the output says.
#include "base/job.h"

#ifdef XQ_TEST_WIDGETS
#include <QApplication>
#else
#include <QCoreApplication>
#endif

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Every deployment address points at a closed port on the loopback: a test never reaches
    // or looks up an outside host. Tests point them at their own servers as they need.
    setenv("XQ_MV_CONTENT_HOST", "127.0.0.1:9", 0);
    setenv("XQ_MV_UPDATE_BASE_URL", "http://127.0.0.1:9/", 0);
    // The test servers write to clients that may hang up (a stopped job's transfer): such a
    // write fails with EPIPE instead of ending the whole test program.
    std::signal(SIGPIPE, SIG_IGN);
#ifdef XQ_TEST_WIDGETS
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    // Jobs left by a failing test must not outlive the application object.
    xq::stop_all_jobs(std::chrono::seconds(5));
    const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
    if (rc == 0 && run.failed_test_count() == 0 && !run.ad_hoc_test_result().Failed()
        && run.test_to_run_count() > 0 && run.skipped_test_count() == run.test_to_run_count()) {
        return xq::test::kSkippedStatus;
    }
    return rc;
}
