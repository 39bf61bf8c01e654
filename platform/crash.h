#pragma once
// A crash leaves a trace. On a fatal signal (SIGSEGV, SIGBUS, SIGABRT, SIGFPE) or an exception
// that nothing catches, the program appends a report (program and version, the time, the
// reason, the executable's build id and a backtrace) to a log file, then ends as it would have without the
// handler: the signal is raised again with its default action. Everything the report needs is prepared when
// the handler is installed; at the crash only async-signal-safe calls are made (open, write, clock_gettime,
// backtrace_symbols_fd, sigaction, raise). The log is opened for appending, without blocking, and only when
// it is a regular file reached without a symbolic link; a report that cannot be written whole is not claimed
// (on stderr or at the next start). Native (UTF-8) paths.

#include <cstddef>

#include <string>

namespace xq::platform {

// Installs the handlers for the whole process; `log_path` is the log file (its folder is made
// at the crash when missing), `program` and `version` name the program in each report.
// Installing again replaces the path and names.
void install_crash_handler(
    const std::string& log_path, const std::string& program, const std::string& version);

// A spare stack for the calling thread's crash handler, so that a stack overflow on that
// thread is reported too (the handler cannot run on the exhausted stack). The main thread has
// one from install_crash_handler; every other thread the program runs work on makes one at its
// start and keeps it until it ends.
class ThreadCrashStack {
public:
    ThreadCrashStack();
    ~ThreadCrashStack();
    ThreadCrashStack(const ThreadCrashStack&) = delete;
    ThreadCrashStack& operator=(const ThreadCrashStack&) = delete;

private:
    static constexpr std::size_t kSize = 64 * 1024;
    void* m_area = nullptr;
    std::size_t m_size = 0;
};

// A text the next report carries as its note (the last fatal message of a library, which then
// aborts). Call it outside signal handlers; a later call replaces the note.
void set_crash_note(const std::string& text);

// The line that opens every crash report in the log.
inline constexpr const char* kCrashReportMark = "=== crash report ===";
// The line that closes a report written whole.
inline constexpr const char* kCrashReportEnd = "=== end of report ===";

// True when the log holds a crash report, written whole, that no start has announced yet; the report is then
// marked as announced (a line appended to the log), so the next call gives false until another
// crash is written. False when the log is missing, unreadable or a symbolic link.
bool take_unannounced_crash(const std::string& log_path);

} // namespace xq::platform
