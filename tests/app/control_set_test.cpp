// Control operations when no application object exists (or exists no longer).
#include "base/ui/control_set.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace xq {
namespace {

constexpr const char* kWithoutApplication = "XQ_MV_TEST_CONTROLS_WITHOUT_APPLICATION";

// Runs before main() when the test program is started again with the variable set: no
// application object exists then. A worker asks a window's controls for a message box and a
// text; neither may run (a widget without an application ends the process).
const int g_without_application = [] {
    if (!std::getenv(kWithoutApplication)) {
        return 0;
    }
    ControlSet controls(nullptr);
    std::thread worker([&] {
        controls.message_box("x");
        controls.set_text("label", "y");
        const bool nothing = controls.text("label").empty() && controls.list_add_row("list") == -1
            && controls.combo_index("combo") == -1;
        std::_Exit(nothing ? 0 : 2);
    });
    worker.join();
    std::_Exit(3);
}();

TEST(ControlSet, OperationsWithoutApplicationObjectDoNothing)
{
    ASSERT_EQ(g_without_application, 0);
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kWithoutApplication), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--gtest_filter=-*") });
    ASSERT_TRUE(child.waitForFinished(60000));
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);
}

} // namespace
} // namespace xq
