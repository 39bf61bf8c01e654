#pragma once
// The notification settings window. It lives hidden from the end of the splash to the end of
// the program; its settings, test button and screenshot timer come with the notifications.

#include <QWidget>

namespace xq {

class NotificationSettingsWindow : public QWidget {
    Q_OBJECT
public:
    explicit NotificationSettingsWindow(QWidget* parent = nullptr);
};

} // namespace xq
