// One clip from the content platform's servers into the save folder, streamed to a temporary
// file and renamed when complete, sent through the web clients' request core (send_exchange).
#include "download/download_internal.h"

#include "base/encoding.h"
#include "base/job.h"
#include "base/text_util.h"
#include "fs/file_ops.h"
#include "platform/disk_space.h"
#include "web/curl_transfer.h"
#include "web/http_exchange.h"

#include <QRandomGenerator>

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

namespace xq {
namespace {

// A clip file of the save folder while it is written: unnamed (O_TMPFILE) where the file system
// allows, otherwise under a temporary name. Created with mode 0666, so the umask gives the
// clip the permissions of any file the user makes. Removed unless placed.
class ClipFile {
public:
    explicit ClipFile(std::string folder)
        : m_folder(std::move(folder))
    {
    }
    ~ClipFile()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        if (!m_name.empty()) {
            ::unlink(m_name.c_str());
        }
    }
    ClipFile(const ClipFile&) = delete;
    ClipFile& operator=(const ClipFile&) = delete;

    bool open()
    {
        // An unnamed file gets its name through /proc/self/fd (see place), so only with /proc.
        if (::access("/proc/self/fd", X_OK) == 0) {
            m_fd = ::open(m_folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
            if (m_fd >= 0) {
                return true;
            }
        }
        // O_EXCL and O_NOFOLLOW: a name that exists (a planted link included) is never used.
        return with_free_name([this](const std::string& name) {
            m_fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (m_fd < 0) {
                return false;
            }
            m_name = name;
            return true;
        });
    }

    bool write(const char* data, size_t n)
    {
        while (n > 0) {
            const ssize_t done = ::write(m_fd, data, n);
            if (done < 0 && errno == EINTR) {
                continue;
            }
            if (done <= 0) {
                return false;
            }
            data += done;
            n -= static_cast<size_t>(done);
        }
        return true;
    }

    // Gives the complete file the name `target` (replacing what that name holds in one step).
    bool place(const std::string& target)
    {
        if (m_name.empty()) {
            // An unnamed file is first linked under a temporary name: linkat cannot replace.
            const std::string self = "/proc/self/fd/" + std::to_string(m_fd);
            const bool linked = with_free_name([&](const std::string& name) {
                if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                    return false;
                }
                m_name = name;
                return true;
            });
            if (!linked) {
                return false;
            }
        }
        const int closed = ::close(m_fd);
        m_fd = -1;
        if (closed != 0 || ::rename(m_name.c_str(), target.c_str()) != 0) {
            return false;
        }
        m_name.clear();
        return true;
    }

private:
    // Tries `make` with fresh temporary names while the name it tried already existed.
    template <typename F> bool with_free_name(F&& make)
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            char random[17];
            std::snprintf(random, sizeof random, "%016llx",
                static_cast<unsigned long long>(QRandomGenerator::global()->generate64()));
            if (make(m_folder + "/" + kClipTemporaryPrefix + random + kClipTemporarySuffix)) {
                return true;
            }
            if (errno != EEXIST) {
                return false;
            }
        }
        return false;
    }

    std::string m_folder;
    int m_fd = -1;
    std::string m_name; // the file's temporary name while it has one
};

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

struct Sink {
    ClipFile* file = nullptr;
    EVP_MD_CTX* digest = nullptr;
    const ClipFetchHandlers* handlers = nullptr;
    curl_off_t written = 0;
    int percent = -1; // the last percentage handed to the progress handler
    bool write_failed = false;
    bool digest_failed = false;
};

// Writes a piece of the 2xx body on `easy` and feeds it to the digest; false when the write
// fails (a full disk) or the digest does, which ends the transfer.
bool on_clip_body(std::string_view piece, Sink& sink, CURL* easy)
{
    if (!sink.file->write(piece.data(), piece.size())) {
        sink.write_failed = true;
        return false;
    }
    if (EVP_DigestUpdate(sink.digest, piece.data(), piece.size()) != 1) {
        sink.digest_failed = true;
        return false;
    }
    sink.written += static_cast<curl_off_t>(piece.size());
    curl_off_t announced = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > 0 && sink.handlers->progress) {
        const int percent = static_cast<int>(std::min<curl_off_t>(100, sink.written * 100 / announced));
        if (percent != sink.percent) {
            sink.percent = percent;
            sink.handlers->progress(percent);
        }
    }
    return true;
}

// Fetches the clip into `sink`; "" when the body arrived whole, otherwise the reason.
std::string fetch_into(const std::string& url, Sink& sink, const ClipFetchLimits& limits)
{
    CurlTransfer transfer;
    Exchange x;
    x.url = url;
    // libcurl's own Accept line, which the request core leaves to its callers.
    x.headers = { { "Accept", "Accept: */*" } };
    // A clip is taken only from the site the feed named: a hop to another site (another
    // scheme, host or port) ends the fetch, so no request of ours is sent elsewhere.
    x.same_origin_only = true;
    x.connect_timeout = std::max(std::chrono::milliseconds(2000), limits.connect_timeout);
    // Nothing received for this long fails the fetch; at least 2 s, so a busy machine does not
    // take a healthy transfer for a stalled one.
    x.idle_timeout = std::max(std::chrono::milliseconds(2000), limits.idle_timeout);
    // A larger receive buffer: fewer reads from the socket per clip (libcurl still hands the
    // body over in pieces of at most CURL_MAX_WRITE_SIZE).
    x.buffer_size = 256L * 1024;
    x.body_sink = [&](std::string_view piece) { return on_clip_body(piece, sink, transfer.easy()); };
    CURLcode done = CURLE_OK;
    if (const std::optional<HttpFailure> failure = send_exchange(transfer, x, &done)) {
        if (done == CURLE_OK) {
            // Nothing failed on the wire: the handles, the request's options or the redirect rule.
            switch (*failure) {
            case HttpFailure::Session:
                return gbk("网络组件无法初始化");
            case HttpFailure::Redirects:
            case HttpFailure::NoResponse:
                return gbk("转向其他网站或次数过多");
            default:
                return gbk("地址无法使用");
            }
        }
        if (sink.write_failed) {
            return gbk("写入文件失败");
        }
        const long code = transfer.response_code();
        if (done == CURLE_WRITE_ERROR && (code < 200 || code >= 300)) {
            return gbk("服务器答复") + dec(code);
        }
        return gbk("传输失败：") + curl_easy_strerror(done);
    }
    const long code = transfer.response_code();
    curl_off_t announced = -1;
    curl_easy_getinfo(transfer.easy(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (code < 200 || code > 299) {
        return gbk("服务器答复") + dec(code);
    }
    if (sink.written == 0) {
        return gbk("内容为空");
    }
    if (announced >= 0 && announced != sink.written) {
        return gbk("内容不完整");
    }
    return {};
}

std::string hex_digest(EVP_MD_CTX* digest)
{
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest, bytes, &length) != 1) {
        return {};
    }
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 15];
    }
    return text;
}

} // namespace

std::int64_t free_kb_for(const std::string& folder)
{
    const std::int64_t bytes = platform::free_bytes_for(fs_path(folder));
    return bytes < 0 ? -1 : bytes / 1024;
}

ClipResult download_clip(const std::string& url, const std::string& folder, const std::string& file_name,
    const ClipFetchLimits& limits, const ClipFetchHandlers& handlers)
{
    ClipResult result;
    UrlProblem problem = UrlProblem::None;
    const std::string wire = wire_url(url, problem); // empty on a problem; never with credentials
    if (wire.empty() || folder.empty() || file_name.empty()) {
        result.reason = gbk("地址无法使用");
        return result;
    }
    const std::string native_folder = fs_path(folder);
    DigestContext digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
        result.reason = gbk("无法计算摘要");
        return result;
    }
    ClipFile file(native_folder); // removed, also when a stop unwinds through here, unless placed
    if (!job_act([&] { return file.open(); })) {
        result.reason = gbk("无法在保存目录创建文件");
        return result;
    }
    Sink sink;
    sink.file = &file;
    sink.digest = digest.get();
    sink.handlers = &handlers;
    result.reason = fetch_into(wire, sink, limits);
    if (!result.reason.empty()) {
        return result;
    }
    const std::string sha256 = hex_digest(digest.get());
    if (sha256.empty() || sink.digest_failed) {
        result.reason = gbk("无法计算摘要");
        return result;
    }
    if (handlers.keep && !handlers.keep(sha256)) {
        result.outcome = ClipOutcome::Declined;
        result.sha256 = sha256;
        return result;
    }
    const std::string target = native_folder + "/" + fs_path(file_name);
    if (!job_act([&] { return file.place(target); })) {
        result.reason = gbk("无法保存文件");
        return result;
    }
    result.outcome = ClipOutcome::Placed;
    result.sha256 = sha256;
    return result;
}

} // namespace xq
