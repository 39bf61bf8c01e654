/*
 * Each timer tick handles at most one box, and a tick that finds none leaves the last text and
 * format as they were.
 */
#include "tests/support/message_boxes.h"

#include "base/encoding.h"

#include <QAbstractButton>
#include <QApplication>

namespace xq::test {

BoxAnswerer::BoxAnswerer(QMessageBox::StandardButton button, std::chrono::milliseconds every)
{
    QObject::connect(&m_timer, &QTimer::timeout, [this, button] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            return;
        }
        // Read before the answer, after which the code that opened the box may destroy it.
        m_text = box->text();
        m_format = box->textFormat();
        if (button == QMessageBox::NoButton) {
            box->accept();
        } else {
            box->button(button)->click();
        }
    });
    m_timer.start(every);
}

std::string BoxAnswerer::local_text() const
{
    return from_qstring(m_text);
}

} // namespace xq::test
