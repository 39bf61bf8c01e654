#include "platform/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace xq::platform {

std::int64_t free_bytes_for(const std::string& path)
{
    std::string probe = path.empty() ? std::string(".") : path;
    while (true) {
        struct statvfs info { };
        if (::statvfs(probe.c_str(), &info) == 0) {
            return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
        }
        if (errno != ENOENT && errno != ENOTDIR) {
            return -1;
        }
        // Up to the parent folder; a relative name without one counts from the current folder.
        while (probe.size() > 1 && probe.back() == '/') {
            probe.pop_back();
        }
        const size_t slash = probe.rfind('/');
        if (slash == std::string::npos) {
            probe = ".";
        } else if (slash == 0) {
            probe = "/";
        } else {
            probe.resize(slash);
        }
    }
}

} // namespace xq::platform
