// The HTTP core under the web clients: what each hop of a request carries, which redirects
// every client follows, and the numeric status the session client reports.
#include "web/http_exchange.h"
#include "web/http_request.h"
#include "web/scripted_request.h"
#include "web/segmented_downloader.h"

#include "base/encoding.h"
#include "tests/support/servers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

namespace xq {
namespace {

using namespace std::chrono_literals;
using test::RawRequest;
using test::RawServer;

// The request lines of the exchange, as the core is handed them.
std::vector<HeaderLine> caller_lines()
{
    // Each entry pairs a header's name with its whole line. The Referer carries a user, a password
    // and a fragment so that the test can see them removed. "X-Empty:" has no value, a form
    // libcurl takes as a request to leave the header out, yet the server has to receive it.
    return {
        { "Cookie", "Cookie: session=s1" },
        { "Authorization", "Authorization: Bearer t1" },
        { "Referer", "Referer: http://user:pw@127.0.0.1/page?key=k#frag" },
        { "Content-Type", "Content-Type: text/plain" },
        { "X-Empty", "X-Empty:" },
        { "X-Plain", "X-Plain: kept" },
        { "Proxy-Authorization", "Proxy-Authorization: Basic cDp3" },
    };
}

// Each hop carries what the policy lets it carry: a redirect to another site drops the
// site's secrets, a redirect that drops the body drops its type, the proxy's credentials never
// reach a server.
TEST(HttpCore, WhatEachHopCarries)
{
    // One server stands for the other site in all the cases, so its list of requests grows from
    // case to case.
    RawServer other(test::answer("200 OK", "there"));
    struct Case {
        const char* name;
        std::string status; // of the first answer
        bool to_other_site;
        std::string method;
        // Header values on the second request ("(none)": absent).
        std::string cookie, authorization, referer, content_type;
    };
    // The caller's Referer without its user, password and fragment; the query stays.
    const std::string referer = "http://127.0.0.1/page?key=k";
    // A 307 repeats the request with its body, so Content-Type stays even when the site changes. A
    // 303, or a 302 after POST, goes on without the body and loses the type. The last row combines
    // both rules: nothing but the plain headers is left.
    const std::vector<Case> cases = {
        { "307 on the same site", "307 Temporary Redirect", false, "POST", "session=s1", "Bearer t1", referer,
            "text/plain" },
        { "303 on the same site", "303 See Other", false, "POST", "session=s1", "Bearer t1", referer,
            "(none)" },
        { "302 after POST", "302 Found", false, "POST", "session=s1", "Bearer t1", referer, "(none)" },
        { "307 to another site", "307 Temporary Redirect", true, "POST", "(none)", "(none)", "(none)",
            "text/plain" },
        { "302 to another site", "302 Found", true, "POST", "(none)", "(none)", "(none)", "(none)" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A path alone keeps the redirect on the first server, a full address leads to the other
        // one. The string is declared before the server whose handler refers to it, so it outlives
        // that server.
        const std::string target = c.to_other_site ? other.url("/there") : "/here";
        // Only "/here" gets a final answer and any other path is redirected, so a chain on this
        // server ends after one hop.
        RawServer first([&](RawServer::Connection& conn, const RawRequest& req) {
            if (req.request_line().find("/here") != std::string::npos) {
                conn.send(test::http_response("200 OK", "here"));
            } else {
                conn.send(test::http_response(c.status, "", "Location: " + target + "\r\n"));
            }
        });
        // Taken before the exchange, because the other server still holds the requests of earlier
        // cases. In the last case it is 1, and the check below expects 2.
        const size_t before = other.requests().size();
        CurlTransfer transfer;
        Exchange x;
        x.url = first.url("/start");
        x.method = c.method;
        x.body = "payload";
        x.headers = caller_lines();
        // The result tests false when the exchange went through, so it must not be read as a
        // success flag.
        EXPECT_FALSE(send_exchange(transfer, x));
        const auto firsts = first.requests();
        ASSERT_FALSE(firsts.empty());
        const RawRequest& start = firsts.front();
        EXPECT_EQ(start.header("Cookie"), "session=s1");
        EXPECT_EQ(start.header("Referer"), referer);
        EXPECT_EQ(start.header("X-Empty"), "");
        EXPECT_EQ(start.header("X-Plain"), "kept");
        // libcurl adds an Accept header of its own unless it is told not to. The caller gave none,
        // so the server must see none.
        EXPECT_EQ(start.header("Accept"), "(none)");
        EXPECT_EQ(start.header("Expect"), "(none)");
        EXPECT_EQ(start.header("Proxy-Authorization"), "(none)");
        const auto seconds = c.to_other_site ? other.requests() : firsts;
        // On the same site both hops are in one list, hence 2. This has to be an ASSERT, since
        // back() on an empty list is undefined.
        ASSERT_EQ(seconds.size(), c.to_other_site ? before + 1 : 2u);
        const RawRequest& second = seconds.back();
        EXPECT_EQ(second.header("Cookie"), c.cookie);
        EXPECT_EQ(second.header("Authorization"), c.authorization);
        EXPECT_EQ(second.header("Referer"), c.referer);
        EXPECT_EQ(second.header("Content-Type"), c.content_type);
        EXPECT_EQ(second.header("X-Plain"), "kept");
        EXPECT_EQ(second.header("Proxy-Authorization"), "(none)");
    }
}

// Whether a header goes to the server, the proxy or nowhere, per kind of hop.
TEST(HttpCore, HeaderRoutes)
{
    // As the routes below show, the three flags say in order: same site, body dropped, sent
    // through a proxy. A default Hop behaves as the first request, on its own site and without a
    // proxy.
    const Hop first {};
    const Hop elsewhere { false, false, false };
    const Hop bodiless { true, true, false };
    const Hop proxied { true, false, true };
    struct Case {
        const char* name;
        Hop hop;
        HeaderRoute route;
    };
    // Names match in any case. Host is dropped on another site because it names the old server,
    // while Content-Type still goes there as long as the body does. An unlisted name such as
    // X-Other is passed on even to another site.
    const std::vector<Case> cases = {
        { "cookie", first, HeaderRoute::Server },
        { "Cookie", elsewhere, HeaderRoute::Drop },
        { "AUTHORIZATION", elsewhere, HeaderRoute::Drop },
        { "Referer", elsewhere, HeaderRoute::Drop },
        { "host", elsewhere, HeaderRoute::Drop },
        { "Content-Type", elsewhere, HeaderRoute::Server },
        { "Content-Type", bodiless, HeaderRoute::Drop },
        { "content-length", bodiless, HeaderRoute::Drop },
        { "Cookie", bodiless, HeaderRoute::Server },
        { "Proxy-Authorization", first, HeaderRoute::Drop },
        { "proxy-authorization", proxied, HeaderRoute::Proxy },
        { "X-Other", elsewhere, HeaderRoute::Server },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(route_header(c.name, c.hop), c.route) << c.name;
    }
}

// Every client follows the same redirects: 301, 302, 303, 307 and 308 with a usable
// Location, never another 3xx.
TEST(HttpCore, EveryClientFollowsTheSameRedirects)
{
    test::TempDir dir;
    const std::string body = "arrived";
    RawServer server([&](RawServer::Connection& c, const RawRequest& req) {
        const std::string line = req.request_line();
        if (line.find("/end") != std::string::npos) {
            c.send(test::http_response("200 OK", body));
            return;
        }
        // The path carries the status to answer with: from "/s/302" the three characters after
        // "/s/" give "302". The "/end" test comes first because that path has no "/s/" to cut at.
        const std::string status = line.substr(line.find("/s/") + 3, 3);
        // The Location is sent with every status, 300, 304 and 305 included, so a client that
        // stays does so because of the code and not for want of a target.
        c.send(test::http_response(status + " Moved", "", "Location: /end\r\n"));
    });
    using Fetch = std::function<bool(const std::string& url)>; // true when it arrived at /end
    // Each entry reduces one client's interface to a single question, whether the body of "/end"
    // arrived. Redirect answers have an empty body, so a client that stops at one cannot return
    // "arrived".
    const std::vector<std::pair<const char*, Fetch>> clients = {
        { "http_request",
            [](const std::string& url) {
                HttpRequest r;
                r.url = url;
                return http_request(r) == "arrived";
            } },
        { "scripted_request",
            [](const std::string& url) {
                ScriptedRequest r;
                r.url = url;
                return scripted_request(r) == "arrived";
            } },
        { "segmented downloader",
            [&dir](const std::string& url) {
                DownloadTaskList list;
                // Starts at a value other than 0, so a download that never reports an end does not
                // count as arrived.
                std::atomic<int> final_kind { 2 };
                const int index = SegmentedDownloader(list).start(
                    url, dir.utf8() + "/f", 1, [&](int, int kind, int, int) {
                        // Kind 1 is passed over, so the value left at the end is the last report
                        // of another kind; 0 is the one that counts as arrival.
                        if (kind != 1) {
                            final_kind = kind;
                        }
                    });
                // The wait stands first in the condition, so final_kind is read only after the
                // task has ended within the 30 seconds.
                return list.wait(index, 30s) && final_kind == 0;
            } },
    };
    for (const auto& [name, fetch] : clients) {
        for (const int status : { 300, 301, 302, 303, 304, 305, 307, 308 }) {
            const bool followed = status != 300 && status != 304 && status != 305;
            EXPECT_EQ(fetch(server.url("/s/" + std::to_string(status))), followed) << name << " " << status;
        }
    }
}

// The session client's numeric status: the final response's code, 0 whenever the status is a
// failure text (also after a body that could not be read whole).
TEST(HttpCore, NumericStatusOfTheSessionClient)
{
    RawServer ok(test::answer("200 OK", "fine"));
    RawServer missing(test::answer("404 Not Found", "gone"));
    RawServer odd(test::answer("712 Custom", "odd"));
    RawServer large(test::answer("200 OK", std::string(4096, 'x')));
    RawServer redirect(test::answer("302 Found", "", "Location: /next\r\n"));
    struct Case {
        const char* name;
        std::string url;
        std::size_t max_body;
        bool no_redirect;
        std::string status;
        int code;
    };
    // The client's own failure texts also begin with a number, such as 711 or 713. A server's real
    // "712 Custom" must still give 712, so the code cannot be worked out from the text alone. With
    // 4096 bytes against a limit of 1000 the status becomes the 713 text and the code 0, although
    // the server answered 200.
    const std::vector<Case> cases = {
        { "200", ok.url("/"), 1 << 20, false, "200 OK", 200 },
        { "404", missing.url("/"), 1 << 20, false, "404 Not Found", 404 },
        { "a code of the failure range", odd.url("/"), 1 << 20, false, "712 Custom", 712 },
        { "302 not followed", redirect.url("/"), 1 << 20, true, "302 Found", 302 },
        { "body too large", large.url("/"), 1000, false, gbk("713 读取数据失败!"), 0 },
        { "nothing listens", "http://127.0.0.1:" + std::to_string(test::free_port()) + "/", 1 << 20, false,
            gbk("711 发送请求失败!"), 0 },
        { "bad address", "nonsense", 1 << 20, false, gbk("701 解析URL地址失败!"), 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest r;
        r.url = c.url;
        r.max_body_bytes = c.max_body;
        r.no_redirect = c.no_redirect;
        HttpResult out;
        // -1 is neither a status nor the 0 of a failure, so a call that leaves the field untouched
        // fails the check.
        out.status_code = -1;
        http_request(r, out);
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.status_code, c.code);
    }
}

} // namespace
} // namespace xq
