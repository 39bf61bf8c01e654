/*
 * Runs http_request, and in a few tests scripted_request and CurlTransfer, against small servers
 * on the local machine, then compares both ends: the bytes a server received and the result the
 * caller got back. A typical test starts a server with a handler, fills a request, makes the call
 * and reads the server's list of received requests, so the order and number of calls matter
 * wherever one server handles several cases. Failures are expected as a status text starting with
 * 701, 710, 711, 712 or 713 rather than as exceptions; only a stopped job throws. A few tests
 * change process-wide state, such as the time scale, the test CA file or an environment variable,
 * and put it back before they end.
 */
#include "web/http_request.h"
#include "web/scripted_request.h"

#include "base/encoding.h"
#include "base/job.h"
#include "tests/support/servers.h"
#include "web/curl_transfer.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <sys/resource.h>
#include <sys/socket.h>
#include <future>

namespace xq {
namespace {

using test::RawRequest;
using test::RawServer;

// Each constant is a whole header line with its line end, so expected request heads are built by
// plain concatenation and compared byte for byte.
const std::string kUserAgent
    = "User-Agent: Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; WOW64; Trident/5.0)\r\n";
const std::string kAccept = "Accept: text/html, application/xhtml+xml, */*\r\n";
const std::string kEncoding = "Accept-Encoding: identity\r\n";
const std::string kLanguage = "Accept-Language: zh-cn\r\n";
// Kept out of kDefaults because it belongs to POST only, where it goes between the language and
// cache lines; POST cases that expect it therefore spell out the full sequence.
const std::string kForm = "Content-Type: application/x-www-form-urlencoded\r\n";
const std::string kCache = "Cache-Control: no-cache\r\n";
// The order is part of what is tested: the default headers go out in this sequence. The strings it
// joins must stay defined above it, as globals in one source file are initialised from top to
// bottom.
const std::string kDefaults = kUserAgent + kAccept + kEncoding + kLanguage + kCache;

// Expected statuses are written in this source as UTF-8, while http_request reports them in GBK;
// without this conversion the comparison of the Chinese part would fail.
std::string failure(const char* utf8)
{
    return gbk(utf8);
}

// What the server received for one request, given the request with `{url}` in its url.
TEST(HttpRequest, RequestOnTheWire)
{
    // One row of the table: setup changes a request whose url is already filled in, and head and
    // body are what must arrive at the server.
    struct Case {
        const char* name;
        std::function<void(HttpRequest&)> setup;
        std::string head; // "{host}" stands for 127.0.0.1:port
        std::string body;
    };
    const std::string host = "Host: {host}\r\n";
    // The expected heads share one layout: request line, Host, the caller's own headers, the
    // defaults the caller has not supplied, then Content-Length or Cookie. A caller's header thus
    // moves its name to the front and removes the default of the same name.
    const std::vector<Case> cases = {
        { "get with every default", [](HttpRequest&) {},
            "GET /p?q=1 HTTP/1.1\r\n" + host + kDefaults + "\r\n", "" },
        { "post carries the form type",
            [](HttpRequest& r) {
                // Method numbers as this table shows them on the wire: 1 is POST, 2 HEAD, 3 PUT, 4
                // OPTIONS, 5 DELETE; an untouched method gives GET, and so does 9.
                r.method = 1;
                r.body = "a=1&b=2";
            },
            "POST /p?q=1 HTTP/1.1\r\n" + host + kUserAgent + kAccept + kEncoding + kLanguage + kForm + kCache
                + "Content-Length: 7\r\n\r\n",
            "a=1&b=2" },
        { "put carries no content type",
            [](HttpRequest& r) {
                r.method = 3;
                r.body = "x";
            },
            "PUT /p?q=1 HTTP/1.1\r\n" + host + kDefaults + "Content-Length: 1\r\n\r\n", "x" },
        { "lower-case caller header keeps the default out and is capitalised",
            [](HttpRequest& r) {
                // Matching against the defaults must ignore letter case. The caller's type is sent
                // as Content-Type and the form type is missing from the expected head; with a
                // case-sensitive match the server would get two content types.
                r.method = 1;
                r.headers = "content-type: application/json\r\nx-requested-with: yes";
                r.body = "{}";
            },
            "POST /p?q=1 HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nX-Requested-With: yes\r\n"
                + kDefaults + "Content-Length: 2\r\n\r\n",
            "{}" },
        { "lower-case user agent replaces the default", [](HttpRequest& r) { r.headers = "user-agent: me"; },
            "GET /p?q=1 HTTP/1.1\r\n" + host + "User-Agent: me\r\n" + kAccept + kEncoding + kLanguage + kCache
                + "\r\n",
            "" },
        { "keep-alive connection header is dropped before the defaults",
            [](HttpRequest& r) { r.headers = "Connection: keep-alive\r\nX-A: 1"; },
            "GET /p?q=1 HTTP/1.1\r\n" + host + "X-A: 1\r\n" + kDefaults + "\r\n", "" },
        { "another connection value is sent", [](HttpRequest& r) { r.headers = "Connection: close"; },
            "GET /p?q=1 HTTP/1.1\r\n" + host + "Connection: close\r\n" + kDefaults + "\r\n", "" },
        { "keep-alive as the last line of a normalised block stays",
            [](HttpRequest& r) {
                // Differs from the dropped keep-alive above in two ways: no line end follows the
                // line, and the defaults that would come after it are switched off.
                r.headers = "Connection: keep-alive";
                r.add_default_headers = false;
            },
            "GET /p?q=1 HTTP/1.1\r\n" + host + "Connection: keep-alive\r\n\r\n", "" },
        { "lines without a colon are dropped when normalising",
            [](HttpRequest& r) {
                // With normalising on, a line without a colon vanishes silently and the rest is
                // sent. The same line with normalising off makes the call fail with 710, as
                // RefusedAndMalformedInput checks.
                r.headers = "junk\r\nx-b: 2";
                r.add_default_headers = false;
            },
            "GET /p?q=1 HTTP/1.1\r\n" + host + "X-B: 2\r\n\r\n", "" },
        { "names keep their case without normalising",
            [](HttpRequest& r) {
                // The header with an empty value must reach the server. libcurl reads a line with
                // nothing after the colon as an order to leave that header out, so such a line
                // cannot be handed to it as it stands.
                r.headers = "x-b: 2\r\nx-empty:";
                r.add_default_headers = false;
                r.normalize_headers = false;
            },
            "GET /p?q=1 HTTP/1.1\r\n" + host + "x-b: 2\r\nx-empty:\r\n\r\n", "" },
        { "cookies come last", [](HttpRequest& r) { r.cookies = "a=1; b=2"; },
            "GET /p?q=1 HTTP/1.1\r\n" + host + kDefaults + "Cookie: a=1; b=2\r\n\r\n", "" },
        { "cookies that carry their own prefix", [](HttpRequest& r) { r.cookies = "Cookie: a=1"; },
            "GET /p?q=1 HTTP/1.1\r\n" + host + kDefaults + "Cookie: a=1\r\n\r\n", "" },
        { "a caller cookie header wins over the cookies",
            [](HttpRequest& r) {
                // The two sources are not merged: the header is sent under its capitalised name
                // and a=1 appears nowhere in the request.
                r.headers = "cookie: x=9";
                r.cookies = "a=1";
            },
            "GET /p?q=1 HTTP/1.1\r\n" + host + "Cookie: x=9\r\n" + kDefaults + "\r\n", "" },
        { "server credentials",
            [](HttpRequest& r) {
                r.user = "user";
                // The percent sequence and the extra colon show that the password is encoded as
                // given: %3A is not decoded to a colon, and the second colon is not escaped.
                r.password = "p%3A:w";
                r.add_default_headers = false;
            },
            "GET /p?q=1 HTTP/1.1\r\n" + host + "Authorization: Basic " + base64_encode("user:p%3A:w")
                + "\r\n\r\n",
            "" },
        { "credentials need both parts",
            [](HttpRequest& r) {
                // A user without a password adds no Authorization line at all, rather than one
                // with an empty password.
                r.user = "user";
                r.add_default_headers = false;
            },
            "GET /p?q=1 HTTP/1.1\r\n" + host + "\r\n", "" },
        { "body bytes win over the body and go out unchanged",
            [](HttpRequest& r) {
                r.method = 1;
                r.body = "text";
                // The explicit length is needed because the first byte is NUL; built from the
                // literal alone, the string would be empty. The expected Content-Length of 4
                // counts the NUL as well.
                r.body_bytes = std::string("\0\x01\xFFz", 4);
                r.add_default_headers = false;
            },
            "POST /p?q=1 HTTP/1.1\r\n" + host + "Content-Length: 4\r\n\r\n", std::string("\0\x01\xFFz", 4) },
        { "head", [](HttpRequest& r) { r.method = 2; },
            "HEAD /p?q=1 HTTP/1.1\r\n" + host + kDefaults + "\r\n", "" },
        { "delete", [](HttpRequest& r) { r.method = 5; },
            "DELETE /p?q=1 HTTP/1.1\r\n" + host + kDefaults + "\r\n", "" },
        { "options", [](HttpRequest& r) { r.method = 4; },
            "OPTIONS /p?q=1 HTTP/1.1\r\n" + host + kDefaults + "\r\n", "" },
        { "method 9 sends a get", [](HttpRequest& r) { r.method = 9; },
            "GET /p?q=1 HTTP/1.1\r\n" + host + kDefaults + "\r\n", "" },
        { "spaces and Chinese in the url are percent-encoded in UTF-8",
            [](HttpRequest& r) {
                // Appends to the url that the loop set before calling setup. The character arrives
                // as two GBK bytes and must leave as the three UTF-8 bytes E4 B8 AD, so the url is
                // converted before it is escaped.
                r.url += gbk("&t=a b中");
                r.add_default_headers = false;
            },
            "GET /p?q=1&t=a%20b%E4%B8%AD HTTP/1.1\r\n" + host + "\r\n", "" },
    };
    // One server answers the whole table, so its list of requests grows by one with each case.
    RawServer server(test::answer("200 OK", "ok"));
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        HttpRequest r;
        r.url = server.url("/p?q=1");
        c.setup(r);
        HttpResult out;
        http_request(r, out);
        EXPECT_EQ(out.status, "200 OK");
        auto requests = server.requests();
        // Stops the test when a case sent no request or more than one; otherwise back() could
        // return the previous case's request, and on an empty list it would be undefined.
        ASSERT_EQ(requests.size(), i + 1);
        // The port is known only at run time, so the placeholder in the expected head is filled in
        // here.
        EXPECT_EQ(requests.back().head, test::replace_host(c.head, server.host()));
        EXPECT_EQ(requests.back().body, c.body);
    }
}

// Checks how one response is spread over the result fields, and how merge_sent_cookies changes the
// two cookie fields.
TEST(HttpRequest, ResponseOutputsAndCookieMerge)
{
    RawServer server([](RawServer::Connection& c, const RawRequest& req) {
        if (req.request_line().starts_with("GET /missing")) {
            c.send(test::http_response("404 Not Found", "no such page"));
            return;
        }
        // The body is 9 bytes, 4 + NUL + 4, and needs its length spelled out to keep the part
        // after the NUL.
        c.send(test::http_response("200 OK", std::string("body\0tail", 9),
            "Set-Cookie: a=1; path=/\r\nSet-Cookie: b=2\r\nX-Empty: \r\n"));
    });
    struct Case {
        bool merge;
        std::string new_cookies, cookies;
    };
    // The request sends a=0 and c=3, the server sets a=1 and b=2. With merging, the server's
    // cookies come first, its a=1 replaces a=0, and c=3 is appended, in both fields. Without
    // merging, new_cookies holds just what the server set and cookies stays as it was sent.
    for (const Case& c :
        { Case { true, "a=1; b=2; c=3", "a=1; b=2; c=3" }, Case { false, "a=1; b=2", "a=0; c=3" } }) {
        HttpRequest r;
        r.url = server.url("/");
        r.cookies = "a=0; c=3";
        r.merge_sent_cookies = c.merge;
        HttpResult out;
        // A response that is no redirect must leave an existing location alone, so a marker is put
        // in first and looked for after the call.
        out.location = "kept";
        // The returned text ends at the first NUL, while response_bytes below holds all 9 bytes;
        // binary data has to be taken from there.
        EXPECT_EQ(http_request(r, out), "body");
        EXPECT_EQ(out.status, "200 OK");
        EXPECT_EQ(out.response_bytes, std::string("body\0tail", 9));
        EXPECT_EQ(out.new_cookies, c.new_cookies);
        EXPECT_EQ(out.cookies, c.cookies);
        EXPECT_EQ(out.location, "kept");
        // The block is kept as received: status line first, the empty header with its trailing
        // space, and the blank line that ends it.
        EXPECT_EQ(out.response_headers,
            "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nSet-Cookie: a=1; path=/\r\nSet-Cookie: b=2\r\nX-Empty: "
            "\r\n\r\n");
    }
    HttpRequest r;
    r.url = server.url("/missing");
    HttpResult out;
    // An error status is still an answer: the body is returned and the server's own status text is
    // reported, not one of the failure texts.
    EXPECT_EQ(http_request(r, out), "no such page");
    EXPECT_EQ(out.status, "404 Not Found");
}

// Covers a redirect that is not followed, one that turns a POST into a GET, one that keeps method
// and body, one to another site and one that never ends. The blocks share one server, so request
// counts carry over from block to block.
TEST(HttpRequest, Redirects)
{
    RawServer other(test::answer("200 OK", "elsewhere"));
    const std::string other_url = other.url("/x");
    // The spaces around each path make the search match the whole target in "GET /from HTTP/1.1"
    // and not a longer path that starts the same way.
    RawServer server([&](RawServer::Connection& c, const RawRequest& req) {
        const std::string line = req.request_line();
        if (line.find(" /from ") != std::string::npos) {
            c.send(test::http_response("302 Found", "moved", "Location: /to\r\nSet-Cookie: s=1\r\n"));
        } else if (line.find(" /away ") != std::string::npos) {
            c.send(test::http_response("302 Found", "", "Location: " + other_url + "\r\n"));
        } else if (line.find(" /loop ") != std::string::npos) {
            // Points back at itself, so the chain ends only when the client gives up.
            c.send(test::http_response("301 Moved Permanently", "", "Location: /loop\r\n"));
        } else if (line.find(" /keep ") != std::string::npos) {
            c.send(test::http_response("307 Temporary Redirect", "", "Location: /to\r\n"));
        } else {
            c.send(test::http_response("200 OK", "target"));
        }
    });

    {
        HttpRequest r;
        r.url = server.url("/from");
        // The redirect itself is the result here: its body, status, Location and cookie are handed
        // to the caller, and the target is never requested.
        r.no_redirect = true;
        HttpResult out;
        EXPECT_EQ(http_request(r, out), "moved");
        EXPECT_EQ(out.status, "302 Found");
        EXPECT_EQ(out.location, "/to");
        EXPECT_EQ(out.new_cookies, "s=1");
        EXPECT_EQ(server.requests().size(), 1u);
    }
    {
        // Followed: a POST turns into a GET without body; the cookies set on the way travel on
        // with the caller's cookies in one Cookie line.
        HttpRequest r;
        r.url = server.url("/from");
        r.method = 1;
        r.body = "k=v";
        r.cookies = "a=0";
        HttpResult out;
        EXPECT_EQ(http_request(r, out), "target");
        EXPECT_EQ(out.status, "200 OK");
        // After a followed redirect the result describes the final answer, so the Location seen on
        // the way is not reported.
        EXPECT_EQ(out.location, "");
        auto reqs = server.requests();
        // One request is left from the block above; this call adds two, the POST at index 1 and
        // the GET at index 2.
        ASSERT_EQ(reqs.size(), 3u);
        EXPECT_EQ(reqs[1].request_line(), "POST /from HTTP/1.1");
        EXPECT_EQ(reqs[1].body, "k=v");
        EXPECT_EQ(reqs[2].request_line(), "GET /to HTTP/1.1");
        EXPECT_EQ(reqs[2].body, "");
        // The cookie set by the 302 comes before the caller's own.
        EXPECT_EQ(reqs[2].header("Cookie"), "s=1; a=0");
    }
    {
        HttpRequest r;
        r.url = server.url("/keep");
        // A 307 repeats the request as it was, so both the PUT and its body must arrive at the new
        // path, unlike the 302 above.
        r.method = 3;
        r.body = "put-body";
        EXPECT_EQ(http_request(r), "target");
        auto reqs = server.requests();
        EXPECT_EQ(reqs.back().request_line(), "PUT /to HTTP/1.1");
        EXPECT_EQ(reqs.back().body, "put-body");
    }
    {
        // Another site gets neither the cookies nor the credentials.
        HttpRequest r;
        r.url = server.url("/away");
        r.cookies = "secret=1";
        r.user = "u";
        r.password = "p";
        HttpResult out;
        EXPECT_EQ(http_request(r, out), "elsewhere");
        auto first = server.requests().back();
        EXPECT_EQ(first.header("Cookie"), "secret=1");
        // header() gives "(none)" for a header that is not there, so this says that the
        // credentials did go to the first server. Without it, the checks on the second server
        // would pass even if no credentials were ever sent.
        EXPECT_NE(first.header("Authorization"), "(none)");
        ASSERT_EQ(other.requests().size(), 1u);
        EXPECT_EQ(other.requests()[0].header("Cookie"), "(none)");
        EXPECT_EQ(other.requests()[0].header("Authorization"), "(none)");
    }
    {
        HttpRequest r;
        r.url = server.url("/loop");
        HttpResult out;
        EXPECT_EQ(http_request(r, out), "");
        // Giving up on the endless chain is reported like a server that did not answer, with an
        // empty text.
        EXPECT_EQ(out.status, failure("712 服务器未响应!"));
    }
}

// A chat robot's address carries its key in the query; a redirect to another site must not
// carry it (nor the caller's Host, nor the old body's headers) there.
TEST(HttpRequest, RedirectToAnotherSiteCarriesNoSecrets)
{
    RawServer other(test::answer("200 OK", "elsewhere"));
    // Paths other than /same and /landed, among them /send, are redirected to the second server.
    RawServer robot([&](RawServer::Connection& c, const RawRequest& req) {
        if (req.request_line().find(" /same ") != std::string::npos) {
            c.send(test::http_response("302 Found", "", "Location: /landed\r\n"));
        } else if (req.request_line().find(" /landed ") != std::string::npos) {
            c.send(test::http_response("200 OK", "landed"));
        } else {
            c.send(test::http_response("302 Found", "moved", "Location: " + other.url("/x") + "\r\n"));
        }
    });
    const std::string robot_url = robot.url("/send?key=SECRETKEY");
    HttpRequest r;
    r.url = robot_url;
    r.method = 1;
    r.body = "{\"msgtype\":\"text\"}";
    // Three headers with different fates: the Referer holds the keyed address and must go, the
    // Host names the old server and must be replaced, and X-Kept must survive, which shows that
    // the caller's headers are not simply all thrown away.
    r.headers = "Referer: " + robot_url + "\r\nHost: " + robot.host() + "\r\nX-Kept: 1";
    HttpResult out;
    EXPECT_EQ(http_request(r, out), "elsewhere");
    ASSERT_EQ(other.requests().size(), 1u);
    const RawRequest hop = other.requests()[0];
    EXPECT_EQ(hop.request_line(), "GET /x HTTP/1.1");
    EXPECT_EQ(hop.header("Referer"), "(none)");
    // The caller's Host named the first server; the second must see its own address.
    EXPECT_EQ(hop.header("Host"), other.host());
    EXPECT_EQ(hop.header("Content-Type"), "(none)");
    EXPECT_EQ(hop.header("Content-Length"), "(none)");
    EXPECT_EQ(hop.header("X-Kept"), "1");
    // Searches the whole head, so the key would also be found in a header that the checks above do
    // not name.
    EXPECT_EQ(hop.head.find("SECRETKEY"), std::string::npos);

    // On the same site the Referer stays; a body that became a GET leaves its headers behind.
    HttpRequest same;
    same.url = robot.url("/same");
    same.method = 1;
    same.body = "a=1";
    // The length is right for the 3-byte body of the POST. On the GET that follows it would
    // announce a body that never comes, and the server could wait for it.
    same.headers = "Referer: " + robot_url + "\r\nContent-Length: 3";
    EXPECT_EQ(http_request(same), "landed");
    const RawRequest landed = robot.requests().back();
    EXPECT_EQ(landed.request_line(), "GET /landed HTTP/1.1");
    EXPECT_EQ(landed.header("Referer"), robot_url);
    EXPECT_EQ(landed.header("Content-Type"), "(none)");
    EXPECT_EQ(landed.header("Content-Length"), "(none)");

    // A caller that forbids redirects gets the robot's own answer and nothing goes elsewhere.
    HttpRequest fixed = r;
    fixed.no_redirect = true;
    HttpResult fixed_out;
    EXPECT_EQ(http_request(fixed, fixed_out), "moved");
    EXPECT_EQ(fixed_out.status, "302 Found");
    // Still the single request from the first call.
    EXPECT_EQ(other.requests().size(), 1u);
}

// Credentials are taken from user and password alone; a name and password written into an address
// are not sent, whether the caller's url or a Location header holds them.
TEST(HttpRequest, CredentialsOnlyFromTheParameters)
{
    RawServer other(test::answer("200 OK", "other"));
    RawServer server([&](RawServer::Connection& c, const RawRequest& req) {
        if (req.request_line().find(" /hop ") != std::string::npos) {
            c.send(
                test::http_response("302 Found", "", "Location: http://evil:pw@" + other.host() + "/x\r\n"));
        } else {
            c.send(test::http_response("200 OK", "ok"));
        }
    });
    HttpRequest r;
    r.url = "http://name:secret@" + server.host() + "/";
    EXPECT_EQ(http_request(r), "ok");
    EXPECT_EQ(server.requests().back().header("Authorization"), "(none)");

    // The url still contains name:secret, so this also shows that the parameters are used and not
    // mixed with the part in the url.
    r.user = "u";
    r.password = "p";
    EXPECT_EQ(http_request(r), "ok");
    EXPECT_EQ(server.requests().back().header("Authorization"), "Basic " + base64_encode("u:p"));

    // The second server must see no Authorization although the Location names a user for it.
    HttpRequest hop;
    hop.url = server.url("/hop");
    EXPECT_EQ(http_request(hop), "other");
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(other.requests()[0].header("Authorization"), "(none)");
}

TEST(HttpRequest, NulInTheUrlIsRefused)
{
    RawServer server(test::answer("200 OK", "ok"));
    HttpRequest r;
    // The length argument keeps the NUL inside the url. libcurl takes the url as a C string, so
    // without a check beforehand the request would quietly go to /a instead.
    r.url = server.url("/a") + std::string("\0/b", 3);
    HttpResult out;
    EXPECT_EQ(http_request(r, out), "");
    EXPECT_EQ(out.status, failure("710 设置协议头失败!"));
    // The refusal comes before a connection is opened, not after.
    EXPECT_EQ(server.connections(), 0);
}

// A page that declares UTF-8 in a meta tag is returned as GBK text; a page without a declaration
// that counts is returned as it came. response_bytes holds the unconverted body either way.
TEST(HttpRequest, DeclaredCharset)
{
    const std::string chinese_utf8 = "中文";
    const std::string utf8_page
        = "<html><head><meta charset=\"utf-8\"></head><body>" + chinese_utf8 + "</body></html>";
    // The tag starts at offset 1106, 6 bytes of <html> plus 1100 spaces, which is too far into the
    // page to count, so the text stays UTF-8.
    const std::string late_page = "<html>" + std::string(1100, ' ') + "<meta charset=utf-8>" + chinese_utf8;
    const std::string gb_page
        = "<meta http-equiv=Content-Type content=\"text/html; charset=gb2312\">" + gbk("中文");
    // A charset name that cannot be resolved leaves the text unchanged instead of failing the call
    // or emptying the result.
    const std::string unknown_page = "<meta charset=\"x-no-such-set\">" + chinese_utf8;
    // GBK characters outside GB2312 (traditional ones, 镕): pages naming GB2312 in any letter
    // case, or another name of GBK, are GBK as browsers read them, and stay byte for byte.
    const std::string gbk_only = gbk("書镕");
    const std::string upper_gb_page = "<META CHARSET=GB2312>" + gbk_only;
    // The final 0x81 is the first half of a two-byte GBK character with nothing after it. Decoding
    // and encoding again would alter or lose it, so the page passes only if no conversion takes
    // place.
    const std::string upper_gbk_page = "<meta charset=\"GBK\">" + gbk_only + "\x81";
    const std::string x_gbk_page = "<meta charset=x-gbk>" + gbk_only;
    // JSON in UTF-8 has no meta tag and must come back in UTF-8; guessing the encoding from the
    // bytes would break this case.
    const std::string json = "{\"name\":\"" + chinese_utf8 + "\"}";
    // The tag and its charset on one line, in any letter case; a line end between them is no
    // declaration, nor is a charset outside a meta tag.
    const std::string mixed_case_page = "<Meta Content='text/html' CharSet='UTF-8'>" + chinese_utf8;
    const std::string split_page = "<meta\ncharset=utf-8>" + chinese_utf8;
    const std::string no_tag_page = "<p>charset=utf-8</p>" + chinese_utf8;
    // body is what the server sends, text is what the call must return; equal members mean that no
    // conversion is expected.
    struct Case {
        std::string body, text;
    };
    const Case cases[] = {
        { utf8_page, "<html><head><meta charset=\"utf-8\"></head><body>" + gbk("中文") + "</body></html>" },
        { late_page, late_page },
        { gb_page, gb_page },
        { unknown_page, unknown_page },
        { upper_gb_page, upper_gb_page },
        { upper_gbk_page, upper_gbk_page },
        { x_gbk_page, x_gbk_page },
        { json, json },
        { mixed_case_page, "<Meta Content='text/html' CharSet='UTF-8'>" + gbk("中文") },
        { split_page, split_page },
        { no_tag_page, no_tag_page },
    };
    for (const Case& c : cases) {
        RawServer server(test::answer("200 OK", c.body));
        HttpRequest r;
        r.url = server.url("/");
        HttpResult out;
        EXPECT_EQ(http_request(r, out), c.text);
        EXPECT_EQ(out.response_bytes, c.body);
    }
}

// Input that cannot form a request fails before the network is touched. A url that cannot be taken
// apart gives 701; line breaks in the url, a header value or the cookies give 710, as does a raw
// line without a colon.
TEST(HttpRequest, RefusedAndMalformedInput)
{
    RawServer server(test::answer("200 OK", "ok"));
    struct Case {
        const char* name;
        std::function<void(HttpRequest&)> setup;
        std::string status;
    };
    // A tab and a line break in the url end differently, 701 against 710, so the line break has to
    // be noticed before the url is parsed.
    const std::vector<Case> cases = {
        { "no scheme", [&](HttpRequest& r) { r.url = server.host() + "/"; },
            failure("701 解析URL地址失败!") },
        { "other scheme", [&](HttpRequest& r) { r.url = "ftp://" + server.host() + "/"; },
            failure("701 解析URL地址失败!") },
        { "no host", [](HttpRequest& r) { r.url = "http://:8080/x"; }, failure("701 解析URL地址失败!") },
        { "tab in url", [&](HttpRequest& r) { r.url += "\tx"; }, failure("701 解析URL地址失败!") },
        { "line break in url", [&](HttpRequest& r) { r.url += "\r\nX-Injected: 1"; },
            failure("710 设置协议头失败!") },
        { "line feed in a header value", [](HttpRequest& r) { r.headers = "X-A: 1\nX-Injected: 1"; },
            failure("710 设置协议头失败!") },
        { "carriage return in a header value", [](HttpRequest& r) { r.headers = "X-A: 1\rX-Injected: 1"; },
            failure("710 设置协议头失败!") },
        { "line break in the cookies", [](HttpRequest& r) { r.cookies = "a=1\r\nX-Injected: 1"; },
            failure("710 设置协议头失败!") },
        { "line without colon, not normalised",
            [](HttpRequest& r) {
                r.headers = "junk";
                r.normalize_headers = false;
            },
            failure("710 设置协议头失败!") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest r;
        // Set before setup runs, so that a case can either append to the url or replace it.
        r.url = server.url("/");
        c.setup(r);
        HttpResult out;
        // A refused call writes the status but must not clear the header block left from an
        // earlier call.
        out.response_headers = "kept";
        EXPECT_EQ(http_request(r, out), "");
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.response_headers, "kept");
    }
    // Counted once after the loop: none of the cases may have opened a connection.
    EXPECT_EQ(server.connections(), 0);
}

// Very long urls and header blocks must be sent whole, not cut or refused.
TEST(HttpRequest, OversizedInputGetsAClearStatus)
{
    RawServer server(test::answer("200 OK", "ok"));
    HttpRequest r;
    r.url = server.url("/") + "?" + std::string(100 * 1024, 'a');
    HttpResult out;
    EXPECT_EQ(http_request(r, out), "ok");
    EXPECT_EQ(out.status, "200 OK");
    ASSERT_EQ(server.requests().size(), 1u);
    // 102400 letters plus 15 other characters: 4 for "GET ", 2 for "/?" and 9 for " HTTP/1.1".
    EXPECT_EQ(server.requests()[0].request_line().size(), 100 * 1024 + 15);

    HttpRequest big;
    big.url = server.url("/");
    // Adds up to 1,028,890 bytes: 47 fixed bytes for each of the 20000 lines plus 88,890 digits.
    for (int i = 0; i < 20000; ++i) {
        big.headers += "X-H" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
    }
    HttpResult big_out;
    http_request(big, big_out);
    EXPECT_EQ(big_out.status, "200 OK");
    ASSERT_EQ(server.requests().size(), 2u);
    // Looks for the last header with the line ends on both sides, so a block cut short or a
    // truncated value would be noticed.
    EXPECT_NE(
        server.requests()[1].head.find("\r\nX-H19999: " + std::string(40, 'v') + "\r\n"), std::string::npos);
}

// Separates two failures: 711 when no connection comes about, 712 when the connection was made but
// the server closed it without an answer. The same result object is used throughout, so each call
// must also overwrite the previous status.
TEST(HttpRequest, TransportFailures)
{
    // A label longer than 63 characters cannot be put into a DNS query, so the name fails to
    // resolve without any packet leaving the machine.
    HttpRequest unknown;
    unknown.url = "http://" + std::string(64, 'x') + ".invalid/";
    HttpResult out;
    EXPECT_EQ(http_request(unknown, out), "");
    EXPECT_EQ(out.status, failure("711 发送请求失败!"));

    HttpRequest refused;
    // The port was just found to be free, so nothing listens there and the connection is refused.
    refused.url = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/";
    EXPECT_EQ(http_request(refused, out), "");
    EXPECT_EQ(out.status, failure("711 发送请求失败!"));

    RawServer closer([](RawServer::Connection& c, const RawRequest&) { c.close_after(); });
    HttpRequest nothing;
    nothing.url = closer.url("/");
    EXPECT_EQ(http_request(nothing, out), "");
    EXPECT_EQ(out.status, failure("712 服务器未响应!"));
}

TEST(HttpRequest, SilentServerEndsWithTheTimeout)
{
    RawServer silent([](RawServer::Connection& c, const RawRequest&) { c.stay_silent(); });
    // The phase time-out, measured: 0 or below gives 30 s, 5 gives 5 s (under the test time
    // scale: 1.5 s and 0.25 s).
    set_time_scale(0.05);
    // seconds is the expected wait before scaling; the loop multiplies it by 0.05.
    struct Case {
        int timeout;
        double seconds;
    };
    for (const Case& c : { Case { 1, 1 }, Case { 0, 30 }, Case { -1, 30 }, Case { 5, 5 } }) {
        SCOPED_TRACE(c.timeout);
        HttpRequest r;
        r.url = silent.url("/");
        r.timeout = c.timeout;
        HttpResult out;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(http_request(r, out), "");
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The lower bound is what tells the cases apart. For 0 it is 30 * 0.05 * 0.9 = 1.35 s,
        // which a wait of 1 or 5 scaled seconds would miss. The upper bound adds 3 s for a busy
        // machine.
        EXPECT_GE(took, c.seconds * 0.05 * 0.9);
        EXPECT_LT(took, c.seconds * 0.05 + 3.0);
        EXPECT_EQ(out.status, failure("712 服务器未响应!"));
    }
    // Later tests would otherwise run with shortened time-outs. The loop uses EXPECT and not
    // ASSERT, so a failed check does not leave the test before this line.
    set_time_scale(1);
}

// Bodies that end early or grow too large give 713 but keep what was read; a large number of
// response headers is no failure.
TEST(HttpRequest, BrokenBodies)
{
    RawServer short_body([](RawServer::Connection& c, const RawRequest&) {
        // Announces 100 bytes, sends 10 and closes. The 10 bytes must still reach the caller, as
        // text and as bytes, together with the cookie from the headers.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nSet-Cookie: k=v\r\n\r\n0123456789");
        c.close_after();
    });
    HttpRequest r;
    r.url = short_body.url("/");
    HttpResult out;
    EXPECT_EQ(http_request(r, out), "0123456789");
    EXPECT_EQ(out.status, failure("713 读取数据失败!"));
    EXPECT_EQ(out.response_bytes, "0123456789");
    EXPECT_EQ(out.new_cookies, "k=v");

    RawServer endless([](RawServer::Connection& c, const RawRequest&) {
        c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        // Chunk sizes are hexadecimal: 10000 stands for 0x10000, or 65536 bytes.
        const std::string chunk = "10000\r\n" + std::string(0x10000, 'z') + "\r\n";
        // Ends when the client hangs up and send fails, or when the server is being shut down;
        // without the second condition the handler could keep the test from finishing.
        while (!c.stopping() && c.send(chunk)) { }
        c.close_after();
    });
    HttpRequest e;
    e.url = endless.url("/");
    // 4 MiB, which is exactly 64 of the chunks above. The result must have this size to the byte,
    // so data beyond the limit is dropped and not returned.
    e.max_body_bytes = 4 << 20;
    HttpResult eout;
    EXPECT_EQ(http_request(e, eout).size(), 4u << 20);
    EXPECT_EQ(eout.status, failure("713 读取数据失败!"));

    RawServer many_headers([](RawServer::Connection& c, const RawRequest&) {
        std::string extra;
        // 5000 lines make 108,890 bytes of headers; the check below looks for the last one, number
        // 4999.
        for (int i = 0; i < 5000; ++i) {
            extra += "X-Header-" + std::to_string(i) + ": value\r\n";
        }
        c.send(test::http_response("200 OK", "fine", extra));
    });
    HttpRequest m;
    m.url = many_headers.url("/");
    HttpResult mout;
    EXPECT_EQ(http_request(m, mout), "fine");
    EXPECT_EQ(mout.status, "200 OK");
    EXPECT_NE(mout.response_headers.find("\r\nX-Header-4999: value\r\n"), std::string::npos);
}

// The body buffer grows with what arrives: an announced length reserves nothing a server has
// not sent.
TEST(HttpRequest, AnnouncedLengthReservesNothingUnsent)
{
    RawServer liar([](RawServer::Connection& c, const RawRequest&) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n0123456789");
        c.close_after();
    });
    // Uses the transfer class directly because the capacity of its buffer cannot be seen through
    // http_request.
    CurlTransfer transfer;
    ASSERT_EQ(transfer.reset(), CURLE_OK);
    // libcurl copies the url, so the temporary string may go away at the end of this statement.
    curl_easy_setopt(transfer.easy(), CURLOPT_URL, liar.url("/").c_str());
    EXPECT_NE(transfer.perform(), CURLE_OK);
    EXPECT_EQ(transfer.body(), "0123456789");
    // Compares the reserved memory, not the size: under 1 MiB although 1,000,000,000 bytes were
    // announced.
    EXPECT_LT(transfer.body().capacity(), 1u << 20);
}

#if defined(__SANITIZE_ADDRESS__)
// A constant instead of an #if around the test keeps the test body compiled in sanitizer builds
// too; it is skipped at run time.
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// Runs `check` in a child process whose address space may grow by `headroom` bytes only, on
// a plain thread of the child (not the UI thread), and returns its report ("" when it
// passed). The servers stay in this process.
std::string in_limited_child(std::size_t headroom, const std::function<std::string()>& check)
{
    // A socket pair, not a pipe: the child sends its report with send_all.
    int fds[2];
    // The connected pair exists before the fork, so both processes hold both ends; each then
    // closes the one it does not use.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        return "no socket pair";
    }
    // Only the calling thread continues in the child. The server threads go on in the parent, and
    // the child reaches them over TCP.
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(fds[0]);
        long pages = 0;
        // The first number in statm is the size of the whole address space in pages, which is the
        // quantity that RLIMIT_AS limits.
        if (FILE* f = fopen("/proc/self/statm", "r")) {
            if (fscanf(f, "%ld", &pages) != 1) {
                pages = 0;
            }
            fclose(f);
        }
        // What is already mapped counts towards the limit, so the headroom is added to the current
        // size. A fixed limit could lie below what the process already uses.
        const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
        rlimit limit { now + headroom, now + headroom };
        // Stands unless the check really ran, so a failure to read the size or set the limit is
        // reported and not taken for a pass.
        std::string report = "cannot limit memory";
        if (pages > 0 && setrlimit(RLIMIT_AS, &limit) == 0) {
            std::thread worker([&] { report = check(); });
            // The worker writes report through a reference; it may be read only after this join.
            worker.join();
        }
        // A pass is sent as "ok" and not as nothing, so that the parent can tell it from a child
        // that died before reporting.
        test::send_all(fds[1], report.empty() ? std::string("ok") : report);
        // Leaves without running exit handlers, destructors of globals or flushing output buffers
        // copied from the parent, and without going on to the remaining tests.
        _exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buf[512];
    ssize_t n;
    // Ends when the child's end closes at its exit. That works only because the parent has closed
    // its own copy of that end; otherwise read would wait for ever.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
        report.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    // Comes after reading to the end: a child blocked on a full socket could never exit while the
    // parent waited for it here.
    waitpid(pid, &status, 0);
    // Checked before the report, since running out of memory without handling it typically ends a
    // program by a signal such as SIGABRT.
    if (!WIFEXITED(status)) {
        return "child ended by signal " + std::to_string(WTERMSIG(status));
    }
    if (report.empty()) {
        return "child ended with code " + std::to_string(WEXITSTATUS(status)) + " and no report";
    }
    return report == "ok" ? std::string() : report;
}

// Under a memory limit: a lying Content-Length and a body larger than the memory left end the
// call with 713, the headers, cookies and the bytes read so far, instead of ending the program.
TEST(HttpRequest, MemoryExhaustionGives713)
{
    if (kAddressSanitizer) {
        GTEST_SKIP() << "the address sanitizer's shadow memory does not fit under an address-space limit";
    }
    // The limited child starts its own worker thread, which this sanitizer does not allow after a
    // fork here.
    if (kThreadSanitizer) {
        GTEST_SKIP() << "the thread sanitizer cannot start a thread in the child of a threaded process";
    }
    RawServer liar([](RawServer::Connection& c, const RawRequest&) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\nSet-Cookie: k=v\r\n\r\n0123456789");
        c.close_after();
    });
    RawServer endless([](RawServer::Connection& c, const RawRequest&) {
        c.send("HTTP/1.1 200 OK\r\nSet-Cookie: k=v\r\nTransfer-Encoding: chunked\r\n\r\n");
        const std::string chunk = "100000\r\n" + std::string(0x100000, 'z') + "\r\n";
        while (!c.stopping() && c.send(chunk)) { }
        c.close_after();
    });
    // Prepared in the parent, so the child spends none of its limited memory on it.
    const std::string read_failed = failure("713 读取数据失败!");
    // The check returns a text instead of using EXPECT, because a failure recorded in the child
    // would never reach the parent's test result. The headroom is 268,435,456 bytes, so room for
    // the announced 1,000,000,000 cannot be reserved.
    const std::string liar_report = in_limited_child(256u << 20, [&]() -> std::string {
        HttpRequest r;
        r.url = liar.url("/");
        HttpResult out;
        const std::string text = http_request(r, out);
        if (out.status != read_failed || out.response_bytes != "0123456789" || text != "0123456789"
            || out.new_cookies != "k=v") {
            return "lying length: status " + out.status + ", bytes " + out.response_bytes;
        }
        return {};
    });
    EXPECT_EQ(liar_report, "");
    const std::string endless_report = in_limited_child(256u << 20, [&]() -> std::string {
        HttpRequest r;
        r.url = endless.url("/");
        // Takes the size limit out of play, leaving the memory limit as the only thing that can
        // stop the endless body.
        r.max_body_bytes = SIZE_MAX;
        HttpResult out;
        http_request(r, out);
        // At least 1 MiB must have been kept, and it must consist of z alone, so the bytes read
        // before memory ran out are neither lost nor damaged.
        if (out.status != read_failed || out.response_bytes.size() < (1u << 20) || out.new_cookies != "k=v"
            || out.response_bytes.find_first_not_of('z') != std::string::npos) {
            return "endless body: status " + out.status + ", bytes "
                + std::to_string(out.response_bytes.size());
        }
        return {};
    });
    EXPECT_EQ(endless_report, "");
    // The scripted client reports it as its failed exchange: empty bytes and status 0.
    const std::string scripted_report = in_limited_child(256u << 20, [&]() -> std::string {
        ScriptedRequest r;
        r.url = liar.url("/");
        ScriptedResult out;
        const std::string bytes = scripted_request(r, out);
        // Unlike http_request, the scripted client does not hand out the 10 bytes that did arrive.
        if (!bytes.empty() || out.status_code != 0) {
            return "scripted: status " + std::to_string(out.status_code);
        }
        return {};
    });
    EXPECT_EQ(scripted_report, "");
}

// Trailer lines after a chunked body are no response headers: they neither join the header
// block nor set cookies.
TEST(HttpRequest, ChunkedTrailersAreNoHeaders)
{
    RawServer server([](RawServer::Connection& c, const RawRequest&) {
        // One 4-byte chunk, the zero chunk that ends the body, then two trailer lines in the form
        // of ordinary headers, one of them a Set-Cookie.
        c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nSet-Cookie: a=1\r\n\r\n"
               "4\r\nbody\r\n0\r\nSet-Cookie: t=1\r\nX-Trailer: x\r\n\r\n");
    });
    HttpRequest r;
    r.url = server.url("/");
    HttpResult out;
    EXPECT_EQ(http_request(r, out), "body");
    EXPECT_EQ(
        out.response_headers, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nSet-Cookie: a=1\r\n\r\n");
    EXPECT_EQ(out.new_cookies, "a=1");

    ScriptedRequest s;
    s.url = server.url("/");
    ScriptedResult sout;
    EXPECT_EQ(scripted_request(s, sout), "body");
    // The scripted client's header block starts without the status line, but leaves out the
    // trailers in the same way.
    EXPECT_EQ(sout.response_headers, "Transfer-Encoding: chunked\r\nSet-Cookie: a=1\r\n\r\n");
    EXPECT_EQ(sout.new_cookies, "a=1");
}

// Header bytes that are not UTF-8 are local text already: they pass unchanged (no "?"), and
// cookies go back to the server byte for byte, whatever their encoding.
TEST(HttpRequest, HeaderBytesAndCookiesRoundTrip)
{
    const std::string gbk_value = gbk("中文");
    const std::string utf8_value = "\xE4\xB8\xAD\xE6\x96\x87"; // the same word in UTF-8
    RawServer server([&](RawServer::Connection& c, const RawRequest& req) {
        if (req.request_line().find(" /set ") != std::string::npos) {
            // The same word goes out in both encodings, once as cookies and once as plain headers,
            // because the two are treated differently.
            c.send(test::http_response("200 OK", "set",
                "Set-Cookie: g=" + gbk_value + "; path=/\r\nSet-Cookie: u=" + utf8_value
                    + "\r\nX-Gbk: " + gbk_value + "\r\nX-Utf8: " + utf8_value + "\r\n"));
        } else {
            c.send(test::http_response("200 OK", "back"));
        }
    });
    HttpRequest r;
    r.url = server.url("/set");
    HttpResult out;
    EXPECT_EQ(http_request(r, out), "set");
    // Each cookie keeps the server's bytes, the UTF-8 one included, so cookies must be taken from
    // the raw headers and not from the converted block checked below.
    EXPECT_EQ(out.new_cookies, "g=" + gbk_value + "; u=" + utf8_value);
    EXPECT_NE(out.response_headers.find("\r\nX-Gbk: " + gbk_value + "\r\n"), std::string::npos);
    // In the header block the UTF-8 value is converted to GBK, while the value that was GBK
    // already stays as it is; both end up equal.
    EXPECT_NE(out.response_headers.find("\r\nX-Utf8: " + gbk_value + "\r\n"), std::string::npos);

    HttpRequest back;
    back.url = server.url("/back");
    // Feeds the received cookies into the next request; a conversion on the way out would show up
    // as different bytes at the server.
    back.cookies = out.new_cookies;
    EXPECT_EQ(http_request(back), "back");
    EXPECT_EQ(server.requests().back().header("Cookie"), "g=" + gbk_value + "; u=" + utf8_value);

    ScriptedRequest s;
    s.url = server.url("/set");
    s.cookies = "";
    ScriptedResult sout;
    EXPECT_EQ(scripted_request(s, sout), "set");
    EXPECT_EQ(sout.new_cookies, "g=" + gbk_value + "; u=" + utf8_value);
    EXPECT_NE(sout.response_headers.find("X-Gbk: " + gbk_value + "\r\n"), std::string::npos);
    EXPECT_NE(sout.response_headers.find("X-Utf8: " + gbk_value + "\r\n"), std::string::npos);
    ScriptedRequest sback;
    sback.url = server.url("/back");
    sback.cookies = sout.new_cookies;
    EXPECT_EQ(scripted_request(sback), "back");
    EXPECT_EQ(server.requests().back().header("Cookie"), "g=" + gbk_value + "; u=" + utf8_value);
}

// Shows that the server's certificate is checked: the same request succeeds while the test CA file
// is set and fails once it is taken away.
TEST(HttpRequest, Https)
{
    // Declared before the server, so the directory with the certificate files is removed only
    // after the server is gone.
    test::TempDir dir;
    const test::TestCertificate cert = test::make_test_certificate(dir);
    test::HttplibServer server(cert);
    server->Get("/secure", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("secret:" + req.get_header_value("User-Agent"), "text/plain");
    });
    server.start();

    HttpRequest r;
    r.url = server.url("/secure");
    HttpResult out;
    set_test_ca_file(cert.cert_file);
    EXPECT_EQ(http_request(r, out),
        "secret:Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; WOW64; Trident/5.0)");
    EXPECT_EQ(out.status, "200 OK");

    set_test_ca_file("");
    EXPECT_EQ(http_request(r, out), "");
    // A rejected certificate gives the same status as a refused connection. Clearing the CA file
    // also restores the state for later tests.
    EXPECT_EQ(out.status, failure("711 发送请求失败!"));
}

// Sends http and https requests through a real proxy with right, missing and wrong credentials,
// then checks who gets to see the Proxy-Authorization header and when the proxy is bypassed.
TEST(HttpRequest, Proxy)
{
    test::TempDir dir;
    const test::TestCertificate cert = test::make_test_certificate(dir);
    set_test_ca_file(cert.cert_file);
    test::HttplibServer plain;
    plain->Get("/via", [](const httplib::Request& req, httplib::Response& res) {
        // Echoes the proxy credentials the site received, so a bare "plain:" means that none got
        // through to it.
        res.set_content("plain:" + req.get_header_value("Proxy-Authorization"), "text/plain");
    });
    plain.start();
    test::HttplibServer tls(cert);
    tls->Get("/via",
        [](const httplib::Request&, httplib::Response& res) { res.set_content("tls", "text/plain"); });
    tls->Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("tls:" + req.get_header_value("Proxy-Authorization"), "text/plain");
    });
    tls.start();
    test::TinyProxy proxy("puser", "p-s.s");

    struct Case {
        std::string url, user, password, text, status;
    };
    // The last row differs from the plain ones because https first asks the proxy for a tunnel. If
    // that is refused there is no answer from the site, and the call fails with 711; for http the
    // proxy's own answer is the response and its status is reported.
    const Case cases[] = {
        { plain.url("/via"), "puser", "p-s.s", "plain:", "200 OK" },
        { tls.url("/via"), "puser", "p-s.s", "tls", "200 OK" },
        // tinyproxy asks for missing credentials with 407 and refuses wrong ones with 401.
        { plain.url("/via"), "", "", "", "407 Proxy Authentication Required" },
        { plain.url("/via"), "puser", "wrong", "", "401 Unauthorized" },
        { tls.url("/via"), "puser", "", "", failure("711 发送请求失败!") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url + " " + c.user + ":" + c.password);
        HttpRequest r;
        r.url = c.url;
        r.proxy = proxy.address();
        r.proxy_user = c.user;
        r.proxy_password = c.password;
        HttpResult out;
        const std::string text = http_request(r, out);
        EXPECT_EQ(out.status, c.status);
        // For refusals the body is the proxy's own error page, which is not compared.
        if (c.status == "200 OK") {
            EXPECT_EQ(text, c.text);
        }
    }

    // A caller's own Proxy-Authorization header goes to the proxy, never into the tunnel
    // to the server, and nowhere without a proxy.
    {
        HttpRequest r;
        r.url = tls.url("/echo");
        r.proxy = proxy.address();
        r.headers = "Proxy-Authorization: Basic " + base64_encode("puser:p-s.s");
        HttpResult out;
        EXPECT_EQ(http_request(r, out), "tls:");
        EXPECT_EQ(out.status, "200 OK");
        // The header is still set, but with no proxy to receive it the server must again see
        // nothing.
        r.proxy.clear();
        EXPECT_EQ(http_request(r, out), "tls:");
    }

    // For an http address the proxy serves plain http only: a redirect to https goes direct.
    RawServer redirecting_proxy(test::answer("302 Found", "", "Location: " + tls.url("/via") + "\r\n"));
    HttpRequest hop;
    // Nothing needs to listen on this address, since the proxy answers the request itself.
    hop.url = "http://127.0.0.1:9/start";
    hop.proxy = redirecting_proxy.host();
    EXPECT_EQ(http_request(hop), "tls");
    // Exactly one request: the https hop did not come back to this proxy as a CONNECT.
    ASSERT_EQ(redirecting_proxy.requests().size(), 1u);
    // The full address in the request line is the form used towards a proxy, so the first request
    // really went through it.
    EXPECT_EQ(redirecting_proxy.requests()[0].request_line(), "GET http://127.0.0.1:9/start HTTP/1.1");
    // Cleared only here because the redirect above still needed the certificate to be accepted.
    set_test_ca_file("");

    // An empty proxy goes direct even when the environment names a (dead) proxy.
    setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(test::free_port())).c_str(), 1);
    // libcurl picks up http_proxy from the environment by itself when no proxy is set on the
    // handle, so an empty proxy field has to switch that off explicitly.
    HttpRequest direct;
    direct.url = plain.url("/via");
    HttpResult out;
    EXPECT_EQ(http_request(direct, out), "plain:");
    // The variable belongs to the whole process and would otherwise affect later tests.
    unsetenv("http_proxy");
}

// Stopping a job that is waiting for an answer must end the call with JobStopped, not with a
// status text.
TEST(HttpRequest, StopEndsABlockedJobAtOnce)
{
    RawServer silent([](RawServer::Connection& c, const RawRequest&) { c.stay_silent(); });
    // Atomic because the job writes them while this thread goes on with the test.
    std::atomic<bool> returned { false };
    std::atomic<bool> stopped { false };
    JobHandle job = start_job([&] {
        try {
            HttpRequest r;
            r.url = silent.url("/");
            http_request(r);
            returned = true;
        } catch (const JobStopped&) {
            stopped = true;
            // Passed on after being noted, so the stop still leaves the job body as an exception.
            throw;
        }
    });
    // Waits until the request has arrived, so that the stop hits a call waiting for its answer and
    // not one that has yet to start.
    ASSERT_TRUE(test::wait_until([&] { return silent.requests().size() == 1; }, std::chrono::seconds(10)));
    stop_job(job);
    EXPECT_TRUE(job->wait_finished(std::chrono::seconds(5)));
    EXPECT_TRUE(stopped);
    // Together with the check above: the call was left by the exception and did not come back as
    // an ordinary failure.
    EXPECT_FALSE(returned);
}

// The stop is given before the job reaches http_request, and the call must then throw without
// opening a connection.
TEST(HttpRequest, NothingIsSentAfterAStop)
{
    RawServer server(test::answer("200 OK", "ok"));
    std::promise<void> go;
    std::shared_future<void> go_signal = go.get_future().share();
    std::atomic<bool> stopped { false };
    JobHandle job = start_job([&] {
        // Holds the job until the stop has been given, which fixes the order of the two without
        // relying on timing.
        go_signal.wait();
        try {
            HttpRequest r;
            r.url = server.url("/");
            http_request(r);
        } catch (const JobStopped&) {
            stopped = true;
            throw;
        }
    });
    // Must come before the signal below, and has to return without waiting for the job, which is
    // still held at that point.
    stop_job(job);
    go.set_value();
    EXPECT_TRUE(job->wait_finished(std::chrono::seconds(5)));
    EXPECT_TRUE(stopped);
    EXPECT_EQ(server.connections(), 0);
}

// A call made on the UI thread has to keep handling events while it waits for the answer.
TEST(HttpRequest, WindowStaysResponsiveOnTheUiThread)
{
    // On another thread the test would say nothing about the window, so it stops here if the
    // precondition is not met.
    ASSERT_TRUE(on_ui_thread());
    RawServer slow([](RawServer::Connection& c, const RawRequest&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        c.send(test::http_response("200 OK", "late"));
    });
    int ticks = 0;
    QTimer timer;
    // A QTimer fires only while its thread handles events, so ticks counts how often that happened
    // during the call.
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(20);
    HttpRequest r;
    r.url = slow.url("/");
    EXPECT_EQ(http_request(r), "late");
    timer.stop();
    // A 600 ms wait has room for about 30 ticks of 20 ms. Asking for 5 tolerates a slow machine,
    // while a call that blocks the thread would give none.
    EXPECT_GE(ticks, 5);
}

} // namespace
} // namespace xq
