#pragma once
// The notification settings window. It is created hidden at the end of the splash and lives
// to the end of the program, because its timer drives the screenshot notices; closing it only
// hides it. Its controls are the settings every sender reads; their states live in a per-user
// file in the documents folder, which holds the robot's key and is therefore private (0600).

#include "base/job.h"
#include "base/ui/control_set.h"

#include <QTimer>
#include <QWidget>

#include <string>

class QCloseEvent;

namespace xq {

class NotificationSettingsWindow : public QWidget {
    Q_OBJECT
public:
    // Builds the window and restores its settings from `settings_path` (empty: the per-user
    // file). The screenshot timer stays stopped whatever the file says.
    explicit NotificationSettingsWindow(QWidget* parent = nullptr, const std::string& settings_path = {});
    ~NotificationSettingsWindow() override;

    ControlSet& controls() { return m_controls; }
    QTimer& screenshot_timer() { return m_timer; }
    const std::string& settings_path() const { return m_settings_path; }

    // Writes the settings file; false when it could not be written.
    bool save_settings();
    // The test button's work: the posts run in a job (a press while it runs does nothing);
    // the outcome is shown in the result label when it ends.
    void run_webhook_test();
    bool test_running() const;
    // The timer's tick.
    void on_timer_tick();

    // The documents folder + "/quillora/xq_mv/login.ini" (local text).
    static std::string default_settings_path();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void build();
    void on_screenshot_box_clicked();

    ControlSet m_controls;
    QTimer m_timer; // 时钟_webhook; UI thread only
    std::string m_settings_path;
    bool m_busy = false; // a tick is posting (UI thread only)
    JobHandle m_test_job; // the test button's posts (UI thread only)
    bool m_saved_at_end = false;
};

// Shows the window that lives hidden (the main window's opener); nothing when there is none.
void show_notification_settings();

} // namespace xq
