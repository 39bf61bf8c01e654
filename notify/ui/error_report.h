#pragma once
// The runtime error report: an exception that escapes a job or an event handler is caught,
// written to standard error, shown in an apology box with its text and sent as an
// important-event notice to the user's own robot (when the user switched such notices on).
// There is no robot of the maker and no built-in key.

#include <QApplication>

#include <functional>
#include <string>

namespace xq {

// Routes exceptions escaping a job's routine to report_runtime_error. Call once at start-up.
void install_error_report();
// Reports one runtime error; `what` is the exception's text (UTF-8 as thrown). Callable from
// any thread; never throws. The apology box does not block the caller.
void report_runtime_error(const std::string& what);
// The apology box's text and the notice's line for an error text.
std::string apology_text(const std::string& what);

// Runs `deliver` (the delivery of one event); an exception escaping it is reported and the
// event counts as not handled.
bool deliver_reporting(const std::function<bool()>& deliver);

// A QApplication that reports an exception escaping an event handler instead of ending the
// program.
class ReportingApplication : public QApplication {
    Q_OBJECT
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override;
};

} // namespace xq
