#pragma once
// The splash window shown while the start-up checks run: a picture, a status line, a
// rotating quote and a close area.

#include "app/quotes.h"
#include "base/job.h"
#include "base/ui/control_set.h"

#include <QWidget>

#include <functional>

class QTimer;

namespace xq {

class SplashWindow : public QWidget {
    Q_OBJECT
public:
    explicit SplashWindow(QWidget* parent = nullptr);
    // Stops the start-up checks: they never reach a window that is gone.
    ~SplashWindow() override;

    // Starts the start-up check thread; `done` runs on the UI thread when the checks end,
    // unless the splash was closed or destroyed before.
    void start_checks(std::function<void()> done);
    ControlSet& controls() { return m_controls; }
    // Shows the next quote (what each tick of the timer does).
    void rotate_quote();

protected:
    void paintEvent(QPaintEvent* event) override;
    // Closed through the window system while the checks run: the program ends as the close
    // area ends it, without the main window and without saving.
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ControlSet m_controls;
    QuoteRotation m_quotes;
    QTimer* m_timer;
    JobHandle m_checks;
    bool m_checks_ended = false; // UI thread only
};

} // namespace xq
