#include "platform/run_lock.h"

#include <cerrno>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

} // namespace xq::platform
