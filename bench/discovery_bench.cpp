// The splash's wait while the update server is searched for, in the worst cases, against the
// bound of two failed probes plus the lookup command:
//  1. a fallback that accepts and never answers, and a resolver that never answers;
//  2. a fallback that drips one byte every two seconds, and the same silent resolver;
//  3. a fallback where nothing listens (refused), and the same silent resolver.
// Every server is on 127.0.0.1 inside this process; the discovery name is not under .invalid so
// that the lookup command really runs (against the silent resolver only).

#include "base/controls.h"
#include "update/discovery.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The splash status line, with nothing behind it.
class NullControls final : public xq::Controls {
public:
    std::string text(std::string_view) override { return {}; }
    void set_text(std::string_view, std::string_view) override { }
    void append_text(std::string_view, std::string_view) override { }
    bool checked(std::string_view) override { return false; }
    void set_checked(std::string_view, bool) override { }
    int combo_index(std::string_view) override { return -1; }
    std::string combo_text(std::string_view) override { return {}; }
    void set_progress(std::string_view, int) override { }
    int list_add_row(std::string_view) override { return 0; }
    void list_set_cell(std::string_view, int, int, std::string_view) override { }
    int list_row_count(std::string_view) override { return 0; }
    void list_clear(std::string_view) override { }
    int list_add_row_cells(std::string_view, const std::vector<std::string>&) override { return 0; }
    void list_delete_row(std::string_view, int) override { }
    void set_clipboard_text(std::string_view) override { }
    void message_box(std::string_view) override { }
};

int bound_socket(int type)
{
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return fd;
}

int port_of(int fd)
{
    sockaddr_in addr {};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// A TCP server on 127.0.0.1: each connection reads the request, then `serve` decides what to send.
class Server {
public:
    enum class Mode { silent, dripping };
    explicit Server(Mode mode)
        : m_mode(mode)
    {
        m_fd = bound_socket(SOCK_STREAM);
        ::listen(m_fd, 16);
        m_port = port_of(m_fd);
        m_accept = std::thread([this] { accept_loop(); });
    }
    ~Server()
    {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        m_accept.join();
        ::close(m_fd);
        for (auto& t : m_threads) {
            t.join();
        }
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }

private:
    void accept_loop()
    {
        while (!m_stop) {
            int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0) {
                continue;
            }
            m_threads.emplace_back([this, c] { serve(c); });
        }
    }
    void serve(int c)
    {
        char buffer[4096];
        (void)!::recv(c, buffer, sizeof buffer, 0);
        if (m_mode == Mode::dripping) {
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n";
            (void)!::send(c, head.data(), head.size(), MSG_NOSIGNAL);
        }
        for (int i = 0; i < 50 && !m_stop; ++i) {
            for (int t = 0; t < 200 && !m_stop; ++t) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (m_mode == Mode::dripping && ::send(c, "0", 1, MSG_NOSIGNAL) != 1) {
                break;
            }
        }
        ::close(c);
    }

    Mode m_mode;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop { false };
    std::thread m_accept;
    std::vector<std::thread> m_threads; // accept thread only, joined after it ends
};

double run(const std::string& fallback, int resolver_port, const xq::DiscoverySettings& base)
{
    xq::DiscoverySettings s = base;
    s.fallback_base_url = fallback;
    s.discovery_name = "update.xq-mv.test";
    s.dns_server = "127.0.0.1";
    s.dns_port = resolver_port;
    NullControls splash;
    const auto start = Clock::now();
    xq::discover_update_server(splash, s);
    return seconds_since(start);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const xq::DiscoverySettings limits; // the shipped limits
    const double probe = std::chrono::duration<double>(limits.connect_limit + limits.transfer_limit).count();
    const double lookup = std::chrono::duration<double>(limits.lookup_deadline).count();
    std::printf("bound: two probes of at most %.1f s (connect %.1f s + transfer %.1f s) plus the lookup "
                "(deadline %.1f s) = %.1f s\n",
        probe, std::chrono::duration<double>(limits.connect_limit).count(),
        std::chrono::duration<double>(limits.transfer_limit).count(), lookup, 2 * probe + lookup);

    const int resolver = bound_socket(SOCK_DGRAM); // receives queries, never answers
    const int resolver_port = port_of(resolver);
    {
        Server silent(Server::Mode::silent);
        std::printf(
            "silent fallback, silent resolver:   %.2f s\n", run(silent.base(), resolver_port, limits));
    }
    {
        Server dripping(Server::Mode::dripping);
        std::printf(
            "dripping fallback, silent resolver: %.2f s\n", run(dripping.base(), resolver_port, limits));
    }
    {
        const int closed = bound_socket(SOCK_STREAM); // bound, not listening: refused at once
        const std::string refused = "http://127.0.0.1:" + std::to_string(port_of(closed)) + "/";
        std::printf("refused fallback, silent resolver:  %.2f s\n", run(refused, resolver_port, limits));
        ::close(closed);
    }
    ::close(resolver);
    return 0;
}
