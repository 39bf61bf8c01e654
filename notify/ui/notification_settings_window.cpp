#include "notify/ui/notification_settings_window.h"

namespace xq {

NotificationSettingsWindow::NotificationSettingsWindow(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("notification_settings"));
    hide();
}

} // namespace xq
