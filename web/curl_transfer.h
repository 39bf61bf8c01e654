#pragma once
// The libcurl layer shared by the web clients: process-wide start-up, the options every handle
// carries, one transfer driver that keeps the window responsive and honours job stops, and the
// redirect rule of the clients.
//
// A CurlTransfer is used by one thread at a time.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace xq {

// libcurl's process-wide start-up, done once for every user of libcurl in the program; false
// when libcurl cannot be started.
bool curl_ready();

// The options every handle of the program starts with, whoever drives it: no signals, http
// and https only, certificate verification on (against the test authority while tests set
// one), HTTP/1.1, a direct connection (the proxy variables of the environment are ignored),
// no redirects followed by libcurl (the callers follow them by next_redirect) and a lookup
// that a stop or a time-out abandons at once.
CURLcode set_base_options(CURL* easy);

// Tests make a certificate authority at run time and trust it through this; the program never
// calls it, so users always get the system's trust store. An empty path goes back to it.
void set_test_ca_file(const std::string& path);

// An owned list of header lines for libcurl, freed with the list.
class CurlList {
public:
    CurlList() = default;
    CurlList(const CurlList&) = delete;
    CurlList& operator=(const CurlList&) = delete;
    ~CurlList() { curl_slist_free_all(m_list); }
    // False when libcurl could not take the line; the list is unchanged then.
    bool append(const std::string& line);
    curl_slist* get() const { return m_list; }
    // Hands the list over to the caller, who frees it with curl_slist_free_all.
    curl_slist* release() { return std::exchange(m_list, nullptr); }

private:
    curl_slist* m_list = nullptr;
};

// One easy handle and the multi handle that drives it. The multi handle lives as long as the
// object and holds the connection pool, so a kept object keeps its connections.
class CurlTransfer {
public:
    CurlTransfer();
    ~CurlTransfer();
    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;

    // False when libcurl could not make the handles.
    bool valid() const { return m_easy && m_multi; }
    CURL* easy() const { return m_easy; }

    // Starts a new easy handle with the base options (set_base_options) and this object's
    // callbacks. Open connections stay in the multi handle for the next transfer.
    CURLcode reset();

    // A transfer fails with CURLE_OPERATION_TIMEDOUT when nothing moves for this long (0: never).
    void set_idle_timeout(std::chrono::milliseconds ms) { m_idle_timeout = ms; }
    // Limits of what is kept of a response; beyond them the transfer fails.
    void set_max_body(std::size_t bytes) { m_max_body = bytes; }
    void set_max_header_block(std::size_t bytes) { m_max_header_block = bytes; }

    // Until the next reset(), the body of a 2xx response is handed to the sink piece by piece
    // instead of kept; a false from the sink ends the transfer (CURLE_WRITE_ERROR). A redirect's
    // own body (3xx) is dropped, and any other response ends the transfer at its first body
    // byte (CURLE_WRITE_ERROR), so an error page is never downloaded.
    using BodySink = std::function<bool(std::string_view piece)>;
    void set_body_sink(BodySink sink) { m_sink = std::move(sink); }

    // Runs the transfer set up on easy() to its end. On a job thread every step that may send
    // runs under the job's action lock and a stop ends the transfer at once (JobStopped is
    // thrown after the handle is taken out of the multi); on the UI thread pending window events
    // are served while it waits.
    CURLcode perform();

    // The latest response of the last perform(): its raw header block (status line first,
    // final empty line included; trailers of a chunked body are not part of it) and its body.
    const std::string& header_block() const { return m_header_block; }
    std::string& body() { return m_body; }
    // The header block of the latest response arrived complete.
    bool headers_complete() const { return m_headers_complete; }
    // The whole request (headers and body) went out before the failure.
    bool request_sent() const;
    bool body_too_large() const { return m_body_too_large; }
    // Memory for the response ran out; what arrived before is kept.
    bool out_of_memory() const { return m_out_of_memory; }
    bool idle_expired() const { return m_idle_expired; }
    long response_code() const;
    // The absolute target of a redirect response, or empty.
    std::string redirect_url() const;
    // What went wrong with the last perform(), in libcurl's English words (for logs).
    std::string error_text(CURLcode code) const;

private:
    static size_t on_header(char* data, size_t size, size_t count, void* self);
    static size_t on_body(char* data, size_t size, size_t count, void* self);
    bool to_sink(std::string_view piece) const;
    static int on_progress(
        void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);
    void touch() { m_last_activity = std::chrono::steady_clock::now(); }

    CURL* m_easy = nullptr;
    CURLM* m_multi = nullptr;
    std::chrono::milliseconds m_idle_timeout { 0 };
    std::size_t m_max_body = 0;
    std::size_t m_max_header_block = 0;
    BodySink m_sink;

    std::string m_header_block;
    std::string m_body;
    bool m_headers_complete = false;
    bool m_body_too_large = false;
    bool m_out_of_memory = false;
    bool m_idle_expired = false;
    curl_off_t m_ulnow = 0;
    curl_off_t m_ultotal = 0;
    std::chrono::steady_clock::time_point m_last_activity;
    char m_error[CURL_ERROR_SIZE] = {};
};

// Where a response sends the client next. `follow` is false when the response is no redirect
// the clients follow: not 301, 302, 303, 307 or 308, no usable Location, a scheme other than
// http or https, or a step from https down to http (the response is then the final one).
// What the next hop may carry is the header policy's (route_header, web/http_exchange.h).
struct RedirectStep {
    bool follow = false;
    std::string url; // absolute, as libcurl resolved it, without credentials written into it
    std::string method; // 303, and 301/302 after a POST, turn into GET without body
    bool keep_body = true;
};
// The step for a response of status `code` whose Location libcurl resolved to `target`.
RedirectStep redirect_step(
    long code, const std::string& target, const std::string& current_url, const std::string& method);
// The same for the latest response of the transfer.
RedirectStep next_redirect(
    const CurlTransfer& transfer, const std::string& current_url, const std::string& method);

// Redirects the web clients follow per call before the call fails; the segmented downloader
// follows kMaxDownloadRedirects.
constexpr int kMaxRedirects = 10;
constexpr int kMaxDownloadRedirects = 5;

// Bounds of what a client keeps of a response: its header block (behind libcurl's own limit
// of the header size, which is lower and ends such a response first) and by default its body.
constexpr std::size_t kMaxResponseHeaderBlock = std::size_t { 1 } << 20;
constexpr std::size_t kMaxResponseBody = std::size_t { 1 } << 30;

// Local text as UTF-8 for the wire, and UTF-8 from the wire as local text. Pure ASCII, the
// usual case, passes without a converter.
std::string local_to_wire(std::string_view local);
std::string wire_to_local(std::string_view utf8);
// A response header block as local text: lines in well-formed UTF-8 are converted; lines in
// any other bytes (local text already, GBK) and Set-Cookie lines pass unchanged, so a cookie
// goes back to its server byte for byte whatever its encoding.
std::string header_block_to_local(std::string_view block);

enum class UrlProblem { None, LineBreak, Invalid };
// The URL as libcurl takes it: UTF-8, with spaces and non-ASCII characters percent-encoded,
// without credentials written into it (user:password@). A URL with CR, LF or NUL (which could
// split or cut the request: LineBreak) or other control characters, without an http or https
// scheme or without a host gives an empty text and the problem.
std::string wire_url(std::string_view local_url, UrlProblem& problem);

// A Referer value as it may go out: the address without credentials written into it
// (user:password@) and without its fragment, neither of which belongs to a referring address.
// Works on the wire form (UTF-8); a value that names no address only loses its fragment.
std::string referer_for_wire(std::string_view value);

// Scheme, host and port of an absolute URL, lower-cased ("https://example.com:443"), or empty.
std::string url_origin(const std::string& url);
// The scheme ("https") and the lower-cased host of an absolute URL, or empty.
std::string url_scheme(const std::string& url);
std::string url_host(const std::string& url);

} // namespace xq
