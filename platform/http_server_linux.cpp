/*
 * Runs an HTTP/1.1 server as one poll loop on a thread of its own. start binds a listener, fills
 * an Impl and hands it to serve, which waits on a wake descriptor, the listener and the held
 * connections. Received bytes gather in a connection; advance cuts one complete head at a time
 * from them, has it parsed and passed to the handler, and sends the answer before it takes the
 * next. One deadline per connection covers whichever wait it is in. stop sets a flag, wakes the
 * loop and joins the thread, so the connections need no lock.
 */
#include "platform/http_server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace xq::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Connections accepted in one turn of the loop, so that a flood of them cannot keep the
// connections already held from being served.
constexpr int kAcceptsPerTurn = 64;
// How long the loop leaves the listener alone when the process has no descriptor left.
constexpr std::chrono::milliseconds kAcceptPause { 100 };
// How long a connection being closed is read (and what it sends dropped), so that the kernel
// does not answer the client's unread bytes with a reset that would destroy our last answer.
constexpr std::chrono::milliseconds kMostDrainTime { 2000 };
// How long a stop waits for answers already made to be sent.
constexpr std::chrono::milliseconds kStopFlushTime { 1000 };

// Changes ASCII letters only, whatever the locale: 'Q' becomes 'q', and bytes above 0x7f stay as
// they are.
char lower_char(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower_char);
    return out;
}

bool equal_nocase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return lower_char(x) == lower_char(y);
    });
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

const char* reason_phrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 421:
        return "Misdirected Request";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

bool is_token_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
        || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// A request head as sent, read; what the connection must do after its answer.
struct ParsedHead {
    bool ok = false;
    bool close = false; // HTTP/1.0, "Connection: close", or a body we do not read
    HttpRequest request;
};

// Returns with ok false at the first thing it cannot accept, and the caller then uses nothing of
// the half-filled request. The lines are views into `head`, but what goes into the request is
// copied, so it outlives the buffer.
ParsedHead parse_head(std::string_view head)
{
    ParsedHead parsed;
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        const std::size_t nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        // A line may end in CR LF or in LF alone, as in head_end, so both functions agree on where
        // the empty line is.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            break;
        }
        lines.push_back(line);
        head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    }
    if (lines.empty()) {
        return parsed;
    }
    // "METHOD SP target SP HTTP/1.x"
    const std::string_view start = lines.front();
    const std::size_t first = start.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : start.find(' ', first + 1);
    // Exactly two spaces are accepted: "GET / HTTP/1.1" passes, while "GET /a b HTTP/1.1" has
    // three and "GET /" only one.
    if (second == std::string_view::npos || start.find(' ', second + 1) != std::string_view::npos) {
        return parsed;
    }
    const std::string_view method = start.substr(0, first);
    const std::string_view target = start.substr(first + 1, second - first - 1);
    const std::string_view version = start.substr(second + 1);
    if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char) || target.empty()
        || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
        return parsed;
    }
    parsed.request.method = std::string(method);
    parsed.request.path = std::string(target.substr(0, target.find('?')));
    // An HTTP/1.0 connection is closed even if the client asks for keep-alive: the tests below can
    // set close but never clear it.
    parsed.close = version == "HTTP/1.0";
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const std::size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos) {
            return parsed;
        }
        const std::string_view name = line.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), is_token_char)) {
            return parsed; // also a folded line and a space before the colon
        }
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (std::any_of(value.begin(), value.end(), [](char c) {
                // The unsigned value keeps bytes of 0x80 and above from counting as negative and
                // so as control characters. A CR left inside a line is refused here.
                const auto u = static_cast<unsigned char>(c);
                return (u < 0x20 && c != '\t') || u == 0x7f;
            })) {
            return parsed;
        }
        parsed.request.headers.emplace_back(std::string(name), std::string(value));
    }
    // Any body ends the connection after the answer: it is never read, so what follows it
    // could not be told from a request.
    const std::string length = parsed.request.value("Content-Length");
    if (parsed.request.count("Transfer-Encoding") > 0 || (!length.empty() && length != "0")) {
        parsed.close = true;
    }
    const std::string connection = lower(parsed.request.value("Connection"));
    if (connection.find("close") != std::string::npos) {
        parsed.close = true;
    }
    parsed.ok = true;
    return parsed;
}

// The index just after the empty line that ends the head at the start of `in`; npos while the
// head is incomplete.
std::size_t head_end(const std::string& in)
{
    for (std::size_t nl = in.find('\n'); nl != std::string::npos; nl = in.find('\n', nl + 1)) {
        // In "GET / HTTP/1.1" with CR LF twice, the first LF is at 15, the second CR LF at 16 and
        // 17, and 18 is returned. While those last bytes have not come, the size tests fail and
        // the head counts as incomplete.
        if (nl + 1 < in.size() && in[nl + 1] == '\n') {
            return nl + 2;
        }
        if (nl + 2 < in.size() && in[nl + 1] == '\r' && in[nl + 2] == '\n') {
            return nl + 3;
        }
    }
    return std::string::npos;
}

std::string answer_bytes(const HttpResponse& response, bool head_only, bool close)
{
    std::string out
        = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
    if (!response.content_type.empty()) {
        out += "Content-Type: " + response.content_type + "\r\n";
    }
    // For HEAD this is still the size of the body that is left out below. On a connection kept
    // open, the length is how the client finds the end of the answer.
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    for (const auto& [name, value] : response.headers) {
        out += name + ": " + value + "\r\n";
    }
    if (close) {
        out += "Connection: close\r\n";
    }
    out += "\r\n";
    if (!head_only) {
        out += response.body;
    }
    return out;
}

HttpResponse plain(int status, const char* text)
{
    HttpResponse response;
    response.status = status;
    response.content_type = "text/plain; charset=utf-8";
    response.body = text;
    return response;
}

bool is_loopback(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) {
            return true;
        }
        return IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr) && v6.sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

// One client, used by serve's thread alone. An answer is pending while sent < out.size(), and
// until it is gone nothing more is read, so a client that does not take its answers cannot make
// the server gather more. An fd of -1 marks an entry that serve has yet to erase.
struct Connection {
    int fd = -1;
    std::string in; // received, not yet answered
    std::string out; // the answer being sent
    std::size_t sent = 0;
    // The end of the current wait, be it for a head, the next request, the sending of an answer or
    // the drain; serve drops the connection once it has passed.
    Clock::time_point deadline;
    bool idle = false; // kept alive, waiting for the first byte of the next request
    bool close_after = false; // closes once `out` is sent
    bool draining = false; // our side is shut; what the client still sends is dropped
};

} // namespace

int HttpRequest::count(std::string_view name) const
{
    return static_cast<int>(std::count_if(headers.begin(), headers.end(),
        [&](const auto& header) { return equal_nocase(header.first, name); }));
}

std::string HttpRequest::value(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (equal_nocase(key, name)) {
            return value;
        }
    }
    return {};
}

// What start prepares and the server's thread then uses. Callers on other threads read port,
// loopback, url and wake without a lock, because these are set before the thread starts and do not
// change while it runs.
struct HttpServer::Impl {
    HttpServerLimits limits;
    Handler handler;
    int listener = -1;
    int wake = -1;
    int port = 0;
    bool loopback = false;
    std::string url;
    std::atomic<bool> stopping { false };
    std::thread thread;
    std::vector<Connection> connections; // the server's thread only

    // Runs after the thread is joined, or when start gives up before there is one, so no loop
    // still uses these descriptors.
    ~Impl()
    {
        for (Connection& c : connections) {
            if (c.fd >= 0) {
                ::close(c.fd);
            }
        }
        if (listener >= 0) {
            ::close(listener);
        }
        if (wake >= 0) {
            ::close(wake);
        }
    }

    void serve();
    void accept_some(Clock::time_point now, Clock::time_point& accept_again);
    void receive(Connection& c, Clock::time_point now);
    // Sends what is pending, then answers the next complete request, until the client must
    // be waited for.
    void advance(Connection& c, Clock::time_point now);
    // Leaves the entry in the vector: erasing it here would shift the others while serve walks
    // them by index.
    static void drop(Connection& c)
    {
        ::close(c.fd);
        c.fd = -1;
    }
};

void HttpServer::Impl::accept_some(Clock::time_point now, Clock::time_point& accept_again)
{
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            // With no descriptor to spare, the client stays queued and the listener readable, so
            // poll would return at once over and over; serve leaves the listener out until this
            // time.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                accept_again = now + kAcceptPause;
            }
            return;
        }
        if (static_cast<int>(connections.size()) >= limits.connections) {
            ::close(fd); // refused at once: the bound is what keeps descriptors for the program
            continue;
        }
        Connection c;
        c.fd = fd;
        c.deadline = now + limits.head_time;
        connections.push_back(std::move(c));
    }
}

void HttpServer::Impl::receive(Connection& c, Clock::time_point now)
{
    char buffer[4096];
    if (c.draining) {
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            drop(c);
        }
        return;
    }
    // Room for one more byte than a head may have, so that a head too long is seen.
    const std::size_t room = limits.head_bytes + 1 - std::min(c.in.size(), limits.head_bytes);
    // With 8192 bytes allowed and 8000 held, at most 193 are read; with 8192 held, 1, enough for
    // advance to see the excess and answer 431. The size asked for is never 0, for which recv
    // would return 0 as if the client had closed.
    const ssize_t n = ::recv(c.fd, buffer, std::min(room, sizeof buffer), 0);
    if (n == 0) {
        drop(c); // the client is gone; every complete request was answered already
        return;
    }
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            drop(c);
        }
        return;
    }
    if (c.idle) {
        c.idle = false;
        c.deadline = now + limits.head_time;
    }
    c.in.append(buffer, static_cast<std::size_t>(n));
    advance(c, now);
}

void HttpServer::Impl::advance(Connection& c, Clock::time_point now)
{
    bool answered = false; // an answer was sent whole in this call
    // Each turn sends the answer left by the turn before and then makes the next one, so only one
    // answer is held at a time.
    for (;;) {
        // Holds also for an answer begun in an earlier call: the loop below either sends the rest
        // of it or returns.
        answered = answered || !c.out.empty();
        while (c.sent < c.out.size()) {
            // Without MSG_NOSIGNAL, a send to a client that has closed would raise SIGPIPE, which
            // by default ends the whole program.
            const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
            if (n > 0) {
                c.sent += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The kernel's buffer is full: sent keeps the place, and serve calls again when
                // poll reports room.
                return;
            } else if (!(n < 0 && errno == EINTR)) {
                drop(c);
                return;
            }
        }
        c.out.clear();
        c.sent = 0;
        if (c.close_after) {
            ::shutdown(c.fd, SHUT_WR);
            c.draining = true;
            c.in.clear();
            c.deadline = now + std::min(limits.idle_time, kMostDrainTime);
            return;
        }
        // Empty lines before a request are skipped.
        const std::size_t blank = c.in.find_first_not_of("\r\n");
        c.in.erase(0, blank == std::string::npos ? c.in.size() : blank);
        const std::size_t end = head_end(c.in);
        if (end == std::string::npos && c.in.size() <= limits.head_bytes) {
            // After an answer: idle until the next request, or its head begun already.
            if (answered) {
                c.idle = c.in.empty();
                c.deadline = now + (c.idle ? limits.idle_time : limits.head_time);
            }
            // Without an answer in this call the deadline stands, so a head sent byte by byte
            // gains no time.
            return;
        }
        c.idle = false;
        // Too long either way: no end within more than head_bytes, or an end beyond the limit, as
        // when the one extra byte completes the head.
        if (end == std::string::npos || end > limits.head_bytes) {
            c.out = answer_bytes(plain(431, "request head too long\n"), false, true);
            c.close_after = true;
        } else {
            const ParsedHead parsed = parse_head(std::string_view(c.in).substr(0, end));
            c.in.erase(0, end);
            if (!parsed.ok) {
                c.out = answer_bytes(plain(400, "bad request\n"), false, true);
                c.close_after = true;
            } else {
                HttpResponse response;
                // An exception that left the thread's function would end the program.
                try {
                    response = handler(parsed.request);
                } catch (...) {
                    response = plain(500, "internal error\n");
                }
                c.out = answer_bytes(response, parsed.request.method == "HEAD", parsed.close);
                c.close_after = parsed.close;
            }
        }
        c.deadline = now + limits.send_time;
    }
}

void HttpServer::Impl::serve()
{
    std::vector<pollfd> fds;
    Clock::time_point accept_again {};
    while (!stopping.load()) {
        Clock::time_point now = Clock::now();
        const bool accepting = now >= accept_again;
        Clock::time_point next = accepting ? now + std::chrono::minutes(1) : accept_again;
        fds.clear();
        fds.push_back({ wake, POLLIN, 0 });
        // poll skips a negative descriptor, so the listener keeps its place at index 1 even while
        // accepting is paused.
        fds.push_back({ accepting ? listener : -1, POLLIN, 0 });
        for (const Connection& c : connections) {
            fds.push_back({ c.fd, static_cast<short>(c.sent < c.out.size() ? POLLOUT : POLLIN), 0 });
            next = std::min(next, c.deadline);
        }
        // Rounded up: 0.4 ms cut down to 0 would make poll return at once, again and again, until
        // the deadline. A deadline already passed gives 0 through the max.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait)));
        // After an interrupted poll the revents are still 0, so that turn only checks deadlines;
        // another failure is retried after a pause instead of in a tight loop.
        if (ready < 0 && errno != EINTR) {
            std::this_thread::sleep_for(kAcceptPause);
            continue;
        }
        if (stopping.load()) {
            break;
        }
        now = Clock::now();
        for (std::size_t i = 0; i < connections.size(); ++i) {
            Connection& c = connections[i];
            // Entries 0 and 1 are the wake descriptor and the listener. The indexes match because
            // connections are neither erased nor added until this loop is over.
            const short events = fds[i + 2].revents;
            if ((events & (POLLERR | POLLNVAL)) != 0) {
                drop(c);
            } else if (c.sent < c.out.size() && (events & (POLLOUT | POLLHUP)) != 0) {
                advance(c, now);
            } else if ((events & (POLLIN | POLLHUP)) != 0) {
                // A hang-up comes here as well, so bytes that arrived before it are still read;
                // recv then returns 0 and the connection is dropped.
                receive(c, now);
            }
            if (c.fd >= 0 && now >= c.deadline) {
                drop(c); // a head too slow, an idle keep-alive, an answer not read
            }
        }
        // Done before accepting, so that places just freed can be given to new clients.
        std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
        if (accepting && (fds[1].revents & POLLIN) != 0) {
            accept_some(now, accept_again);
        }
    }
    ::close(listener);
    // Otherwise ~Impl would close the same number again, when it may already belong to another
    // file of the program.
    listener = -1;
    // Answers already made are sent, for a moment at most.
    const Clock::time_point until = Clock::now() + kStopFlushTime;
    for (;;) {
        std::erase_if(connections, [](Connection& c) {
            if (c.fd >= 0 && c.sent >= c.out.size()) {
                drop(c);
            }
            return c.fd < 0;
        });
        const Clock::time_point now = Clock::now();
        if (connections.empty() || now >= until) {
            break;
        }
        fds.clear();
        for (const Connection& c : connections) {
            fds.push_back({ c.fd, POLLOUT, 0 });
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        ::poll(fds.data(), fds.size(), static_cast<int>(wait));
        for (Connection& c : connections) {
            // With close_after set, advance returns before it looks for another request, so the
            // handler is not called again during a stop.
            c.close_after = true;
            c.in.clear();
            advance(c, Clock::now());
            // The answer is sent whole; the usual drain is left out so that the stop does not wait
            // for the client.
            if (c.fd >= 0 && c.draining) {
                drop(c);
            }
        }
    }
}

HttpServer::HttpServer() = default;

HttpServer::~HttpServer()
{
    stop();
}

bool HttpServer::start(const std::string& address, int port, const HttpServerLimits& limits, Handler handler,
    std::string& problem)
{
    // A server already running is ended first: its port can then be taken again, and a failed
    // start leaves nothing listening.
    stop();
    std::string host = address.empty() ? std::string("127.0.0.1") : address;
    const std::string where = host + ":" + std::to_string(port);
    if (is_reserved_invalid_name(host)) {
        problem = "cannot listen on " + where + ": names under .invalid are never looked up";
        return false;
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        problem = "cannot listen on " + where + ": " + ::gai_strerror(rc);
        return false;
    }
    auto impl = std::make_unique<Impl>();
    int error = EADDRNOTAVAIL;
    // A name may have several addresses; the first that can be bound is the only one listened on.
    for (const addrinfo* a = found; a != nullptr && impl->listener < 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        // SO_REUSEADDR only lets a port in TIME_WAIT be taken again; SO_REUSEPORT, never set,
        // would let a second program listen on the same port beside this one.
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
            error = errno;
            ::close(fd);
            if (error == EADDRINUSE || error == EACCES) {
                break; // another address of the name would only hide that the port is taken
            }
            continue;
        }
        impl->listener = fd;
    }
    ::freeaddrinfo(found);
    if (impl->listener < 0) {
        problem = "cannot listen on " + where + ": " + std::strerror(error);
        return false;
    }
    // Asks the kernel what was bound: for port 0 it has picked the port itself, and port() and
    // url() must give that one.
    sockaddr_storage bound {};
    socklen_t length = sizeof bound;
    ::getsockname(impl->listener, reinterpret_cast<sockaddr*>(&bound), &length);
    impl->port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                                                   : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
    // Judged from the bound address and not from the text, so a name counts by what it was
    // resolved to.
    impl->loopback = is_loopback(bound);
    const std::string shown = address.empty() ? std::string("127.0.0.1") : address;
    const bool bare_v6 = shown.find(':') != std::string::npos && shown.front() != '[';
    impl->url = "http://" + (bare_v6 ? "[" + shown + "]" : shown) + ":" + std::to_string(impl->port) + "/";
    impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Giving up here destroys impl, which closes the listener.
    if (impl->wake < 0) {
        problem = "cannot listen on " + where + ": " + std::strerror(errno);
        return false;
    }
    impl->limits = limits;
    impl->handler = std::move(handler);
    // Set before the thread starts: the handler may ask this object what it listens on.
    m_impl = std::move(impl);
    // The thread holds a plain pointer, which stays valid because stop joins the thread before it
    // frees the Impl.
    Impl* raw = m_impl.get();
    m_impl->thread = std::thread([raw] { raw->serve(); });
    return true;
}

// Does nothing when no server is running. It joins the thread, so the handler, which runs on that
// thread, must not call it.
void HttpServer::stop()
{
    if (!m_impl) {
        return;
    }
    m_impl->stopping = true;
    // The flag is set before the wake-up, so the loop finds it. The eventfd is never read and
    // stays readable, so a stop that falls between serve's test of the flag and its poll is not
    // missed.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_impl->wake, &one, sizeof one);
    if (m_impl->thread.joinable()) {
        m_impl->thread.join();
    }
    m_impl.reset();
}

int HttpServer::port() const
{
    return m_impl ? m_impl->port : 0;
}

bool HttpServer::loopback_only() const
{
    return m_impl && m_impl->loopback;
}

std::string HttpServer::url() const
{
    return m_impl ? m_impl->url : std::string();
}

// A name is compared with the host name alone, without a lookup; an address is compared with those
// the interfaces have at the time of the call.
bool is_own_host(std::string_view host)
{
    std::string name = lower(host);
    while (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    if (name.empty()) {
        return false;
    }
    in6_addr v6 {};
    in_addr v4 {};
    // An IPv6 address without brackets is not recognised as an address and goes on to be compared
    // as a name.
    const bool bracketed = name.size() >= 2 && name.front() == '[' && name.back() == ']';
    const bool is_v6 = bracketed && ::inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), &v6) == 1;
    const bool is_v4 = !bracketed && ::inet_pton(AF_INET, name.c_str(), &v4) == 1;
    if (bracketed && !is_v6) {
        return false;
    }
    if (!is_v6 && !is_v4) {
        char own[256] = {};
        // The buffer is zeroed and its last byte held back, so the text is terminated even if the
        // name is cut.
        return ::gethostname(own, sizeof own - 1) == 0 && lower(own) == name;
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return false;
    }
    bool found = false;
    for (const ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
        if (a->ifa_addr == nullptr) {
            continue;
        }
        if (is_v4 && a->ifa_addr->sa_family == AF_INET) {
            found = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == v4.s_addr;
        } else if (is_v6 && a->ifa_addr->sa_family == AF_INET6) {
            found
                = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, &v6, sizeof v6)
                == 0;
        }
    }
    ::freeifaddrs(list);
    return found;
}

bool is_reserved_invalid_name(std::string_view name)
{
    std::string host = lower(name);
    while (!host.empty() && host.back() == '.') {
        host.pop_back();
    }
    // "feed.Invalid." matches after the steps above, but "notinvalid" does not, since the dot is
    // part of the suffix.
    return host == "invalid" || host.ends_with(".invalid");
}

} // namespace xq::platform
