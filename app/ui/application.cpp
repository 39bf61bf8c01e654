#include "app/ui/application.h"

#include "app/app_info.h"
#include "app/system_integration.h"
#include "app/ui/main_window.h"
#include "app/ui/splash_window.h"
#include "notify/ui/error_report.h"
#include "notify/ui/notification_settings_window.h"
#include "update/ui/update_panel.h"
#include "web/segmented_downloader.h"

#include <QApplication>

#include <memory>

namespace xq {

int run_application(int argc, char** argv)
{
    ReportingApplication app(argc, argv);
    install_error_report();
    QApplication::setApplicationName(QString::fromLatin1(app_info.internal_name));
    QApplication::setQuitOnLastWindowClosed(false);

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
        main_window->show();
        splash->close();
    });

    const int rc = QApplication::exec();
    // Download callbacks write into the windows: every download ends before they go.
    stop_all_downloads();
    main_window.reset();
    update_panel.reset();
    notifications.reset();
    stop_all_jobs(std::chrono::seconds(2));
    return rc;
}

} // namespace xq
