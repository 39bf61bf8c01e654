#pragma once
// http_request: the program's general web client. One blocking call sends one HTTP or HTTPS
// request and returns the response body as local text; failures come back as an empty text
// and a numbered status text ("711 发送请求失败!"), never as exceptions.
//
// Every call opens and closes its own handles; nothing (connection, cookie, setting) survives
// from one call to the next except what the caller carries in its cookie texts. The call is
// re-entrant. On the UI thread it serves window events while it waits; on a job thread a stop
// ends it at once with JobStopped, and nothing is sent after the stop. (Called inside job_act,
// a stop would have to wait for the whole exchange: call it outside.)

#include <cstddef>
#include <string>

namespace xq {

struct HttpRequest {
    std::string url; // absolute http or https URL (local text)
    int method = 0; // 0 GET, 1 POST, 2 HEAD, 3 PUT, 4 OPTIONS, 5 DELETE, 6 TRACE, 7 CONNECT; else GET
    std::string body; // sent unchanged when body_bytes is empty
    std::string cookies; // name=value items joined by "; "
    std::string headers; // extra header lines separated by CR LF
    bool no_redirect = false;
    std::string user; // Basic credentials for the server (both must be non-empty)
    std::string password;
    std::string proxy; // "host:port"; empty: direct, whatever the environment says
    std::string proxy_user;
    std::string proxy_password;
    // Seconds per phase (name resolution and connect, then each wait for data); below 1: 30.
    // Multiplied by the test time scale (1 for users).
    int timeout = 0;
    bool merge_sent_cookies = true;
    bool add_default_headers = true;
    std::string body_bytes;
    bool normalize_headers = true;
    // A body longer than this ends the call with "713 读取数据失败!" and what was read, so a
    // server streaming without end cannot exhaust memory.
    std::size_t max_body_bytes = std::size_t { 1 } << 30;
};

struct HttpResult {
    // The caller's cookies after the call: the request's cookies, or the merged cookies when a
    // merge took place.
    std::string cookies;
    std::string new_cookies; // cookies the final response sets (merged when asked)
    std::string response_headers; // raw header block of the final response, status line first
    std::string location; // value of its "Location: " header
    std::string status; // "200 OK", or a numbered failure text
    // The final response's status code (200), or 0 when `status` holds a failure text.
    int status_code = 0;
    std::string response_bytes; // the body exactly as received
};

// Sends the request. On failure the result is empty, `status` holds the failure text,
// `status_code` is 0 and the other fields of `out` keep what they held (a failed body read,
// 713, still fills them all). Running out of memory for the response is a failed read (713):
// what arrived is kept.
std::string http_request(const HttpRequest& request, HttpResult& out);
// The same when only the body matters (the body is not kept twice).
std::string http_request(const HttpRequest& request);

} // namespace xq
