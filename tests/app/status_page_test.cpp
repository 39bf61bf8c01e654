// The status page's server against raw clients on loopback: it answers only to a Host naming
// this machine, never honours a Range, answers pipelined requests in order, holds a bounded
// number of connections (refusing the rest at once) with deadlines that free them from idle
// and slow clients, so that another client is answered; a port another listener holds, a name
// under ".invalid" and an IPv6 address; a failure's reason of 10 MB served cut.
#include "app/status_page.h"
#include "base/encoding.h"
#include "base/job.h"
#include "base/app_info.h"
#include "fs/file_ops.h"
#include "tests/support/record_rows.h"
#include "tests/support/test_support.h"

#include <QDateTime>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace xq {
namespace {

using namespace std::chrono_literals;

// A connected blocking socket to the page on loopback (-1 when it cannot connect); reads wait
// at most 20 s, so that a page that never answers fails the test instead of hanging it.
int connect_to(int port, int family = AF_INET)
{
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval wait { 20, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    int rc = -1;
    if (family == AF_INET6) {
        sockaddr_in6 a {};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<std::uint16_t>(port));
        a.sin6_addr = in6addr_loopback;
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Everything the page sends until it closes the connection.
std::string read_to_end(int fd)
{
    std::string in;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        in.append(buffer, static_cast<std::size_t>(n));
    }
    return in;
}

std::string exchange(int port, const std::string& request, int family = AF_INET)
{
    const int fd = connect_to(port, family);
    if (fd < 0) {
        return {};
    }
    std::string in = send_all(fd, request) ? read_to_end(fd) : std::string();
    ::close(fd);
    return in;
}

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
};

// The answers in `bytes`, one after the other; `bodies` says which have a body (not a HEAD's).
std::vector<Reply> replies(std::string bytes, const std::vector<bool>& bodies)
{
    std::vector<Reply> out;
    for (const bool body : bodies) {
        const std::size_t end = bytes.find("\r\n\r\n");
        if (end == std::string::npos || !bytes.starts_with("HTTP/1.1 ")) {
            break;
        }
        Reply reply;
        reply.status = std::stoi(bytes.substr(9, 3));
        std::size_t at = bytes.find("\r\n") + 2;
        while (at < end) {
            const std::size_t eol = bytes.find("\r\n", at);
            const std::string line = bytes.substr(at, eol - at);
            const std::size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
            at = eol + 2;
        }
        const std::size_t length = body ? std::stoul(reply.headers["content-length"]) : 0;
        reply.body = bytes.substr(end + 4, length);
        bytes.erase(0, end + 4 + length);
        out.push_back(reply);
    }
    return out;
}

Reply get(int port, const std::string& path, const std::string& headers, int family = AF_INET)
{
    const std::vector<Reply> got = replies(
        exchange(port, "GET " + path + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n", family),
        { true });
    return got.empty() ? Reply {} : got.front();
}

std::string host_name()
{
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// The addresses of this machine's interfaces that are not loopback, as a Host names them.
std::vector<std::string> own_addresses()
{
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return out;
    }
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET) {
            const in_addr address = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
            if ((ntohl(address.s_addr) >> 24) != 127) {
                out.emplace_back(::inet_ntop(AF_INET, &address, text, sizeof text));
            }
        }
    }
    ::freeifaddrs(list);
    return out;
}

int open_descriptors()
{
    return static_cast<int>(std::distance(
        std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator {}));
}

class StatusPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::RecordRow made;
        made.time
            = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
        made.result = "done";
        made.source = "/素材/片段.mp4";
        test::add_record_rows(dir.utf8() + "/data/record.db", { made });
        set_run_folder(gbk_path(dir.utf8()));
    }
    void TearDown() override
    {
        set_run_folder("");
        set_time_scale(1);
    }
    test::TempDir dir;
};

TEST_F(StatusPageTest, AnswersOnlyAHostNamingThisMachine)
{
    struct Case {
        std::string headers;
        int on_loopback; // the status of the answer from a page on 127.0.0.1
        int on_every_address; // and from a page on 0.0.0.0
    };
    std::vector<Case> cases = {
        { "Host: 127.0.0.1\r\n", 200, 200 },
        { "Host: 127.0.0.1:8080\r\n", 200, 200 }, // a forwarded port
        { "Host: localhost\r\n", 200, 200 },
        { "Host: LocalHost:80\r\n", 200, 200 },
        { "Host: [::1]\r\n", 200, 200 },
        { "Host: [::1]:8080\r\n", 200, 200 },
        { "Host: rebound.example\r\n", 421, 421 },
        { "Host: rebound.example:8080\r\n", 421, 421 },
        { "Host: 127.0.0.1.rebound.example\r\n", 421, 421 },
        { "Host: localhost.rebound.example\r\n", 421, 421 },
        { "Host: 127.0.0.1:http\r\n", 421, 421 },
        { "Host: 127.0.0.1@rebound.example\r\n", 421, 421 },
        { "Host: [::2]\r\n", 421, 421 },
        { "Host: \r\n", 421, 421 },
        { "Host: " + host_name() + "\r\n", 421, 200 },
        { "Host: " + host_name() + ":8080\r\n", 421, 200 },
        { "", 400, 400 },
        { "Host: 127.0.0.1\r\nHost: rebound.example\r\n", 400, 400 },
    };
    for (const std::string& address : own_addresses()) {
        cases.push_back({ "Host: " + address + ":8080\r\n", 421, 200 });
    }
    for (const char* listening : { "127.0.0.1", "0.0.0.0" }) {
        StatusPage page;
        std::string problem;
        ASSERT_TRUE(page.start(listening, 0, problem)) << problem;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(listening) + " " + c.headers);
            const int expected = std::string(listening) == "0.0.0.0" ? c.on_every_address : c.on_loopback;
            for (const char* path : { "/", "/status.json" }) {
                const Reply reply = get(page.port(), path, c.headers);
                EXPECT_EQ(reply.status, expected) << path;
                if (expected != 200) {
                    EXPECT_EQ(reply.body.find("片段"), std::string::npos) << path;
                }
            }
        }
    }
}

// A Range of a thousand ranges is ignored: the plain page, once.
TEST_F(StatusPageTest, IgnoresARangeAndAnswersPipelinedRequestsInOrder)
{
    StatusPage page;
    std::string problem;
    ASSERT_TRUE(page.start("", 0, problem)) << problem;
    Reply plain = get(page.port(), "/", "Host: 127.0.0.1\r\n");
    ASSERT_EQ(plain.status, 200);
    std::string ranges = "Range: bytes=0-0";
    for (int i = 1; i < 1000; ++i) {
        ranges += "," + std::to_string(i) + "-" + std::to_string(i);
    }
    Reply ranged = get(page.port(), "/", "Host: 127.0.0.1\r\n" + ranges + "\r\n");
    EXPECT_EQ(ranged.status, 200);
    EXPECT_EQ(ranged.headers.count("content-range"), 0u);
    EXPECT_EQ(ranged.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(ranged.body, plain.body);

    // Three requests in one write: each answered, in order; then the connection closed.
    const std::string bytes = exchange(page.port(),
        "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        "HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n"
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::vector<Reply> got = replies(bytes, { true, false, true });
    ASSERT_EQ(got.size(), 3u) << bytes;
    EXPECT_EQ(got[0].status, 200);
    EXPECT_EQ(got[0].headers["content-type"], "application/json; charset=utf-8");
    EXPECT_EQ(nlohmann::json::parse(got[0].body)["today"]["made"], 1);
    EXPECT_EQ(got[1].status, 200);
    EXPECT_EQ(got[1].headers["content-length"], std::to_string(plain.body.size()));
    EXPECT_EQ(got[2].body, plain.body);
}

// A kept-alive connection is closed by the page once idle (under the time scale).
TEST_F(StatusPageTest, ClosesAKeptAliveConnectionOnceIdle)
{
    set_time_scale(0.1); // idle for 0.5 s
    StatusPage page;
    std::string problem;
    ASSERT_TRUE(page.start("", 0, problem)) << problem;
    const int fd = connect_to(page.port());
    ASSERT_TRUE(send_all(fd, "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string in;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        in.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(n, 0) << "the connection was not closed by the page";
    ::close(fd);
    const std::vector<Reply> got = replies(in, { true });
    ASSERT_EQ(got.size(), 1u) << in;
    EXPECT_EQ(got[0].status, 200);
    EXPECT_EQ(got[0].headers.count("connection"), 0u); // kept alive, until idle
}

// A port another listener holds, even one that would share it (SO_REUSEPORT), is refused, so
// that a second program on the same port ends instead of taking every other answer; the first
// page goes on answering.
TEST_F(StatusPageTest, APortThatIsTakenIsRefusedAndOnlyOnePageListensOnIt)
{
    StatusPage first;
    std::string problem;
    ASSERT_TRUE(first.start("", 0, problem)) << problem;
    StatusPage second;
    EXPECT_FALSE(second.start("", first.port(), problem));
    EXPECT_NE(problem.find(std::to_string(first.port())), std::string::npos) << problem;
    EXPECT_EQ(second.port(), 0);

    const int sharing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ASSERT_EQ(::setsockopt(sharing, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes), 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(first.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(sharing, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(errno, EADDRINUSE);
    ::close(sharing);
    EXPECT_EQ(get(first.port(), "/", "Host: 127.0.0.1\r\n").status, 200);
}

// An IPv6 address is said in brackets; a name under ".invalid" is refused before any lookup.
TEST_F(StatusPageTest, SaysAnIpv6AddressInBracketsAndRefusesANameUnderInvalid)
{
    {
        StatusPage page;
        std::string problem;
        ASSERT_TRUE(page.start("", 0, problem)) << problem;
        EXPECT_EQ(page.url(), "http://127.0.0.1:" + std::to_string(page.port()) + "/");
    }
    for (const char* address : { "::1", "[::1]" }) {
        StatusPage page;
        std::string problem;
        if (!page.start(address, 0, problem)) {
            GTEST_SKIP() << "no IPv6 loopback here: " << problem;
        }
        EXPECT_EQ(page.url(), "http://[::1]:" + std::to_string(page.port()) + "/");
        EXPECT_EQ(
            get(page.port(), "/", "Host: [::1]:" + std::to_string(page.port()) + "\r\n", AF_INET6).status,
            200);
    }
    for (const char* address : { "page.invalid", "PAGE.Invalid.", "invalid", "a.b.invalid" }) {
        StatusPage page;
        std::string problem;
        EXPECT_FALSE(page.start(address, 0, problem)) << address;
        EXPECT_NE(problem.find(".invalid are never looked up"), std::string::npos) << problem;
    }
}

// A reason of 10 MB is shown and served cut to a few KiB, at a character boundary.
TEST_F(StatusPageTest, ServesAFailuresReasonCutToAFewKib)
{
    test::RecordRow failed;
    failed.time = QDateTime::currentDateTime()
                      .addSecs(5)
                      .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                      .toStdString();
    failed.result = "failed";
    failed.source = "/素材/坏.mp4";
    failed.reason = "a";
    for (int i = 0; i < 10 * 1024 * 1024 / 2; ++i) { // 10 MB in GBK
        failed.reason += "错";
    }
    test::add_record_rows(dir.utf8() + "/data/record.db", { failed });
    StatusPage page;
    std::string problem;
    ASSERT_TRUE(page.start("", 0, problem)) << problem;
    const Reply html = get(page.port(), "/", "Host: 127.0.0.1\r\n");
    ASSERT_EQ(html.status, 200);
    EXPECT_LT(html.body.size(), 32u * 1024);
    EXPECT_NE(html.body.find("原因：a错错错"), std::string::npos);
    const Reply json = get(page.port(), "/status.json", "Host: 127.0.0.1\r\n");
    ASSERT_EQ(json.status, 200);
    EXPECT_LT(json.body.size(), 32u * 1024);
    // Whole characters only: the JSON is valid UTF-8 and its reason the start of the real one.
    const std::string reason = nlohmann::json::parse(json.body)["last_failure"]["reason"];
    const std::string mark = "…（已截断）";
    ASSERT_TRUE(reason.ends_with(mark)) << reason.size();
    EXPECT_EQ(
        failed.reason.compare(0, reason.size() - mark.size(), reason, 0, reason.size() - mark.size()), 0);
    EXPECT_GT(reason.size(), 2000u);
    EXPECT_LT(reason.size(), 8u * 1024);
}

// Idle clients above the bound are refused at once; those held and slow ones that send a head
// a byte at a time are closed at their deadlines, so that another client is answered, and the
// page never holds more than its bound of descriptors. The deadlines run under the time scale.
TEST_F(StatusPageTest, HeldAndSlowConnectionsNeitherTakeTheDescriptorsNorSilenceThePage)
{
    set_time_scale(0.1); // a head within 1 s, an idle keep-alive 0.5 s
    StatusPage page;
    std::string problem;
    ASSERT_TRUE(page.start("", 0, problem)) << problem;
    const int before = open_descriptors();
    std::atomic<int> most { 0 };
    std::atomic<bool> done { false };
    std::thread counter([&] {
        while (!done) {
            most = std::max(most.load(), open_descriptors());
            std::this_thread::sleep_for(5ms);
        }
    });

    // Slow clients first, so that they have places: a head of 400 bytes at one byte in 20 ms.
    constexpr int kSlow = 16;
    constexpr int kIdle = 100;
    std::atomic<int> slow_cut { 0 };
    std::vector<std::thread> slow;
    std::vector<int> slow_fds;
    for (int i = 0; i < kSlow; ++i) {
        slow_fds.push_back(connect_to(page.port()));
        ASSERT_GE(slow_fds.back(), 0);
    }
    for (const int fd : slow_fds) {
        slow.emplace_back([fd, &slow_cut] {
            const std::string head
                = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(360, 'x') + "\r\n\r\n";
            for (std::size_t i = 0; i < head.size(); ++i) {
                if (!send_all(fd, head.substr(i, 1))) {
                    ++slow_cut; // closed by the page before its head was whole
                    return;
                }
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) {
        idle.push_back(connect_to(page.port()));
        ASSERT_GE(idle.back(), 0);
    }

    // Another client, trying again while it is refused, is answered.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::wait_until(
        [&] {
            const int fd = connect_to(page.port());
            timeval wait { 0, 200000 };
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            const bool answered
                = send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                && read_to_end(fd).starts_with("HTTP/1.1 200 ");
            ::close(fd);
            return answered;
        },
        60s));
    std::printf("answered after %.2f s\n",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

    // Every idle client is closed by the page, none answered.
    for (const int fd : idle) {
        char byte = 0;
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
        ::close(fd);
    }
    for (std::thread& t : slow) {
        t.join();
    }
    for (const int fd : slow_fds) {
        ::close(fd);
    }
    done = true;
    counter.join();
    EXPECT_EQ(slow_cut.load(), kSlow);
    // Our clients' sockets, and at most the bound of the page's (32), its listener and its wake.
    EXPECT_LE(most.load() - before, kSlow + kIdle + 1 + 32 + 2 + 2) << "before " << before;
}

} // namespace
} // namespace xq
