#pragma once
// A small HTTP/1.1 server for a local page, made so that no client can hurt the program that
// serves it: it holds at most a few dozen connections (one more is accepted and closed at once,
// so a flood never takes the descriptors the program's own work needs), a request head must
// arrive whole within a time, an idle kept-alive connection and an answer the client does not
// read are closed after theirs, and pipelined requests are answered one after the other, in
// order. It answers the requests itself (no body is ever read: a request that has one is
// answered and the connection closed), from one thread of its own, and binds without
// SO_REUSEPORT, so a second server on the same port fails to start instead of sharing it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xq::platform {

struct HttpRequest {
    std::string method;
    std::string path; // the target without its query
    std::vector<std::pair<std::string, std::string>> headers; // in the order sent
    // How many headers of that name (case-insensitive) were sent; the first one's value.
    int count(std::string_view name) const;
    std::string value(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers; // besides the length and the type
    std::string body; // not sent for HEAD
};

struct HttpServerLimits {
    int connections = 32;
    std::size_t head_bytes = 8 * 1024;
    // For a whole request head (from the connection's start, the end of the last answer or the
    // first byte after an idle keep-alive); idle between requests; for sending one answer.
    std::chrono::milliseconds head_time { 10000 };
    std::chrono::milliseconds idle_time { 5000 };
    std::chrono::milliseconds send_time { 10000 };
};

class HttpServer {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    HttpServer();
    ~HttpServer(); // stops serving
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on `address` (a numeric IPv4 or IPv6 address, "[…]" accepted, or a name, which is
    // looked up unless it lies under ".invalid") and `port` (0: a free one), and answers from a
    // thread of its own through `handler`, which runs on that thread. False, with the reason in
    // `problem` (UTF-8), when it cannot listen there.
    bool start(const std::string& address, int port, const HttpServerLimits& limits, Handler handler,
        std::string& problem);
    // Stops serving; answers already made are sent first (for a moment at most).
    void stop();
    int port() const; // 0 when not listening
    // True when it listens on a loopback address only (127.0.0.0/8, ::1).
    bool loopback_only() const;
    // "http://127.0.0.1:N/", "http://[::1]:N/", with the address as given.
    std::string url() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// True when `host` (a name, an IPv4 address or an IPv6 address in brackets, without a port)
// names this machine: its host name or an address of one of its interfaces.
bool is_own_host(std::string_view host);

// True when `name` lies under the reserved ".invalid" domain, which is never looked up.
bool is_reserved_invalid_name(std::string_view name);

} // namespace xq::platform
