#include "platform/run_lock.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace xq::platform {
namespace {

std::mutex g_mutex; // guards g_held
// Paths whose lock this process holds. Their descriptors stay open on purpose: closing one
// would drop the lock.
std::string g_held;

// True for the errors of a file system that cannot lock files at all.
bool cannot_lock(int error)
{
    return error == ENOLCK || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS;
}

// The folder part of `path` ("." for a bare name).
std::string folder_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".")
        : slash == 0                  ? std::string("/")
                                      : path.substr(0, slash);
}

// Removes what is at `path` when it is no regular file: a link (not followed), a FIFO, a socket,
// a device or an empty folder. Under an exclusive lock of the folder, taken by every program
// that replaces its lock file, so that what is removed is what was seen: another program's new
// lock file is never removed. False, with errno, when it cannot be removed (a folder holding
// files: ENOTEMPTY).
bool remove_wrong_file(const std::string& path)
{
    const int folder = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        // A folder that cannot be locked leaves the removal unguarded; the file's own lock
        // then tells whether the file system locks at all.
        while (::flock(folder, LOCK_EX) != 0 && errno == EINTR) { }
    }
    bool removed = true;
    struct stat st { };
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        removed = S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) == 0 : ::unlink(path.c_str()) == 0;
    }
    const int saved = errno;
    if (folder >= 0) {
        ::close(folder); // drops the folder's lock
    }
    errno = saved;
    return removed;
}

// The lock file opened as a regular file reached without a link, made or put in place of a
// wrong file type when needed; -1 with errno when that cannot be.
int open_lock_file(const std::string& path)
{
    // A few rounds: another program may make or replace the file between the looks.
    for (int round = 0; round < 16; ++round) {
        struct stat st { };
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                return -1;
            }
            const int made = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (made >= 0 || errno != EEXIST) {
                return made;
            }
            continue; // made by another program meanwhile
        }
        if (S_ISREG(st.st_mode)) {
            // flock needs no write access: a lock file made by another user is read-only here.
            int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd < 0 && (errno == EACCES || errno == EROFS)) {
                fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            }
            if (fd < 0) {
                if (errno == ENOENT || errno == ELOOP) {
                    continue; // replaced since the look
                }
                return -1;
            }
            struct stat opened { };
            if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
                return fd;
            }
            ::close(fd);
            continue;
        }
        if (!remove_wrong_file(path)) {
            return -1;
        }
    }
    errno = EAGAIN;
    return -1;
}

} // namespace

LockResult hold_lock_for_life(const std::string& path, std::chrono::milliseconds wait, int* error)
{
    std::lock_guard lock(g_mutex);
    if (!g_held.empty() && g_held == path) {
        return LockResult::taken;
    }
    const auto fail = [error](LockResult result) {
        if (error) {
            *error = errno;
        }
        return result;
    };
    const int fd = open_lock_file(path);
    if (fd < 0) {
        return fail(LockResult::refused);
    }
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            g_held = path;
            return LockResult::taken;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            const LockResult result = cannot_lock(errno) ? LockResult::unavailable : LockResult::refused;
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return fail(result);
        }
        if (std::chrono::steady_clock::now() >= until) {
            ::close(fd);
            return LockResult::held_elsewhere;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool lock_is_held(const std::string& path)
{
    struct stat st { };
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    // Each line of /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF", the file
    // as major:minor (hex) and inode; a lock someone waits for has "->" after its number.
    char file[64];
    std::snprintf(file, sizeof file, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
        static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number;
        std::string kind;
        fields >> number >> kind;
        if (kind == "->") {
            continue;
        }
        std::string field;
        for (int i = 0; i < 3 && fields >> field; ++i) { }
        if (fields >> field && field == file) {
            return true;
        }
    }
    return false;
}

} // namespace xq::platform
