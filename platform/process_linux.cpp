#include "platform/process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

// A child we stopped waiting for is reaped by a small thread, so it never stays a zombie.
void reap_in_background(int pid)
{
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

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

int make_wake_fd() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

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

int spawn_hidden(const std::string& program, const std::vector<std::string>& args)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A new process group keeps terminal signals meant for us away from the child.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    auto argv = make_argv(program, args);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

WaitResult wait_child(int pid, int wake_fd, int* exit_code)
{
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        return WaitResult::failed;
    }
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const nfds_t count = wake_fd >= 0 ? 2 : 1;
    while (true) {
        int r = poll(fds, count, -1);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            close(pidfd);
            return WaitResult::failed;
        }
        if (count == 2 && (fds[1].revents & POLLIN)) {
            close(pidfd);
            reap_in_background(pid);
            return WaitResult::interrupted;
        }
        if (fds[0].revents) {
            break;
        }
    }
    close(pidfd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return WaitResult::failed;
        }
    }
    if (exit_code) {
        *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return WaitResult::exited;
}

bool spawn_detached(const std::string& program, const std::vector<std::string>& args,
                    const std::string& working_dir)
{
    // Double fork: the grandchild is adopted by init, so nobody has to reap it.
    pid_t child = fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        setsid();
        if (fork() != 0) {
            _exit(0);
        }
        if (!working_dir.empty() && chdir(working_dir.c_str()) != 0) {
            _exit(127);
        }
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        auto argv = make_argv(program, args);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
    if (pid == 0) {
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
    struct stat st {};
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
