#include "web/http_request.h"

#include "base/encoding.h"
#include "base/job.h"
#include "base/text_util.h"
#include "web/curl_errors.h"
#include "web/curl_transfer.h"
#include "web/http_exchange.h"
#include "web/headers.h"

#include <QRegularExpression>
#include <QRegularExpressionMatch>
#include <QString>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

namespace xq {
namespace {

constexpr std::string_view kCrLf = "\r\n";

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

// The composed block as header lines for the wire. A line that could break the request apart
// (CR, LF or NUL inside it) or that names no header is refused. Cookies go back byte for byte
// as the servers set them (see header_block_to_local); every other line is sent as UTF-8.
std::optional<std::vector<HeaderLine>> header_lines(const std::string& block)
{
    std::vector<HeaderLine> lines;
    for (std::string& line : split_header_lines(block)) {
        if (line.empty()) {
            continue;
        }
        size_t colon = line.find(':');
        if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos
            || colon == std::string::npos || colon == 0) {
            return std::nullopt;
        }
        std::string name = trim_blanks(std::string_view(line).substr(0, colon));
        std::string wire = equal_nocase(name, "Cookie") ? std::move(line) : local_to_wire(line);
        lines.push_back({ std::move(name), std::move(wire) });
    }
    return lines;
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
    return std::any_of(std::begin(kNames), std::end(kNames),
        [&](std::string_view name) { return equal_nocase(charset, name); });
}

// The meta tag that names a page's charset ("<meta", anything but a line end, "charset=", at
// most one other sign, the name), compiled once per thread that asks (a thread's own copy:
// nothing is shared between the job threads).
const QRegularExpression& declared_charset_pattern()
{
    thread_local const QRegularExpression pattern(
        QStringLiteral("<meta[^\\n\\r\\x{2028}\\x{2029}]+?charset=[^\\w]?([-\\w]+)"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// A page that names its charset in a meta tag within the first 1024 bytes of its text is turned
// into local text; pages naming GBK or GB2312, and pages the converter cannot read, stay as
// they are (nullopt).
std::optional<std::string> decode_declared_charset(std::string_view text, std::string_view bytes)
{
    const std::string_view head = text.substr(0, 1024);
    // Most replies (a feed's JSON, a clip) name no charset: a plain search answers them.
    if (find_nocase(head, "charset=") == std::string_view::npos) {
        return std::nullopt;
    }
    // Local text, as the pattern reads it: ASCII as it is, anything else as GBK.
    const bool ascii
        = std::all_of(head.begin(), head.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    const QString subject
        = ascii ? QString::fromLatin1(head.data(), static_cast<qsizetype>(head.size())) : to_qstring(head);
    const QRegularExpressionMatch match = declared_charset_pattern().match(subject);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const std::string charset = match.captured(1).toStdString(); // letters, digits, "-" and "_"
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
        const std::string first_url = prepare_url(r.url);
        CurlTransfer transfer;
        if (!transfer.valid()) {
            throw Failed { HttpFailure::Session };
        }
        if (r.cookies.find_first_of("\r\n") != std::string::npos) {
            throw Failed { HttpFailure::Headers };
        }
        std::optional<std::vector<HeaderLine>> lines = header_lines(compose_header_block(r, r.method));
        if (!lines) {
            throw Failed { HttpFailure::Headers };
        }

        Exchange x;
        x.url = first_url;
        x.method = method_name(r.method);
        x.body = r.body_bytes.empty() ? before_zero(r.body) : std::string_view(r.body_bytes);
        x.headers = std::move(*lines);
        if (!r.user.empty() && !r.password.empty()) {
            x.server_credentials = BasicCredentials { r.user, r.password };
        }
        // The proxy serves every scheme for an https address, only http otherwise.
        x.proxy = r.proxy;
        x.proxy_for_every_scheme = url_scheme(first_url) == "https";
        if (!r.proxy_user.empty() && !r.proxy_password.empty()) {
            x.proxy_credentials = BasicCredentials { r.proxy_user, r.proxy_password };
        }
        x.follow_redirects = !r.no_redirect;
        x.carry_cookies = !r.cookies.empty();
        const auto phase = std::chrono::duration_cast<std::chrono::milliseconds>(
            scaled(std::chrono::seconds(r.timeout >= 1 ? r.timeout : 30)));
        x.connect_timeout = phase;
        x.idle_timeout = phase;
        x.max_body = r.max_body_bytes;
        const std::optional<HttpFailure> failure = send_exchange(transfer, x);
        if (failure && failure != HttpFailure::Read) {
            throw Failed { *failure };
        }
        const bool read_failed = failure.has_value();

        const std::string block = header_block_to_local(transfer.header_block());
        std::string& body = transfer.body();
        out.response_headers = block;
        out.status = read_failed ? failure_text(HttpFailure::Read) : status_of(block);
        out.status_code = read_failed ? 0 : static_cast<int>(transfer.response_code());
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
            out.status_code = 0;
            return {};
        }
    } catch (const Failed& failed) {
        out.status = failure_text(failed.failure);
        out.status_code = 0;
        return {};
    } catch (const std::bad_alloc&) {
        out.status = failure_text(HttpFailure::Read);
        out.status_code = 0;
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
