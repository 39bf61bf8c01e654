#include "web/http_request.h"

#include "base/encoding.h"
#include "base/job.h"
#include "base/text_util.h"
#include "script/regex_object.h"
#include "web/curl_errors.h"
#include "web/curl_transfer.h"
#include "web/headers.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

namespace xq {
namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::array<const char*, 8> kMethodNames
    = { "GET", "POST", "HEAD", "PUT", "OPTIONS", "DELETE", "TRACE", "CONNECT" };

struct DefaultHeader {
    std::string_view search; // looked for without regard to case
    std::string_view line;
    bool post_only;
};
constexpr DefaultHeader kDefaultHeaders[] = {
    { "User-Agent: ", "User-Agent: Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; WOW64; Trident/5.0)",
        false },
    { "Accept: ", "Accept: text/html, application/xhtml+xml, */*", false },
    { "Accept-Encoding: ", "Accept-Encoding: identity", false },
    { "Accept-Language: ", "Accept-Language: zh-cn", false },
    { "Content-Type:", "Content-Type: application/x-www-form-urlencoded", true },
    { "Cache-Control: ", "Cache-Control: no-cache", false },
};

// A bound of the response header block kept in memory, behind libcurl's own limit of the
// header size (which is lower and ends such a response first).
constexpr std::size_t kMaxResponseHeaderBlock = 1 << 20;

std::string_view before_zero(std::string_view s)
{
    return s.substr(0, s.find('\0'));
}

struct Failed {
    HttpFailure failure;
};

// Steps of composing the request's header block, up to the cookie line.
std::string compose_header_block(const HttpRequest& r, int method)
{
    std::string block = r.headers.empty() ? std::string() : r.headers + std::string(kCrLf);
    if (r.add_default_headers) {
        for (const DefaultHeader& d : kDefaultHeaders) {
            if ((!d.post_only || method == 1) && !contains_nocase(block, d.search)) {
                block.append(d.line);
                block.append(kCrLf);
            }
        }
    }
    if (r.normalize_headers) {
        block = normalize_headers_block(block);
    }
    if (block.find("Connection") != std::string::npos && header_value(block, "Connection") == "keep-alive") {
        block = replace_all(block, "Connection: keep-alive\r\n", "");
    }
    if (!contains_nocase(block, "Cookie:") && !r.cookies.empty()) {
        block.append(kCrLf);
        if (!contains_nocase(r.cookies, "Cookie:")) {
            block.append("Cookie: ");
        }
        block.append(r.cookies);
        block.append(kCrLf);
    }
    return block;
}

bool name_is(std::string_view line, std::string_view name)
{
    size_t colon = line.find(':');
    return colon != std::string_view::npos && trim_blanks(line.substr(0, colon)).size() == name.size()
        && find_nocase(trim_blanks(line.substr(0, colon)), name) == 0;
}

// The composed block as header lines for libcurl. A line that could break the request apart
// (CR, LF or NUL inside it) or that names no header is refused.
std::optional<std::vector<std::string>> header_lines(const std::string& block)
{
    std::vector<std::string> lines;
    for (std::string& line : split_header_lines(block)) {
        if (line.empty()) {
            continue;
        }
        size_t colon = line.find(':');
        if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos
            || colon == std::string::npos || colon == 0) {
            return std::nullopt;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// Replaces the value of the first Cookie line (or adds one) by the merge of what it sent and
// what a redirect response set.
void carry_cookies(std::vector<std::string>& lines, const std::string& set_by_response)
{
    if (set_by_response.empty()) {
        return;
    }
    for (std::string& line : lines) {
        if (name_is(line, "Cookie")) {
            const std::string sent = trim_blanks(std::string_view(line).substr(line.find(':') + 1));
            line = "Cookie: " + merge_cookies(sent, set_by_response);
            return;
        }
    }
    lines.push_back("Cookie: " + set_by_response);
}

// What one hop may carry of the composed lines.
struct HopHeaders {
    bool same_origin = true; // the hop goes to the site the call started at
    bool body_dropped = false; // a redirect turned the request into one without body
    bool via_proxy = false; // the hop goes through the caller's proxy
};

bool fill_curl_headers(
    const std::vector<std::string>& lines, const HopHeaders& hop, CurlList& list, CurlList& proxy_list)
{
    bool has_accept = false, has_expect = false, has_content_type = false;
    for (const std::string& line : lines) {
        // Credentials, cookies, the referring address (which may hold a key) and the caller's
        // Host meant for one site do not travel to another one.
        if (!hop.same_origin
            && (name_is(line, "Cookie") || name_is(line, "Authorization") || name_is(line, "Referer")
                || name_is(line, "Host"))) {
            continue;
        }
        if (hop.body_dropped && (name_is(line, "Content-Type") || name_is(line, "Content-Length"))) {
            continue;
        }
        const size_t colon = line.find(':');
        // Cookies go back byte for byte as the servers set them (see header_block_to_local).
        std::string wire = name_is(line, "Cookie") ? line : local_to_wire(line);
        if (name_is(line, "Referer")) {
            const size_t value_at = std::min(wire.find_first_not_of(" \t", wire.find(':') + 1), wire.size());
            wire = wire.substr(0, value_at) + referer_for_wire(std::string_view(wire).substr(value_at));
        }
        if (line.find_first_not_of(" \t", colon + 1) == std::string::npos) {
            // "Name:" alone would tell libcurl to drop the header; "Name;" sends it empty.
            wire = local_to_wire(line.substr(0, colon)) + ";";
        }
        if (name_is(line, "Proxy-Authorization")) {
            // Meant for the proxy alone: never inside a tunnel to the server, and nowhere
            // without a proxy.
            if (hop.via_proxy && !proxy_list.append(wire)) {
                return false;
            }
            continue;
        }
        has_accept = has_accept || name_is(line, "Accept");
        has_expect = has_expect || name_is(line, "Expect");
        has_content_type = has_content_type || name_is(line, "Content-Type");
        if (!list.append(wire)) {
            return false;
        }
    }
    // libcurl adds these on its own; the request carries only what the block says.
    return (has_accept || list.append("Accept:")) && (has_expect || list.append("Expect:"))
        && (has_content_type || list.append("Content-Type:"));
}

std::string prepare_url(std::string_view local_url)
{
    UrlProblem problem = UrlProblem::None;
    std::string url = wire_url(local_url, problem);
    if (problem == UrlProblem::LineBreak) {
        throw Failed { HttpFailure::Headers };
    }
    if (problem != UrlProblem::None) {
        throw Failed { HttpFailure::BadUrl };
    }
    return url;
}

std::string scheme_of(const std::string& url)
{
    return url.substr(0, url.find(':'));
}

void check(CURLcode rc, HttpFailure failure)
{
    if (rc != CURLE_OK) {
        throw Failed { failure };
    }
}

// The request method and body of one hop on the (reset) handle.
void set_method(CURL* easy, const std::string& method, const std::string_view* body)
{
    auto set = [&](CURLoption opt, auto value) {
        check(curl_easy_setopt(easy, opt, value), HttpFailure::Request);
    };
    if (method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
        return;
    }
    if (body) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        set(CURLOPT_POSTFIELDS, body->data());
    } else {
        set(CURLOPT_HTTPGET, 1L);
    }
    if (method != (body ? "POST" : "GET")) {
        set(CURLOPT_CUSTOMREQUEST, method.c_str());
    }
}

std::string status_of(const std::string& block)
{
    if (block.size() < 9) {
        return {};
    }
    size_t end = block.find(kCrLf, 9);
    return block.substr(9, end == std::string::npos ? std::string::npos : end - 9);
}

std::optional<std::string> location_of(const std::string& block)
{
    std::optional<std::string> location;
    for (const std::string& line : split_header_lines(block)) {
        if (line.size() >= 10 && find_nocase(std::string_view(line).substr(0, 10), "Location: ") == 0) {
            location = line.substr(10);
        }
    }
    return location;
}

// The names under which browsers (and Windows, as code page 936) read a page as GBK, in any
// letter case: GB2312 pages use GBK's characters beyond GB2312 freely, and a strict GB2312
// converter would turn those into "?".
bool names_gbk(std::string_view charset)
{
    static constexpr std::string_view kNames[] = { "gbk", "gb2312", "gb_2312", "gb_2312-80", "x-gbk",
        "chinese", "csgb2312", "csiso58gb231280", "iso-ir-58", "cp936", "windows-936", "ms936" };
    return std::any_of(std::begin(kNames), std::end(kNames), [&](std::string_view name) {
        return charset.size() == name.size() && find_nocase(charset, name) == 0;
    });
}

// A page that names its charset in a meta tag within the first 1024 bytes of its text is turned
// into local text; pages naming GBK or GB2312, and pages the converter cannot read, stay as
// they are (nullopt).
std::optional<std::string> decode_declared_charset(std::string_view text, std::string_view bytes)
{
    RegexObject re;
    if (!re.execute("<meta.+?charset=[^\\w]?([-\\w]+)", text.substr(0, 1024)) || re.match_count() == 0) {
        return std::nullopt;
    }
    const std::string charset = re.submatch_text(1, 1);
    if (charset.empty() || names_gbk(charset)) {
        return std::nullopt;
    }
    std::string decoded;
    if (!charset_to_gbk(bytes, charset, decoded)) {
        return std::nullopt;
    }
    decoded.resize(before_zero(decoded).size());
    return decoded;
}

std::string run(const HttpRequest& r, HttpResult& out, bool keep_bytes)
{
    out.cookies = r.cookies;
    try {
        if (!curl_ready()) {
            throw Failed { HttpFailure::TransportMissing };
        }
        const int method = r.method >= 0 && r.method < static_cast<int>(kMethodNames.size()) ? r.method : 0;
        const std::string first_url = prepare_url(r.url);
        const std::string origin = url_origin(first_url);
        const bool via_proxy_always = scheme_of(first_url) == "https";

        CurlTransfer transfer;
        if (!transfer.valid()) {
            throw Failed { HttpFailure::Session };
        }
        if (r.cookies.find_first_of("\r\n") != std::string::npos) {
            throw Failed { HttpFailure::Headers };
        }
        std::optional<std::vector<std::string>> lines = header_lines(compose_header_block(r, method));
        if (!lines) {
            throw Failed { HttpFailure::Headers };
        }

        const std::string_view body_text
            = r.body_bytes.empty() ? before_zero(r.body) : std::string_view(r.body_bytes);
        const auto phase = scaled(std::chrono::seconds(r.timeout >= 1 ? r.timeout : 30));

        std::string url = first_url;
        std::string method_name = kMethodNames[static_cast<size_t>(method)];
        bool send_body = !body_text.empty() || method == 1 || method == 3;
        bool body_dropped = false;
        std::optional<HttpFailure> read_failure;
        for (int hop = 0;; ++hop) {
            check(transfer.reset(), HttpFailure::Session);
            CURL* easy = transfer.easy();
            const bool same_origin = url_origin(url) == origin;
            auto set = [&](CURLoption opt, auto value, HttpFailure f) {
                check(curl_easy_setopt(easy, opt, value), f);
            };

            // Session: the proxy serves every scheme for an https address, only http otherwise.
            const bool via_proxy = !r.proxy.empty() && (via_proxy_always || scheme_of(url) == "http");
            CurlList proxy_list;
            if (via_proxy) {
                set(CURLOPT_PROXY, r.proxy.c_str(), HttpFailure::Session);
                set(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP), HttpFailure::Session);
                set(CURLOPT_NOPROXY, "", HttpFailure::Session);
                if (!r.proxy_user.empty() && !r.proxy_password.empty()) {
                    set(CURLOPT_PROXYUSERNAME, r.proxy_user.c_str(), HttpFailure::Credentials);
                    set(CURLOPT_PROXYPASSWORD, r.proxy_password.c_str(), HttpFailure::Credentials);
                    set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC), HttpFailure::Credentials);
                }
            }
            set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(phase).count()),
                HttpFailure::Timeouts);
            transfer.set_idle_timeout(phase);
            transfer.set_max_body(r.max_body_bytes);
            transfer.set_max_header_block(kMaxResponseHeaderBlock);
            set(CURLOPT_URL, url.c_str(), HttpFailure::Connection);
            const std::string_view* body = send_body ? &body_text : nullptr;
            set_method(easy, method_name, body);
            if (same_origin && !r.user.empty() && !r.password.empty()) {
                set(CURLOPT_USERNAME, r.user.c_str(), HttpFailure::Credentials);
                set(CURLOPT_PASSWORD, r.password.c_str(), HttpFailure::Credentials);
                set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC), HttpFailure::Credentials);
            }
            CurlList list;
            if (!fill_curl_headers(
                    *lines, HopHeaders { same_origin, body_dropped, via_proxy }, list, proxy_list)) {
                throw Failed { HttpFailure::Headers };
            }
            set(CURLOPT_HTTPHEADER, list.get(), HttpFailure::Headers);
            set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE), HttpFailure::Headers);
            set(CURLOPT_PROXYHEADER, proxy_list.get(), HttpFailure::Headers);

            const CURLcode rc = transfer.perform();
            if (rc != CURLE_OK) {
                const HttpFailure f = transfer.body_too_large() || transfer.out_of_memory()
                    ? HttpFailure::Read
                    : failure_for(rc, transfer.request_sent(), transfer.headers_complete());
                if (f != HttpFailure::Read) {
                    throw Failed { f };
                }
                read_failure = f;
                break;
            }
            if (r.no_redirect) {
                break;
            }
            const RedirectStep step = next_redirect(transfer, url, method_name);
            if (!step.follow) {
                break;
            }
            if (hop >= kMaxRedirects) {
                throw Failed { HttpFailure::NoResponse };
            }
            if (!r.cookies.empty() && same_origin && url_origin(step.url) == origin) {
                carry_cookies(*lines, collect_set_cookies(header_block_to_local(transfer.header_block())));
            }
            url = step.url;
            method_name = step.method;
            body_dropped = body_dropped || !step.keep_body;
            send_body = send_body && step.keep_body;
        }

        const std::string block = header_block_to_local(transfer.header_block());
        std::string& body = transfer.body();
        out.response_headers = block;
        out.status = read_failure ? failure_text(*read_failure) : status_of(block);
        out.new_cookies = collect_set_cookies(block);
        if (std::optional<std::string> location = location_of(block)) {
            out.location = std::move(*location);
        }
        if (r.merge_sent_cookies && !r.cookies.empty()) {
            out.new_cookies = merge_cookies(r.cookies, out.new_cookies);
            out.cookies = out.new_cookies;
        }
        try {
            std::optional<std::string> decoded = decode_declared_charset(before_zero(body), body);
            std::string text;
            if (keep_bytes) {
                // The body is held twice at most: as bytes and as text.
                out.response_bytes = std::move(body);
                if (!decoded) {
                    text.assign(before_zero(out.response_bytes));
                }
            } else if (!decoded) {
                text = std::move(body);
                text.resize(before_zero(text).size());
            }
            if (decoded) {
                return std::move(*decoded);
            }
            return text;
        } catch (const std::bad_alloc&) {
            // No memory for the text: the bytes, headers and cookies stay, the text is empty.
            if (keep_bytes && out.response_bytes.empty()) {
                out.response_bytes = std::move(body);
            }
            out.status = failure_text(HttpFailure::Read);
            return {};
        }
    } catch (const Failed& failed) {
        out.status = failure_text(failed.failure);
        return {};
    } catch (const std::bad_alloc&) {
        out.status = failure_text(HttpFailure::Read);
        return {};
    }
}

} // namespace

std::string http_request(const HttpRequest& request, HttpResult& out)
{
    return run(request, out, true);
}

std::string http_request(const HttpRequest& request)
{
    HttpResult out;
    return run(request, out, false);
}

} // namespace xq
