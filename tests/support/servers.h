#pragma once
// Servers on 127.0.0.1 for tests and benchmarks: a raw HTTP/1.1 server that records every
// request byte for byte and answers through a handler (also with broken answers), plain or over
// TLS; cpp-httplib servers for HTTP and HTTPS; certificates made at run time that the web
// clients trust as the test certificate authority; and tinyproxy with Basic authentication.
// Everything listens on ports chosen at run time, so test cases and benchmarks can run side by
// side.

// cpp-httplib comes with its build settings (TLS support) from pkg-config.
#include <httplib.h>

#include "tests/support/test_support.h"

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct ssl_ctx_st;
struct ssl_st;

namespace xq::test {

// One request as it arrived.
struct RawRequest {
    std::string head; // request line and header lines, up to and including the empty line
    std::string body;
    std::string raw() const { return head + body; }
    std::string request_line() const { return head.substr(0, head.find("\r\n")); }
    // Value of the first header with this name (case-insensitive), or "(none)".
    std::string header(const std::string& name) const;
};

// The text with every "{host}" replaced by the host and port.
std::string replace_host(std::string text, const std::string& host);

// A whole response with a Content-Length header; `extra_headers` are lines ending in CR LF.
std::string http_response(
    const std::string& status, const std::string& body, const std::string& extra_headers = "");

// Writes all of `data` to a socket; false when the peer has gone.
bool send_all(int fd, std::string_view data);

// A TCP or UDP port of 127.0.0.1 that was free a moment ago (for programs that need to be told
// their port).
int free_port();
int free_udp_port();
// True when something accepts connections on the port of 127.0.0.1.
bool port_accepts(int port);
// The address of the port of 127.0.0.1 (0: a port the system chooses at bind).
sockaddr_in loopback_address(int port = 0);

// A certificate and its key, as PEM files.
struct TestCertificate {
    std::string cert_file;
    std::string key_file;
};

// A self-signed certificate made with the openssl command, for 127.0.0.1 or, when given, for
// the host names, written into `dir` as <stem>.pem and <stem>.key. Given to set_test_ca_file it is the
// certificate authority the web clients trust; a second one made the same way is not trusted.
TestCertificate make_test_certificate(
    const TempDir& dir, const std::vector<std::string>& dns_names = {}, const std::string& stem = "cert");

// An HTTP/1.1 server over raw sockets, plain or TLS. Each connection is served on its own
// thread: requests are read (head, then a body of Content-Length bytes) and handed to the
// handler, which writes whatever it likes to the connection. The connection stays open for the
// next request unless the handler closes it.
class RawServer {
public:
    struct Options {
        const TestCertificate* tls = nullptr; // TLS with this certificate, plain without
        bool answer_continue = false; // "100 Continue" to a request that expects it
    };

    class Connection {
    public:
        Connection(int fd, ssl_st* ssl, const std::atomic<bool>& stopping);
        bool send(std::string_view data);
        void close_after() { m_close = true; }
        // Keeps the connection open without answering until the server shuts down.
        void stay_silent();
        bool stopping() const { return m_stopping.load(); }
        bool closing() const { return m_close; }

    private:
        int m_fd;
        ssl_st* m_ssl;
        const std::atomic<bool>& m_stopping;
        bool m_close = false;
    };
    using Handler = std::function<void(Connection&, const RawRequest&)>;

    explicit RawServer(Handler handler);
    RawServer(Handler handler, const Options& options);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    int port() const { return m_port; }
    std::string url(const std::string& target = "/") const;
    std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::vector<RawRequest> requests() const;
    int connections() const { return m_connections.load(); }

private:
    void accept_loop();
    void serve(int fd);
    void serve_requests(int fd, ssl_st* ssl);
    void finish(int fd);

    Handler m_handler;
    Options m_options;
    ssl_ctx_st* m_ctx = nullptr;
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

// Answers a request for `body` as a file server does: the whole body (200), or the byte range
// its Range line asks for (206 with Content-Range), sent in pieces of 32 KiB with `pause`
// between them; it stops sending when the server shuts down.
void send_ranged(RawServer::Connection& c, const RawRequest& req, const std::string& body,
    std::chrono::milliseconds pause = std::chrono::milliseconds(0));

// A handler answering every request with the given status and body.
RawServer::Handler answer(std::string status, std::string body, std::string extra_headers = "");

// A cpp-httplib server (plain, or TLS with a certificate) on 127.0.0.1.
class HttplibServer {
public:
    HttplibServer();
    explicit HttplibServer(const TestCertificate& cert);
    ~HttplibServer();
    httplib::Server& operator*() { return *m_server; }
    httplib::Server* operator->() { return m_server.get(); }
    // Call after the routes are set: binds a port of its own and serves until destroyed.
    void start();
    int port() const { return m_port; }
    std::string url(const std::string& target = "/") const;

private:
    std::unique_ptr<httplib::Server> m_server;
    bool m_tls = false;
    int m_port = 0;
    std::thread m_thread;
};

// A resolver on a UDP port of 127.0.0.1 that receives queries and never answers; it counts the
// datagrams it got.
class SilentResolver {
public:
    SilentResolver();
    ~SilentResolver();
    SilentResolver(const SilentResolver&) = delete;
    SilentResolver& operator=(const SilentResolver&) = delete;
    int port() const { return m_port; }
    int datagrams();

private:
    int m_fd = -1;
    int m_port = 0;
    int m_count = 0;
};

// tinyproxy in the foreground on a free port, allowing 127.0.0.1, with Basic authentication.
class TinyProxy {
public:
    TinyProxy(const std::string& user, const std::string& password);
    ~TinyProxy();
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    TempDir m_dir;
    int m_port = 0;
    pid_t m_pid = -1;
};

} // namespace xq::test
