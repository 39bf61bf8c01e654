/*
 * Maps a failed libcurl transfer to a numbered failure and supplies the message for it.
 * failure_for looks the result code up in a constant table to get a Kind, then settles the kinds
 * that depend on timing with the two progress flags. failure_text turns the outcome into the
 * status text, while curl_failure_description stands apart and works from the raw code and error
 * buffer.
 */
#include "web/curl_errors.h"

#include "base/encoding.h"

#include <array>
#include <utility>

namespace xq {
namespace {

// How a libcurl result is reported. Receive and phase failures are 711 until the request is out,
// then 712 until the response's header block is complete, then 713.
enum class Kind { Missing, Url, Session, Send, NoResponse, Receive, Phase };

struct Row {
    CURLcode code;
    Kind kind;
};

// Send rows give 711 however far the exchange had come; only the other transfer kinds look at the
// progress flags. A code without a row is treated as Phase.
constexpr Row kCurlResults[] = {
    { CURLE_NOT_BUILT_IN, Kind::Missing },
    { CURLE_UNSUPPORTED_PROTOCOL, Kind::Url },
    { CURLE_URL_MALFORMAT, Kind::Url },
    { CURLE_FAILED_INIT, Kind::Session },
    { CURLE_COULDNT_RESOLVE_PROXY, Kind::Send },
    { CURLE_COULDNT_RESOLVE_HOST, Kind::Send },
    { CURLE_COULDNT_CONNECT, Kind::Send },
    { CURLE_PROXY, Kind::Send },
    { CURLE_INTERFACE_FAILED, Kind::Send },
    { CURLE_SSL_CONNECT_ERROR, Kind::Send },
    { CURLE_PEER_FAILED_VERIFICATION, Kind::Send },
    { CURLE_SSL_CERTPROBLEM, Kind::Send },
    { CURLE_SSL_CIPHER, Kind::Send },
    { CURLE_SSL_CACERT_BADFILE, Kind::Send },
    { CURLE_SSL_ENGINE_NOTFOUND, Kind::Send },
    { CURLE_SSL_ENGINE_SETFAILED, Kind::Send },
    { CURLE_SSL_ENGINE_INITFAILED, Kind::Send },
    { CURLE_SSL_CRL_BADFILE, Kind::Send },
    { CURLE_SSL_ISSUER_ERROR, Kind::Send },
    { CURLE_SSL_PINNEDPUBKEYNOTMATCH, Kind::Send },
    { CURLE_SSL_INVALIDCERTSTATUS, Kind::Send },
    { CURLE_USE_SSL_FAILED, Kind::Send },
    { CURLE_SEND_ERROR, Kind::Send },
    { CURLE_SEND_FAIL_REWIND, Kind::Send },
    { CURLE_READ_ERROR, Kind::Send },
    { CURLE_UPLOAD_FAILED, Kind::Send },
    { CURLE_LOGIN_DENIED, Kind::Send },
    { CURLE_AUTH_ERROR, Kind::Send },
    { CURLE_GOT_NOTHING, Kind::NoResponse },
    { CURLE_TOO_MANY_REDIRECTS, Kind::NoResponse },
    { CURLE_WEIRD_SERVER_REPLY, Kind::Receive },
    { CURLE_HTTP2, Kind::Receive },
    { CURLE_HTTP2_STREAM, Kind::Receive },
    { CURLE_RECV_ERROR, Kind::Receive },
    { CURLE_PARTIAL_FILE, Kind::Receive },
    { CURLE_WRITE_ERROR, Kind::Receive },
    { CURLE_BAD_CONTENT_ENCODING, Kind::Receive },
    { CURLE_FILESIZE_EXCEEDED, Kind::Receive },
    { CURLE_SSL_SHUTDOWN_FAILED, Kind::Receive },
    { CURLE_OPERATION_TIMEDOUT, Kind::Phase },
    { CURLE_ABORTED_BY_CALLBACK, Kind::Phase },
    { CURLE_OUT_OF_MEMORY, Kind::Phase },
};

} // namespace

// The texts are converted once, on the first call, and live until the program ends, so the
// returned reference stays valid.
const std::string& failure_text(HttpFailure failure)
{
    // The array size must follow the number of rows: a surplus row does not compile, and a missing
    // one leaves an entry with an empty text.
    static const std::array<std::pair<HttpFailure, std::string>, 13> kTexts = { {
        { HttpFailure::TransportMissing, gbk("700 当前系统不支持WinHttp服务!") },
        { HttpFailure::BadUrl, gbk("701 解析URL地址失败!") },
        { HttpFailure::Session, gbk("702 创建WinHttp会话失败!") },
        { HttpFailure::Connection, gbk("703 创建WinHttp连接失败!") },
        { HttpFailure::Request, gbk("704 创建WinHttp请求失败!") },
        { HttpFailure::Timeouts, gbk("705 设置超时时间失败!") },
        { HttpFailure::Credentials, gbk("707 设置代理凭证失败!") },
        { HttpFailure::Cookies, gbk("708 禁止自动设置Cookies失败!") },
        { HttpFailure::Redirects, gbk("709 重定向设置失败!") },
        { HttpFailure::Headers, gbk("710 设置协议头失败!") },
        { HttpFailure::Send, gbk("711 发送请求失败!") },
        { HttpFailure::NoResponse, gbk("712 服务器未响应!") },
        { HttpFailure::Read, gbk("713 读取数据失败!") },
    } };
    for (const auto& [f, text] : kTexts) {
        if (f == failure) {
            return text;
        }
    }
    // Index 10 is the Send row, so a value without a row, such as 706, gets the 711 text.
    // Inserting a row above it shifts this index.
    return kTexts[10].second;
}

// Call it for failures only: CURLE_OK has no row and would come out as a failure too. A time-out
// gives 711 with both flags false, 712 once the request is sent, and 713 once the headers are
// complete.
HttpFailure failure_for(CURLcode code, bool request_sent, bool headers_complete)
{
    Kind kind = Kind::Phase;
    for (const Row& row : kCurlResults) {
        if (row.code == code) {
            kind = row.kind;
            break;
        }
    }
    if (kind == Kind::Phase || kind == Kind::Receive) {
        // A server may answer before the whole upload is out, so complete headers count as proof
        // that the request arrived, even with request_sent false.
        kind = request_sent || headers_complete ? Kind::Receive : Kind::Send;
    }
    switch (kind) {
    case Kind::Missing:
        return HttpFailure::TransportMissing;
    case Kind::Url:
        return HttpFailure::BadUrl;
    case Kind::Session:
        return HttpFailure::Session;
    case Kind::Send:
        return HttpFailure::Send;
    case Kind::NoResponse:
        // Unlike Receive, this kind skips the step above, so CURLE_GOT_NOTHING gives 712 even when
        // request_sent is false.
        return headers_complete ? HttpFailure::Read : HttpFailure::NoResponse;
    case Kind::Receive:
    // Phase has already become Receive or Send by now; the label only completes the switch.
    case Kind::Phase:
        break;
    }
    return headers_complete ? HttpFailure::Read : HttpFailure::NoResponse;
}

std::string curl_failure_description(CURLcode code, const char* error_buffer)
{
    // Testing the first character works because CurlTransfer::reset empties the buffer before a
    // transfer. Both branches copy, so the result does not depend on the handle's buffer
    // afterwards.
    return error_buffer && error_buffer[0] ? std::string(error_buffer)
                                           : std::string(curl_easy_strerror(code));
}

} // namespace xq
