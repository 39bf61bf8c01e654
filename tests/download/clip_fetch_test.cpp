// One clip fetch on its own: the exact bytes a clip request puts on the wire, and the reason a
// failed fetch gives for each way a server can fail it.
#include "download/download_internal.h"

#include "base/encoding.h"
#include "tests/support/servers.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace xq {
namespace {

using test::RawRequest;
using test::RawServer;

std::string target_of(const RawRequest& req)
{
    const std::string line = req.request_line();
    return line.substr(4, line.rfind(' ') - 4);
}

// A clip request is libcurl's plain GET: request line, Host and "Accept: */*", nothing else;
// the credentials written into the address and the hop of a redirect add nothing.
TEST(ClipFetch, RequestBytes)
{
    RawServer server([](RawServer::Connection& c, const RawRequest& req) {
        if (target_of(req) == "/start") {
            c.send(test::http_response("302 Found", "", "Location: /clip.mp4\r\n"));
        } else {
            c.send(test::http_response("200 OK", "clip bytes"));
        }
    });
    test::TempDir dir;
    std::string url = server.url("/start");
    url.replace(url.find("127.0.0.1"), 9, "user:secret@127.0.0.1");
    const ClipResult result = download_clip(url, dir.path(), "c.mp4");
    EXPECT_EQ(result.outcome, ClipOutcome::Placed) << result.reason;
    const std::vector<RawRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string host = "Host: " + server.host() + "\r\n";
    EXPECT_EQ(requests[0].raw(), "GET /start HTTP/1.1\r\n" + host + "Accept: */*\r\n\r\n");
    EXPECT_EQ(requests[1].raw(), "GET /clip.mp4 HTTP/1.1\r\n" + host + "Accept: */*\r\n\r\n");
}

// The reason of each failed fetch, and a redirect to another site asks nothing of that site.
TEST(ClipFetch, ReasonsOfFailures)
{
    RawServer other(test::answer("200 OK", "elsewhere"));
    RawServer server([&](RawServer::Connection& c, const RawRequest& req) {
        const std::string target = target_of(req);
        if (target == "/404") {
            c.send(test::http_response("404 Not Found", "<html>missing</html>"));
        } else if (target == "/no-location") {
            c.send(test::http_response("302 Found", "moved"));
        } else if (target == "/empty") {
            c.send(test::http_response("200 OK", ""));
        } else if (target == "/short") {
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'x'));
            c.close_after();
        } else if (target == "/stall") {
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
            c.stay_silent();
        } else if (target == "/loop") {
            c.send(test::http_response("302 Found", "", "Location: /loop\r\n"));
        } else if (target == "/ten") {
            c.send(test::http_response("302 Found", "", "Location: /9\r\n"));
        } else if (target.size() == 2 && target[1] >= '1' && target[1] <= '9') {
            // /9 ... /1 redirect down to /0: ten redirects in all from /ten.
            c.send(
                test::http_response("302 Found", "", "Location: /" + std::string(1, target[1] - 1) + "\r\n"));
        } else if (target == "/0") {
            c.send(test::http_response("200 OK", "arrived"));
        } else if (target == "/elsewhere") {
            c.send(test::http_response("302 Found", "", "Location: " + other.url("/clip.mp4") + "\r\n"));
        }
    });
    test::TempDir dir;
    ClipFetchLimits limits;
    limits.idle_timeout = std::chrono::milliseconds(1); // libcurl's speed check: 2 s at the least
    const std::string away = gbk("转向其他网站或次数过多");
    const struct {
        const char* target;
        std::string reason;
    } cases[] = {
        { "/404", gbk("服务器答复404") },
        { "/no-location", gbk("服务器答复302") },
        { "/empty", gbk("内容为空") },
        { "/short", gbk("传输失败：") + curl_easy_strerror(CURLE_PARTIAL_FILE) },
        { "/stall", gbk("传输失败：") + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT) },
        { "/loop", away },
        { "/ten", "" },
        { "/elsewhere", away },
    };
    for (const auto& c : cases) {
        const ClipResult result = download_clip(server.url(c.target), dir.path(), "c.mp4", limits);
        EXPECT_EQ(result.reason, c.reason) << c.target;
        EXPECT_EQ(result.outcome, c.reason.empty() ? ClipOutcome::Placed : ClipOutcome::Failed) << c.target;
    }
    EXPECT_TRUE(other.requests().empty());
}

} // namespace
} // namespace xq
