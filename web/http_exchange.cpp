/*
 * Runs one request as a series of hops on a single transfer, which is reset before each hop, so
 * every option is set anew inside the loop. send_exchange wraps run: a setting libcurl refuses is
 * thrown as Failed and caught there, while a failed transfer or a refused redirect comes back as a
 * return value. Each hop routes its header lines by name, adjusts their text and splits them into
 * a server list and a proxy list. Between hops only the address, the method, the body flags and
 * the local copy of the lines change; the caller's Exchange stays as it was.
 */
#include "web/http_exchange.h"

#include "base/text_util.h"
#include "web/headers.h"

#include <algorithm>
#include <array>

namespace xq {
namespace {

// The position is the method number, so an entry put in the middle would renumber those after it;
// the first entry is also the fallback.
constexpr std::array<const char*, 8> kMethodNames
    = { "GET", "POST", "HEAD", "PUT", "OPTIONS", "DELETE", "TRACE", "CONNECT" };

// Must not get past send_exchange: http_request.cpp catches a type of the same name, but its own
// one.
struct Failed {
    HttpFailure failure;
};

void check(CURLcode rc, HttpFailure failure)
{
    if (rc != CURLE_OK) {
        throw Failed { failure };
    }
}

// The line as it goes out: a Referer without credentials and fragment, a line without value
// as "Name;" ("Name:" alone would tell libcurl to drop the header).
std::string outgoing_line(const HeaderLine& line)
{
    std::string wire = line.wire;
    const size_t colon = wire.find(':');
    if (colon == std::string::npos) {
        return wire;
    }
    if (equal_nocase(line.name, "Referer")) {
        const size_t value_at = std::min(wire.find_first_not_of(" \t", colon + 1), wire.size());
        wire = wire.substr(0, value_at) + referer_for_wire(std::string_view(wire).substr(value_at));
    }
    // Tested after the Referer step, so a Referer left without a value there also takes the
    // "Name;" form.
    if (wire.find_first_not_of(" \t", colon + 1) == std::string::npos) {
        wire = wire.substr(0, colon) + ";";
    }
    return wire;
}

// Replaces the value of the first Cookie line (or adds one) by the merge of what it sent and
// what a redirect response set.
void carry_cookies(std::vector<HeaderLine>& lines, const std::string& set_by_response)
{
    if (set_by_response.empty()) {
        return;
    }
    for (HeaderLine& line : lines) {
        if (equal_nocase(line.name, "Cookie")) {
            const std::string sent = trim_blanks(std::string_view(line.wire).substr(line.wire.find(':') + 1));
            // The response's value wins for a name both carry: "a=1; b=2" sent and "a=3" set give
            // "a=3; b=2".
            line.wire = "Cookie: " + merge_cookies(sent, set_by_response);
            return;
        }
    }
    lines.push_back({ "Cookie", "Cookie: " + set_by_response });
}

// The request method and body of one hop on the (reset) handle.
void set_method(CURL* easy, const std::string& method, const std::string_view* body)
{
    auto set = [&](CURLoption opt, auto value) {
        check(curl_easy_setopt(easy, opt, value), HttpFailure::Request);
    };
    // Returns before the body is looked at, so a HEAD request sends none even when the exchange
    // holds one.
    if (method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
        return;
    }
    // A null pointer means no body, while a pointer to an empty view still makes a POST of length
    // 0. The size is set explicitly because the bytes may contain NUL, and libcurl does not copy
    // them, so they must stay alive until the transfer ends.
    if (body) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        set(CURLOPT_POSTFIELDS, body->data());
    } else {
        set(CURLOPT_HTTPGET, 1L);
    }
    // Other methods borrow the form of POST or GET and replace just the name: PUT goes out as a
    // POST named PUT, DELETE without a body as a GET named DELETE.
    if (method != (body ? "POST" : "GET")) {
        set(CURLOPT_CUSTOMREQUEST, method.c_str());
    }
}

// Only perform writes the code, so when a later hop cannot be set up it still holds CURLE_OK from
// the hop before.
std::optional<HttpFailure> run(CurlTransfer& transfer, const Exchange& x, CURLcode& code)
{
    // Fixed for the whole exchange: after a detour from site A over B back to A, the last hop
    // counts as same origin again.
    const std::string origin = url_origin(x.url);
    std::vector<HeaderLine> lines = x.headers;
    std::string url = x.url;
    std::string method = x.method;
    bool send_body = !x.body.empty() || method == "POST" || method == "PUT";
    bool body_dropped = false;
    for (int hop = 0;; ++hop) {
        check(transfer.reset(), HttpFailure::Session);
        CURL* easy = transfer.easy();
        const bool same_origin = url_origin(url) == origin;
        auto set = [&](CURLoption opt, auto value, HttpFailure f) {
            check(curl_easy_setopt(easy, opt, value), f);
        };

        if (x.cookie_store) {
            // The caller's cookie store outlives the handles: cookies set by earlier responses
            // go back to their sites.
            set(CURLOPT_SHARE, x.cookie_store, HttpFailure::Cookies);
            set(CURLOPT_COOKIEFILE, "", HttpFailure::Cookies);
        }
        // Decided per hop because a redirect can change the scheme: with the flag false, an http
        // hop uses the proxy and the https hop after it goes direct.
        const bool via_proxy = !x.proxy.empty() && (x.proxy_for_every_scheme || url_scheme(url) == "http");
        if (via_proxy) {
            set(CURLOPT_PROXY, x.proxy.c_str(), HttpFailure::Session);
            set(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP), HttpFailure::Session);
            set(CURLOPT_NOPROXY, "", HttpFailure::Session);
            if (x.proxy_credentials) {
                set(CURLOPT_PROXYUSERNAME, x.proxy_credentials->user.c_str(), HttpFailure::Credentials);
                set(CURLOPT_PROXYPASSWORD, x.proxy_credentials->password.c_str(), HttpFailure::Credentials);
                set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC), HttpFailure::Credentials);
            }
        }
        if (x.connect_timeout.count() > 0) {
            set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(x.connect_timeout.count()),
                HttpFailure::Timeouts);
        }
        if (x.total_timeout.count() > 0) {
            set(CURLOPT_TIMEOUT_MS, static_cast<long>(x.total_timeout.count()), HttpFailure::Timeouts);
        }
        if (x.buffer_size > 0) {
            set(CURLOPT_BUFFERSIZE, x.buffer_size, HttpFailure::Request);
        }
        transfer.set_idle_timeout(x.idle_timeout);
        transfer.set_max_body(x.max_body);
        transfer.set_max_header_block(kMaxResponseHeaderBlock);
        transfer.set_body_sink(x.body_sink);
        set(CURLOPT_URL, url.c_str(), HttpFailure::Connection);
        set_method(easy, method, send_body ? &x.body : nullptr);
        if (same_origin && x.server_credentials) {
            set(CURLOPT_USERNAME, x.server_credentials->user.c_str(), HttpFailure::Credentials);
            set(CURLOPT_PASSWORD, x.server_credentials->password.c_str(), HttpFailure::Credentials);
            set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC), HttpFailure::Credentials);
        }
        // libcurl keeps only pointers to these lists, so they have to live until perform has
        // returned.
        CurlList server_list;
        CurlList proxy_list;
        if (!hop_header_lists(lines, Hop { same_origin, body_dropped, via_proxy }, server_list, proxy_list)) {
            throw Failed { HttpFailure::Headers };
        }
        set(CURLOPT_HTTPHEADER, server_list.get(), HttpFailure::Headers);
        set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE), HttpFailure::Headers);
        set(CURLOPT_PROXYHEADER, proxy_list.get(), HttpFailure::Headers);
        if (same_origin && !x.cookie.empty()) {
            set(CURLOPT_COOKIE, x.cookie.c_str(), HttpFailure::Cookies);
        }

        code = transfer.perform();
        if (code != CURLE_OK) {
            // The transfer's own body limit and memory flags come first, so these cases count as
            // Read whatever code libcurl gave.
            return transfer.body_too_large() || transfer.out_of_memory()
                ? HttpFailure::Read
                : failure_for(code, transfer.request_sent(), transfer.headers_complete());
        }
        if (!x.follow_redirects) {
            return std::nullopt;
        }
        const RedirectStep step = next_redirect(transfer, url, method);
        if (!step.follow) {
            return std::nullopt;
        }
        // Comes before the limit check, so a redirect that is both off-site and one too many is
        // reported as Redirects.
        if (x.same_origin_only && url_origin(step.url) != origin) {
            return HttpFailure::Redirects;
        }
        // The hop number equals the redirects already followed: with a limit of 2, hops 0 and 1
        // may go on and a redirect answered at hop 2 fails.
        if (hop >= x.max_redirects) {
            return HttpFailure::NoResponse;
        }
        // Has to happen before the next reset, while the transfer still holds the response, and
        // before the address moves on.
        if (x.carry_cookies && same_origin && url_origin(step.url) == origin) {
            carry_cookies(lines, collect_set_cookies(header_block_to_local(transfer.header_block())));
        }
        url = step.url;
        method = step.method;
        // Both flags are sticky: once a redirect has dropped the body, a later one that would keep
        // it does not bring it back.
        body_dropped = body_dropped || !step.keep_body;
        send_body = send_body && step.keep_body;
    }
}

} // namespace

const char* method_name(int method)
{
    // The sign is tested before the cast, which would turn a negative number into a huge index.
    return method >= 0 && method < static_cast<int>(kMethodNames.size())
        ? kMethodNames[static_cast<size_t>(method)]
        : kMethodNames[0];
}

HeaderRoute route_header(std::string_view name, const Hop& hop)
{
    if (equal_nocase(name, "Proxy-Authorization")) {
        return hop.via_proxy ? HeaderRoute::Proxy : HeaderRoute::Drop;
    }
    // Credentials, cookies, the referring address (which may hold a key) and the caller's Host
    // meant for one site do not travel to another one.
    if (!hop.same_origin
        && (equal_nocase(name, "Cookie") || equal_nocase(name, "Authorization")
            || equal_nocase(name, "Referer") || equal_nocase(name, "Host"))) {
        return HeaderRoute::Drop;
    }
    if (hop.body_dropped && (equal_nocase(name, "Content-Type") || equal_nocase(name, "Content-Length"))) {
        return HeaderRoute::Drop;
    }
    // Names not listed above go to every site, so a header meant for the first site alone needs
    // its own test here.
    return HeaderRoute::Server;
}

bool hop_header_lists(const std::vector<HeaderLine>& lines, const Hop& hop, CurlList& server, CurlList& proxy)
{
    // Only lines routed to the server count. A Content-Type dropped after a redirect leaves its
    // flag false, so the bare "Content-Type:" is appended, which tells libcurl to send none of its
    // own.
    bool has_accept = false, has_expect = false, has_content_type = false;
    for (const HeaderLine& line : lines) {
        const HeaderRoute route = route_header(line.name, hop);
        if (route == HeaderRoute::Drop) {
            continue;
        }
        // A failed append ends the work at once and leaves both lists partly filled, so they are
        // usable only after true.
        if (!(route == HeaderRoute::Proxy ? proxy : server).append(outgoing_line(line))) {
            return false;
        }
        if (route == HeaderRoute::Server) {
            has_accept = has_accept || equal_nocase(line.name, "Accept");
            has_expect = has_expect || equal_nocase(line.name, "Expect");
            has_content_type = has_content_type || equal_nocase(line.name, "Content-Type");
        }
    }
    // libcurl adds these on its own; the request carries only what its lines say.
    return (has_accept || server.append("Accept:")) && (has_expect || server.append("Expect:"))
        && (has_content_type || server.append("Content-Type:"));
}

std::optional<HttpFailure> send_exchange(CurlTransfer& transfer, const Exchange& exchange, CURLcode* code)
{
    CURLcode rc = CURLE_OK;
    std::optional<HttpFailure> failure;
    try {
        failure = run(transfer, exchange, rc);
    } catch (const Failed& failed) {
        failure = failed.failure;
    }
    // Reached after a normal return or a Failed; another exception passes through and leaves the
    // caller's code unwritten.
    if (code) {
        *code = rc;
    }
    return failure;
}

} // namespace xq
