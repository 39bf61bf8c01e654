#include "app/ui/application.h"

#include "app/command_line.h"
#include "app/ui/main_window.h"
#include "app/ui/splash_window.h"
#include "base/app_info.h"
#include "base/encoding.h"
#include "base/job.h"
#include "fs/file_ops.h"
#include "fs/run_folder_lock.h"
#include "fs/settings_store.h"
#include "notify/notify_controls.h"
#include "notify/ui/error_report.h"
#include "notify/ui/notification_settings_window.h"
#include "platform/crash.h"
#include "platform/display.h"
#include "platform/process.h"
#include "platform/start_again.h"
#include "update/system_integration.h"
#include "update/ui/update_panel.h"
#include "web/segmented_downloader.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QTimer>
#include <QTranslator>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include <unistd.h>

namespace xq {

bool check_run_folder(const std::string& folder_utf8)
{
    if (path_fits_local_text(folder_utf8)) {
        return true;
    }
    QMessageBox box(QMessageBox::Warning, QString::fromUtf8(app_info.product_title),
        QString::fromUtf8("本程序所在文件夹的路径含有程序无法处理的字符，无法正常运行。\n"
                          "请把本程序移动到名称只含中文、英文字母、数字和常用标点的文件夹中，"
                          "然后重新运行。"),
        QMessageBox::Ok);
    box.exec();
    return false;
}

// How long the box that refuses a second program stays when nobody answers it.
constexpr std::chrono::seconds kOtherProgramBoxTime { 60 };

namespace {

// A box that says why the program cannot start and goes by itself when nobody answers it (a
// start with the session); the text also goes to standard error.
void refuse_start(const QString& text)
{
    std::fprintf(stderr, "xq_mv: %s\n", text.toUtf8().constData());
    QMessageBox box(QMessageBox::Warning, QString::fromUtf8(app_info.product_title), text, QMessageBox::Ok);
    QTimer::singleShot(scaled(kOtherProgramBoxTime), &box, [&box] { box.done(QMessageBox::Ok); });
    box.exec();
}

} // namespace

bool check_settings_files()
{
    // A FIFO there would hold the restore of the settings forever.
    for (const std::string& file : { settings_file(), notification_settings_path() }) {
        if (const std::string problem = settings_file_problem(file); !problem.empty()) {
            refuse_start(QString::fromUtf8(gbk_to_utf8(problem)));
            return false;
        }
    }
    return true;
}

bool check_one_program_per_folder()
{
    std::string problem;
    const platform::LockResult lock = take_run_folder_lock(&problem);
    if (lock == platform::LockResult::unavailable) {
        // A file system that cannot lock must not make the program unusable.
        std::fprintf(stderr, "xq_mv: the run folder cannot be locked; going on without the lock\n");
        return true;
    }
    if (lock == platform::LockResult::taken) {
        return true;
    }
    const QString text = lock == platform::LockResult::refused
        ? QString::fromUtf8(gbk_to_utf8(problem))
        : QString::fromUtf8("文件夹“%1”中已有一个星屿剪辑在运行。\n"
                            "同一文件夹中的两个程序会互相破坏正在制作的视频，"
                            "所以本程序现在退出。\n"
                            "如需同时运行多个，请把程序复制到另一个文件夹中再运行。")
              .arg(QString::fromUtf8(fs_path(run_folder())));
    refuse_start(text);
    return false;
}

bool install_qt_translations()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        return false;
    }
    // Qt's own texts (the standard buttons of message boxes and dialogs) in the user's
    // language, which for this program is Chinese.
    auto* translator = new QTranslator(app);
    if (!translator->load(
            QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    return true;
}

std::string crash_log_path()
{
    return fs_path(data_folder()) + "/crash.log";
}

namespace {

QtMessageHandler g_qt_messages = nullptr;
bool g_app_made = false; // the application object exists (UI thread only)

// Starts, counted from the first, made before giving up on a display that does not answer.
constexpr int kStartTries = 8;
// How long the X server may take to answer the connection setup (times the time scale).
constexpr std::chrono::milliseconds kDisplayAnswerLimit { 15000 };

std::chrono::milliseconds scaled(std::chrono::milliseconds ms)
{
    return std::chrono::milliseconds(
        static_cast<std::int64_t>(static_cast<double>(ms.count()) * time_scale()));
}

// No display answered this start. A busy X server drops a connection now and then, so the
// program starts again a moment later, a few times; when the tries are used up it ends with an
// error status. That is no crash: no report is written and the next start announces none.
[[noreturn]] void start_again_or_give_up()
{
    if (platform::start_tries() + 1 < kStartTries) {
        std::fprintf(stderr, "xq_mv: no display answered; starting again\n");
        std::fflush(stderr);
        std::this_thread::sleep_for(scaled(std::chrono::milliseconds(1000)));
        platform::start_again();
    }
    std::fprintf(stderr,
        "xq_mv: no display answered after %d starts; giving up (xq_mv --headless, --download and "
        "--fission run without a display)\n",
        kStartTries);
    std::fflush(stderr);
    std::_Exit(kExitNoDisplay);
}

// No display is named at all (a server, a service, a terminal over SSH): nothing to wait or
// start again for. One line says so and what runs without a display.
[[noreturn]] void end_without_display()
{
    std::fputs("xq_mv: 没有找到显示器（没有设置 DISPLAY），无法打开窗口；不需要显示器的运行方式："
               "xq_mv --headless（或 --download、--fission），见 xq_mv --help\n",
        stderr);
    std::fflush(stderr);
    std::_Exit(kExitNoDisplay);
}

// Qt ends the program with abort() after a fatal message: the message goes into the crash
// report, so the report says why. A fatal message while the application object is being made
// means no display could be reached.
void note_fatal_messages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (g_qt_messages) {
        g_qt_messages(type, context, message);
    } else {
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    }
    if (type != QtFatalMsg) {
        return;
    }
    if (!g_app_made) {
        start_again_or_give_up();
    }
    platform::set_crash_note(message.toStdString());
}

// The value of the command-line option `name` ("-platform", "-display"; Qt also takes it with
// two dashes), or of the environment variable `variable` without it.
std::string option_or_variable(int argc, char** argv, std::string_view name, const char* variable)
{
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == name || (arg.starts_with("--") && arg.substr(1) == name)) {
            return argv[i + 1];
        }
    }
    const char* value = std::getenv(variable);
    return value ? value : "";
}

// Qt's connection to the X server has no time limit: a server that takes the connection and
// never answers would hold the start forever, silently. When the X platform will be used, the
// display is asked first, under a limit.
void check_display_answers(int argc, char** argv)
{
    std::string platform_name = option_or_variable(argc, argv, "-platform", "QT_QPA_PLATFORM");
    if (platform_name.empty()) {
        const char* session = std::getenv("XDG_SESSION_TYPE");
        platform_name = session && std::strcmp(session, "wayland") == 0 ? "wayland" : "xcb";
    }
    if (!platform_name.starts_with("xcb")) {
        return;
    }
    const std::string display = option_or_variable(argc, argv, "-display", "DISPLAY");
    if (display.empty()) {
        end_without_display();
    }
    const std::chrono::milliseconds limit = scaled(kDisplayAnswerLimit);
    if (platform::probe_x_display(display, limit) != platform::DisplayAnswer::silent) {
        return; // Qt connects itself (and says so when there is nothing to connect to)
    }
    std::fprintf(stderr, "xq_mv: the display %s took the connection but did not answer within %g s\n",
        display.c_str(), static_cast<double>(limit.count()) / 1000.0);
    start_again_or_give_up();
}

} // namespace

int run_application(int argc, char** argv)
{
    // The program's own options (--status, --help, …) need no display, no window and no lock
    // of the run folder: they are answered before any of them.
    if (const std::optional<int> rc = run_command_line(argc, argv)) {
        return *rc;
    }
    // Before the application object, whose start-up may already abort (no display).
    platform::install_crash_handler(crash_log_path(), app_info.internal_name, app_info.version);
    g_qt_messages = qInstallMessageHandler(note_fatal_messages);
    platform::remember_command_line(argc, argv);
    check_display_answers(argc, argv);
    ReportingApplication app(argc, argv);
    g_app_made = true;
    platform::forget_start_tries();
    install_error_report();
    QApplication::setApplicationName(QString::fromLatin1(app_info.internal_name));
    QApplication::setQuitOnLastWindowClosed(false);

    // Before anything is written: every path is built from the run folder.
    const std::string exe = platform::executable_path();
    install_qt_translations();
    if (!check_run_folder(exe.substr(0, exe.rfind('/')))) {
        return 1;
    }
    if (!check_settings_files() || !check_one_program_per_folder()) {
        return 2;
    }
    if (relocate_if_needed()) {
        return 0;
    }

    std::unique_ptr<NotificationSettingsWindow> notifications;
    std::unique_ptr<MainWindow> main_window;
    std::shared_ptr<UpdatePanelWidgets> update_panel;
    auto* splash = new SplashWindow;
    splash->setAttribute(Qt::WA_DeleteOnClose);
    splash->show();
    // The checks run off the UI thread; when they end, the notification settings window is
    // created hidden, then the main window opens and the splash goes.
    splash->start_checks([&] {
        notifications = std::make_unique<NotificationSettingsWindow>();
        update_panel = start_update(notifications.get());
        main_window = std::make_unique<MainWindow>();
        main_window->initialize();
        main_window->stop_on_signals();
        main_window->show();
        splash->close();
    });

    const int rc = QApplication::exec();
    // Download callbacks write into the windows: every download ends before they go.
    stop_all_downloads();
    main_window.reset();
    // The rest (the update job, the settings window's test) ends before the windows it
    // reports into.
    stop_all_jobs(std::chrono::seconds(5));
    update_panel.reset();
    notifications.reset();
    return rc;
}

} // namespace xq
