#include "app/ui/main_window.h"

#include "app/main_controls.h"
#include "app/ui/application.h"
#include "app/ui/file_dialog.h"
#include "app/ui/production_window.h"
#include "app/ui/tab_control.h"
#include "base/app_info.h"
#include "base/control_names.h"
#include "base/encoding.h"
#include "base/ui/echo_box.h"
#include "download/category_catalogue.h"
#include "download/download.h"
#include "fission/fission.h"
#include "fs/file_ops.h"
#include "fs/settings_store.h"
#include "notify/notify.h"
#include "notify/ui/notification_settings_window.h"
#include "platform/crash.h"
#include "platform/stop_signals.h"
#include "update/system_integration.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTreeWidget>

#include <cstdio>
#include <map>

namespace xq {
namespace {

using Kind = MainControlKind;
using ControlEntry = MainControlEntry;

QString u8(const char* s)
{
    return QString::fromUtf8(s);
}

QWidget* make_control(const ControlEntry& entry, QWidget* parent)
{
    const QString text = u8(entry.text);
    QWidget* w = nullptr;
    switch (entry.kind) {
    case Kind::label: {
        auto* l = new QLabel(text, parent);
        l->setWordWrap(true);
        l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        w = l;
        break;
    }
    case Kind::combo:
        w = new QComboBox(parent);
        break;
    case Kind::button:
        w = new QPushButton(text, parent);
        break;
    case Kind::edit:
        w = new QLineEdit(text, parent);
        break;
    case Kind::multi_edit: {
        // The echo box shows repeats as a count and keeps its last lines only.
        auto* e
            = std::string_view(entry.name) == ctl::kEcho ? new EchoBox(parent) : new QPlainTextEdit(parent);
        e->setPlainText(text_to_widget(gbk(entry.text)));
        // The echo box wraps, so long advice is read whole; the title list keeps one title a line.
        e->setLineWrapMode(std::string_view(entry.name) == ctl::kEcho ? QPlainTextEdit::WidgetWidth
                                                                      : QPlainTextEdit::NoWrap);
        w = e;
        break;
    }
    case Kind::check:
        w = new QCheckBox(text, parent);
        break;
    case Kind::list: {
        auto* t = new QTreeWidget(parent);
        t->setRootIsDecorated(false);
        // By pixel, so that the row it follows (the one being fetched) shows whole at the bottom.
        t->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        t->header()->setStretchLastSection(false);
        t->setHeaderLabels({ u8("序号"), u8("标题"), u8("地址"), u8("下载") });
        const int widths[] = { 50, 130, 50, 80 };
        for (int i = 0; i < 4; ++i) {
            t->setColumnWidth(i, widths[i]);
        }
        w = t;
        break;
    }
    case Kind::group:
        w = new QGroupBox(text, parent);
        break;
    case Kind::progress: {
        auto* p = new QProgressBar(parent);
        p->setRange(0, 100);
        p->setValue(0);
        w = p;
        break;
    }
    }
    w->setObjectName(u8(entry.name));
    w->setGeometry(entry.x, entry.y, entry.w, entry.h);
    return w;
}

} // namespace

MainWindow::MainWindow(QWidget* parent)
    : QWidget(parent)
    , m_controls(this)
{
    setAttribute(Qt::WA_DeleteOnClose, false);
    build();
    connect_buttons();
    follow_settings();
    // Important-event notices that did not arrive are reported in the echo box.
    set_echo_controls(&m_controls);
}

MainWindow::~MainWindow()
{
    set_echo_controls(nullptr);
    // Jobs hold references to the controls: they end before the controls go away.
    m_jobs.stop_jobs(std::chrono::seconds(5));
}

void MainWindow::build()
{
    move(50, 50);
    setFixedSize(841, 465);
    auto* tabs = new TabControl(this);
    tabs->setObjectName(u8(ctl::kTabs));
    tabs->setGeometry(8, 8, 824, 424);
    QWidget* pages[] = { tabs->add_page(u8("素材下载")), tabs->add_page(u8("视频拼接")) };
    tabs->set_current(0);
    m_controls.add(tabs);
    std::map<std::string, QWidget*> groups;
    for (const auto& entry : main_controls()) {
        QWidget* parent = entry.parent ? groups.at(entry.parent) : pages[entry.page];
        QWidget* w = make_control(entry, parent);
        if (entry.kind == Kind::group) {
            groups[entry.name] = w;
        }
        m_controls.add(w);
    }
}

void MainWindow::connect_buttons()
{
    auto button = [this](const char* name) { return qobject_cast<QPushButton*>(m_controls.find(name)); };
    connect(button(ctl::kSaveSettings), &QPushButton::clicked, this, [this] { save_settings(); });
    connect(button(ctl::kDownloadButton), &QPushButton::clicked, this, [this] {
        JobOwner::Scope scope(m_jobs);
        toggle_download(m_download_settings, m_host, m_download);
    });
    connect(button(ctl::kStart), &QPushButton::clicked, this, [this] {
        const FissionSettings settings = m_fission_settings.get();
        if (!m_fission.going && same_folder(settings.output, settings.material)) {
            // Every finished video would be taken again as material.
            m_controls.message_box(gbk("成品目录不能与素材目录相同"));
            return;
        }
        JobOwner::Scope scope(m_jobs);
        toggle_fission(m_fission_settings, m_host, m_fission);
    });
    connect(button(ctl::kPrepareAdvert), &QPushButton::clicked, this,
        [this] { m_jobs.start([this] { prepare_advert(m_fission_settings.get(), m_host); }); });
    connect(button(ctl::kBrowse), &QPushButton::clicked, this, [this] {
        const std::string path
            = open_file_dialog(this, run_folder() + "/", gbk("需要处理的广告视频"), {}, true);
        if (!path.empty()) {
            m_controls.set_text(ctl::kAdvert, path);
        }
    });
    connect(button(ctl::kRestart), &QPushButton::clicked, this, [this] {
        if (restart_program() == RestartResult::script_not_written) {
            m_controls.message_box(gbk("重启失败：无法写入重启脚本"));
        }
    });
    connect(button("按钮_通知设置"), &QPushButton::clicked, this, [] { show_notification_settings(); });
    connect(button("按钮_生产记录"), &QPushButton::clicked, this, [this] { show_production_window(); });
    // The button sets the entry, or removes the one there; the box says which folder it used.
    if (!auto_start_entries().empty()) {
        m_controls.set_text(ctl::kAutoStart, gbk("取消开机启动"));
    }
    connect(button(ctl::kAutoStart), &QPushButton::clicked, this, [this] {
        const AutoStartResult done = toggle_auto_start();
        m_controls.set_text(ctl::kAutoStart, auto_start_caption(done));
        m_controls.message_box(auto_start_message(done));
    });
}

void MainWindow::follow_settings()
{
    for (auto* edit : findChildren<QLineEdit*>()) {
        connect(edit, &QLineEdit::textChanged, this, [this] { refresh_settings(); });
    }
    for (auto* edit : findChildren<QPlainTextEdit*>()) {
        if (edit->objectName() != u8(ctl::kEcho)) {
            connect(edit, &QPlainTextEdit::textChanged, this, [this] { refresh_settings(); });
        }
    }
    for (auto* box : findChildren<QCheckBox*>()) {
        connect(box, &QCheckBox::toggled, this, [this] { refresh_settings(); });
    }
    for (auto* combo : findChildren<QComboBox*>()) {
        connect(combo, &QComboBox::currentIndexChanged, this, [this] { refresh_settings(); });
        connect(combo, &QComboBox::currentTextChanged, this, [this] { refresh_settings(); });
    }
    refresh_settings();
}

void MainWindow::refresh_settings()
{
    m_download_settings.set(download_settings_from(m_controls));
    m_fission_settings.set(fission_settings_from(m_controls));
}

void MainWindow::show_production_window()
{
    if (!m_production) {
        m_production = std::make_unique<ProductionWindow>();
    }
    m_production->show();
    m_production->raise();
    m_production->activateWindow();
}

void MainWindow::initialize()
{
    setWindowTitle(
        u8(app_info.product_title) + QStringLiteral(" v ") + QString::fromLatin1(app_info.version));
    m_controls.set_text(ctl::kSaveFolder, run_folder());
    make_folder(data_folder());
    make_folder(bin_folder());
    restore_control_states(m_controls, settings_file());
    if (auto* combo = qobject_cast<QComboBox*>(m_controls.find(ctl::kCategory));
        combo && combo->count() == 0) {
        fill_categories();
    }
    // A crash report the last run left is announced once, after the encoder check's first text
    // (which replaces the echo box's content).
    const bool crashed = platform::take_unannounced_crash(crash_log_path());
    // Likewise what an interrupted run made and today's figures, taken before any run starts.
    const std::string runs = take_run_report_at_startup(m_controls.text(ctl::kSaveFolder));
    m_jobs.start([this, crashed, runs] {
        check_encoder_at_startup(m_host);
        if (crashed) {
            m_controls.append_text(ctl::kEcho, crash_notice());
        }
        if (!runs.empty()) {
            m_controls.append_text(ctl::kEcho, runs);
        }
    });
}

std::string MainWindow::crash_notice()
{
    return gbk("\r\n上次运行时程序意外结束，错误报告已保存在：") + data_folder() + "/crash.log";
}

void MainWindow::fill_categories()
{
    auto* combo = qobject_cast<QComboBox*>(m_controls.find(ctl::kCategory));
    for (const auto& name : category_names()) {
        combo->addItem(to_qstring(name), 0);
        // Keeps the window answering while the box fills.
        delay_with_events(10);
    }
    combo->setCurrentIndex(combo->count() > 0 ? 0 : -1);
}

bool MainWindow::save_settings()
{
    const bool ok = save_control_states(m_controls, settings_file(), "");
    m_controls.set_text(ctl::kStatus, gbk(ok ? "配置保存成功" : "配置保存失败"));
    return ok;
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (m_ending) {
        event->accept();
        return;
    }
    if (!end_runs_and_save(true)) {
        event->ignore();
        return;
    }
    event->accept();
    finish_and_quit();
}

bool MainWindow::end_runs_and_save(bool ask)
{
    // A fission run ends first, so the settings keep its run-end line.
    end_fission_for_close(m_host, m_fission);
    if (save_settings()) {
        return true;
    }
    if (!ask) {
        std::fprintf(
            stderr, "xq_mv: 配置保存失败，本次修改的设置已丢失：%s\n", fs_path(settings_file()).c_str());
        return true;
    }
    // The edits would be lost without a word: the user decides.
    const auto answer = QMessageBox::question(this, windowTitle(),
        u8("配置保存失败，本次修改的设置将会丢失。\n是否不保存直接关闭？"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    return answer == QMessageBox::Yes;
}

void MainWindow::finish_and_quit()
{
    m_ending = true;
    // The run-end notice of the run this end stopped (or of one that ended just before) reaches
    // the robots before the jobs stop, waiting for their answer a few seconds at most.
    hide();
    finish_notices(kNoticesAtEnd);
    // The window's jobs end with it; the program's exit stops the rest.
    m_jobs.stop_jobs();
    QCoreApplication::quit();
}

void MainWindow::stop_on_signals()
{
    const int fd = platform::watch_stop_signals();
    if (fd < 0 || m_stop_signals) {
        return;
    }
    m_stop_signals = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(m_stop_signals.get(), &QSocketNotifier::activated, this, [this, fd] {
        platform::take_stop_signals(fd);
        on_stop_signal();
    });
}

void MainWindow::on_stop_signal()
{
    if (m_ending) {
        return; // a second signal, or one during a close, changes nothing
    }
    std::fputs("xq_mv: 收到停止信号，正在停止任务……\n", stderr);
    std::fflush(stderr);
    end_runs_and_save(false);
    finish_and_quit();
}

} // namespace xq
