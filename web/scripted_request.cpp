/*
 * Sends one HTTP request through a reusable request object and returns body bytes, header text,
 * cookies and status. The free function turns a request description into calls on that object in a
 * fixed order: time-outs and proxy, open, redirect switch, credentials, cookies, header lines,
 * send. The setters only record values; the exchange happens in send(), which builds it from the
 * recorded fields. A failed send leaves empty response fields and status 0, so the results are
 * read the same way after success and failure.
 */
#include "web/scripted_request.h"

#include "base/encoding.h"
#include "base/job.h"
#include "base/text_util.h"
#include "web/curl_transfer.h"
#include "web/http_exchange.h"
#include "web/headers.h"

#include <curl/curl.h>

#include <algorithm>
#include <new>
#include <climits>
#include <cstdint>

namespace xq {
namespace {

constexpr std::string_view kCrLf = "\r\n";
bool has_forbidden_byte(std::string_view s)
{
    // The length 3 is given because a view made from the bare literal would end before its NUL and
    // let that byte through.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
}

// Header lines of the response, without the status line.
std::string headers_without_status_line(const std::string& block)
{
    size_t end = block.find(kCrLf);
    return end == std::string::npos ? std::string() : block.substr(end + kCrLf.size());
}

struct DefaultHeader {
    // The colon belongs to the search text: "Accept:" is not found inside "Accept-Language:", so
    // the two defaults are decided separately.
    std::string_view search;
    std::string_view text; // appended after CR LF; the Referer default adds the URL
    bool post_only;
};
constexpr DefaultHeader kDefaultHeaders[] = {
    { "Accept:", "Accept: */*", false },
    { "Referer:", "Referer: ", false },
    { "Accept-Language:", "Accept-Language: zh-cn", false },
    { "User-Agent:", "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)", false },
    { "Content-Type:", "Content-Type: application/x-www-form-urlencoded", true },
};

std::string run(const ScriptedRequest& r, ScriptedResult& out);

} // namespace

RequestObject::RequestObject()
    : m_transfer(std::make_unique<CurlTransfer>())
{
    // The share holds cookies only and is made just for a working transport. If any step fails,
    // m_cookies stays null and valid() reports false.
    if (m_transfer->valid()) {
        m_cookies = curl_share_init();
        if (m_cookies && curl_share_setopt(m_cookies, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK) {
            curl_share_cleanup(m_cookies);
            m_cookies = nullptr;
        }
    }
}

RequestObject::~RequestObject()
{
    // The handles that use the share go first.
    m_transfer.reset();
    if (m_cookies) {
        // libcurl refuses to free a share that a handle still uses, hence the reset of the
        // transfer above.
        curl_share_cleanup(m_cookies);
    }
}

bool RequestObject::valid() const
{
    return m_transfer->valid() && m_cookies;
}

void RequestObject::set_timeouts(int resolve_ms, int connect_ms, int send_ms, int receive_ms)
{
    m_resolve_ms = std::max(resolve_ms, 0);
    m_connect_ms = std::max(connect_ms, 0);
    m_send_ms = std::max(send_ms, 0);
    m_receive_ms = std::max(receive_ms, 0);
}

void RequestObject::set_proxy(const std::string& proxy)
{
    m_proxy = proxy;
}

// Also lifts the refusal left by a bad header. The last response stays readable until send()
// clears it.
void RequestObject::open(const std::string& method, const std::string& url)
{
    m_opened = true;
    m_refused = false;
    m_method = method;
    m_url = url;
    m_headers.clear();
    m_server_credentials = {};
    m_proxy_credentials = {};
}

void RequestObject::set_follow_redirects(bool follow)
{
    m_follow_redirects = follow;
}

// The set flag, not the text, marks credentials as given, so an empty user or password still
// counts.
void RequestObject::set_credentials(const std::string& user, const std::string& password, bool for_proxy)
{
    (for_proxy ? m_proxy_credentials : m_server_credentials) = Credentials { user, password, true };
}

void RequestObject::set_request_header(const std::string& name, const std::string& value)
{
    if (has_forbidden_byte(name) || has_forbidden_byte(value)) {
        // A line break would let the text add header lines of its own.
        m_refused = true;
        return;
    }
    if (name.empty() || name.find(':') != std::string::npos) {
        return;
    }
    // Names match without regard to case. A replacement keeps the first spelling and position:
    // "accept" after "Accept" changes only the value.
    auto it = std::find_if(
        m_headers.begin(), m_headers.end(), [&](const auto& h) { return equal_nocase(h.first, name); });
    if (value.empty()) {
        if (it != m_headers.end()) {
            m_headers.erase(it);
        }
    } else if (it != m_headers.end()) {
        it->second = value;
    } else {
        m_headers.emplace_back(name, value);
    }
}

bool RequestObject::send(std::string_view body)
{
    // The old response goes before the checks, so an early return cannot leave the previous answer
    // in place.
    m_response_body.clear();
    m_response_headers.clear();
    m_status = 0;
    if (!valid() || !m_opened || m_refused || m_method.empty() || has_forbidden_byte(m_method)) {
        return false;
    }
    UrlProblem problem = UrlProblem::None;
    std::string url = wire_url(m_url, problem);
    if (problem != UrlProblem::None) {
        return false;
    }
    Exchange x;
    x.url = std::move(url);
    x.method = m_method;
    x.body = body;
    for (const auto& [name, value] : m_headers) {
        if (equal_nocase(name, "Cookie")) {
            // One Cookie line together with the object's own cookies, byte for byte as the
            // servers set them (see header_block_to_local).
            x.cookie = trim_blanks(value);
            continue;
        }
        const std::string wire_value = local_to_wire(trim_blanks(value));
        if (wire_value.empty()) {
            continue; // a blank value sends no line
        }
        x.headers.push_back({ name, local_to_wire(name) + ": " + wire_value });
    }
    x.cookie_store = m_cookies;
    if (m_server_credentials.set) {
        x.server_credentials = BasicCredentials { m_server_credentials.user, m_server_credentials.password };
    }
    x.proxy = m_proxy;
    if (m_proxy_credentials.set) {
        x.proxy_credentials = BasicCredentials { m_proxy_credentials.user, m_proxy_credentials.password };
    }
    x.follow_redirects = m_follow_redirects;
    // Summed in 64 bits: a script may give each the largest int.
    x.connect_timeout = std::chrono::milliseconds(std::int64_t { m_connect_ms } + m_resolve_ms);
    // One limit covers both directions, and the larger wins: 30000 for sending and 5000 for
    // receiving give 30000.
    x.idle_timeout = std::chrono::milliseconds(std::max(m_send_ms, m_receive_ms));
    CurlTransfer& transfer = *m_transfer;
    // A true result means the exchange failed; the fields cleared at the top then stay empty.
    if (send_exchange(transfer, x)) {
        return false;
    }
    m_response_body = std::move(transfer.body());
    m_response_headers = header_block_to_local(headers_without_status_line(transfer.header_block()));
    m_status = static_cast<int>(transfer.response_code());
    return true;
}

std::string scripted_request(const ScriptedRequest& r, ScriptedResult& out)
{
    try {
        return run(r, out);
    } catch (const std::bad_alloc&) {
        // Out of memory for the response: a failed exchange, like every transport failure.
        out.response_headers.clear();
        out.status_code = 0;
        return {};
    }
}

namespace {
std::string run(const ScriptedRequest& r, ScriptedResult& out)
{
    const int method = r.method >= 0 && r.method <= 7 ? r.method : 0;
    std::unique_ptr<RequestObject> own;
    RequestObject* object = r.request_object;
    if (!object) {
        own = std::make_unique<RequestObject>();
        object = own.get();
    }
    if (!object->valid()) {
        return {};
    }
    out.cookies = r.cookies;

    // With timeout 0 and scale 1 all four limits become 15000 ms; send() adds resolve and connect
    // to 30000 and takes 15000 as the idle limit. The cap keeps a huge number of seconds within
    // int.
    if (r.timeout != -1) {
        const auto wait = scaled(std::chrono::seconds(r.timeout >= 1 ? r.timeout : 15));
        const int ms = static_cast<int>(std::min<std::int64_t>(wait.count(), INT_MAX));
        object->set_timeouts(ms, ms, ms, ms);
    }
    if (!r.proxy.empty()) {
        object->set_proxy(r.proxy);
    }
    // Must come before credentials and headers are set, since open() clears both.
    object->open(method_name(method), r.url);
    // The switch is only turned off here, so a kept object goes on refusing redirects in later
    // requests.
    if (r.no_redirect) {
        object->set_follow_redirects(false);
    }

    std::string block = r.headers;
    if (r.add_default_headers) {
        for (const DefaultHeader& d : kDefaultHeaders) {
            if ((!d.post_only || method == 1) && !contains_nocase(block, d.search)) {
                // The break goes in front of each default, so an empty block begins with CR LF;
                // the empty line this makes is skipped when the lines are set.
                block.append(kCrLf);
                block.append(d.text);
                if (d.search == "Referer:") {
                    block.append(r.url);
                }
            }
        }
    }
    if (r.normalize_headers) {
        block = normalize_headers_block(block);
    }

    if (!r.proxy.empty() && !r.proxy_user.empty()) {
        object->set_credentials(r.proxy_user, r.proxy_password, r.credentials_for_proxy);
        if (r.credentials_for_proxy) {
            object->set_request_header(
                "Proxy-Authorization", "Basic " + base64_encode(r.proxy_user + ":" + r.proxy_password));
        }
    }

    if (out.cookies) {
        // A reference, so the cleaned text is also what the caller gets back in out.cookies.
        std::string& cookies = *out.cookies;
        if (!cookies.empty() && contains_nocase(cookies, "Cookie:")) {
            std::string cleaned = remove_all_nocase(cookies, "Cookie:");
            cookies = std::move(cleaned);
        }
        object->set_request_header("Cookie", cookies);
    }

    if (block.find(kCrLf) == std::string::npos) {
        if (!block.empty()) {
            auto [name, value] = split_header_line(block);
            object->set_request_header(name, value);
        }
    } else {
        // Lines are set in order and a repeated name replaces the earlier value, so the last one
        // counts. A Cookie line here likewise replaces the cookies set above.
        for (const std::string& line : split_header_lines(block)) {
            if (line.empty()) {
                continue;
            }
            auto [name, value] = split_header_line(line);
            // Persistent connections are the default in HTTP/1.1, so this line adds nothing. The
            // comparison is exact: "Keep-Alive" is passed on.
            if (name == "Connection" && value == "keep-alive") {
                continue;
            }
            object->set_request_header(name, value);
        }
    }

    // The result of send() is not needed: after a failure the fields read below are empty and 0.
    if (!r.body_bytes.empty()) {
        object->send(r.body_bytes);
    } else {
        object->send(local_to_wire(r.body));
    }

    std::string result = object->response_body();
    out.response_headers = object->all_response_headers();
    out.status_code = object->status();
    out.new_cookies = collect_set_cookies(out.response_headers);
    // Runs after a failed send too, merging the sent cookies with whatever the empty header text
    // yields.
    if (r.merge_sent_cookies && out.cookies) {
        out.new_cookies = merge_cookies(*out.cookies, out.new_cookies);
        out.cookies = out.new_cookies;
    }
    return result;
}

} // namespace

std::string scripted_request(const ScriptedRequest& request)
{
    ScriptedResult out;
    return scripted_request(request, out);
}

} // namespace xq
