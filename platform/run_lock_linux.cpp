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

} // namespace

LockResult hold_lock_for_life(const std::string& path, std::chrono::milliseconds wait)
{
    std::lock_guard lock(g_mutex);
    if (!g_held.empty() && g_held == path) {
        return LockResult::taken;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return LockResult::unavailable;
    }
    struct stat st { };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return LockResult::unavailable;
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
            ::close(fd);
            return LockResult::unavailable;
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
