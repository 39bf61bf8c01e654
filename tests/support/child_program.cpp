/*
 * Starts a child process with posix_spawn, its output on a pipe when asked, and follows it until
 * it is reaped. The constructor builds the environment and the pipe; read_until and wait then take
 * the output through read_some in slices of at most 50 ms, so that they look at their deadlines in
 * between. reap alone sets m_reaped, and from then on the process id is neither signalled nor
 * waited for. No member is locked, so one object needs its calls made from one thread at a time.
 */
#include "tests/support/child_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

extern char** environ;

namespace xq::test {

ChildProgram::ChildProgram(
    const std::vector<std::string>& argv, const std::vector<std::string>& env, Output output)
{
    if (argv.empty()) {
        return;
    }
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // The '=' stays in the name so that only whole names match: for "PATH=/bin" the name is
        // "PATH=", and an added "PATHS=x" begins with "PATHS" and leaves it alone.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& added : env) {
            // "NAME" alone removes the variable.
            const std::string added_name = added.find('=') == std::string::npos ? added + "=" : added;
            replaced = replaced || added_name.compare(0, name.size(), name) == 0;
        }
        if (!replaced) {
            environment.push_back(entry);
        }
    }
    for (const auto& added : env) {
        if (added.find('=') != std::string::npos) {
            environment.push_back(added);
        }
    }
    // Both arrays point into the strings of argv and environment, so neither may change before the
    // spawn returns. Each ends with a null pointer, by which its length is known.
    std::vector<char*> args, envp;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    for (const auto& e : environment) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);

    int fds[2] = { -1, -1 };
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Close-on-exec keeps the pipe's own descriptors out of the started program; the copies dup2
    // makes on 1 and 2 do not carry the flag and stay open there.
    if (output != Output::inherited && ::pipe2(fds, O_CLOEXEC) == 0) {
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        if (output == Output::merged) {
            posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        } else if (output == Output::captured_quiet) {
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        }
    }
    pid_t pid = -1;
    const int rc = argv[0].find('/') == std::string::npos
        ? posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data())
        : posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end, or the pipe would never report its end after the
    // child has closed its own.
    if (fds[1] >= 0) {
        ::close(fds[1]);
    }
    // posix_spawn returns the error number itself. m_pid is still -1 here, so started() stays
    // false.
    if (rc != 0) {
        if (fds[0] >= 0) {
            ::close(fds[0]);
        }
        return;
    }
    m_pid = pid;
    m_out = fds[0];
}

ChildProgram::~ChildProgram()
{
    if (started() && !m_reaped) {
        // Killed first, since the blocking reap would otherwise last as long as the program runs.
        kill();
        reap(true);
    }
    if (m_out >= 0) {
        ::close(m_out);
    }
}

bool ChildProgram::read_some(int ms)
{
    if (m_out < 0) {
        return false;
    }
    pollfd p { m_out, POLLIN, 0 };
    // A timeout and an interrupted poll both count as "not at the end yet", which leaves it to the
    // caller's deadline to stop.
    if (::poll(&p, 1, ms) <= 0) {
        return true;
    }
    char buf[4096];
    const ssize_t n = ::read(m_out, buf, sizeof buf);
    if (n > 0) {
        m_output.append(buf, static_cast<size_t>(n));
        return true;
    }
    if (n < 0 && errno == EINTR) {
        return true;
    }
    ::close(m_out);
    // The -1 marks the end for later calls and keeps the destructor from closing the descriptor
    // again.
    m_out = -1;
    return false;
}

bool ChildProgram::reap(bool block)
{
    while (!m_reaped) {
        const pid_t r = ::waitpid(m_pid, &m_status, block ? 0 : WNOHANG);
        // An error other than EINTR also ends the loop, as waiting again could not succeed. A zero
        // comes only with WNOHANG, while the child still runs.
        if (r == m_pid || (r < 0 && errno != EINTR)) {
            m_reaped = true;
        } else if (r == 0) {
            return false;
        }
    }
    return true;
}

bool ChildProgram::read_until(const std::string& text, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The search covers everything gathered since the start, so a text that came earlier is found
    // without another read.
    while (m_output.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (!read_some(50)) {
            break;
        }
    }
    return m_output.find(text) != std::string::npos;
}

int ChildProgram::wait(std::chrono::milliseconds limit)
{
    if (!started()) {
        return -1;
    }
    // Both loops share this deadline: of a limit of 1000 ms, 400 spent on output leave 600 for the
    // end of the process.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The output ends when the program (and whatever inherited it) has closed it.
    while (m_out >= 0 && std::chrono::steady_clock::now() < deadline) {
        read_some(50);
    }
    // The end of the program is waited for on its process descriptor, which becomes readable
    // the moment it ends (the benchmarks time short programs to the millisecond); where the
    // kernel has none, by looking every few milliseconds.
#if defined(SYS_pidfd_open)
    const int pidfd = m_reaped ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
#else
    const int pidfd = -1;
#endif
    while (!reap(false) && std::chrono::steady_clock::now() < deadline) {
        if (pidfd >= 0) {
            // The cast rounds down, so 0.4 ms left becomes 0 and the added 1 keeps poll from
            // spinning. The floor of 0 matters as well: a negative timeout would wait without
            // limit.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p { pidfd, POLLIN, 0 };
            ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0) + 1));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (pidfd >= 0) {
        ::close(pidfd);
    }
    return m_reaped && WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
}

void ChildProgram::kill()
{
    // Once reaped, the id may be given to another process, which must not get the signal.
    if (started() && !m_reaped) {
        ::kill(m_pid, SIGKILL);
    }
}

int run_program(const std::vector<std::string>& argv)
{
    // With inherited streams there is no pipe, so wait goes straight to the process; one still
    // running after the hour is killed by the destructor.
    ChildProgram program(argv);
    return program.wait(std::chrono::hours(1));
}

} // namespace xq::test
