#include "notify/ui/notification_settings_window.h"

#include "base/encoding.h"
#include "base/job.h"
#include "fs/file_ops.h"
#include "fs/settings_store.h"
#include "notify/dingtalk.h"
#include "notify/notify.h"
#include "notify/notify_controls.h"
#include "notify/notify_names.h"
#include "notify/platforms.h"
#include "notify/robot_json.h"
#include "notify/ui/screenshot.h"
#include "platform/private_files.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

namespace xq {
namespace {

using Kind = NotifyControlKind;
using ControlEntry = NotifyControlEntry;

constexpr const char* kSuccess = "发送成功，请检查是否收到信息";
constexpr const char* kFailure = "发送失败，请检查webhook地址是否配置正确";
constexpr const char* kSaved = "配置保存成功";
constexpr const char* kSaveFailed = "配置保存失败";
constexpr const char* kSwitchedOff = "请企业微信webhook功能";
constexpr const char* kTestPrefix = "【岚序软件】 账号通知：";

NotificationSettingsWindow* g_window = nullptr; // UI thread only

QString u8(const char* s)
{
    return QString::fromUtf8(s);
}

// True when every text fits the label's box at the font `f`, wrapped at the box's width.
bool fits(const QLabel* l, const QFont& f, const QStringList& texts)
{
    const QFontMetrics fm(f);
    const QRect box = l->contentsRect();
    for (const QString& text : texts) {
        const QRect used
            = fm.boundingRect(QRect(0, 0, box.width(), 100000), Qt::TextWordWrap | Qt::AlignLeft, text);
        if (used.width() > box.width() || used.height() > box.height()) {
            return false;
        }
    }
    return true;
}

// The places were drawn for a smaller default font than a desktop's usual one: a wrapped label
// whose texts would be cut off gets a font just small enough to show each of them whole.
void fit_font(QLabel* l, const QStringList& texts)
{
    QFont f = l->font();
    const bool points = f.pointSizeF() > 0;
    for (qreal size = points ? f.pointSizeF() : f.pixelSize();
         !fits(l, f, texts) && size > (points ? 6 : 8);) {
        size -= points ? 0.5 : 1;
        points ? f.setPointSizeF(size) : f.setPixelSize(static_cast<int>(size));
    }
    if (f != l->font()) {
        l->setFont(f);
    }
}

QWidget* make_control(const ControlEntry& entry, QWidget* parent)
{
    const std::string initial = entry.text ? entry.text : notification_examples_text();
    const QString text = text_to_widget(gbk(initial));
    QWidget* w = nullptr;
    switch (entry.kind) {
    case Kind::label: {
        auto* l = new QLabel(text, parent);
        l->setWordWrap(true);
        l->setTextFormat(Qt::PlainText);
        w = l;
        break;
    }
    case Kind::check:
        w = new QCheckBox(text, parent);
        break;
    case Kind::edit:
        w = new QLineEdit(text, parent);
        break;
    case Kind::multi_edit:
        w = new QPlainTextEdit(text, parent);
        break;
    case Kind::button:
        w = new QPushButton(text, parent);
        break;
    case Kind::link: {
        auto* l = new QLabel(
            QStringLiteral("<a href=\"%1\">%2</a>").arg(u8(deployment::kTutorialUrl), text.toHtmlEscaped()),
            parent);
        l->setTextFormat(Qt::RichText);
        l->setOpenExternalLinks(true);
        w = l;
        break;
    }
    }
    w->setObjectName(u8(entry.name));
    w->setGeometry(entry.x, entry.y, entry.w, entry.h);
    return w;
}

} // namespace

NotificationSettingsWindow::NotificationSettingsWindow(QWidget* parent, const std::string& settings_path)
    : QWidget(parent)
    , m_controls(this)
    , m_settings_path(settings_path.empty() ? default_settings_path() : settings_path)
{
    setObjectName(QStringLiteral("notification_settings"));
    setWindowTitle(u8("通知设置"));
    build();
    // The timer is stopped at creation, also when the screenshot box comes back ticked: it
    // starts only when the user ticks the box.
    restore_edit_boxes(m_controls, m_settings_path);
    restore_check_boxes(m_controls, m_settings_path);
    set_notification_panel(&m_controls);
    g_window = this;
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { save_settings(); });
    hide();
}

NotificationSettingsWindow::~NotificationSettingsWindow()
{
    // A test still posting ends here, before the controls it reports into go away.
    stop_job(m_test_job);
    if (m_test_job) {
        m_test_job->wait_finished(std::chrono::seconds(5));
    }
    m_timer.stop();
    set_notification_panel(nullptr);
    if (g_window == this) {
        g_window = nullptr;
    }
    save_settings();
}

std::string NotificationSettingsWindow::default_settings_path()
{
    return notification_settings_path();
}

void NotificationSettingsWindow::build()
{
    setFixedSize(512, 464);
    for (const auto& entry : notification_controls()) {
        m_controls.add(make_control(entry, this));
    }
    for (auto* l : findChildren<QLabel*>()) {
        if (l->wordWrap()) {
            fit_font(l, { l->text() });
        }
    }
    // The result label also shows the outcome of a save, a test or an important-event notice.
    QStringList results { u8(kNotifyResultHint), u8(kSuccess), u8(kFailure), u8(kSaved), u8(kSaveFailed),
        text_to_widget(undelivered_notice_text()) };
    for (QString& r : results) {
        r.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    }
    fit_font(qobject_cast<QLabel*>(m_controls.find(ntf::kResult)), results);
    m_timer.setObjectName(u8(ntf::kTimer));
    m_timer.setTimerType(Qt::CoarseTimer);
    connect(&m_timer, &QTimer::timeout, this, [this] { on_timer_tick(); });
    auto button = [this](const char* name) { return qobject_cast<QPushButton*>(m_controls.find(name)); };
    connect(button(ntf::kSave), &QPushButton::clicked, this, [this] {
        const bool ok = save_settings();
        m_controls.set_text(ntf::kResult, gbk(ok ? kSaved : kSaveFailed));
    });
    connect(button(ntf::kTest), &QPushButton::clicked, this, [this] { run_webhook_test(); });
    auto* box = qobject_cast<QCheckBox*>(m_controls.find(ntf::kScreenshots));
    connect(box, &QCheckBox::clicked, this, [this] { on_screenshot_box_clicked(); });
}

bool NotificationSettingsWindow::save_settings()
{
    // The file holds the robot's key: its folders and the file itself are the user's alone
    // before anything is written into them.
    const std::string path = fs_path(m_settings_path);
    const std::string folder = path.substr(0, path.rfind('/'));
    if (!platform::make_private_folders(folder) || !platform::make_private_file(path)) {
        return false;
    }
    const bool edits = save_edit_boxes(m_controls, m_settings_path, "") >= 0;
    const bool checks = save_check_boxes(m_controls, m_settings_path, "") >= 0;
    return edits && checks;
}

void show_notification_settings()
{
    if (g_window) {
        g_window->show();
        g_window->raise();
        g_window->activateWindow();
    }
}

void NotificationSettingsWindow::closeEvent(QCloseEvent* event)
{
    // The window lives to the end of the program: closing only hides it.
    event->ignore();
    hide();
}

void NotificationSettingsWindow::on_screenshot_box_clicked()
{
    if (m_controls.checked(ntf::kScreenshots)) {
        m_timer.start(static_cast<int>(scaled(std::chrono::milliseconds(300000)).count()));
    } else {
        // A cleared box sends nothing more.
        m_timer.stop();
    }
}

void NotificationSettingsWindow::on_timer_tick()
{
    if (!m_controls.checked(ntf::kScreenshots)) {
        m_timer.stop();
        return;
    }
    // http_request serves window events while it waits, so a tick can come while a post is
    // still in flight: that tick is skipped, as is one that comes during a test.
    if (m_busy || test_running() || !m_controls.checked(ntf::kEnabled)) {
        return;
    }
    const std::string address = m_controls.text(ntf::kAddress);
    // Only the WeChat Work robot takes a picture message.
    if (!is_platform_url(address, Platform::wechat_work)) {
        return;
    }
    m_busy = true;
    post_wechat_text(address, timer_caption(local_now()));
    post_wechat_picture(address);
    m_busy = false;
}

bool NotificationSettingsWindow::test_running() const
{
    return m_test_job && !m_test_job->finished();
}

void NotificationSettingsWindow::run_webhook_test()
{
    if (m_busy || test_running()) {
        return;
    }
    if (!m_controls.checked(ntf::kEnabled)) {
        m_controls.message_box(gbk(kSwitchedOff));
        return;
    }
    const std::string address = m_controls.text(ntf::kAddress);
    const std::string test_text = m_controls.text(ntf::kTestText);
    const bool screenshots = m_controls.checked(ntf::kScreenshots);
    const bool important = m_controls.checked(ntf::kImportant);
    // The screen is captured here, on the UI thread; everything else runs in a job, so the
    // window stays free while a robot is slow, and closing the program stops the posts at once.
    const bool wechat = is_platform_url(address, Platform::wechat_work);
    const QImage screen = wechat && screenshots ? capture_primary_screen() : QImage();
    Controls* controls = &m_controls;
    m_test_job = start_job([controls, address, test_text, screenshots, important, wechat, screen] {
        // Success only when something was sent and every post of the test was accepted.
        bool sent = false;
        bool all_ok = true;
        auto judge = [&](bool accepted) {
            sent = true;
            all_ok = all_ok && accepted;
        };
        if (wechat) {
            if (screenshots) {
                judge(wechat_accepted(post_wechat_text(address, test_caption(local_now())).bytes));
                const std::string picture = fitted_jpeg(screen);
                judge(!picture.empty() && wechat_accepted(post_wechat_image(address, picture).bytes));
            }
            if (important) {
                judge(
                    wechat_accepted(post_wechat_text(address, gbk(kTestPrefix) + "\r\n" + test_text).bytes));
            }
        }
        if (is_platform_url(address, Platform::dingtalk)) {
            const int handle = register_dingtalk_robot(address);
            bool ok = false;
            if (important) {
                std::string content = gbk(kTestPrefix) + "\n" + test_text;
                std::string error;
                ok = send_dingtalk_text(handle, content, {}, false, error);
            }
            judge(ok);
        }
        if (is_platform_url(address, Platform::feishu)) {
            judge(feishu_accepted(post_feishu_text(address, test_text).bytes));
        }
        controls->set_text(ntf::kResult, gbk(sent && all_ok ? kSuccess : kFailure));
    });
}

} // namespace xq
