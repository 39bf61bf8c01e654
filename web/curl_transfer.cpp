#include "web/curl_transfer.h"

#include "base/encoding.h"
#include "base/job.h"
#include "web/curl_errors.h"
#include "web/headers.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <new>
#include <mutex>

namespace xq {

bool CurlList::append(const std::string& line)
{
    curl_slist* next = curl_slist_append(m_list, line.c_str());
    if (next) {
        m_list = next;
    }
    return next != nullptr;
}
namespace {

std::mutex g_ca_mutex;
std::string g_test_ca_file; // guarded by g_ca_mutex

std::string test_ca_file()
{
    std::lock_guard lock(g_ca_mutex);
    return g_test_ca_file;
}

struct UrlHandle {
    CURLU* h = curl_url();
    ~UrlHandle() { curl_url_cleanup(h); }
    std::string get(CURLUPart part, unsigned flags = 0) const
    {
        char* s = nullptr;
        if (!h || curl_url_get(h, part, &s, flags) != CURLUE_OK || !s) {
            return {};
        }
        std::string out(s);
        curl_free(s);
        return out;
    }
};

// Credentials written into a URL (user:password@) are never sent: only those the caller sets
// as parameters are. libcurl would otherwise send them as Basic credentials.
void drop_credentials(UrlHandle& u)
{
    curl_url_set(u.h, CURLUPART_USER, nullptr, 0);
    curl_url_set(u.h, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u.h, CURLUPART_OPTIONS, nullptr, 0);
}

std::string lower_ascii(std::string s)
{
    std::transform(
        s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

} // namespace

bool curl_ready()
{
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

void set_test_ca_file(const std::string& path)
{
    std::lock_guard lock(g_ca_mutex);
    g_test_ca_file = path;
}

CurlTransfer::CurlTransfer()
{
    if (!curl_ready()) {
        return;
    }
    m_easy = curl_easy_init();
    m_multi = curl_multi_init();
}

CurlTransfer::~CurlTransfer()
{
    // The easy handle is never left inside the multi (perform takes it out on every path).
    if (m_easy) {
        curl_easy_cleanup(m_easy);
    }
    if (m_multi) {
        curl_multi_cleanup(m_multi);
    }
}

CURLcode set_base_options(CURL* easy)
{
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption opt, auto value) {
        if (rc == CURLE_OK) {
            rc = curl_easy_setopt(easy, opt, value);
        }
    };
    set(CURLOPT_NOSIGNAL, 1L);
    // A transfer ended during name resolution (a stop, a time-out) leaves the resolver thread
    // to finish on its own instead of waiting for the lookup's answer.
    set(CURLOPT_QUICK_EXIT, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // An empty proxy name switches off the proxy variables of the environment.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    const std::string ca = test_ca_file();
    if (!ca.empty()) {
        set(CURLOPT_CAINFO, ca.c_str());
    }
    return rc;
}

CURLcode CurlTransfer::reset()
{
    if (!valid()) {
        return CURLE_FAILED_INIT;
    }
    // A new easy handle rather than curl_easy_reset, which loses track of an enabled cookie
    // engine's file list. Connections stay in the multi handle's pool.
    curl_easy_cleanup(m_easy);
    m_easy = curl_easy_init();
    if (!m_easy) {
        return CURLE_FAILED_INIT;
    }
    CURLcode rc = set_base_options(m_easy);
    auto set = [&](CURLoption opt, auto value) {
        if (rc == CURLE_OK) {
            rc = curl_easy_setopt(m_easy, opt, value);
        }
    };
    m_sink = nullptr;
    m_error[0] = '\0';
    set(CURLOPT_ERRORBUFFER, m_error);
    set(CURLOPT_HEADERFUNCTION, &CurlTransfer::on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(this));
    set(CURLOPT_WRITEFUNCTION, &CurlTransfer::on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(this));
    set(CURLOPT_XFERINFOFUNCTION, &CurlTransfer::on_progress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(this));
    set(CURLOPT_NOPROGRESS, 0L);
    return rc;
}

size_t CurlTransfer::on_header(char* data, size_t size, size_t count, void* self_ptr)
{
    auto* self = static_cast<CurlTransfer*>(self_ptr);
    const size_t n = size * count;
    std::string_view line(data, n);
    self->touch();
    if (line.starts_with("HTTP/")) {
        // A new response (after a 1xx one): only the latest one is kept.
        self->m_header_block.clear();
        self->m_body.clear();
        self->m_headers_complete = false;
    } else if (self->m_headers_complete) {
        // Trailer lines of a chunked body: they are no response headers.
        return n;
    }
    // Lines are kept with CR LF whatever the server ended them with.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (self->m_max_header_block
        && self->m_header_block.size() + line.size() + 2 > self->m_max_header_block) {
        return 0;
    }
    try {
        self->m_header_block.append(line);
        self->m_header_block.append("\r\n");
    } catch (const std::bad_alloc&) {
        // No exception may cross libcurl; the transfer fails as a failed read.
        self->m_out_of_memory = true;
        return 0;
    }
    if (line.empty()) {
        self->m_headers_complete = true;
    }
    return n;
}

size_t CurlTransfer::on_body(char* data, size_t size, size_t count, void* self_ptr)
{
    auto* self = static_cast<CurlTransfer*>(self_ptr);
    const size_t n = size * count;
    self->touch();
    if (self->m_sink) {
        return self->to_sink(std::string_view(data, n)) ? n : 0;
    }
    std::string& body = self->m_body;
    if (self->m_max_body && body.size() + n > self->m_max_body) {
        self->m_body_too_large = true;
        return 0;
    }
    try {
        const size_t need = body.size() + n;
        if (need > body.capacity()) {
            // The buffer grows with what arrives (doubling keeps the copying linear); an
            // announced length only caps the growth, so an honest body ends in a buffer of its
            // size and a lying one reserves nothing that was not sent.
            size_t grow = std::max(need, body.capacity() * 2);
            curl_off_t length = -1;
            if (curl_easy_getinfo(self->m_easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK
                && length > 0 && static_cast<unsigned long long>(length) >= need) {
                grow = std::min<size_t>(grow, static_cast<size_t>(length));
            }
            body.reserve(grow);
        }
        body.append(data, n);
    } catch (const std::bad_alloc&) {
        self->m_out_of_memory = true;
        return 0;
    }
    return n;
}

bool CurlTransfer::to_sink(std::string_view piece) const
{
    const long code = response_code();
    if (code >= 300 && code < 400) {
        return true;
    }
    return code >= 200 && code < 300 && m_sink(piece);
}

int CurlTransfer::on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow)
{
    auto* self = static_cast<CurlTransfer*>(self_ptr);
    if (Job* job = current_job(); job && job->stopped()) {
        return 1;
    }
    if (ulnow != self->m_ulnow) {
        self->touch();
    }
    self->m_ulnow = ulnow;
    self->m_ultotal = ultotal;
    return 0;
}

CURLcode CurlTransfer::perform()
{
    if (!valid()) {
        return CURLE_FAILED_INIT;
    }
    m_header_block.clear();
    m_body.clear();
    m_headers_complete = false;
    m_body_too_large = false;
    m_out_of_memory = false;
    m_idle_expired = false;
    m_ulnow = 0;
    m_ultotal = 0;
    touch();

    Job* job = current_job();
    {
        // Nothing goes out once the job is stopped.
        JobAction action;
        if (curl_multi_add_handle(m_multi, m_easy) != CURLM_OK) {
            return CURLE_FAILED_INIT;
        }
    }
    struct Detach {
        CURLM* multi;
        CURL* easy;
        ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach { m_multi, m_easy };

    const bool ui = !job && on_ui_thread();
    auto last_events = std::chrono::steady_clock::now();
    while (true) {
        int running = 0;
        CURLMcode mc = CURLM_OK;
        {
            // Every step that may write to the network runs under the job's action lock, so
            // once stop_job has returned nothing more is sent.
            JobAction action;
            mc = curl_multi_perform(m_multi, &running);
        }
        if (mc != CURLM_OK) {
            return CURLE_OUT_OF_MEMORY;
        }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m_multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == m_easy) {
                const CURLcode rc = msg->data.result;
                if (job && job->stopped()) {
                    throw JobStopped {};
                }
                return rc;
            }
        }
        if (job && job->stopped()) {
            throw JobStopped {};
        }

        const auto now = std::chrono::steady_clock::now();
        long wait_ms = ui ? 10 : 250;
        if (m_idle_timeout.count() > 0) {
            const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_last_activity);
            if (idle >= m_idle_timeout) {
                m_idle_expired = true;
                return CURLE_OPERATION_TIMEDOUT;
            }
            wait_ms = std::min<long>(wait_ms, static_cast<long>((m_idle_timeout - idle).count()) + 1);
        }
        curl_waitfd wake {};
        if (job) {
            // The job's wake descriptor turns readable on stop and ends the wait at once.
            wake.fd = job->wake_fd();
            wake.events = CURL_WAIT_POLLIN;
        }
        curl_multi_poll(m_multi, job ? &wake : nullptr, job ? 1u : 0u, static_cast<int>(wait_ms), nullptr);
        if (ui && std::chrono::steady_clock::now() - last_events >= std::chrono::milliseconds(10)) {
            process_events();
            last_events = std::chrono::steady_clock::now();
        }
    }
}

bool CurlTransfer::request_sent() const
{
    long connect_code = 0;
    curl_easy_getinfo(m_easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    if (connect_code != 0 && (connect_code < 200 || connect_code > 299)) {
        // The proxy refused the tunnel: the request itself never left.
        return false;
    }
    long request_size = 0;
    curl_off_t uploaded = 0;
    curl_easy_getinfo(m_easy, CURLINFO_REQUEST_SIZE, &request_size);
    curl_easy_getinfo(m_easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    return request_size > 0 && (m_ultotal <= 0 || uploaded >= m_ultotal);
}

long CurlTransfer::response_code() const
{
    long code = 0;
    curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

std::string CurlTransfer::error_text(CURLcode code) const
{
    return curl_failure_description(code, m_error);
}

std::string CurlTransfer::redirect_url() const
{
    char* url = nullptr;
    if (curl_easy_getinfo(m_easy, CURLINFO_REDIRECT_URL, &url) != CURLE_OK || !url) {
        return {};
    }
    return url;
}

RedirectStep redirect_step(
    long code, const std::string& target, const std::string& current_url, const std::string& method)
{
    RedirectStep step;
    if (code != 301 && code != 302 && code != 303 && code != 307 && code != 308) {
        return step;
    }
    const std::string scheme = url_scheme(target);
    if (target.empty() || (scheme != "http" && scheme != "https")) {
        return step;
    }
    // A page reached over https is never followed down to plain http.
    if (scheme == "http" && url_scheme(current_url) == "https") {
        return step;
    }
    UrlHandle u;
    if (!u.h || curl_url_set(u.h, CURLUPART_URL, target.c_str(), 0) != CURLUE_OK) {
        return step;
    }
    drop_credentials(u);
    step.follow = true;
    step.url = u.get(CURLUPART_URL);
    step.method = method;
    if ((code == 303 && method != "HEAD") || ((code == 301 || code == 302) && method == "POST")) {
        step.method = "GET";
        step.keep_body = false;
    }
    return step;
}

RedirectStep next_redirect(
    const CurlTransfer& transfer, const std::string& current_url, const std::string& method)
{
    return redirect_step(transfer.response_code(), transfer.redirect_url(), current_url, method);
}

namespace {
bool is_ascii(std::string_view s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
} // namespace

std::string local_to_wire(std::string_view local)
{
    const std::string_view text = local.substr(0, local.find('\0'));
    return is_ascii(text) ? std::string(text) : local_to_utf8(text);
}

std::string wire_to_local(std::string_view utf8)
{
    return is_ascii(utf8) ? std::string(utf8) : utf8_to_gbk(utf8);
}

std::string header_block_to_local(std::string_view block)
{
    if (is_ascii(block)) {
        return std::string(block);
    }
    std::string out;
    out.reserve(block.size());
    while (!block.empty()) {
        const size_t end = block.find("\r\n");
        const size_t len = end == std::string_view::npos ? block.size() : end + 2;
        const std::string_view line = block.substr(0, len);
        const bool cookie = line.size() >= 11 && equal_nocase(line.substr(0, 11), "Set-Cookie:");
        if (!cookie && !is_ascii(line) && is_utf8(line)) {
            out.append(utf8_to_gbk(line));
        } else {
            out.append(line);
        }
        block.remove_prefix(len);
    }
    return out;
}

std::string wire_url(std::string_view local_url, UrlProblem& problem)
{
    const std::string_view text = local_url;
    problem = UrlProblem::None;
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        problem = UrlProblem::LineBreak;
        return {};
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url;
    for (unsigned char c : local_to_wire(text)) {
        if (c < 0x20 || c == 0x7F) {
            problem = UrlProblem::Invalid;
            return {};
        }
        if (c == ' ' || c >= 0x80) {
            url.push_back('%');
            url.push_back(kHex[c >> 4]);
            url.push_back(kHex[c & 15]);
        } else {
            url.push_back(static_cast<char>(c));
        }
    }
    UrlHandle u;
    std::string scheme;
    if (u.h && curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        scheme = u.get(CURLUPART_SCHEME);
    }
    if ((scheme != "http" && scheme != "https") || u.get(CURLUPART_HOST).empty()) {
        problem = UrlProblem::Invalid;
        return {};
    }
    drop_credentials(u);
    return u.get(CURLUPART_URL);
}

std::string referer_for_wire(std::string_view value)
{
    std::string out(value.substr(0, value.find('#')));
    // The authority follows "//" (after a scheme, or at the start) and ends at the path, the
    // query or the end; credentials are what precedes its last "@".
    size_t start = out.find("://");
    if (start != std::string::npos && start > 0
        && std::all_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(start),
            [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; })) {
        start += 3;
    } else if (out.starts_with("//")) {
        start = 2;
    } else {
        return out;
    }
    const size_t end = std::min(out.find_first_of("/?", start), out.size());
    const size_t at = out.rfind('@', end - 1); // end > start >= 2, or end == start
    if (at != std::string::npos && at >= start && at < end) {
        out.erase(start, at + 1 - start);
    }
    return out;
}

std::string url_origin(const std::string& url)
{
    UrlHandle u;
    if (!u.h || curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return {};
    }
    return u.get(CURLUPART_SCHEME) + "://" + lower_ascii(u.get(CURLUPART_HOST)) + ":"
        + u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

std::string url_scheme(const std::string& url)
{
    UrlHandle u;
    if (!u.h || curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return {};
    }
    return u.get(CURLUPART_SCHEME);
}

std::string url_host(const std::string& url)
{
    UrlHandle u;
    if (!u.h || curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return {};
    }
    return lower_ascii(u.get(CURLUPART_HOST));
}

} // namespace xq
