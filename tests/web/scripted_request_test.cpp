/*
 * Drives scripted_request against servers on this machine and checks both sides: the bytes that
 * reached the wire, and the body, status, headers and cookies handed back in ScriptedResult. A
 * test fills a ScriptedRequest, makes the call, then reads what the raw server recorded. Servers
 * keep their requests and connection counts for their whole life, so checks made after a loop or a
 * second call count from the server's start. The CA file and the time scale are settings shared by
 * the whole program, so the tests that change them put them back at their end.
 */
#include "web/scripted_request.h"

#include "base/encoding.h"
#include "base/job.h"
#include "tests/support/servers.h"
#include "web/curl_transfer.h"

#include <gtest/gtest.h>

#include <climits>

namespace xq {
namespace {

using test::RawRequest;
using test::RawServer;

// Together with a Referer line these make up the default headers. The Referer holds the request's
// own url, so it cannot be a constant here.
const std::string kAccept = "Accept: */*\r\n";
const std::string kLanguage = "Accept-Language: zh-cn\r\n";
const std::string kAgent = "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)\r\n";

TEST(ScriptedRequest, RequestOnTheWire)
{
    // One row of the table: setup changes a fresh request, and head and body are what the server
    // must then have received.
    struct Case {
        const char* name;
        std::function<void(ScriptedRequest&)> setup;
        std::string head; // "{host}" stands for 127.0.0.1:port, "{url}" for the request's url
        std::string body;
    };
    // The table is built before the server is started, so the url and its port are not known yet
    // and a placeholder stands in for them until the comparison.
    const std::string referer = "Referer: {url}\r\n";
    const std::string defaults = kAccept + referer + kLanguage + kAgent;
    const std::string utf8_json = "{\"text\":{\"content\":\"中文\"}}";
    // The script hands over GBK text. The two Chinese characters take 4 bytes in GBK and 6 in
    // UTF-8, so the body comes in with 27 bytes and must leave with 29, and Content-Length has to
    // be counted after the conversion.
    const std::string gbk_json = gbk(utf8_json);
    const std::vector<Case> cases = {
        { "get with every default", [](ScriptedRequest&) {},
            "GET /s HTTP/1.1\r\nHost: {host}\r\n" + defaults + "\r\n", "" },
        { "robot message: json type kept, body sent in UTF-8",
            [&](ScriptedRequest& r) {
                // Method 1 is a POST. The caller's header has no space after its colon, the sent
                // one does, and it goes out ahead of the defaults.
                r.method = 1;
                r.body = gbk_json;
                r.headers = "Content-Type:application/json;charset=UTF-8";
            },
            "POST /s HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json;charset=UTF-8\r\n" + defaults
                + "Content-Length: " + std::to_string(utf8_json.size()) + "\r\n\r\n",
            utf8_json },
        { "post without type gets the form type",
            [](ScriptedRequest& r) {
                // With no Content-Type from the caller the form type is added, and it comes after
                // the defaults, not before them like a caller's own header.
                r.method = 1;
                r.body = "a=1";
            },
            "POST /s HTTP/1.1\r\nHost: {host}\r\n" + defaults
                + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\n",
            "a=1" },
        { "keep-alive connection line is not sent",
            [](ScriptedRequest& r) { r.headers = "Connection: keep-alive\r\nx-a: 1"; },
            "GET /s HTTP/1.1\r\nHost: {host}\r\nX-A: 1\r\n" + defaults + "\r\n", "" },
        { "other connection value is sent", [](ScriptedRequest& r) { r.headers = "Connection: close"; },
            "GET /s HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n" + defaults + "\r\n", "" },
        { "one line without defaults",
            [](ScriptedRequest& r) {
                // The blanks around the name and the value are trimmed, yet the name keeps its
                // small letters because normalize_headers is off. In the keep-alive case above,
                // x-a became X-A.
                r.headers = "x-one : 1 ";
                r.add_default_headers = false;
                r.normalize_headers = false;
            },
            "GET /s HTTP/1.1\r\nHost: {host}\r\nx-one: 1\r\n\r\n", "" },
        { "nothing but the host without defaults", [](ScriptedRequest& r) { r.add_default_headers = false; },
            "GET /s HTTP/1.1\r\nHost: {host}\r\n\r\n", "" },
        { "cookies lose their prefix",
            [](ScriptedRequest& r) {
                // The script may pass the whole header line. The prefix is taken off so that the
                // sent line does not read "Cookie: Cookie: a=1".
                r.cookies = "Cookie: a=1; b=2";
                r.add_default_headers = false;
            },
            "GET /s HTTP/1.1\r\nHost: {host}\r\nCookie: a=1; b=2\r\n\r\n", "" },
        { "empty cookies send no header",
            [](ScriptedRequest& r) {
                // The field is optional, so an empty string is a value that was set. It still must
                // not produce a bare "Cookie:" line.
                r.cookies = "";
                r.add_default_headers = false;
            },
            "GET /s HTTP/1.1\r\nHost: {host}\r\n\r\n", "" },
        { "method 8 sends a get", [](ScriptedRequest& r) { r.method = 8; },
            "GET /s HTTP/1.1\r\nHost: {host}\r\n" + defaults + "\r\n", "" },
        { "delete", [](ScriptedRequest& r) { r.method = 5; },
            "DELETE /s HTTP/1.1\r\nHost: {host}\r\n" + defaults + "\r\n", "" },
        { "body bytes go out unchanged",
            [](ScriptedRequest& r) {
                r.method = 3;
                r.body = "ignored";
                // body_bytes wins over body and is not converted. The length 2 is given because
                // the first byte is NUL, which would otherwise end the string at once. With the
                // defaults off, no form type is added either.
                r.body_bytes = std::string("\0\xFE", 2);
                r.add_default_headers = false;
            },
            "PUT /s HTTP/1.1\r\nHost: {host}\r\nContent-Length: 2\r\n\r\n", std::string("\0\xFE", 2) },
    };
    // One server answers the whole table, so its list of requests grows by one with each case.
    RawServer server(test::answer("200 OK", "ok"));
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ScriptedRequest r;
        r.url = server.url("/s");
        c.setup(r);
        ScriptedResult out;
        EXPECT_EQ(scripted_request(r, out), "ok");
        EXPECT_EQ(out.status_code, 200);
        auto requests = server.requests();
        // Case i must leave exactly i + 1 requests, which rules out a repeated or missing one.
        // Stopping here matters because back() would otherwise show an earlier case's request.
        ASSERT_EQ(requests.size(), i + 1);
        std::string head = test::replace_host(c.head, server.host());
        // Only heads that include the defaults contain the placeholder. The 5 is the length of
        // "{url}".
        if (size_t at = head.find("{url}"); at != std::string::npos) {
            head.replace(at, 5, r.url);
        }
        EXPECT_EQ(requests.back().head, head);
        EXPECT_EQ(requests.back().body, c.body);
    }
}

TEST(ScriptedRequest, ResponseAndCookies)
{
    // The page names its own charset, so a client that decoded by that hint would return something
    // other than these bytes.
    const std::string page = "<meta charset=\"utf-8\">中文";
    RawServer server([&](RawServer::Connection& c, const RawRequest& req) {
        if (req.request_line().starts_with("GET /missing")) {
            c.send(test::http_response("404 Not Found", "gone"));
            return;
        }
        c.send(test::http_response("200 OK", page, "Set-Cookie: a=1; path=/\r\nSet-Cookie: b=2\r\n"));
    });
    // cookies goes into the request, cookies_after is the same string as handed back, and
    // new_cookies is what the response's Set-Cookie lines give.
    struct Case {
        std::optional<std::string> cookies;
        bool merge;
        std::optional<std::string> cookies_after;
        std::string new_cookies;
    };
    // With merging, a=0 gives way to the server's a=1, b=2 is added and c=3 is kept, and both
    // results show the merged list. Without it the caller's string comes back less "Cookie:", its
    // leading blank still there, and new_cookies holds the server's two alone. Cookies that were
    // not set stay unset even with merging on.
    const Case cases[] = {
        { std::nullopt, true, std::nullopt, "a=1; b=2" },
        { "Cookie: a=0; c=3", true, "a=1; b=2; c=3", "a=1; b=2; c=3" },
        { "Cookie: a=0; c=3", false, " a=0; c=3", "a=1; b=2" },
    };
    for (const Case& c : cases) {
        ScriptedRequest r;
        r.url = server.url("/");
        r.cookies = c.cookies;
        r.merge_sent_cookies = c.merge;
        ScriptedResult out;
        // The body comes back as the bytes received, without any charset decoding.
        EXPECT_EQ(scripted_request(r, out), page);
        EXPECT_EQ(out.status_code, 200);
        EXPECT_EQ(out.cookies, c.cookies_after);
        EXPECT_EQ(out.new_cookies, c.new_cookies);
        // The returned headers leave out the status line, keep both Set-Cookie lines apart and in
        // order, and end with the blank line.
        EXPECT_EQ(out.response_headers,
            "Content-Length: " + std::to_string(page.size())
                + "\r\nSet-Cookie: a=1; path=/\r\nSet-Cookie: b=2\r\n\r\n");
    }
    ScriptedRequest r;
    r.url = server.url("/missing");
    ScriptedResult out;
    // An HTTP error status is a result like any other: the body and the 404 come back, unlike a
    // failed transfer, which gives an empty body and status 0.
    EXPECT_EQ(scripted_request(r, out), "gone");
    EXPECT_EQ(out.status_code, 404);
}

TEST(ScriptedRequest, Redirects)
{
    RawServer server([](RawServer::Connection& c, const RawRequest& req) {
        // The blanks on both sides make the match cover the whole path in "GET /from HTTP/1.1".
        if (req.request_line().find(" /from ") != std::string::npos) {
            c.send(test::http_response("302 Found", "moved", "Location: /to\r\n"));
        } else {
            c.send(test::http_response("200 OK", "target"));
        }
    });
    ScriptedRequest r;
    r.url = server.url("/from");
    ScriptedResult out;
    EXPECT_EQ(scripted_request(r, out), "target");
    EXPECT_EQ(out.status_code, 200);

    // The same request is sent again with only this switch changed, so the 302 itself becomes the
    // result, with its own body and its Location line.
    r.no_redirect = true;
    EXPECT_EQ(scripted_request(r, out), "moved");
    EXPECT_EQ(out.status_code, 302);
    EXPECT_NE(out.response_headers.find("Location: /to\r\n"), std::string::npos);
}

// The robot message's default Referer is the robot's address with its key; a redirect to
// another site must not carry it, the caller's Host or the old body's headers there.
TEST(ScriptedRequest, RedirectToAnotherSiteCarriesNoSecrets)
{
    // Declared before the robot server because that server's handler refers to it. Both run on
    // this machine and differ in their port, which is enough to make them two sites.
    RawServer other(test::answer("200 OK", "elsewhere"));
    RawServer robot([&](RawServer::Connection& c, const RawRequest& req) {
        // The path picks the kind of hop: /same leads to /landed on this server, and any other
        // path leads to the other server.
        if (req.request_line().find(" /same ") != std::string::npos) {
            c.send(test::http_response("302 Found", "", "Location: /landed\r\n"));
        } else if (req.request_line().find(" /landed ") != std::string::npos) {
            c.send(test::http_response("200 OK", "landed"));
        } else {
            c.send(test::http_response("302 Found", "moved", "Location: " + other.url("/x") + "\r\n"));
        }
    });
    ScriptedRequest r;
    r.url = robot.url("/robot/send?access_token=SECRETKEY");
    r.method = 1;
    r.body = "{}";
    // The caller names the Host explicitly, so the test can tell whether it is repeated to a
    // server it does not belong to.
    r.headers = "Content-Type:application/json;charset=UTF-8\r\nHost: " + robot.host();
    ScriptedResult out;
    EXPECT_EQ(scripted_request(r, out), "elsewhere");
    EXPECT_EQ(out.status_code, 200);
    ASSERT_EQ(robot.requests().size(), 1u);
    EXPECT_EQ(robot.requests()[0].header("Referer"), r.url);
    ASSERT_EQ(other.requests().size(), 1u);
    const RawRequest hop = other.requests()[0];
    // The 302 turns the POST into a GET. Its body is gone, so the headers that described the body
    // must go with it. The recorded request gives "(none)" for a header that did not arrive.
    EXPECT_EQ(hop.request_line(), "GET /x HTTP/1.1");
    EXPECT_EQ(hop.header("Referer"), "(none)");
    EXPECT_EQ(hop.header("Host"), other.host());
    EXPECT_EQ(hop.header("Content-Type"), "(none)");
    EXPECT_EQ(hop.header("Content-Length"), "(none)");
    // A default that says nothing about the first site still goes along, so the hop drops chosen
    // headers and not the whole block.
    EXPECT_EQ(hop.header("Accept-Language"), "zh-cn");
    // The whole head is searched, so the key would be found in a header that the checks above do
    // not name.
    EXPECT_EQ(hop.head.find("SECRETKEY"), std::string::npos);

    // On a hop within one site the Referer stays and still holds the first url, but the body's
    // type is dropped there too, as the POST becomes a GET again.
    ScriptedRequest same;
    same.url = robot.url("/same");
    same.method = 1;
    same.body = "a=1";
    EXPECT_EQ(scripted_request(same), "landed");
    const RawRequest landed = robot.requests().back();
    EXPECT_EQ(landed.request_line(), "GET /landed HTTP/1.1");
    EXPECT_EQ(landed.header("Referer"), same.url);
    EXPECT_EQ(landed.header("Content-Type"), "(none)");

    // With redirects off the 302 is handed back, and the other server's count stays at the one
    // request from the first call.
    r.no_redirect = true;
    EXPECT_EQ(scripted_request(r, out), "moved");
    EXPECT_EQ(out.status_code, 302);
    EXPECT_EQ(other.requests().size(), 1u);
}

TEST(ScriptedRequest, CredentialsInTheUrlAreNotSentAndNulIsRefused)
{
    RawServer server(test::answer("200 OK", "ok"));
    ScriptedRequest r;
    // A name and password in the url must not become an Authorization header, although the request
    // itself still succeeds.
    r.url = "http://name:secret@" + server.host() + "/";
    EXPECT_EQ(scripted_request(r), "ok");
    EXPECT_EQ(server.requests().back().header("Authorization"), "(none)");

    ScriptedRequest nul;
    // The explicit length 3 keeps the NUL and the two characters after it. Without it the appended
    // string would be empty and the url an ordinary one.
    nul.url = server.url("/a") + std::string("\0/b", 3);
    ScriptedResult out;
    EXPECT_EQ(scripted_request(nul, out), "");
    EXPECT_EQ(out.status_code, 0);
    // The one connection belongs to the first request, so the url with the NUL was refused before
    // anything was opened.
    EXPECT_EQ(server.connections(), 1);
}

TEST(ScriptedRequest, ProxyCredentials)
{
    // The raw server plays the proxy: a plain-http request reaches it in absolute form.
    RawServer proxy(test::answer("200 OK", "via proxy"));
    // Nothing has to listen at this address: the request goes to the proxy, which answers it
    // itself.
    const std::string target = "http://127.0.0.1:9/x";
    struct Case {
        const char* name;
        std::string proxy_user, proxy_password;
        bool for_proxy;
        bool with_proxy;
        std::string proxy_authorization, authorization;
    };
    // An empty password still leaves the colon in the encoded pair, "u:". A colon inside the
    // password is kept as it is, since the first colon is the one that ends the user name.
    const Case cases[] = {
        { "proxy credentials, empty password", "u", "", true, true, "Basic " + base64_encode("u:"),
            "(none)" },
        { "proxy credentials", "u", "p:w", true, true, "Basic " + base64_encode("u:p:w"), "(none)" },
        { "credentials for the server", "u", "pw", false, true, "(none)", "Basic " + base64_encode("u:pw") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRequest r;
        r.url = target;
        r.proxy = proxy.host();
        r.proxy_user = c.proxy_user;
        r.proxy_password = c.proxy_password;
        // The same user and password go into Proxy-Authorization when this is set and into
        // Authorization when it is not. The other header must stay absent.
        r.credentials_for_proxy = c.for_proxy;
        r.add_default_headers = false;
        EXPECT_EQ(scripted_request(r), "via proxy");
        const RawRequest req = proxy.requests().back();
        EXPECT_EQ(req.request_line(), "GET " + target + " HTTP/1.1");
        EXPECT_EQ(req.header("Proxy-Authorization"), c.proxy_authorization);
        EXPECT_EQ(req.header("Authorization"), c.authorization);
        // Looks for a second copy of the header, starting one character past the first. If there
        // is no first, find gives npos, adding 1 wraps to 0, and the search runs over the whole
        // head and again finds nothing.
        EXPECT_EQ(req.head.find("Proxy-Authorization", req.head.find("Proxy-Authorization") + 1),
            std::string::npos);
    }
}

TEST(ScriptedRequest, ThroughTinyproxy)
{
    test::TempDir dir;
    const test::TestCertificate cert = test::make_test_certificate(dir);
    // The https server below uses a certificate made for this test, so the client has to be told
    // to accept it before the first request. The setting is cleared at the end of the test.
    set_test_ca_file(cert.cert_file);
    test::HttplibServer plain;
    plain->Get("/p",
        [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
    plain.start();
    test::HttplibServer tls(cert);
    tls->Get("/t", [](const httplib::Request& req, httplib::Response& res) {
        // Inside the tunnel the server must not see the proxy's credentials.
        res.set_content("tls" + req.get_header_value("Proxy-Authorization"), "text/plain");
    });
    tls.start();
    test::TinyProxy proxy("robot", "s3cret");
    // The http url is forwarded by the proxy, while the https url goes through a tunnel, so the
    // proxy's credentials take a different way in each pass.
    for (const std::string& url : { plain.url("/p"), tls.url("/t") }) {
        SCOPED_TRACE(url);
        ScriptedRequest r;
        r.url = url;
        r.proxy = proxy.address();
        r.proxy_user = "robot";
        r.proxy_password = "s3cret";
        ScriptedResult out;
        // A missing header reads as an empty string in httplib, so exactly "tls" means that no
        // proxy credentials came through the tunnel.
        EXPECT_EQ(scripted_request(r, out), url == plain.url("/p") ? "plain" : "tls");
        EXPECT_EQ(out.status_code, 200);
    }
    set_test_ca_file("");
}

TEST(ScriptedRequest, FailuresGiveEmptyBytesAndStatusZero)
{
    RawServer server(test::answer("200 OK", "ok"));
    RawServer silent([](RawServer::Connection& c, const RawRequest&) { c.stay_silent(); });
    struct Case {
        const char* name;
        std::function<void(ScriptedRequest&)> setup;
    };
    // The unknown host has a label of 64 characters, one more than DNS permits, under a reserved
    // ending, so no resolver can find it. The other rows either fail in the transfer or are
    // refused for how the url, header or cookies are written.
    const std::vector<Case> cases = {
        { "connection refused",
            [](ScriptedRequest& r) {
                r.url = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/";
            } },
        { "unknown host",
            [](ScriptedRequest& r) { r.url = "http://" + std::string(64, 'y') + ".invalid/"; } },
        { "no scheme", [&](ScriptedRequest& r) { r.url = server.host() + "/"; } },
        { "line break in a header", [](ScriptedRequest& r) { r.headers = "X-A: 1\nX-Injected: 1"; } },
        { "line break in the cookies", [](ScriptedRequest& r) { r.cookies = "a=1\r\nX-Injected: 1"; } },
        { "line break in the url", [](ScriptedRequest& r) { r.url += "\r\nX-Injected: 1"; } },
        { "silent server with a one-second time-out",
            [&](ScriptedRequest& r) {
                // This server takes the request and never answers, so only the time-out can end
                // the call. The value is in seconds.
                r.url = silent.url("/");
                r.timeout = 1;
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRequest r;
        // Rows that merely add a line break keep this working url, so they would succeed if the
        // break were let through.
        r.url = server.url("/");
        c.setup(r);
        ScriptedResult out;
        // A value no reply here could give, so that the 0 below shows the call itself has reset
        // it.
        out.status_code = 77;
        EXPECT_EQ(scripted_request(r, out), "");
        EXPECT_EQ(out.status_code, 0);
        EXPECT_EQ(out.response_headers, "");
    }
    // The server that would have answered was never connected to, so the refusals happen before a
    // connection is opened.
    EXPECT_EQ(server.connections(), 0);
}

TEST(ScriptedRequest, TimeoutIsMeasured)
{
    // Left out (0) it is 15 s, 5 gives 5 s, -1 keeps the object's own 30 s receive time-out;
    // under the test time scale 0.75 s, 0.25 s and 1.5 s.
    RawServer silent([](RawServer::Connection& c, const RawRequest&) { c.stay_silent(); });
    set_time_scale(0.05);
    struct Case {
        int timeout;
        double seconds;
    };
    for (const Case& c : { Case { 0, 15 }, Case { 5, 5 }, Case { -1, 30 } }) {
        SCOPED_TRACE(c.timeout);
        // A new object for each pass, so that no time-out is carried over from the one before.
        RequestObject object;
        if (c.timeout == -1) {
            // The object takes milliseconds and gets them already scaled by hand: 30000 becomes
            // 1500 at a scale of 0.05.
            const auto ms
                = [](int v) { return static_cast<int>(scaled(std::chrono::milliseconds(v)).count()); };
            object.set_timeouts(0, ms(60000), ms(30000), ms(30000));
        }
        ScriptedRequest r;
        r.url = silent.url("/");
        r.timeout = c.timeout;
        r.request_object = &object;
        ScriptedResult out;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(scripted_request(r, out), "");
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The bounds leave a tenth below and three seconds above for a loaded machine. For the 15
        // s case the scaled time is 0.75 s, so between 0.675 s and 3.75 s passes.
        EXPECT_GE(took, c.seconds * 0.05 * 0.9);
        EXPECT_LT(took, c.seconds * 0.05 + 3.0);
        EXPECT_EQ(out.status_code, 0);
    }
    set_time_scale(1);
}

// The largest time-outs a script can give (its timeout argument, or each of the object's four
// at the largest int) make a request that waits long, not one whose limits wrap around.
TEST(ScriptedRequest, TheLargestTimeoutsStillMakeARequest)
{
    RawServer server(test::answer("200 OK", "ok"));
    for (const bool on_the_object : { false, true }) {
        SCOPED_TRACE(on_the_object);
        RequestObject object;
        ScriptedRequest r;
        r.url = server.url("/");
        if (on_the_object) {
            // These are milliseconds. Adding even two of them no longer fits an int, so any sum of
            // the limits needs a wider type.
            object.set_timeouts(INT_MAX, INT_MAX, INT_MAX, INT_MAX);
            r.request_object = &object;
        } else {
            // This one is in seconds. As milliseconds it is 2147483647000, far beyond a 32-bit
            // int.
            r.timeout = INT_MAX;
        }
        ScriptedResult out;
        EXPECT_EQ(scripted_request(r, out), "ok");
        EXPECT_EQ(out.status_code, 200);
    }
}

TEST(ScriptedRequest, KeptRequestObjectKeepsConnectionCookiesAndSettings)
{
    RawServer server([](RawServer::Connection& c, const RawRequest& req) {
        if (req.request_line().find(" /login ") != std::string::npos) {
            c.send(test::http_response("200 OK", "in", "Set-Cookie: sid=9; Path=/\r\n"));
        } else if (req.request_line().find(" /slow ") != std::string::npos) {
            c.stay_silent();
        } else {
            c.send(test::http_response("200 OK", "page"));
        }
    });
    // The requests hold only a pointer to this object, so it has to outlive them. Connection,
    // cookies and time-outs live in it between the calls.
    RequestObject object;
    ScriptedRequest login;
    login.url = server.url("/login");
    login.request_object = &object;
    login.timeout = 1;
    EXPECT_EQ(scripted_request(login), "in");

    ScriptedRequest next;
    next.url = server.url("/page");
    next.request_object = &object;
    next.cookies = "a=1";
    next.timeout = -1; // keeps the one second set by the first call
    ScriptedResult out;
    EXPECT_EQ(scripted_request(next, out), "page");
    // Both requests went over one connection, so the object kept it open after the login.
    EXPECT_EQ(server.connections(), 1);
    // The object's stored cookie comes first and the caller's follows. The line after this checks
    // that the stored one is not mixed into the string handed back.
    EXPECT_EQ(server.requests().back().header("Cookie"), "sid=9; a=1");
    EXPECT_EQ(out.cookies, "a=1");

    ScriptedRequest slow;
    slow.url = server.url("/slow");
    slow.request_object = &object;
    slow.timeout = -1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(scripted_request(slow), "");
    // Ten seconds lies between the one second kept from the login and the 15 s used when no
    // time-out is given, so falling back to the latter would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    // A fresh object has no cookies.
    ScriptedRequest fresh;
    fresh.url = server.url("/page");
    EXPECT_EQ(scripted_request(fresh), "page");
    EXPECT_EQ(server.requests().back().header("Cookie"), "(none)");
}

TEST(ScriptedRequest, StopEndsABlockedJobAtOnce)
{
    RawServer silent([](RawServer::Connection& c, const RawRequest&) { c.stay_silent(); });
    // Written on the job's thread and read on the test's, hence atomic.
    std::atomic<bool> stopped { false };
    JobHandle job = start_job([&] {
        try {
            ScriptedRequest r;
            r.url = silent.url("/");
            scripted_request(r);
        } catch (const JobStopped&) {
            // The exception is noted and thrown on, so the stop also reaches whatever runs the job
            // and is not swallowed here.
            stopped = true;
            throw;
        }
    });
    // Waits until the request has arrived, so the stop meets a call blocked on the reply and not a
    // job that has yet to begin.
    ASSERT_TRUE(test::wait_until([&] { return silent.requests().size() == 1; }, std::chrono::seconds(10)));
    stop_job(job);
    // Five seconds is well under the 15 s default time-out, so a job that ends in time was ended
    // by the stop.
    EXPECT_TRUE(job->wait_finished(std::chrono::seconds(5)));
    EXPECT_TRUE(stopped);
}

} // namespace
} // namespace xq
