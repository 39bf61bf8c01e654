#pragma once
// scripted_request: the second web client. It drives a request object (RequestObject) the way a
// script drives a scriptable HTTP request object: set time-outs and proxy, open, set headers one
// by one, send, read back body bytes, header text and numeric status. The body comes back as
// bytes, without charset decoding; transport failures give empty bytes and status code 0.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xq {

class CurlTransfer;

// A reusable HTTP request object. Its settings (time-outs, proxy, redirect switch), its
// connections and the cookies its responses set are kept from one request to the next; the
// request headers and credentials belong to one request (open() clears them). Used by one
// thread at a time.
class RequestObject {
public:
    RequestObject();
    ~RequestObject();
    RequestObject(const RequestObject&) = delete;
    RequestObject& operator=(const RequestObject&) = delete;

    // False when the transport could not be set up (every send then fails).
    bool valid() const;

    // Milliseconds; 0 waits without limit. Defaults: resolve 0, connect 60000, send and
    // receive 30000. Send and receive limit how long the exchange may stand still.
    void set_timeouts(int resolve_ms, int connect_ms, int send_ms, int receive_ms);
    // A named proxy ("host:port") for every request of this object; empty goes direct.
    void set_proxy(const std::string& proxy);
    // Starts a new request (method name and local-text URL).
    void open(const std::string& method, const std::string& url);
    // Whether redirects are followed (on by default; kept until changed).
    void set_follow_redirects(bool follow);
    // Basic credentials for the proxy (for_proxy) or the server, for the current request.
    void set_credentials(const std::string& user, const std::string& password, bool for_proxy);
    // Sets (replaces) a request header of the current request; an empty value removes it. A
    // name that is empty or holds ":" sets nothing. A name or value holding CR, LF or NUL is
    // refused: the request then fails without sending anything.
    void set_request_header(const std::string& name, const std::string& value);
    // Sends the current request with `body` (bytes as given) and waits for the response.
    // False when the exchange failed; the response fields are then empty and the status 0.
    // On a job thread a stop ends it with JobStopped (call it outside job_act, or the stop
    // waits for the whole exchange); on the UI thread events are served.
    bool send(std::string_view body);

    const std::string& response_body() const { return m_response_body; }
    // Every response header line (no status line) ending in CR LF, then an empty line.
    const std::string& all_response_headers() const { return m_response_headers; }
    int status() const { return m_status; }

private:
    std::unique_ptr<CurlTransfer> m_transfer;
    CURLSH* m_cookies = nullptr; // the object's cookie store, kept across requests and resets
    // Object settings, kept between requests.
    int m_resolve_ms = 0;
    int m_connect_ms = 60000;
    int m_send_ms = 30000;
    int m_receive_ms = 30000;
    std::string m_proxy;
    bool m_follow_redirects = true;
    // The current request.
    bool m_opened = false;
    bool m_refused = false;
    std::string m_method;
    std::string m_url;
    std::vector<std::pair<std::string, std::string>> m_headers;
    struct Credentials {
        std::string user;
        std::string password;
        bool set = false;
    };
    Credentials m_server_credentials;
    Credentials m_proxy_credentials;
    // The last response.
    std::string m_response_body;
    std::string m_response_headers;
    int m_status = 0;
};

struct ScriptedRequest {
    std::string url;
    int method = 0; // 0 GET, 1 POST, 2 HEAD, 3 PUT, 4 OPTIONS, 5 DELETE, 6 TRACE, 7 CONNECT; else GET
    std::string body; // sent in UTF-8 when body_bytes is empty
    // Given (even empty): a "Cookie:" inside is removed and the text sent as the Cookie header,
    // and it is merged with the response's cookies. Not given: no cookie steps at all.
    std::optional<std::string> cookies;
    std::string headers; // extra header lines separated by CR LF
    bool no_redirect = false;
    std::string body_bytes;
    std::string proxy; // empty: the object's own proxy setting
    // Seconds per phase (name resolution and connect, then each wait for data); -1 keeps the
    // object's own; below 1 otherwise 15. Multiplied by the test time scale (1 for users).
    int timeout = 0;
    std::string proxy_user;
    std::string proxy_password;
    bool credentials_for_proxy = true; // credentials for the proxy (true) or the server
    RequestObject* request_object = nullptr; // a kept object to use instead of a new one
    bool merge_sent_cookies = true;
    bool add_default_headers = true;
    bool normalize_headers = true;
};

struct ScriptedResult {
    std::optional<std::string> cookies; // the caller's cookies after the call (cleaned, merged)
    std::string new_cookies; // cookies the response sets (merged when asked)
    std::string response_headers; // as the request object reports them
    int status_code = 0;
};

// Sends the request; the response body as bytes.
std::string scripted_request(const ScriptedRequest& request, ScriptedResult& out);
std::string scripted_request(const ScriptedRequest& request);

} // namespace xq
