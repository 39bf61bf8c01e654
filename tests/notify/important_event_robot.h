#pragma once
// A WeChat Work robot that takes the important-event notices, and the notification panel's
// controls set to send them to it (master switch and important events ticked, its address), as
// values without a window (as the program without windows holds them). Registered as the panel
// while it lives. UI thread.

#include "app/headless.h"
#include "base/value_controls.h"
#include "notify/notify.h"
#include "notify/notify_names.h"
#include "tests/notify/fake_robots.h"

namespace xq::test {

struct ImportantEventRobot {
    ImportantEventRobot()
    {
        add_notification_controls(panel);
        panel.set_checked(ntf::kEnabled, true);
        panel.set_checked(ntf::kImportant, true);
        panel.set_text(ntf::kAddress, robots.wechat_url());
        set_notification_panel(&panel);
    }
    ~ImportantEventRobot() { set_notification_panel(nullptr); }
    ImportantEventRobot(const ImportantEventRobot&) = delete;
    ImportantEventRobot& operator=(const ImportantEventRobot&) = delete;

    FakeRobots robots;
    ValueControls panel;
};

} // namespace xq::test
