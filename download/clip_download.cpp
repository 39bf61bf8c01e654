// One clip from the content platform's servers into the save folder, streamed to a temporary
// file and renamed when complete, sent through the web clients' request core (send_exchange).
#include "download/download_internal.h"

#include "base/encoding.h"
#include "base/job.h"
#include "base/text_util.h"
#include "fs/file_names.h"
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

    // Gives the complete file the first free name of `target` (0, 1, ...: a native path in the
    // folder) and returns its number; -1 when it cannot be placed. The file's bytes reach the
    // disk before it has a name, and the folder's entry after, so that a power cut never
    // leaves a named clip of zeros. A name is free when nothing at all has it (a file, a
    // folder, a link, even one that points nowhere): the file is linked or renamed under it
    // in one step that fails on an existing name (EEXIST), so another program creating the
    // name at the same moment is never replaced; the next number is tried then.
    template <typename F> int place(F&& target)
    {
        if (::fsync(m_fd) != 0) {
            return -1;
        }
        const std::string self = "/proc/self/fd/" + std::to_string(m_fd);
        for (int n = 0; n < kMaxNumber; ++n) {
            const std::string name = target(n);
            bool placed = false;
            if (m_name.empty()) {
                placed = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
            } else {
                placed = ::renameat2(AT_FDCWD, m_name.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0;
                if (!placed && (errno == EINVAL || errno == ENOSYS)) {
                    // The file system lacks the no-replace flag: a hard link refuses an
                    // existing name just as well; the temporary name goes afterwards.
                    placed = ::link(m_name.c_str(), name.c_str()) == 0;
                    if (placed) {
                        ::unlink(m_name.c_str());
                    }
                }
            }
            if (placed) {
                m_name.clear();
                ::close(m_fd); // synced already: nothing of the clip depends on the close
                m_fd = -1;
                sync_folder();
                return n;
            }
            if (errno != EEXIST) {
                return -1;
            }
        }
        return -1;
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

    // Makes the folder's new entry durable. A failure leaves the clip whole and named; at
    // worst a power cut loses the entry, never the bytes under it.
    void sync_folder()
    {
        const int dir = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }

    // Names taken up to this number make the clip fail rather than search on.
    static constexpr int kMaxNumber = 10000;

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
    const size_t dot = file_name.rfind('.');
    const std::string stem = dot == std::string::npos ? file_name : file_name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : file_name.substr(dot);
    // A number makes the name longer: the stem is cut again so that the numbered name still
    // fits the file system's limit.
    const auto name_for = [&](int n) {
        const std::string name = numbered_file_name(stem, n, ext);
        return name.empty() ? numbered(stem, n) + ext : name;
    };
    const int number = job_act(
        [&] { return file.place([&](int n) { return native_folder + "/" + fs_path(name_for(n)); }); });
    if (number < 0) {
        result.reason = gbk("无法保存文件");
        return result;
    }
    result.outcome = ClipOutcome::Placed;
    result.sha256 = sha256;
    result.number = number;
    result.file_name = name_for(number);
    return result;
}

std::string numbered(const std::string& name, int n)
{
    return n == 0 ? name : name + gbk("（") + dec(n) + gbk("）");
}

} // namespace xq
