/*
 * Turns an escaped exception into a report on standard error, in a message box and as a notice.
 * Jobs arrive through the handler set by install_error_report, events through
 * ReportingApplication::notify and deliver_reporting; both paths end in report_runtime_error,
 * which swallows its own failures.
 */
#include "notify/ui/error_report.h"

#include "base/encoding.h"
#include "base/job.h"
#include "notify/notify.h"

#include <QMessageBox>
#include <QMetaObject>

#include <cstdio>

namespace xq {

std::string apology_text(const std::string& what)
{
    return "很抱歉，程序运行时出现错误：" + what;
}

void report_runtime_error(const std::string& what)
{
    try {
        std::fprintf(stderr, "xq_mv: runtime error: %s\n", what.c_str());
        std::fflush(stderr);
        const QString text = QString::fromStdString(apology_text(what));
        // Before the application object exists there is no event loop to show a box, so that step
        // is skipped.
        if (QCoreApplication* app = QCoreApplication::instance()) {
            // Widgets may be created only on the UI thread; the queued call runs there later,
            // whichever thread reports.
            QMetaObject::invokeMethod(
                app,
                [text] {
                    auto* box = new QMessageBox(
                        QMessageBox::Critical, QString::fromUtf8("星屿剪辑"), text, QMessageBox::Ok);
                    box->setObjectName(QStringLiteral("apology_box"));
                    // The error text is whatever was thrown: shown as it stands, never as markup.
                    box->setTextFormat(Qt::PlainText);
                    box->setAttribute(Qt::WA_DeleteOnClose);
                    // open() returns at once, where exec() would run a nested event loop inside
                    // this call.
                    box->open();
                },
                Qt::QueuedConnection);
        }
        // Notices take local text, so the UTF-8 apology is converted first.
        notify_important_event(important_event_text(utf8_to_gbk(apology_text(what))));
    } catch (...) {
        // A report must never end the program (also a job stopped while it reports).
    }
}

void install_error_report()
{
    set_job_error_handler([](const std::string& what) { report_runtime_error(what); });
}

bool ReportingApplication::notify(QObject* receiver, QEvent* event)
{
    // The qualified call reaches the base class; an unqualified one would recurse into this
    // override.
    return deliver_reporting([&] { return QApplication::notify(receiver, event); });
}

bool deliver_reporting(const std::function<bool()>& deliver)
{
    try {
        return deliver();
    } catch (const std::exception& e) {
        report_runtime_error(e.what());
    } catch (...) {
        report_runtime_error("unknown exception");
    }
    return false;
}

} // namespace xq
