// Entry point of every test executable: a QApplication on the offscreen platform, so that
// widgets are real and the main thread is the UI thread.
#include "app/job.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    // Jobs left by a failing test must not outlive the application object.
    xq::stop_all_jobs(std::chrono::seconds(5));
    return rc;
}
