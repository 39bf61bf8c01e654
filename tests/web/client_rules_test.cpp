// Rules every web client of the program keeps alike: proxy variables of the environment are
// ignored, a Referer never carries credentials or a fragment, and a chain of redirects is
// followed only up to each client's limit.
#include "update/manifest.h"
#include "web/http_request.h"
#include "web/scripted_request.h"
#include "web/segmented_downloader.h"

#include "tests/support/servers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

namespace xq {
namespace {

using namespace std::chrono_literals;
using test::RawRequest;
using test::RawServer;

// Sets environment variables for the scope and puts back what was there.
class ScopedEnvironment {
public:
    void set(const char* name, const std::optional<std::string>& value)
    {
        if (!m_saved.count(name)) {
            const char* old = std::getenv(name);
            m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnvironment()
    {
        for (const auto& [name, value] : m_saved) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

private:
    std::map<std::string, std::optional<std::string>> m_saved;
};

// A server that answers a length request and byte ranges of `body`, as the downloader asks.
RawServer::Handler serve_body(std::string body)
{
    return [body](RawServer::Connection& c, const RawRequest& req) { test::send_ranged(c, req, body); };
}

HttpRequest http_get(const std::string& url)
{
    HttpRequest r;
    r.url = url;
    return r;
}

ScriptedRequest scripted_get(const std::string& url)
{
    ScriptedRequest r;
    r.url = url;
    return r;
}

// Runs the download of `url` into `path`; true when it completed.
bool download(const std::string& url, const std::string& path)
{
    DownloadTaskList list;
    std::atomic<int> final_kind { 2 };
    const int index = SegmentedDownloader(list).start(url, path, 2, [&](int, int kind, int, int) {
        if (kind != 1) {
            final_kind = kind;
        }
    });
    return list.wait(index, 30s) && final_kind == 0;
}

// One client fetching a URL; the body it got (for the downloader: the file's bytes).
using Client = std::function<std::string(const std::string& url)>;

std::vector<std::pair<const char*, Client>> clients(const test::TempDir& dir)
{
    return {
        { "http_request", [](const std::string& url) { return http_request(http_get(url)); } },
        { "scripted_request", [](const std::string& url) { return scripted_request(scripted_get(url)); } },
        { "segmented downloader",
            [&dir](const std::string& url) {
                const std::string path = dir.utf8() + "/downloaded";
                return download(url, path) ? test::read_bytes(path) : std::string();
            } },
        { "signed file fetch",
            [](const std::string& url) {
                // The file is not signed: what matters is where the request went.
                fetch_signed(url);
                return std::string("direct");
            } },
    };
}

TEST(WebClients, ProxyVariablesOfTheEnvironmentAreIgnored)
{
    RawServer proxy(test::answer("200 OK", "from the proxy"));
    RawServer direct(serve_body("direct"));
    const std::string proxy_url = "http://" + proxy.host();
    ScopedEnvironment env;
    for (const char* name : { "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY" }) {
        env.set(name, proxy_url);
    }
    env.set("no_proxy", std::nullopt);
    env.set("NO_PROXY", std::nullopt);
    test::TempDir dir;
    for (const auto& [name, fetch] : clients(dir)) {
        SCOPED_TRACE(name);
        const size_t before = direct.requests().size();
        EXPECT_EQ(fetch(direct.url("/f.bin")), "direct");
        EXPECT_GT(direct.requests().size(), before);
        EXPECT_TRUE(proxy.requests().empty());
    }
}

// Redirects /hop/N to /hop/N-1 down to /hop/0, which serves the body.
RawServer::Handler redirect_chain()
{
    return [serve = serve_body("arrived")](RawServer::Connection& c, const RawRequest& req) {
        const std::string line = req.request_line();
        const size_t at = line.find("/hop/");
        const int n = at == std::string::npos ? 0 : std::atoi(line.c_str() + at + 5);
        if (n > 0) {
            c.send(test::http_response("302 Found", "", "Location: /hop/" + std::to_string(n - 1) + "\r\n"));
        } else {
            serve(c, req);
        }
    };
}

// Each client follows exactly as many redirects as its limit, and fails at one more.
TEST(WebClients, RedirectLimits)
{
    test::TempDir dir;
    auto all = clients(dir);
    const std::map<std::string, int> limits
        = { { "http_request", 10 }, { "scripted_request", 10 }, { "segmented downloader", 5 } };
    RawServer server(redirect_chain());
    for (const auto& [name, fetch] : all) {
        if (!limits.count(name)) {
            continue; // follows no redirect at all
        }
        const int limit = limits.at(name);
        SCOPED_TRACE(name);
        const size_t before = server.requests().size();
        EXPECT_EQ(fetch(server.url("/hop/" + std::to_string(limit))), "arrived");
        EXPECT_EQ(fetch(server.url("/hop/" + std::to_string(limit + 1))), "");
        // The second chain ends at the limit: its last request is still a redirect.
        const auto requests = server.requests();
        EXPECT_EQ(requests.back().request_line(), "GET /hop/1 HTTP/1.1");
        EXPECT_GT(requests.size(), before);
    }
}

// A Referer goes out without the credentials and the fragment of the address it names: the
// scripted client's default one (the request's own address) and a caller's own, alike.
TEST(WebClients, RefererCarriesNoCredentialsOrFragment)
{
    RawServer server(test::answer("200 OK", "ok"));
    const std::string page
        = "http://127.0.0.1:" + std::to_string(server.port()) + "/robot/send?access_token=k1";
    const std::string with_secrets = "http://user:pass%40word@127.0.0.1:" + std::to_string(server.port())
        + "/robot/send?access_token=k1#part";
    struct Case {
        const char* name;
        std::function<void()> send;
        std::string referer;
    };
    const std::vector<Case> cases = {
        { "scripted, default Referer", [&] { scripted_request(scripted_get(with_secrets)); }, page },
        { "scripted, caller's Referer",
            [&] {
                ScriptedRequest r = scripted_get(server.url("/x"));
                r.headers = "Referer: " + with_secrets;
                scripted_request(r);
            },
            page },
        { "http_request, caller's Referer",
            [&] {
                HttpRequest r = http_get(server.url("/x"));
                r.headers = "Referer: " + with_secrets;
                http_request(r);
            },
            page },
        { "no credentials, fragment only",
            [&] {
                HttpRequest r = http_get(server.url("/x"));
                r.headers = "Referer: " + page + "#top";
                http_request(r);
            },
            page },
        { "an address without secrets passes unchanged",
            [&] {
                ScriptedRequest r = scripted_get(server.url("/x"));
                r.headers = "Referer: " + page + "&a=b@c";
                scripted_request(r);
            },
            page + "&a=b@c" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.send();
        ASSERT_FALSE(server.requests().empty());
        EXPECT_EQ(server.requests().back().header("Referer"), c.referer);
    }
}

} // namespace
} // namespace xq
