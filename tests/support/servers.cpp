/*
 * Runs the loopback peers that tests talk to: a raw HTTP server, cpp-httplib servers, a UDP socket
 * that only counts datagrams, and a tinyproxy child process. In the raw server an accept thread
 * starts one thread per connection, which cuts requests out of a byte buffer, records each and
 * then calls the handler to answer. The stop flag is read by the accept loop, the connection
 * threads and the handlers; a mutex guards the lists of sockets, threads and requests. Shutdown
 * depends on its order: stop accepting, wake the open sockets, join the threads, free the TLS
 * context.
 */
#include "tests/support/servers.h"

#include "tests/support/child_program.h"

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace xq::test {

std::string RawRequest::header(const std::string& name) const
{
    // Starting at the end of the request line keeps that line from being read as a header. The
    // head ends with an empty line, so the walk stops there: for "GET / HTTP/1.1" and "Host: a" it
    // visits offsets 14 and 23, and at 25 nothing follows.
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

std::string replace_host(std::string text, const std::string& host)
{
    for (size_t at = text.find("{host}"); at != std::string::npos;
         at = text.find("{host}", at + host.size())) {
        text.replace(at, 6, host);
    }
    return text;
}

std::string http_response(
    const std::string& status, const std::string& body, const std::string& extra_headers)
{
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"
        + extra_headers + "\r\n" + body;
}

bool send_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        // The system may take only part of the data, so the loop sends the rest. MSG_NOSIGNAL
        // turns a closed peer into an error return instead of SIGPIPE.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

namespace {

// A socket of the type bound to a port of 127.0.0.1 chosen by the system; its port in `port`.
int bound_socket(int type, int& port)
{
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in addr = loopback_address();
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Without a port of its own no test server can start: say why instead of giving port 0.
        std::perror("test kit: no port of 127.0.0.1");
        std::abort();
    }
    port = ntohs(addr.sin_port);
    return fd;
}

int free_port_of(int type)
{
    int port = 0;
    ::close(bound_socket(type, port));
    return port;
}

} // namespace

int free_port()
{
    return free_port_of(SOCK_STREAM);
}

int free_udp_port()
{
    return free_port_of(SOCK_DGRAM);
}

SilentResolver::SilentResolver()
{
    m_fd = bound_socket(SOCK_DGRAM, m_port);
}

SilentResolver::~SilentResolver()
{
    ::close(m_fd);
}

// Arrived datagrams wait in the socket's queue and are counted only here; MSG_DONTWAIT ends the
// loop once the queue is empty. The total is kept across calls, without a lock.
int SilentResolver::datagrams()
{
    char buffer[2048];
    while (::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        ++m_count;
    }
    return m_count;
}

sockaddr_in loopback_address(int port)
{
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

bool port_accepts(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback_address(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

TestCertificate make_test_certificate(
    const TempDir& dir, const std::vector<std::string>& dns_names, const std::string& stem)
{
    TestCertificate c { dir.utf8() + "/" + stem + ".pem", dir.utf8() + "/" + stem + ".key" };
    std::string subject = "/CN=127.0.0.1";
    std::string san = "subjectAltName=IP:127.0.0.1";
    // Host names replace the address: "a.test" and "b.test" give /CN=a.test and
    // subjectAltName=DNS:a.test,DNS:b.test, and the certificate no longer names 127.0.0.1.
    if (!dns_names.empty()) {
        subject = "/CN=" + dns_names.front();
        san = "subjectAltName=";
        for (const auto& name : dns_names) {
            san += "DNS:" + name + (&name == &dns_names.back() ? "" : ",");
        }
    }
    const int rc = run_program(
        { "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-days", "2", "-subj", subject, "-addext", san, "-keyout", c.key_file, "-out", c.cert_file });
    if (rc != 0) {
        throw std::runtime_error("openssl could not make a certificate");
    }
    return c;
}

RawServer::Connection::Connection(int fd, ssl_st* ssl, const std::atomic<bool>& stopping)
    : m_fd(fd)
    , m_ssl(ssl)
    , m_stopping(stopping)
{
}

bool RawServer::Connection::send(std::string_view data)
{
    if (!m_ssl) {
        return send_all(m_fd, data);
    }
    // SSL_write must not be called with zero bytes, so empty data counts as sent without a call.
    return data.empty() || SSL_write(m_ssl, data.data(), static_cast<int>(data.size())) > 0;
}

// Blocks the connection's thread, looking at the stop flag every 5 ms; marking the connection
// closed then lets serve_requests leave its loop.
void RawServer::Connection::stay_silent()
{
    while (!m_stopping.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_close = true;
}

RawServer::RawServer(Handler handler)
    : RawServer(std::move(handler), Options {})
{
}

RawServer::RawServer(Handler handler, const Options& options)
    : m_handler(std::move(handler))
    , m_options(options)
{
    if (options.tls) {
        m_ctx = SSL_CTX_new(TLS_server_method());
        if (!m_ctx || SSL_CTX_use_certificate_chain_file(m_ctx, options.tls->cert_file.c_str()) != 1
            || SSL_CTX_use_PrivateKey_file(m_ctx, options.tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            // A throwing constructor gets no destructor call, so the context is freed by hand;
            // SSL_CTX_free accepts null.
            SSL_CTX_free(m_ctx);
            throw std::runtime_error("raw server: bad certificate");
        }
    }
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = loopback_address();
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::listen(m_listen, 64) != 0) {
        ::close(m_listen);
        SSL_CTX_free(m_ctx);
        throw std::runtime_error("raw server: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_accept = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer()
{
    // Set before the shutdown, so the accept loop that it wakes sees the stop and returns instead
    // of trying again.
    m_stopping = true;
    ::shutdown(m_listen, SHUT_RDWR);
    m_accept.join();
    ::close(m_listen);
    // With the accept thread gone no connection can be added. The threads are joined outside the
    // lock because each takes the same mutex in finish(), and holding it here would deadlock.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        // Shutdown only wakes a blocked read; closing stays with finish(), so each descriptor is
        // closed once.
        for (int fd : m_open) {
            ::shutdown(fd, SHUT_RDWR);
        }
        threads.swap(m_threads);
    }
    for (auto& t : threads) {
        t.join();
    }
    SSL_CTX_free(m_ctx);
}

std::string RawServer::url(const std::string& target) const
{
    return std::string(m_options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + target;
}

std::vector<RawRequest> RawServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void RawServer::accept_loop()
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
        // The descriptor is listed before its thread starts, so finish() finds it there. Ended
        // threads stay in the list until the destructor joins them.
        std::lock_guard lock(m_mutex);
        m_open.push_back(fd);
        m_threads.emplace_back([this, fd] { serve(fd); });
    }
}

void RawServer::serve(int fd)
{
    if (!m_ctx) {
        serve_requests(fd, nullptr);
    } else {
        SSL* ssl = SSL_new(m_ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            serve_requests(fd, ssl);
        }
        SSL_free(ssl);
    }
    finish(fd);
}

void RawServer::serve_requests(int fd, ssl_st* ssl)
{
    // Outlives the single request: bytes read beyond one request are kept as the start of the
    // next.
    std::string buffer;
    const auto read_more = [&] {
        char chunk[65536];
        const ssize_t n = ssl ? SSL_read(ssl, chunk, sizeof chunk) : ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<size_t>(n));
        return true;
    };
    Connection conn(fd, ssl, m_stopping);
    while (!m_stopping && !conn.closing()) {
        RawRequest req;
        size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!read_more()) {
                return;
            }
        }
        // The four bytes of the blank line belong to the head: a match at offset 23 takes 27
        // bytes.
        req.head = buffer.substr(0, end + 4);
        buffer.erase(0, end + 4);
        // Has to go out before the body is read, since the client may be holding the body back
        // until it comes.
        if (m_options.answer_continue && req.header("Expect") == "100-continue") {
            conn.send("HTTP/1.1 100 Continue\r\n\r\n");
        }
        std::string length = req.header("Content-Length");
        size_t want = length == "(none)" ? 0 : std::stoul(length);
        while (buffer.size() < want) {
            if (!read_more()) {
                return;
            }
        }
        req.body = buffer.substr(0, want);
        buffer.erase(0, want);
        {
            std::lock_guard lock(m_mutex);
            // Recorded before the handler runs, so a test that has the answer finds the request in
            // requests(). The lock is released before the handler, which may take long.
            m_requests.push_back(req);
        }
        m_handler(conn, req);
    }
}

void RawServer::finish(int fd)
{
    // Erasing and closing under one lock keeps the destructor from shutting down a number already
    // closed and reused.
    std::lock_guard lock(m_mutex);
    std::erase(m_open, fd);
    ::close(fd);
}

void send_ranged(
    RawServer::Connection& c, const RawRequest& req, const std::string& body, std::chrono::milliseconds pause)
{
    long long first = -1, last = -1;
    const std::string range = req.header("Range");
    if (range.rfind("bytes=", 0) == 0) {
        std::sscanf(range.c_str() + 6, "%lld-%lld", &first, &last);
    }
    if (first < 0) {
        c.send(http_response("200 OK", body));
        return;
    }
    // An end past the body is clamped: "bytes=90-199" of 100 bytes gives 90 to 99, a part of 10
    // bytes, and "bytes 90-99/100".
    last = std::min<long long>(last, static_cast<long long>(body.size()) - 1);
    const std::string part = body.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
    c.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-"
        + std::to_string(last) + "/" + std::to_string(body.size())
        + "\r\nContent-Length: " + std::to_string(part.size()) + "\r\n\r\n");
    for (size_t at = 0; at < part.size() && !c.stopping(); at += 32768) {
        c.send(std::string_view(part).substr(at, 32768));
        if (pause.count() > 0) {
            std::this_thread::sleep_for(pause);
        }
    }
}

RawServer::Handler answer(std::string status, std::string body, std::string extra_headers)
{
    return [=](RawServer::Connection& c, const RawRequest&) {
        c.send(http_response(status, body, extra_headers));
    };
}

HttplibServer::HttplibServer()
    : m_server(std::make_unique<httplib::Server>())
{
}

HttplibServer::HttplibServer(const TestCertificate& cert)
    : m_server(std::make_unique<httplib::SSLServer>(cert.cert_file.c_str(), cert.key_file.c_str()))
    , m_tls(true)
{
}

HttplibServer::~HttplibServer()
{
    m_server->stop();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void HttplibServer::start()
{
    // Binding comes before the thread, so the port is known when start() returns; the wait below
    // ensures the server is already running.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    while (!m_server->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string HttplibServer::url(const std::string& target) const
{
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + target;
}

TinyProxy::TinyProxy(const std::string& user, const std::string& password)
{
    m_port = free_port();
    const std::string conf = m_dir.utf8() + "/tinyproxy.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // tinyproxy reads it.
    std::ofstream(conf) << "Port " << m_port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                        << "Allow 127.0.0.1\nBasicAuth " << user << " " << password
                        << "\nDisableViaHeader Yes\nLogLevel Critical\n";
    // With -d tinyproxy stays in the foreground, so m_pid is the proxy itself and the destructor's
    // signal reaches it.
    const char* argv[] = { "tinyproxy", "-d", "-c", conf.c_str(), nullptr };
    if (posix_spawnp(&m_pid, "tinyproxy", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        throw std::runtime_error("tinyproxy cannot be started");
    }
    if (!wait_until([this] { return port_accepts(m_port); }, std::chrono::seconds(10))) {
        throw std::runtime_error("tinyproxy does not listen");
    }
}

TinyProxy::~TinyProxy()
{
    // Only the process this object started is signalled.
    ::kill(m_pid, SIGTERM);
    // Waiting collects the child and ensures it has ended before m_dir removes its configuration.
    int status = 0;
    ::waitpid(m_pid, &status, 0);
}

} // namespace xq::test
