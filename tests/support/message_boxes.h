#pragma once
// Answers the message boxes a test provokes. A box is modal and runs its own event loop, so
// the answer comes from a timer: while a BoxAnswerer lives, the active modal QMessageBox, if
// any, has its text and text format taken and is closed with the given button (accepted when
// none is given). Lives on the UI thread.

#include <QMessageBox>
#include <QString>
#include <QTimer>

#include <chrono>
#include <string>

namespace xq::test {

class BoxAnswerer {
public:
    explicit BoxAnswerer(QMessageBox::StandardButton button = QMessageBox::NoButton,
        std::chrono::milliseconds every = std::chrono::milliseconds(10));
    BoxAnswerer(const BoxAnswerer&) = delete;
    BoxAnswerer& operator=(const BoxAnswerer&) = delete;

    // Text of the last box answered: as shown, and as local (GBK) text; empty when none.
    QString text() const { return m_text; }
    std::string local_text() const;
    Qt::TextFormat format() const { return m_format; }
    // Forgets the last box, so that the next one can be told apart.
    void forget() { m_text.clear(); }
    // No box is answered any more.
    void stop() { m_timer.stop(); }

private:
    QTimer m_timer;
    QString m_text;
    Qt::TextFormat m_format = Qt::AutoText;
};

} // namespace xq::test
