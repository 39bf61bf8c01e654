#pragma once
// The one way the web clients send a request: hop by hop on a CurlTransfer, following
// redirects up to the caller's limit, every hop carrying only what the one header policy lets
// it carry. The session client (http_request), the scripted client (scripted_request), the
// signed file fetch of the updates and the clip download send through it; the segmented
// downloader, which drives many transfers at once, takes the same base options and redirect
// rule from curl_transfer.h.
//
// The header policy, hop by hop:
// - Cookie, Authorization, Referer and Host lines go only to the site the request started at
//   (scheme, host and port), and so do the server credentials and the caller's cookie line;
// - once a redirect has turned the request into one without body (303, or 301/302 after a
//   POST), no Content-Type or Content-Length goes with it;
// - Proxy-Authorization goes to the proxy alone, never to a server (also not inside a tunnel),
//   and nowhere without a proxy;
// - a Referer goes out without credentials or fragment in the address it names;
// - a line without value goes out as "Name;" (an empty header), and libcurl's own Accept,
//   Expect and Content-Type lines are kept out: the request carries what its lines say.
// The proxy variables of the environment are ignored everywhere (set_base_options); a named
// proxy is used for every hop, or only for plain http hops when the caller says so.

#include "web/curl_errors.h"
#include "web/curl_transfer.h"

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xq {

// The method names of the clients' method numbers: 0 GET, 1 POST, 2 HEAD, 3 PUT, 4 OPTIONS,
// 5 DELETE, 6 TRACE, 7 CONNECT; any other number is GET.
const char* method_name(int method);

// One request header line.
struct HeaderLine {
    std::string name; // the header's name, trimmed
    std::string wire; // the whole line as it goes out ("Name: value"), in wire bytes
};

// What one hop is.
struct Hop {
    bool same_origin = true; // it goes to the site the request started at
    bool body_dropped = false; // a redirect turned the request into one without body
    bool via_proxy = false; // it goes through the caller's proxy
};

enum class HeaderRoute { Server, Proxy, Drop };
// Where a header of that name goes on the hop.
HeaderRoute route_header(std::string_view name, const Hop& hop);

// The libcurl lists of one hop: the lines for the server and those for the proxy, as the
// policy above makes them. False when libcurl could not take a line.
bool hop_header_lists(
    const std::vector<HeaderLine>& lines, const Hop& hop, CurlList& server, CurlList& proxy);

struct BasicCredentials {
    std::string user;
    std::string password;
};

struct Exchange {
    std::string url; // absolute, in wire form (wire_url)
    std::string method = "GET";
    std::string_view body; // sent when not empty, and always (maybe empty) with POST and PUT
    std::vector<HeaderLine> headers;
    // A Cookie value libcurl joins to the cookies of `cookie_store` (one line), first site only.
    std::string cookie;
    CURLSH* cookie_store = nullptr; // a share with the cookie data, kept by the caller
    std::optional<BasicCredentials> server_credentials;
    std::string proxy; // "host:port"; empty: direct
    bool proxy_for_every_scheme = true; // false: only hops to plain http go through it
    std::optional<BasicCredentials> proxy_credentials;
    bool follow_redirects = true;
    int max_redirects = kMaxRedirects; // followed; one more fails the exchange (712)
    // A redirect to another site (scheme, host or port) fails the exchange (709) before any
    // request goes there.
    bool same_origin_only = false;
    // Cookies set by a redirect response of the first site join the Cookie line of the next
    // hop when that goes to the same site.
    bool carry_cookies = false;
    std::chrono::milliseconds connect_timeout { 0 }; // 0: libcurl's own
    std::chrono::milliseconds idle_timeout { 0 }; // 0: none
    std::chrono::milliseconds total_timeout { 0 }; // 0: none
    long buffer_size = 0; // libcurl's receive buffer, in bytes; 0: libcurl's own
    std::size_t max_body = kMaxResponseBody;
    // Takes the body of the final 2xx response piece by piece instead of the transfer keeping
    // it (CurlTransfer::set_body_sink): a false ends the exchange as a failed read, and so does
    // the body of a final response that is neither 2xx nor a redirect.
    CurlTransfer::BodySink body_sink;
};

// Sends the exchange on `transfer`. Nothing when a final response arrived whole (which may be a
// redirect when following is off); otherwise the failure, with `code` set to libcurl's result of
// the failed transfer (CURLE_OK when the request could not be set up). After a failed body read
// (Read) the transfer still holds what arrived. A stop of the calling job throws JobStopped.
std::optional<HttpFailure> send_exchange(
    CurlTransfer& transfer, const Exchange& exchange, CURLcode* code = nullptr);

} // namespace xq
