#include "platform/stop_signals.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace xq::platform {
namespace {

int g_write_end = -1; // set once before the handler is installed

extern "C" void note_stop_signal(int)
{
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds a wake: the byte may be dropped.
    [[maybe_unused]] const ssize_t n = ::write(g_write_end, &byte, 1);
    errno = saved;
}

} // namespace

int watch_stop_signals()
{
    static const int read_end = [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            return -1;
        }
        g_write_end = fds[1];
        struct sigaction action { };
        action.sa_handler = note_stop_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
        // A closed terminal (SIGHUP) ends the program as a service manager's stop does, unless
        // the program was started to outlive its terminal (nohup: SIGHUP ignored).
        struct sigaction before { };
        if (::sigaction(SIGHUP, nullptr, &before) != 0 || before.sa_handler != SIG_IGN) {
            ::sigaction(SIGHUP, &action, nullptr);
        }
        return fds[0];
    }();
    return read_end;
}

int take_stop_signals(int fd)
{
    int count = 0;
    char buffer[64];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        count += n > 0 ? static_cast<int>(n) : 0;
    }
    return count;
}

} // namespace xq::platform
