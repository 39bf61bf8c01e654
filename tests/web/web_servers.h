#pragma once
// Servers on 127.0.0.1 for the web client tests: a raw HTTP server that records every request
// byte for byte and answers through a handler (also with broken answers), cpp-httplib servers
// for HTTP and HTTPS, a certificate made at test time, and tinyproxy with Basic
// authentication. Everything listens on ports chosen at run time.

// cpp-httplib comes with its build settings (TLS support) from pkg-config.
#include <httplib.h>

#include "tests/support/test_support.h"

#include <QProcess>
#include <QStringList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace xq::test {

// One request as it arrived.
struct RawRequest {
    std::string head; // request line and header lines, up to and including the empty line
    std::string body;
    std::string raw() const { return head + body; }
    std::string request_line() const { return head.substr(0, head.find("\r\n")); }
    // Value of the first header with this name (case-insensitive), or "(none)".
    std::string header(const std::string& name) const
    {
        size_t pos = head.find("\r\n");
        while (pos != std::string::npos && pos + 2 < head.size()) {
            size_t start = pos + 2;
            size_t end = head.find("\r\n", start);
            std::string line = head.substr(start, end - start);
            size_t colon = line.find(':');
            if (colon != std::string::npos && colon == name.size()
                && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
                size_t v = line.find_first_not_of(' ', colon + 1);
                return v == std::string::npos ? std::string() : line.substr(v);
            }
            pos = end;
        }
        return "(none)";
    }
};

// The text with every "{host}" replaced by the host and port.
inline std::string replace_host(std::string text, const std::string& host)
{
    for (size_t at = text.find("{host}"); at != std::string::npos;
         at = text.find("{host}", at + host.size())) {
        text.replace(at, 6, host);
    }
    return text;
}

inline std::string http_response(
    const std::string& status, const std::string& body, const std::string& extra_headers = "")
{
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"
        + extra_headers + "\r\n" + body;
}

inline bool send_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// A port that was free a moment ago (for programs that need to be told their port).
inline int free_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

inline bool port_accepts(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A plain HTTP/1.1 server over raw sockets. Each connection is served on its own thread:
// requests are read (head, then a body of Content-Length bytes) and handed to the handler,
// which writes whatever it likes to the connection. The connection stays open for the next
// request unless the handler closes it.
class RawServer {
public:
    class Connection {
    public:
        Connection(int fd, const std::atomic<bool>& stopping)
            : m_fd(fd)
            , m_stopping(stopping)
        {
        }
        bool send(std::string_view data) { return send_all(m_fd, data); }
        void close_after() { m_close = true; }
        // Keeps the connection open without answering until the server shuts down.
        void stay_silent()
        {
            while (!m_stopping.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            m_close = true;
        }
        bool stopping() const { return m_stopping.load(); }
        int fd() const { return m_fd; }
        bool closing() const { return m_close; }

    private:
        int m_fd;
        const std::atomic<bool>& m_stopping;
        bool m_close = false;
    };
    using Handler = std::function<void(Connection&, const RawRequest&)>;

    explicit RawServer(Handler handler)
        : m_handler(std::move(handler))
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
            || ::listen(m_listen, 64) != 0) {
            throw std::runtime_error("raw server: cannot listen");
        }
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_accept = std::thread([this] { accept_loop(); });
    }

    ~RawServer()
    {
        m_stopping = true;
        ::shutdown(m_listen, SHUT_RDWR);
        m_accept.join();
        ::close(m_listen);
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(m_mutex);
            for (int fd : m_open) {
                ::shutdown(fd, SHUT_RDWR);
            }
            threads.swap(m_threads);
        }
        for (auto& t : threads) {
            t.join();
        }
    }

    int port() const { return m_port; }
    std::string url(const std::string& target = "/") const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + target;
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::vector<RawRequest> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    int connections() const { return m_connections.load(); }

private:
    void accept_loop()
    {
        while (!m_stopping) {
            int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0) {
                if (m_stopping) {
                    return;
                }
                continue;
            }
            ++m_connections;
            std::lock_guard lock(m_mutex);
            m_open.push_back(fd);
            m_threads.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd)
    {
        std::string buffer;
        Connection conn(fd, m_stopping);
        while (!m_stopping && !conn.closing()) {
            RawRequest req;
            size_t end;
            while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
                if (!read_more(fd, buffer)) {
                    finish(fd);
                    return;
                }
            }
            req.head = buffer.substr(0, end + 4);
            buffer.erase(0, end + 4);
            std::string length = req.header("Content-Length");
            size_t want = length == "(none)" ? 0 : std::stoul(length);
            while (buffer.size() < want) {
                if (!read_more(fd, buffer)) {
                    finish(fd);
                    return;
                }
            }
            req.body = buffer.substr(0, want);
            buffer.erase(0, want);
            {
                std::lock_guard lock(m_mutex);
                m_requests.push_back(req);
            }
            m_handler(conn, req);
        }
        finish(fd);
    }

    static bool read_more(int fd, std::string& buffer)
    {
        char chunk[65536];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<size_t>(n));
        return true;
    }

    void finish(int fd)
    {
        std::lock_guard lock(m_mutex);
        std::erase(m_open, fd);
        ::close(fd);
    }

    Handler m_handler;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping { false };
    std::atomic<int> m_connections { 0 };
    std::thread m_accept;
    mutable std::mutex m_mutex;
    std::vector<int> m_open; // guarded by m_mutex
    std::vector<std::thread> m_threads; // guarded by m_mutex
    std::vector<RawRequest> m_requests; // guarded by m_mutex
};

// A handler answering every request with 200 and the given body.
inline RawServer::Handler answer(std::string status, std::string body, std::string extra_headers = "")
{
    return [=](RawServer::Connection& c, const RawRequest&) {
        c.send(http_response(status, body, extra_headers));
    };
}

// A self-signed certificate for 127.0.0.1 made with the openssl command.
struct TestCertificate {
    std::string cert_file;
    std::string key_file;
};

inline TestCertificate make_test_certificate(const TempDir& dir)
{
    TestCertificate c { dir.utf8() + "/cert.pem", dir.utf8() + "/key.pem" };
    const int rc = QProcess::execute(QStringLiteral("openssl"),
        { QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
            QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
            QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
            QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
            QStringLiteral("subjectAltName=IP:127.0.0.1"), QStringLiteral("-keyout"),
            QString::fromStdString(c.key_file), QStringLiteral("-out"),
            QString::fromStdString(c.cert_file) });
    if (rc != 0) {
        throw std::runtime_error("openssl could not make a certificate");
    }
    return c;
}

// A cpp-httplib server (plain, or TLS with a certificate) on 127.0.0.1.
class HttplibServer {
public:
    HttplibServer()
        : m_server(std::make_unique<httplib::Server>())
    {
    }
    explicit HttplibServer(const TestCertificate& cert)
        : m_server(std::make_unique<httplib::SSLServer>(cert.cert_file.c_str(), cert.key_file.c_str()))
        , m_tls(true)
    {
    }
    ~HttplibServer()
    {
        m_server->stop();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    httplib::Server& operator*() { return *m_server; }
    httplib::Server* operator->() { return m_server.get(); }
    // Call after the routes are set.
    void start()
    {
        m_port = m_server->bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server->listen_after_bind(); });
        while (!m_server->is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    int port() const { return m_port; }
    std::string url(const std::string& target = "/") const
    {
        return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + target;
    }

private:
    std::unique_ptr<httplib::Server> m_server;
    bool m_tls = false;
    int m_port = 0;
    std::thread m_thread;
};

// tinyproxy in the foreground on a free port, allowing 127.0.0.1, with Basic authentication.
class TinyProxy {
public:
    TinyProxy(const std::string& user, const std::string& password)
    {
        m_port = free_port();
        const std::string conf = m_dir.utf8() + "/tinyproxy.conf";
        std::ofstream(conf) << "Port " << m_port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                            << "Allow 127.0.0.1\nBasicAuth " << user << " " << password
                            << "\nDisableViaHeader Yes\nLogLevel Critical\n";
        const char* argv[] = { "tinyproxy", "-d", "-c", conf.c_str(), nullptr };
        if (posix_spawnp(&m_pid, "tinyproxy", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            throw std::runtime_error("tinyproxy cannot be started");
        }
        if (!wait_until([this] { return port_accepts(m_port); }, std::chrono::seconds(10))) {
            throw std::runtime_error("tinyproxy does not listen");
        }
    }
    ~TinyProxy()
    {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    TempDir m_dir;
    int m_port = 0;
    pid_t m_pid = -1;
};

} // namespace xq::test
