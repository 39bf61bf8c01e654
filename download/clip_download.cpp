// One clip from the content platform's servers into the save folder, streamed to a temporary
// file and renamed when complete, on the web clients' libcurl transfer layer.
#include "download/download_internal.h"

#include "app/job.h"
#include "fs/file_ops.h"
#include "platform/disk_space.h"
#include "web/curl_transfer.h"

#include <QString>
#include <QTemporaryFile>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace xq {
namespace {

struct Sink {
    QTemporaryFile* file = nullptr;
    CURL* easy = nullptr;
    curl_off_t written = 0;
};

// Writes the body of a 2xx reply; a redirect's own body is dropped; any other reply (an error
// page) ends the transfer, as does a failed write (a full disk).
size_t on_clip_body(char* data, size_t size, size_t count, void* sink_ptr)
{
    auto* sink = static_cast<Sink*>(sink_ptr);
    const size_t n = size * count;
    long code = 0;
    curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 300 && code < 400) {
        return n;
    }
    if (code < 200 || code >= 300) {
        return 0;
    }
    if (sink->file->write(data, static_cast<qint64>(n)) != static_cast<qint64>(n)) {
        return 0;
    }
    sink->written += static_cast<curl_off_t>(n);
    return n;
}

// The URL for the wire without user name and password, which a clip address never needs.
std::string clip_wire_url(const std::string& local_url)
{
    UrlProblem problem = UrlProblem::None;
    const std::string wire = wire_url(local_url, problem);
    if (problem != UrlProblem::None || wire.empty()) {
        return {};
    }
    CURLU* u = curl_url();
    std::string out;
    if (u && curl_url_set(u, CURLUPART_URL, wire.c_str(), 0) == CURLUE_OK
        && curl_url_set(u, CURLUPART_USER, nullptr, 0) == CURLUE_OK
        && curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0) == CURLUE_OK) {
        char* text = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
            out = text;
            curl_free(text);
        }
    }
    curl_url_cleanup(u);
    return out;
}

long whole_seconds(std::chrono::milliseconds ms)
{
    // At least 2 s, so a busy machine does not take a healthy transfer for a stalled one.
    return std::max<long>(2, static_cast<long>((ms.count() + 999) / 1000));
}

bool fetch_into(const std::string& first_url, QTemporaryFile& file, const ClipFetchLimits& limits)
{
    CurlTransfer transfer;
    if (!transfer.valid()) {
        return false;
    }
    Sink sink;
    sink.file = &file;
    std::string url = first_url;
    for (int hop = 0;; ++hop) {
        if (transfer.reset() != CURLE_OK) {
            return false;
        }
        CURL* easy = transfer.easy();
        sink.easy = easy;
        // Idle time-out by libcurl's own speed check: the transfer layer's idle clock only sees
        // bodies it keeps itself.
        transfer.set_idle_timeout(std::chrono::milliseconds(0));
        transfer.set_max_header_block(std::size_t { 1 } << 20);
        CURLcode rc = CURLE_OK;
        auto set = [&](CURLoption opt, auto value) {
            if (rc == CURLE_OK) {
                rc = curl_easy_setopt(easy, opt, value);
            }
        };
        set(CURLOPT_URL, url.c_str());
        set(CURLOPT_HTTPGET, 1L);
        set(CURLOPT_WRITEFUNCTION, &on_clip_body);
        set(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
        set(CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(2000, static_cast<long>(limits.connect_timeout.count())));
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_LOW_SPEED_TIME, whole_seconds(limits.idle_timeout));
        if (rc != CURLE_OK) {
            return false;
        }
        if (transfer.perform() != CURLE_OK) {
            return false;
        }
        const RedirectStep step = next_redirect(transfer, url, "GET");
        if (!step.follow) {
            break;
        }
        // A clip is taken only from the site the feed named: a hop to another site (another
        // scheme, host or port) ends the fetch, so no request of ours is sent elsewhere.
        if (hop >= kMaxRedirects || url_origin(step.url) != url_origin(first_url)) {
            return false;
        }
        url = step.url;
    }
    const long code = transfer.response_code();
    curl_off_t announced = -1;
    curl_easy_getinfo(transfer.easy(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    return code >= 200 && code <= 299 && sink.written > 0 && (announced < 0 || announced == sink.written);
}

} // namespace

std::int64_t free_kb_for(const std::string& folder)
{
    const std::int64_t bytes = platform::free_bytes_for(fs_path(folder));
    return bytes < 0 ? -1 : bytes / 1024;
}

bool download_clip(const std::string& url, const std::string& folder, const std::string& file_name,
    const ClipFetchLimits& limits)
{
    const std::string wire = clip_wire_url(url);
    if (wire.empty() || folder.empty() || file_name.empty()) {
        return false;
    }
    const std::string native_folder = fs_path(folder);
    QTemporaryFile file(QString::fromStdString(native_folder + "/" + kClipTemporaryPrefix + "XXXXXX"
        + kClipTemporarySuffix));
    file.setAutoRemove(true); // also when a stop unwinds through here
    if (!job_act([&] { return file.open(); })) {
        return false;
    }
    if (!fetch_into(wire, file, limits) || !file.flush()) {
        return false;
    }
    file.close();
    const std::string target = native_folder + "/" + fs_path(file_name);
    return job_act([&] {
        std::error_code ec;
        // rename() replaces whatever the final name holds (a file, a planted link) in one step.
        std::filesystem::rename(file.fileName().toStdString(), target, ec);
        if (!ec) {
            file.setAutoRemove(false);
        }
        return !ec;
    });
}

} // namespace xq
