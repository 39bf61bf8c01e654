#include "app/ui/main_window.h"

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
#include <QTreeWidget>

#include <map>

namespace xq {
namespace {

enum class Kind { label, combo, button, edit, multi_edit, check, list, group, progress };

struct ControlEntry {
    const char* name;
    Kind kind;
    int page; // 0 "素材下载", 1 "视频拼接"
    const char* parent; // group box holding it, or nullptr
    int x, y, w, h;
    const char* text; // initial text, UTF-8
};

// Every control of the window in control order. The order of each kind is the order of the
// settings file's keys: check boxes, edit boxes, combo boxes. Places are relative to the
// tab control, or to the group box that holds the control.
constexpr ControlEntry kControls[] = {
    { "分组框1", Kind::group, 1, nullptr, 8, 32, 480, 72, "广告视频内容：文件的绝对路径" },
    { "分组框_长尾词", Kind::group, 1, nullptr, 8, 112, 448, 208, "长尾词，一行一个" },
    { "分组框3", Kind::group, 1, nullptr, 8, 324, 456, 72, "成品视频保存目录：" },
    { "选择框_标题库命名", Kind::check, 0, nullptr, 544, 328, 208, 48, "自动使用标题库命名下载的视频" },
    { "选择框_超清转码", Kind::check, 0, nullptr, 344, 336, 176, 32, "下载后的视频进行超清转码" },
    { "选择框_超清", Kind::check, 0, nullptr, 344, 288, 112, 24, "下载最高清晰度" },
    { "选择框_gpu", Kind::check, 1, nullptr, 688, 40, 72, 40, "GPU加速" },
    { "选择框_自动下载", Kind::check, 0, nullptr, 352, 232, 96, 40, "启动自动下载" },
    { "编辑框_标题前", Kind::edit, 1, nullptr, 536, 312, 240, 40, "" },
    { "编辑框_视频上限", Kind::edit, 0, nullptr, 472, 192, 80, 32, "10" },
    { "编辑框_长尾词库", Kind::multi_edit, 1, "分组框_长尾词", 18, 21, 414, 171, "示例标题1\r\n示例标题2" },
    { "编辑框_成品", Kind::edit, 1, "分组框3", 8, 24, 432, 32, "" },
    { "编辑框_回显", Kind::multi_edit, 1, nullptr, 480, 160, 336, 144, "" },
    { "编辑框_广告", Kind::edit, 1, "分组框1", 8, 24, 368, 32, "" },
    { "编辑框_保存目录", Kind::edit, 0, nullptr, 423, 152, 360, 32, "" },
    { "组合框1", Kind::combo, 0, nullptr, 400, 32, 168, 20, "" },
    { "标签3", Kind::label, 0, nullptr, 336, 32, 64, 16, "采集类目：" },
    { "按钮1", Kind::button, 0, nullptr, 728, 32, 72, 40, "重启软件" },
    { "标签1", Kind::label, 0, nullptr, 544, 56, 152, 32, "标签" },
    { "趣头条下载", Kind::button, 0, nullptr, 352, 80, 96, 40, "开始下载" },
    { "标签_显示", Kind::label, 0, nullptr, 472, 88, 344, 40, "下载的质量大多都不高" },
    { "标签4", Kind::label, 0, nullptr, 352, 152, 64, 32, "保存目录：" },
    { "标签2", Kind::label, 0, nullptr, 360, 192, 104, 32, "文件夹内视频上限" },
    { "按钮_设置开机启动", Kind::button, 0, nullptr, 472, 232, 128, 40, "设置开机启动" },
    { "按钮_保存配置", Kind::button, 0, nullptr, 616, 232, 144, 40, "保存配置" },
    { "超级列表框1", Kind::list, 0, nullptr, 5, 31, 320, 376, "" },
    { "按钮5", Kind::button, 1, "分组框1", 384, 24, 80, 40, "浏览" },
    { "按钮2", Kind::button, 1, nullptr, 504, 40, 160, 48, "2、广告视频首次使用编码" },
    { "按钮_开始", Kind::button, 1, nullptr, 504, 104, 176, 40, "开始制作" },
    { "标签6", Kind::label, 1, nullptr, 464, 312, 72, 32, "标题前添加" },
    { "进度条1", Kind::progress, 1, nullptr, 480, 384, 328, 24, "" },
    // Opens the notification settings window (buttons are not saved).
    { "按钮_通知设置", Kind::button, 0, nullptr, 616, 280, 144, 40, "通知设置" },
    // Opens the production window (the record's passes and downloads, and a chart of them).
    { "按钮_生产记录", Kind::button, 0, nullptr, 472, 280, 128, 40, "生产记录" },
};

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
    for (const auto& entry : kControls) {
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
        toggle_download(m_controls, m_download_job);
    });
    connect(button(ctl::kStart), &QPushButton::clicked, this, [this] {
        JobOwner::Scope scope(m_jobs);
        toggle_fission(m_controls, m_fission_job);
    });
    connect(button(ctl::kPrepareAdvert), &QPushButton::clicked, this,
        [this] { m_jobs.start([this] { prepare_advert(m_controls); }); });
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
    connect(button(ctl::kAutoStart), &QPushButton::clicked, this, [this] {
        m_controls.set_text(ctl::kAutoStart, gbk(set_auto_start() ? "设置开机启动成功" : "设置开机启动失败"));
    });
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
    const std::string runs = take_run_report_at_startup();
    m_jobs.start([this, crashed, runs] {
        check_encoder_at_startup(m_controls);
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
    // A fission run ends first, so the settings keep its run-end line.
    end_fission_for_close(m_controls, m_fission_job);
    if (!save_settings()) {
        // The edits would be lost without a word: the user decides.
        const auto answer = QMessageBox::question(this, windowTitle(),
            u8("配置保存失败，本次修改的设置将会丢失。\n是否不保存直接关闭？"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes) {
            event->ignore();
            return;
        }
    }
    event->accept();
    // The window's jobs end with it; the program's exit stops the rest.
    m_jobs.stop_jobs();
    QCoreApplication::quit();
}

} // namespace xq
