#pragma once
// The failure texts of the web layer: the numbered ones of the HTTP session client, the one
// table that maps libcurl's results onto them, and libcurl's own words for logs.

#include <curl/curl.h>

#include <string>

namespace xq {

enum class HttpFailure {
    TransportMissing = 700, // libcurl cannot be started
    BadUrl = 701,
    Session = 702,
    Connection = 703,
    Request = 704,
    Timeouts = 705,
    Credentials = 707,
    Cookies = 708,
    Redirects = 709,
    Headers = 710,
    Send = 711, // also: host not found, connection refused, certificate rejected
    NoResponse = 712, // the request went out but no complete response header came back
    Read = 713, // the response began but its body could not be read to the end
};

// The status text of a failure ("711 发送请求失败!"), as local text.
const std::string& failure_text(HttpFailure failure);

// The failure a libcurl result stands for, given how far the exchange had come: whether the
// whole request had been sent and whether the response's header block had arrived.
HttpFailure failure_for(CURLcode code, bool request_sent, bool headers_complete);

// A failed transfer in libcurl's English words: what the handle's error buffer holds, or the
// result's own text when the buffer is empty (or null).
std::string curl_failure_description(CURLcode code, const char* error_buffer);

} // namespace xq
