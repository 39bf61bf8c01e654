#include "platform/process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <string_view>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace xq::platform {
namespace {

std::vector<char*> make_argv(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

// The children this program started with spawn_hidden and has not reaped yet. A child is
// taken out under the lock in the same step that reaps it, so while it is listed its id (and
// its process group's id, which equals it) cannot have been given to another process: a
// signal sent under the lock to a listed child reaches that child's group and nothing else.
struct OwnChild {
    std::uint64_t serial = 0; // tells a later child that got the same id apart
    bool ending = false; // asked to end: its group is killed before it is reaped
};

struct Children {
    std::mutex mutex;
    std::condition_variable reaped; // notified whenever a child leaves the list
    std::map<int, OwnChild> alive; // guarded by mutex
    std::uint64_t next_serial = 1; // guarded by mutex
};

Children& children()
{
    // Never destroyed: background reapers may still use it while the program exits.
    static auto* list = new Children;
    return *list;
}

// Blocks until the own child `pid` has ended, then reaps it; false when it could not be
// waited for (for instance when SIGCHLD is ignored and the system reaped it already).
bool reap(int pid, int* status)
{
    siginfo_t info {};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
        if (errno != EINTR) {
            Children& c = children();
            std::lock_guard lock(c.mutex);
            c.alive.erase(pid);
            c.reaped.notify_all();
            return false;
        }
    }
    Children& c = children();
    std::lock_guard lock(c.mutex);
    if (auto it = c.alive.find(pid); it != c.alive.end() && it->second.ending) {
        // The leader has ended but is not reaped yet, so its group id is still ours: what is
        // left of the group goes with it.
        kill(-pid, SIGKILL);
    }
    int st = 0;
    pid_t r = -1;
    while ((r = waitpid(pid, &st, 0)) < 0 && errno == EINTR) { }
    c.alive.erase(pid);
    c.reaped.notify_all();
    if (r != pid) {
        return false;
    }
    if (status) {
        *status = st;
    }
    return true;
}

std::atomic<std::uint64_t> g_descriptor_shortages { 0 };

// Counts a failure to make a descriptor that met the end of them.
void note_descriptor_error(int error)
{
    if (error == EMFILE || error == ENFILE) {
        g_descriptor_shortages.fetch_add(1);
    }
}

// A child we stopped waiting for is reaped by a small thread, so it never stays a zombie.
void reap_in_background(int pid)
{
    std::thread([pid] { reap(pid, nullptr); }).detach();
}

// The child's environment: the program's own, with the plan's entries set over it. Made
// before the fork; `strings` holds the text the pointers lead to.
struct Environment {
    std::vector<std::string> strings;
    std::vector<char*> pointers;
};

Environment make_environment(const std::vector<std::string>& set)
{
    Environment env;
    const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const bool replaced = std::any_of(
            set.begin(), set.end(), [&](const std::string& s) { return name_of(s) == name_of(entry); });
        if (!replaced) {
            env.strings.emplace_back(entry);
        }
    }
    env.strings.insert(env.strings.end(), set.begin(), set.end());
    for (std::string& s : env.strings) {
        env.pointers.push_back(s.data());
    }
    env.pointers.push_back(nullptr);
    return env;
}

// Every child of spawn_hidden is forked by one thread that lives as long as the program. The
// child asks the kernel for SIGKILL when its parent ends (PR_SET_PDEATHSIG), so no encoder
// outlives the program, however the program ends (a kill -9 too). The kernel sends that signal
// when the *thread* that forked the child ends, not the process: were the children forked by
// the job threads that start them, they would be killed as soon as such a thread ended. The
// spawner thread never ends, so its children end exactly when the program does.
class Spawner {
public:
    Spawner()
    {
        // The thread takes no signals meant for the process; its children unblock them.
        sigset_t all;
        sigfillset(&all);
        sigset_t before;
        pthread_sigmask(SIG_SETMASK, &all, &before);
        std::thread([this] { serve(); }).detach();
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }

    // Starts the child on the spawner thread and waits for the result: its id, or -1 when it
    // could not be started (no fork, or the program could not be run).
    int spawn(const SpawnPlan& plan)
    {
        Request request { &plan };
        std::unique_lock lock(m_mutex);
        m_queue.push_back(&request);
        m_wake.notify_all();
        m_wake.wait(lock, [&] { return request.done; });
        return request.pid;
    }

private:
    struct Request {
        const SpawnPlan* plan;
        int pid = -1;
        bool done = false; // guarded by m_mutex
    };

    void serve()
    {
        std::unique_lock lock(m_mutex);
        while (true) {
            m_wake.wait(lock, [&] { return !m_queue.empty(); });
            Request* request = m_queue.front();
            m_queue.erase(m_queue.begin());
            lock.unlock();
            const int pid = start(*request->plan);
            lock.lock();
            request->pid = pid;
            request->done = true;
            m_wake.notify_all();
        }
    }

    // Forks and runs the child; between fork and exec only async-signal-safe calls are made,
    // on data prepared before the fork.
    static int start(const SpawnPlan& plan)
    {
        auto argv = make_argv(plan.program, plan.args);
        Environment env = make_environment(plan.environment);
        const char* program = plan.program.c_str();
        const char* folder = plan.working_dir.empty() ? nullptr : plan.working_dir.c_str();
        const pid_t parent = getpid();
        // The child writes the errno of a failed start here; its end closes it on a good exec.
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0) {
            note_descriptor_error(errno);
            return -1;
        }
        Children& c = children();
        pid_t pid = -1;
        {
            // Listed in the same step, so no reaper can miss it.
            std::lock_guard lock(c.mutex);
            pid = fork();
            if (pid == 0) {
                run_child(program, argv.data(), env.pointers.data(), folder, plan.output_fd, plan.error_fd,
                    parent, report[1]);
            }
            if (pid > 0) {
                // Its own group from the start, so that ending the group reaches it even before
                // the child's own setpgid ran.
                setpgid(pid, pid);
                c.alive[pid] = OwnChild { c.next_serial++, false };
            }
        }
        close(report[1]);
        if (pid < 0) {
            close(report[0]);
            return -1;
        }
        int error = 0;
        ssize_t n = 0;
        while ((n = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) { }
        close(report[0]);
        if (n > 0) {
            // Not started: the child has ended with 127 and is reaped here.
            note_descriptor_error(error);
            reap(pid, nullptr);
            return -1;
        }
        return pid;
    }

    [[noreturn]] static void run_child(const char* program, char* const* argv, char* const* envp,
        const char* folder, int output, int error, pid_t parent, int report)
    {
        // Ends with the program (see the class); when the program ended before this line, the
        // child has been adopted by another process already and ends now.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
            _exit(127);
        }
        // A new process group keeps terminal signals meant for us away from the child.
        setpgid(0, 0);
        const int null = open("/dev/null", O_RDWR);
        if (null < 0) {
            fail(report);
        }
        for (int fd = 0; fd <= 2; ++fd) {
            if (dup2(null, fd) < 0) {
                fail(report);
            }
        }
        // The output descriptor is never 0 to 2 here (those are the program's own streams),
        // and dup2 gives the copy no close-on-exec.
        if ((output > 2 && dup2(output, 1) < 0) || (error > 2 && dup2(error, 2) < 0)) {
            fail(report);
        }
        if (null > 2) {
            close(null);
        }
        if (folder && chdir(folder) != 0) {
            fail(report);
        }
        // The program's own handlers are not the child's: back to the default (ignored signals
        // stay ignored, as across any exec), then every signal unblocked.
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction old { };
            if (sig != SIGKILL && sig != SIGSTOP && sigaction(sig, nullptr, &old) == 0
                && old.sa_handler != SIG_IGN && old.sa_handler != SIG_DFL) {
                struct sigaction dfl { };
                dfl.sa_handler = SIG_DFL;
                sigaction(sig, &dfl, nullptr);
            }
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(program, argv, envp);
        fail(report);
    }

    [[noreturn]] static void fail(int report)
    {
        const int error = errno;
        [[maybe_unused]] ssize_t n = write(report, &error, sizeof error);
        _exit(127);
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<Request*> m_queue; // guarded by m_mutex
};

Spawner& spawner()
{
    // Never destroyed: its thread serves until the program ends.
    static auto* one = new Spawner;
    return *one;
}

constexpr std::chrono::milliseconds kGiveUpGrace { 2000 };

bool ieq(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x < 128 && y < 128 ? std::tolower(x) != std::tolower(y) : x != y) {
            return false;
        }
    }
    return true;
}

} // namespace

std::uint64_t descriptor_shortages()
{
    return g_descriptor_shortages.load();
}

bool descriptors_short()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return errno == EMFILE || errno == ENFILE;
    }
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int error = errno;
    close(fds[0]);
    close(fds[1]);
    if (null < 0) {
        return error == EMFILE || error == ENFILE;
    }
    close(null);
    return false;
}

int make_wake_fd()
{
    return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void signal_wake_fd(int fd)
{
    if (fd >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
    }
}

void close_wake_fd(int fd)
{
    if (fd >= 0) {
        close(fd);
    }
}

int spawn_hidden(const SpawnPlan& plan)
{
    return spawner().spawn(plan);
}

int spawn_hidden(const std::string& program, const std::vector<std::string>& args)
{
    SpawnPlan plan;
    plan.program = program;
    plan.args = args;
    return spawn_hidden(plan);
}

bool make_output_pipe(int& read_fd, int& write_fd)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        note_descriptor_error(errno);
        return false;
    }
    // Never one of the standard descriptors, which the child's set-up would take for its own.
    for (int& fd : fds) {
        if (fd <= 2) {
            const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            close(fd);
            fd = moved;
        }
    }
    if (fds[0] < 0 || fds[1] < 0 || fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) {
        close_fd(fds[0]);
        close_fd(fds[1]);
        return false;
    }
    read_fd = fds[0];
    write_fd = fds[1];
    return true;
}

void close_fd(int fd)
{
    if (fd >= 0) {
        close(fd);
    }
}

namespace {

// Appends `data` to `out`, keeping at most `max_kept` bytes: the first or the last ones.
void keep_bytes(std::string& out, const char* data, std::size_t size, std::size_t max_kept, Keep keep)
{
    if (keep == Keep::first) {
        const std::size_t room = max_kept > out.size() ? max_kept - out.size() : 0;
        out.append(data, std::min(room, size));
        return;
    }
    out.append(data, size);
    if (out.size() > max_kept) {
        out.erase(0, out.size() - max_kept);
    }
}

// Reads what is in the pipe now; false once it is closed (or broken).
bool read_available(int fd, std::string& out, std::size_t max_kept, Keep keep)
{
    char buffer[4096];
    while (true) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            keep_bytes(out, buffer, static_cast<std::size_t>(n), max_kept, keep);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n < 0 && errno == EAGAIN;
    }
}

// Hands what is in the pipe `fd` to `on_output`; false once the pipe has no writer left.
bool pass_available(int fd, const std::function<void(std::string_view)>& on_output)
{
    char buffer[4096];
    while (true) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            on_output(std::string_view(buffer, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n < 0 && errno == EAGAIN;
    }
}

} // namespace

WaitResult wait_child_reading(int pid, int wake_fd, int* exit_code, std::chrono::milliseconds limit,
    int read_fd, std::string& out, std::size_t max_kept, Keep keep)
{
    return wait_child_watching(pid, wake_fd, exit_code, limit, read_fd, out, max_kept, keep, -1, {});
}

WaitResult wait_child_watching(int pid, int wake_fd, int* exit_code, std::chrono::milliseconds limit,
    int read_fd, std::string& out, std::size_t max_kept, Keep keep, int watch_fd,
    const std::function<void(std::string_view)>& on_watch)
{
    if (!is_own_child(pid)) {
        return WaitResult::failed;
    }
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // No way to follow it: it must neither run on unseen nor stay a zombie.
        end_child(pid, kGiveUpGrace);
        reap_in_background(pid);
        return WaitResult::failed;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A descriptor of -1 is left out by poll.
    pollfd fds[4]
        = { { pidfd, POLLIN, 0 }, { wake_fd, POLLIN, 0 }, { read_fd, POLLIN, 0 }, { watch_fd, POLLIN, 0 } };
    bool reading = read_fd >= 0;
    bool watching = watch_fd >= 0 && on_watch;
    while (true) {
        int timeout = -1;
        if (limit.count() >= 0) {
            const auto left
                = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT32_MAX));
        }
        fds[2].fd = reading ? read_fd : -1;
        fds[3].fd = watching ? watch_fd : -1;
        int r = poll(fds, 4, timeout);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            close(pidfd);
            end_child(pid, kGiveUpGrace);
            reap_in_background(pid);
            return WaitResult::failed;
        }
        if (wake_fd >= 0 && (fds[1].revents & POLLIN)) {
            close(pidfd);
            reap_in_background(pid);
            return WaitResult::interrupted;
        }
        if (reading && fds[2].revents) {
            reading = read_available(read_fd, out, max_kept, keep);
        }
        if (watching && fds[3].revents) {
            watching = pass_available(watch_fd, on_watch);
        }
        if (fds[0].revents) {
            break;
        }
        if (r == 0 && timeout >= 0) {
            close(pidfd);
            reap_in_background(pid);
            return WaitResult::timed_out;
        }
    }
    close(pidfd);
    if (reading) {
        read_available(read_fd, out, max_kept, keep);
    }
    if (watching) {
        pass_available(watch_fd, on_watch);
    }
    int status = 0;
    if (!reap(pid, &status)) {
        return WaitResult::failed;
    }
    if (exit_code) {
        *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return WaitResult::exited;
}

WaitResult wait_child(int pid, int wake_fd, int* exit_code, std::chrono::milliseconds limit)
{
    std::string none;
    return wait_child_reading(pid, wake_fd, exit_code, limit, -1, none, 0, Keep::first);
}

bool is_own_child(int pid)
{
    Children& c = children();
    std::lock_guard lock(c.mutex);
    return pid > 0 && c.alive.count(pid) > 0;
}

bool end_child(int pid, std::chrono::milliseconds grace)
{
    Children& c = children();
    std::uint64_t serial = 0;
    {
        std::lock_guard lock(c.mutex);
        auto it = c.alive.find(pid);
        if (pid <= 0 || it == c.alive.end()) {
            return false;
        }
        it->second.ending = true;
        serial = it->second.serial;
        kill(-pid, SIGTERM);
    }
    std::thread([pid, serial, grace] {
        Children& list = children();
        std::unique_lock lock(list.mutex);
        const bool gone = list.reaped.wait_for(lock, grace, [&] {
            auto it = list.alive.find(pid);
            return it == list.alive.end() || it->second.serial != serial;
        });
        if (!gone) {
            kill(-pid, SIGKILL);
        }
    }).detach();
    return true;
}

void end_all_children(std::chrono::milliseconds grace)
{
    Children& c = children();
    std::unique_lock lock(c.mutex);
    for (auto& [pid, child] : c.alive) {
        child.ending = true;
        kill(-pid, SIGTERM);
    }
    if (c.reaped.wait_for(lock, grace, [&] { return c.alive.empty(); })) {
        return;
    }
    for (const auto& entry : c.alive) {
        kill(-entry.first, SIGKILL);
    }
    c.reaped.wait_for(lock, std::chrono::seconds(1), [&] { return c.alive.empty(); });
}

bool spawn_detached(const SpawnPlan& plan)
{
    // Double fork: the grandchild is adopted by init, so nobody has to reap it. It is not
    // bound to this program's end (no death signal): a restart must outlive us. Everything the
    // children need is made before the fork; after it only async-signal-safe calls are made.
    // The grandchild reports a failed start (the errno) through a pipe that its exec closes.
    auto argv = make_argv(plan.program, plan.args);
    Environment env = make_environment(plan.environment);
    const char* folder = plan.working_dir.empty() ? nullptr : plan.working_dir.c_str();
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return false;
    }
    pid_t child = fork();
    if (child < 0) {
        close(report[0]);
        close(report[1]);
        return false;
    }
    if (child == 0) {
        close(report[0]);
        setsid();
        if (fork() != 0) {
            _exit(0);
        }
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        if (!folder || chdir(folder) == 0) {
            execve(argv[0], argv.data(), env.pointers.data());
        }
        const int error = errno;
        [[maybe_unused]] ssize_t n = write(report[1], &error, sizeof error);
        _exit(127);
    }
    close(report[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    int error = 0;
    ssize_t n = 0;
    while ((n = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) { }
    close(report[0]);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
}

bool spawn_detached(
    const std::string& program, const std::vector<std::string>& args, const std::string& working_dir)
{
    SpawnPlan plan;
    plan.program = program;
    plan.args = args;
    plan.working_dir = working_dir;
    return spawn_detached(plan);
}

std::vector<int> find_processes_by_name(const std::string& name, bool case_sensitive)
{
    std::vector<int> found;
    DIR* proc = opendir("/proc");
    if (!proc) {
        return found;
    }
    std::vector<int> pids;
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end == '\0' && pid > 0) {
            pids.push_back(static_cast<int>(pid));
        }
    }
    closedir(proc);
    for (int pid : pids) {
        if (pid == getpid()) {
            continue;
        }
        char link[64];
        std::snprintf(link, sizeof link, "/proc/%d/exe", pid);
        char target[4096];
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) {
            continue; // kernel threads, zombies, or processes of other users
        }
        target[n] = '\0';
        std::string path(target);
        const std::string deleted = " (deleted)";
        if (path.size() > deleted.size() && path.ends_with(deleted)) {
            path.resize(path.size() - deleted.size());
        }
        std::string base = path.substr(path.rfind('/') + 1);
        if (case_sensitive ? base != name : !ieq(base, name)) {
            continue;
        }
        if (kill(pid, 0) != 0) {
            continue;
        }
        found.push_back(pid);
    }
    return found;
}

bool terminate_process(int pid)
{
    if (pid < 0) {
        return false; // kill() would read it as a process group, or -1 as every process
    }
    if (pid == 0) {
        // The encoders this program started end with it.
        end_all_children(std::chrono::seconds(1));
        std::_Exit(0);
    }
    return kill(pid, SIGKILL) == 0;
}

std::string executable_path()
{
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

bool is_executable_file(const std::string& path)
{
    struct stat st { };
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string find_in_path(const std::string& name)
{
    const char* path = std::getenv("PATH");
    if (!path || name.empty() || name.find('/') != std::string::npos) {
        return {};
    }
    std::string dirs(path);
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        std::string dir = dirs.substr(start, end - start);
        if (dir.empty()) {
            dir = ".";
        }
        std::string candidate = dir + "/" + name;
        if (is_executable_file(candidate)) {
            return candidate;
        }
        start = end + 1;
    }
    return {};
}

} // namespace xq::platform
