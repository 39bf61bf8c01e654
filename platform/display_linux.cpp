#include "platform/display.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace xq::platform {
namespace {

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, 1 << 30));
}

// Connects `fd` (non-blocking) to `address`; true once connected before the deadline.
bool connect_by(int fd, const sockaddr* address, socklen_t size, Clock::time_point deadline)
{
    if (::connect(fd, address, size) == 0) {
        return true;
    }
    if (errno != EINPROGRESS) {
        return false;
    }
    pollfd p { fd, POLLOUT, 0 };
    int r = 0;
    while ((r = ::poll(&p, 1, ms_left(deadline))) < 0 && errno == EINTR) { }
    int error = 0;
    socklen_t len = sizeof error;
    return r > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

// A connected socket to the display, or -1.
int connect_display(const std::string& host, int number, Clock::time_point deadline)
{
    if (host.empty() || host == "unix") {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            return -1;
        }
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (connect_by(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address, deadline)) {
            return fd;
        }
        ::close(fd);
        return -1;
    }
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(6000 + number).c_str(), &hints, &found) != 0) {
        return -1;
    }
    int connected = -1;
    for (addrinfo* a = found; a && connected < 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            continue;
        }
        if (connect_by(fd, a->ai_addr, a->ai_addrlen, deadline)) {
            connected = fd;
        } else {
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    return connected;
}

} // namespace

DisplayAnswer probe_x_display(const std::string& display, std::chrono::milliseconds limit)
{
    const size_t colon = display.rfind(':');
    if (colon == std::string::npos || colon + 1 >= display.size()) {
        return DisplayAnswer::unreachable;
    }
    const std::string host = display.substr(0, colon);
    int number = 0;
    size_t i = colon + 1;
    for (; i < display.size() && display[i] >= '0' && display[i] <= '9' && number < 100000; ++i) {
        number = number * 10 + (display[i] - '0');
    }
    if (i == colon + 1 || (i < display.size() && display[i] != '.')) {
        return DisplayAnswer::unreachable;
    }
    const Clock::time_point deadline = Clock::now() + limit;
    const int fd = connect_display(host, number, deadline);
    if (fd < 0) {
        return DisplayAnswer::unreachable;
    }
    // The connection setup: little-endian byte order, protocol 11.0, no authorization. Any
    // server answers it, with its description or a refusal.
    const unsigned char setup[12] = { 'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
    DisplayAnswer answer = DisplayAnswer::silent;
    if (::send(fd, setup, sizeof setup, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof setup)) {
        pollfd p { fd, POLLIN, 0 };
        int r = 0;
        while ((r = ::poll(&p, 1, ms_left(deadline))) < 0 && errno == EINTR) { }
        if (r > 0) {
            char first = 0;
            answer = ::recv(fd, &first, 1, 0) == 1 ? DisplayAnswer::answered : DisplayAnswer::unreachable;
        }
    } else {
        answer = DisplayAnswer::unreachable;
    }
    ::close(fd);
    return answer;
}

} // namespace xq::platform
