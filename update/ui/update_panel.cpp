/*
 * Puts the update controls into an existing window and carries each panel operation over to the UI
 * thread. The setters turn their text into Qt strings on the calling thread and hand a closure to
 * post, which runs, forwards or queues it; confirm_offer and open_button_tag need an answer, so
 * they run a lambda that fills a local variable instead. start_update attaches the panel and then
 * starts the job that drives it, while a click on the button leads to open_new_version.
 */
#include "update/ui/update_panel.h"

#include "base/encoding.h"

#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QWidget>

namespace xq {
namespace {

constexpr const char* kStatusBarName = "状态条1";
constexpr const char* kUpdateLabelName = "透明标签_更新";
constexpr const char* kOpenButtonName = "超级按钮_打开";
// Dynamic property on the button: set_open_button writes it and open_button_tag reads it back.
constexpr const char* kTagProperty = "tag";

// Height the window grows by to hold the panel.
constexpr int kPanelHeight = 136;

} // namespace

std::shared_ptr<UpdatePanelWidgets> UpdatePanelWidgets::attach(QWidget* window, UpdateServices services)
{
    // The constructor is private, so std::make_shared cannot reach it. The object must still be
    // owned by a shared_ptr, because post calls shared_from_this.
    std::shared_ptr<UpdatePanelWidgets> panel(new UpdatePanelWidgets);
    panel->m_services = std::move(services);
    panel->m_window = window;

    // The old height is the top edge of the panel. In a 600 x 400 window the label covers x 24 to
    // 440 and y 404 to 504, the button starts at x 448, and the status bar takes y 508 to 536.
    const QSize before = window->size();
    const int top = before.height();
    const int width = before.width();
    auto* label = new QLabel(window);
    label->setObjectName(QString::fromUtf8(kUpdateLabelName));
    // Notes, times and names come from the server: never read as rich text or links.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setAttribute(Qt::WA_TranslucentBackground);
    label->setGeometry(24, top + 4, width - 48 - 136, kPanelHeight - 36);
    auto* button = new QPushButton(QString::fromUtf8(kOpenButtonCaption), window);
    button->setObjectName(QString::fromUtf8(kOpenButtonName));
    button->setGeometry(width - 24 - 128, top + 8, 128, 32);
    // open_new_version ignores clicks until start_release_download has set the ready tag.
    button->setProperty(kTagProperty, QString());
    button->hide();
    auto* status = new QStatusBar(window);
    status->setObjectName(QString::fromUtf8(kStatusBarName));
    status->setSizeGripEnabled(false);
    status->setGeometry(0, top + kPanelHeight - 28, width, 28);
    auto* version = new QLabel(status);
    version->setTextFormat(Qt::PlainText);
    status->addWidget(version);

    const QSize after(width, top + kPanelHeight);
    // Equal limits mean a fixed-size window, where resize would be held to the old size;
    // setFixedSize moves both limits along.
    if (window->minimumSize() == window->maximumSize()) {
        window->setFixedSize(after);
    } else {
        window->resize(after);
    }
    panel->m_status = status;
    panel->m_version = version;
    panel->m_label = label;
    panel->m_button = button;

    // The connection lives as long as the button, so a strong pointer here would tie the panel's
    // lifetime to it. The lock holds the panel for the length of the click.
    std::weak_ptr<UpdatePanelWidgets> weak = panel;
    QObject::connect(button, &QPushButton::clicked, button, [weak] {
        if (auto self = weak.lock()) {
            open_new_version(*self, self->m_services);
        }
    });
    return panel;
}

// Without an application object, a call from a thread that is neither the UI thread nor a job is
// dropped.
void UpdatePanelWidgets::post(std::function<void()> fn)
{
    if (on_ui_thread()) {
        fn();
    } else if (current_job()) {
        run_on_ui(fn);
    } else if (QCoreApplication* app = QCoreApplication::instance()) {
        // The closures passed in hold a bare this, so the queued call carries self to keep the
        // panel alive until it has run.
        QMetaObject::invokeMethod(
            app, [self = shared_from_this(), fn = std::move(fn)] { fn(); }, Qt::QueuedConnection);
    }
}

void UpdatePanelWidgets::set_version_field(std::string_view text)
{
    // The text is copied into a QString first, since the caller's view may be gone when a queued
    // closure runs. The pointer is tested inside the closure because the window can be destroyed
    // in between.
    post([this, t = to_qstring(text)] {
        if (m_version) {
            m_version->setText(t);
        }
    });
}

void UpdatePanelWidgets::set_update_text(std::string_view text)
{
    post([this, t = to_qstring(text)] {
        if (m_label) {
            // The captured string is const in this lambda, so replace works on a copy.
            m_label->setText(QString(t).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
        }
    });
}

void UpdatePanelWidgets::set_update_text_visible(bool visible)
{
    post([this, visible] {
        if (m_label) {
            m_label->setVisible(visible);
        }
    });
}

bool UpdatePanelWidgets::confirm_offer(std::string_view title, std::string_view text)
{
    bool ok = false;
    const QString t = to_qstring(title);
    const QString body = QString(to_qstring(text)).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // Captures locals by reference, so it must not go through post, which may only queue it and
    // return.
    const auto ask = [&] {
        QMessageBox box(QMessageBox::Question, t, body, QMessageBox::Ok | QMessageBox::Cancel, m_window);
        box.setTextFormat(Qt::PlainText);
        box.setObjectName(QStringLiteral("update_offer"));
        // Cancel or closing the box leaves ok false, which declines the offer.
        ok = box.exec() == QMessageBox::Ok;
    };
    if (on_ui_thread()) {
        ask();
    } else {
        run_on_ui(ask);
    }
    return ok;
}

void UpdatePanelWidgets::set_open_button(std::string_view caption, std::string_view tag)
{
    // Caption and tag change in one closure, so a click cannot meet the new caption with the old
    // tag.
    post([this, c = to_qstring(caption), t = to_qstring(tag)] {
        if (m_button) {
            m_button->setText(c);
            m_button->setProperty(kTagProperty, t);
        }
    });
}

// Gives an empty string when the button is already gone.
std::string UpdatePanelWidgets::open_button_tag()
{
    std::string tag;
    const auto read = [&] {
        if (m_button) {
            tag = from_qstring(m_button->property(kTagProperty).toString());
        }
    };
    if (on_ui_thread()) {
        read();
    } else {
        run_on_ui(read);
    }
    return tag;
}

void UpdatePanelWidgets::set_open_button_visible(bool visible)
{
    post([this, visible] {
        if (m_button) {
            m_button->setVisible(visible);
        }
    });
}

void UpdatePanelWidgets::show_panel_window()
{
    post([this] {
        if (m_window) {
            // show alone does not bring an already visible window to the front.
            m_window->show();
            m_window->raise();
            m_window->activateWindow();
        }
    });
}

void UpdatePanelWidgets::hide_panel_window()
{
    post([this] {
        if (m_window) {
            m_window->hide();
        }
    });
}

std::shared_ptr<UpdatePanelWidgets> start_update(QWidget* window, UpdateServices services)
{
    auto panel = UpdatePanelWidgets::attach(window, std::move(services));
    // The controls must exist before the job reports to them. The closure's own reference keeps
    // the panel, and the services inside it, alive for the job; the services parameter has been
    // moved from by now.
    panel->m_job = start_job([panel] { check_for_update(panel, panel->m_services); });
    return panel;
}

} // namespace xq
