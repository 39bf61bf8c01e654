// Entry point of every test executable: a QApplication on the offscreen platform, so that
// widgets are real and the main thread is the UI thread.
#include "base/job.h"

#include <QApplication>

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
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    // Jobs left by a failing test must not outlive the application object.
    xq::stop_all_jobs(std::chrono::seconds(5));
    return rc;
}
