#pragma once
// A WeChat Work robot that takes the important-event notices, and the real notification
// settings window that the user set to send them to it (master switch and important events
// ticked, its address). For the tests of the window; the workers' tests use the panel's
// controls as values (important_event_robot.h).

#include "notify/notify_names.h"
#include "notify/ui/notification_settings_window.h"
#include "tests/notify/fake_robots.h"
#include "tests/support/test_support.h"

namespace xq::test {

struct ImportantEventWindowRobot {
    ImportantEventWindowRobot()
    {
        panel.controls().set_checked(ntf::kEnabled, true);
        panel.controls().set_checked(ntf::kImportant, true);
        panel.controls().set_text(ntf::kAddress, robots.wechat_url());
    }

    FakeRobots robots;
    TempDir folder;
    NotificationSettingsWindow panel { nullptr, folder.path("login.ini") };
};

} // namespace xq::test
