#pragma once
// A program a test starts and watches: its exit code, what it writes, a kill. Started with
// posix_spawn, which the thread sanitizer follows. QProcess is not used for this: Qt starts its
// child in a vfork, the library calls that child makes before its exec run on the parent
// thread's sanitizer state, and the sanitizer then loses the order of that thread's later
// locks and reports races that are none.

#include <chrono>
#include <string>
#include <vector>

namespace xq::test {

class ChildProgram {
public:
    enum class Output {
        inherited, // the standard streams of the test
        captured, // standard output read into output(), standard error inherited
        captured_quiet, // standard output read into output(), standard error dropped
        merged, // standard output and error read into output()
    };
    // Starts argv[0] (looked up in PATH unless it holds a '/') with the other arguments, in the
    // environment of the test with the `env` entries (NAME=value) added or replacing; an entry
    // NAME without a value removes that variable.
    explicit ChildProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
        Output output = Output::inherited);
    // Ends the program (SIGKILL) if it still runs, and reaps it.
    ~ChildProgram();
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    bool started() const { return m_pid > 0; }
    // Its process id (-1 when not started).
    int pid() const { return m_pid; }
    // Reads the output until it holds `text` or `limit` has passed; true when it holds it.
    bool read_until(const std::string& text, std::chrono::milliseconds limit);
    // Waits up to `limit` for the program to end, reading its output meanwhile. Returns its
    // exit code, or -1 when it ended by a signal, still runs, or was never started.
    int wait(std::chrono::milliseconds limit);
    // Ends the program at once (SIGKILL; only this child is signalled).
    void kill();
    const std::string& output() const { return m_output; }

private:
    // Waits up to `ms` for output and reads what there is; false at its end.
    bool read_some(int ms);
    bool reap(bool block);

    int m_pid = -1;
    int m_out = -1;
    bool m_reaped = false;
    int m_status = 0;
    std::string m_output;
};

// Runs a program to its end with the standard streams of the test; its exit code, or -1.
int run_program(const std::vector<std::string>& argv);

} // namespace xq::test
