#pragma once
// The update panel on the window that holds it (the notification settings window): the version
// field `状态条1`, the label `透明标签_更新` and the button `超级按钮_打开`, and the update job
// that reports to them.

#include "base/job.h"
#include "update/update_job.h"

#include <QPointer>

#include <memory>

class QLabel;
class QPushButton;
class QStatusBar;
class QWidget;

namespace xq {

class UpdatePanelWidgets final : public UpdatePanel, public std::enable_shared_from_this<UpdatePanelWidgets> {
public:
    // Adds the panel's controls below the window's own (the window grows to hold them) and
    // connects the button to open_new_version with `services`. UI thread only.
    static std::shared_ptr<UpdatePanelWidgets> attach(QWidget* window, UpdateServices services);

    // UpdatePanel. From the UI thread an operation runs at once; from a job it runs on the UI
    // thread and returns when done (a stop ends the wait); from the downloader's threads it is
    // queued to the UI thread in order, so a download report never waits for a UI thread that
    // may itself be waiting for the download to end.
    void set_version_field(std::string_view text) override;
    void set_update_text(std::string_view text) override;
    void set_update_text_visible(bool visible) override;
    bool confirm_offer(std::string_view title, std::string_view text) override;
    void set_open_button(std::string_view caption, std::string_view tag) override;
    std::string open_button_tag() override;
    void set_open_button_visible(bool visible) override;
    void show_panel_window() override;
    void hide_panel_window() override;

    const UpdateServices& services() const { return m_services; }

private:
    UpdatePanelWidgets() = default;
    void post(std::function<void()> fn);

    UpdateServices m_services;
    JobHandle m_job; // the update job (UI thread only)
    friend std::shared_ptr<UpdatePanelWidgets> start_update(QWidget*, UpdateServices);
    // Widgets: touched on the UI thread only; they may go with the window.
    QPointer<QWidget> m_window;
    QPointer<QStatusBar> m_status;
    QPointer<QLabel> m_version;
    QPointer<QLabel> m_label;
    QPointer<QPushButton> m_button;
};

// Attaches the panel to `window` and starts the update job. The returned panel is kept by the
// caller as long as the window lives.
std::shared_ptr<UpdatePanelWidgets> start_update(
    QWidget* window, UpdateServices services = program_update_services());

} // namespace xq
