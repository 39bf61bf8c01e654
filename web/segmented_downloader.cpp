/*
 * Downloads a resource into a newly created file by fetching fixed-size blocks over several
 * connections at once. Each task has one thread, which asks for the length, creates and allocates
 * the file, then hands blocks to slots; a slot checks the reply headers, collects bytes into
 * chunks and writes them at the block's own offset. Control calls from other threads change the
 * task's state and wake its thread, which reads the state between rounds. Network rounds and
 * callbacks run under the callback lock, which a stop waits for. Lists number their tasks from 1
 * and register themselves globally, so that all downloads can be stopped together.
 */
#include "web/segmented_downloader.h"

#include "base/job.h"
#include "fs/file_ops.h"
#include "web/curl_errors.h"
#include "web/curl_transfer.h"
#include "web/headers.h"
#include "web/http_exchange.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <thread>

namespace xq {
namespace {

// The largest length let through is 2147483647, which still fits the int totals given to the
// callback.
constexpr std::int64_t kMaxResource = std::int64_t(1) << 31; // 2 GiB: lengths are 32-bit
constexpr std::chrono::milliseconds kDefaultIdleTimeout { 30000 };

std::atomic<std::int64_t> g_idle_timeout_ms { 0 }; // 0: the default, scaled

// Read afresh at every check, so a new value also applies to downloads already running. Only the
// default is scaled; a set value is taken as it is.
std::chrono::milliseconds idle_timeout()
{
    const std::int64_t ms = g_idle_timeout_ms.load();
    return ms > 0 ? std::chrono::milliseconds(ms) : scaled(kDefaultIdleTimeout);
}

std::mutex g_lists_mutex;
std::vector<DownloadTaskList*> g_lists; // guarded by g_lists_mutex

std::string trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    // Line ends are stripped at the back only, because libcurl hands over header lines with their
    // CR LF still attached.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return std::string(s);
}

// The file name of the resource: what follows the last "/" (after turning "\" into "/") of
// the Content-Location or the URL, cut before the first "?". "" when that is no plain name.
std::string resource_file_name(std::string text)
{
    // The slash is cut before the query: "files/a.zip?k=1" gives "a.zip", while "get?p=x/y.zip"
    // gives "y.zip".
    std::replace(text.begin(), text.end(), '\\', '/');
    const size_t slash = text.rfind('/');
    if (slash != std::string::npos) {
        text.erase(0, slash + 1);
    }
    const size_t query = text.find('?');
    if (query != std::string::npos) {
        text.erase(query);
    }
    // "." and ".." would name folders, and a NUL would cut the path short when it is passed on as
    // a C string.
    if (text.empty() || text == "." || text == ".." || text.find('\0') != std::string::npos) {
        return {};
    }
    return text;
}

// The text of an error number. strerror may hand back storage that another thread overwrites;
// strerror_r (the GNU form: it returns the text, in the buffer or not) does not.
std::string errno_text(int code)
{
    char buffer[256] = {};
    return ::strerror_r(code, buffer, sizeof buffer);
}

// Writes all of `data` at `offset`; false (errno set) on a write error such as a full disk.
bool write_at(int fd, const char* data, size_t size, std::int64_t offset)
{
    // pwrite may take fewer bytes than offered, so the loop advances data and offset until nothing
    // is left. The explicit offset leaves the file position out of play, so blocks can be written
    // in any order.
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A write of zero bytes would repeat without end; it is turned into an error with an errno
        // the caller can describe.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

// Response headers of one request, as far as the downloader judges them.
struct Reply {
    long status = 0;
    // -1 means no such header, -2 one that is no usable number. A block reply may lack the header
    // but may not carry a bad one.
    std::int64_t content_length = -1;
    std::string content_range;
    std::string content_location;
    bool has_content_encoding = false;
    bool complete = false; // the final (non-1xx) header block has ended

    void reset() { *this = Reply {}; }
    // Takes one header line as libcurl hands it over.
    void take(std::string_view line)
    {
        // A status line starts a new header block, so values from an interim reply such as 100 do
        // not mix with the final ones.
        if (line.starts_with("HTTP/")) {
            reset();
            const size_t sp = line.find(' ');
            if (sp != std::string_view::npos) {
                // For "HTTP/1.1 206 Partial Content" the space is at position 8 and the three
                // characters after it give 206.
                status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
            }
            return;
        }
        if (line == "\r\n" || line == "\n") {
            // The blank line after a 1xx block leaves this false, since the real reply is still to
            // come.
            complete = status >= 200;
            return;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            return;
        }
        const std::string_view name = line.substr(0, colon);
        const std::string value = trim(line.substr(colon + 1));
        if (equal_nocase(name, "Content-Length")) {
            char* end = nullptr;
            errno = 0;
            const long long v = std::strtoll(value.c_str(), &end, 10);
            // Empty text, trailing characters ("12x"), a negative number and an overflow, reported
            // through errno, all end as -2.
            content_length = (errno == 0 && end && *end == '\0' && !value.empty() && v >= 0) ? v : -2;
        } else if (equal_nocase(name, "Content-Range")) {
            content_range = value;
        } else if (equal_nocase(name, "Content-Encoding")) {
            has_content_encoding = true;
        } else if (equal_nocase(name, "Content-Location")) {
            content_location = value;
        }
    }
};

} // namespace

bool url_host_is_reserved_invalid(const std::string& url)
{
    std::string host = curl_ready() ? url_host(url) : std::string();
    // A fully qualified name may end in a dot, so "a.invalid." is treated like "a.invalid".
    while (!host.empty() && host.back() == '.') {
        host.pop_back();
    }
    return host == "invalid" || host.ends_with(".invalid");
}

void set_download_idle_timeout(std::chrono::milliseconds timeout)
{
    // Zero or a negative value brings the scaled default back.
    g_idle_timeout_ms = timeout.count();
}

// One download: its settings, its state and the thread that runs it.
class DownloadTask {
public:
    DownloadTask(std::string url, std::string save_path, int threads, SegmentedDownloader::Callback callback,
        std::int64_t expected_length)
        : m_url(std::move(url))
        , m_save_path(std::move(save_path))
        , m_requested(threads < 1 ? 1 : threads)
        , m_expected_length(expected_length)
        , m_callback(std::move(callback))
    {
        // A failure is not reported here: m_multi stays null, and run() turns that into a failed
        // task.
        if (curl_ready()) {
            m_multi = curl_multi_init();
        }
    }
    ~DownloadTask()
    {
        // The thread uses the multi handle and the members, so it has to be over before anything
        // is released.
        join();
        if (m_multi) {
            curl_multi_cleanup(m_multi);
        }
    }

    void launch(int index)
    {
        // Stored before the thread starts, which lets the callbacks read it without a lock.
        m_index = index;
        m_thread = std::thread([this] { run(); });
    }

    int state() const
    {
        std::lock_guard lock(m_mutex);
        return m_state;
    }
    bool ended() const
    {
        std::lock_guard lock(m_mutex);
        return m_ended;
    }
    std::string error() const
    {
        std::lock_guard lock(m_mutex);
        return m_error;
    }
    // True when the task ended within the time. Since m_ended is set after the final callback,
    // that call has returned by then.
    bool wait(std::chrono::milliseconds timeout) const
    {
        std::unique_lock lock(m_mutex);
        return m_ended_cv.wait_for(lock, timeout, [this] { return m_ended; });
    }

    // The state operations; nothing for a task that has ended or failed.
    void set_state(int state)
    {
        {
            std::lock_guard lock(m_mutex);
            // A failed task may still be stopped: that drops its final call.
            if (m_ended || (m_state == kTaskFailed && state != kTaskStopped)) {
                return;
            }
            m_state = state;
        }
        // Cuts short a curl_multi_poll in the task's thread, so the new state is seen at once and
        // not after the poll time.
        if (m_multi) {
            curl_multi_wakeup(m_multi);
        }
        // Done after m_mutex is released: notify() reads the state under that lock while holding
        // the callback lock, so waiting with m_mutex held would deadlock.
        if (state == kTaskStopped) {
            wait_for_callback();
        }
    }

    void join()
    {
        if (on_ui_thread()) {
            // A final call may be waiting for the UI thread.
            while (!ended()) {
                process_events();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        // Lets only one caller at a time test and join the thread; a later one finds it no longer
        // joinable.
        std::lock_guard lock(m_join_mutex);
        if (m_thread.joinable()) {
            // A thread cannot join itself, which would come up when the call is made from the
            // task's own callback.
            if (m_thread.get_id() == std::this_thread::get_id()) {
                m_thread.detach();
            } else {
                m_thread.join();
            }
        }
    }

private:
    // One connection's worth of work, reused for block after block. The bytes in chunk belong at
    // file offset first + got, and got plus the chunk size does not exceed length.
    struct Slot {
        DownloadTask* task = nullptr;
        CURL* easy = nullptr;
        curl_slist* headers = nullptr;
        bool active = false;
        bool paused = false;
        int block = 0; // from 1
        std::int64_t first = 0;
        std::int64_t length = 0; // bytes the block must deliver
        std::int64_t got = 0; // bytes of the block written to the file
        std::vector<char> chunk; // bytes received, not yet written
        Reply reply;
        bool checked = false; // the reply's headers have been accepted
        // Set before a libcurl callback breaks off the transfer, because libcurl itself then
        // reports only a write error.
        std::string failure;
        std::chrono::steady_clock::time_point last_activity;
        char errbuf[CURL_ERROR_SIZE] = {};
    };

    // Marks the task failed (unless it was stopped) with the first reason given.
    void fail(const std::string& reason)
    {
        // The first reason is kept; later failures, often consequences of it, change nothing.
        std::lock_guard lock(m_mutex);
        if (m_state == kTaskStopped || m_state == kTaskFailed) {
            return;
        }
        m_state = kTaskFailed;
        m_failed = true;
        m_error = reason;
    }

    // Holds off the stopping thread until a callback in progress has returned. The UI thread
    // serves its events meanwhile, since the callback may be waiting for a control operation.
    void wait_for_callback()
    {
        // A blocking lock on the UI thread could deadlock with a callback that itself waits for
        // that thread.
        if (on_ui_thread()) {
            while (!m_callback_mutex.try_lock()) {
                process_events();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        } else {
            m_callback_mutex.lock();
        }
        // Passing through the lock is enough: the state already reads stopped, so notify() lets no
        // new progress call through.
        m_callback_mutex.unlock();
    }

    // Calls the callback unless the state forbids this kind of call now.
    void notify(int kind, int total, int received)
    {
        // The lock comes before the state is read. A stop therefore either is seen here or waits
        // until the call has returned.
        std::lock_guard cb(m_callback_mutex);
        const int st = state();
        // Kind -1 reports failure, 0 completion and 1 progress. Paused is allowed because a chunk
        // may be written in the round during which the pause was set.
        const bool allowed = kind == -1 ? st == kTaskFailed : (st == kTaskRunning || st == kTaskPaused);
        if (allowed && m_callback) {
            m_callback(m_index, kind, total, received);
        }
    }

    // The handle keeps pointers to the slot and its error buffer, so the slot must stay at the
    // same address until the handle is cleaned up.
    CURL* new_easy(Slot& slot)
    {
        CURL* easy = curl_easy_init();
        if (!easy) {
            return nullptr;
        }
        if (set_base_options(easy) != CURLE_OK) {
            curl_easy_cleanup(easy);
            return nullptr;
        }
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &DownloadTask::on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &slot);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &slot);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, slot.errbuf);
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 65536L);
        // Lets fetch_blocks() find the slot again from the handle in a finished-transfer message.
        curl_easy_setopt(easy, CURLOPT_PRIVATE, &slot);
        return easy;
    }

    // The header block H, plus the range line for a range request; null when libcurl cannot
    // take the lines.
    static curl_slist* header_list(const std::string& range)
    {
        std::vector<HeaderLine> lines;
        for (std::string& line : split_header_lines(kDownloadHeaders)) {
            // The name is the part before the colon, and the full line goes along unchanged. The
            // caller owns the list that is returned and must free it.
            std::string name = line.substr(0, line.find(':'));
            lines.push_back({ std::move(name), std::move(line) });
        }
        if (!range.empty()) {
            lines.push_back({ "Range", "Range:bytes=" + range });
        }
        CurlList list;
        CurlList no_proxy;
        return hop_header_lists(lines, Hop {}, list, no_proxy) ? list.release() : nullptr;
    }

    static size_t on_header(char* data, size_t size, size_t count, void* user)
    {
        auto* slot = static_cast<Slot*>(user);
        const size_t n = size * count;
        slot->last_activity = std::chrono::steady_clock::now();
        slot->reply.take(std::string_view(data, n));
        // The length request leaves block at 0 and is judged afterwards in request_length(). A
        // block's reply is judged here, before any of its body can reach the file.
        if (slot->reply.complete && slot->block > 0 && !slot->checked) {
            slot->failure = slot->task->check_block_reply(*slot);
            if (!slot->failure.empty()) {
                // A count other than n makes libcurl abort the transfer.
                return 0;
            }
            slot->checked = true;
        }
        return n;
    }

    // "" when the reply may fill the slot's block, otherwise why not.
    std::string check_block_reply(const Slot& slot) const
    {
        const Reply& r = slot.reply;
        // Encoded bytes would not be the resource's bytes at these offsets.
        if (r.has_content_encoding) {
            return "reply carries a Content-Encoding";
        }
        // For a resource of 2500000 bytes, block 3 starts at 2097152 and holds 402848 bytes, so
        // the reply must say "bytes 2097152-2499999/2500000". A changed total length is caught by
        // the same comparison.
        const std::int64_t last = slot.first + slot.length - 1;
        if (r.status == 206) {
            const std::string want = "bytes " + std::to_string(slot.first) + "-" + std::to_string(last) + "/"
                + std::to_string(m_total);
            if (r.content_range != want) {
                return "Content-Range \"" + r.content_range + "\" does not match " + want;
            }
        } else if (r.status == 200) {
            // A 200 carries the whole resource, which is right only when a single block covers all
            // of it.
            if (!(slot.first == 0 && slot.length == m_total)) {
                return "200 where a part was asked for";
            }
        } else {
            return "HTTP status " + std::to_string(r.status);
        }
        // The header may be missing; end_block() counts the bytes in any case. The value -2
        // matches no length and is refused here.
        if (r.content_length != -1 && r.content_length != slot.length) {
            return "Content-Length " + std::to_string(r.content_length) + " for a block of "
                + std::to_string(slot.length);
        }
        return {};
    }

    static size_t on_length_body(char*, size_t, size_t, void* user)
    {
        // The length request wants the headers only: stop at the first body byte.
        static_cast<Slot*>(user)->failure = "length-request-done";
        return 0;
    }

    static size_t on_block_body(char* data, size_t size, size_t count, void* user)
    {
        auto* slot = static_cast<Slot*>(user);
        const size_t n = size * count;
        slot->last_activity = std::chrono::steady_clock::now();
        return slot->task->take_body(*slot, data, n) ? n : 0;
    }

    bool take_body(Slot& slot, const char* data, size_t n)
    {
        if (!slot.checked) {
            slot.failure = "body before accepted headers";
            return false;
        }
        // Checked before anything is stored, since surplus bytes would be written over the start
        // of the next block.
        if (slot.got + static_cast<std::int64_t>(slot.chunk.size() + n) > slot.length) {
            slot.failure = "more bytes than the block holds";
            return false;
        }
        // One delivery may fill several chunks. Full ones are written at once; a remainder waits
        // for more data or for end_block().
        while (n > 0) {
            const size_t room = kDownloadChunkSize - slot.chunk.size();
            const size_t take = std::min(room, n);
            slot.chunk.insert(slot.chunk.end(), data, data + take);
            data += take;
            n -= take;
            if (slot.chunk.size() == static_cast<size_t>(kDownloadChunkSize) && !flush(slot)) {
                return false;
            }
        }
        return true;
    }

    // Writes the slot's pending chunk at its place in the block and reports it.
    bool flush(Slot& slot)
    {
        if (slot.chunk.empty()) {
            return true;
        }
        // The offset counts only bytes already written, and got moves on only after success, so it
        // always points just behind the last written chunk.
        if (!write_at(m_fd, slot.chunk.data(), slot.chunk.size(), slot.first + slot.got)) {
            slot.failure = std::string("write error: ") + errno_text(errno);
            return false;
        }
        slot.got += static_cast<std::int64_t>(slot.chunk.size());
        // Counts over all slots without a lock, because every transfer of a task runs on its one
        // thread.
        m_received += static_cast<std::int64_t>(slot.chunk.size());
        slot.chunk.clear();
        notify(1, static_cast<int>(m_total), static_cast<int>(m_received));
        return true;
    }

    // Runs one transfer (the length request) until it ends, the task is stopped or it idles.
    bool drive_single(Slot& slot, CURLcode& result)
    {
        // Returns true only when the transfer ended, and only then is result set. A pause is not
        // looked at here: the length request runs to its end, and fetch_blocks() holds the
        // download.
        curl_multi_add_handle(m_multi, slot.easy);
        slot.last_activity = std::chrono::steady_clock::now();
        bool done = false;
        while (!done) {
            std::unique_lock cb(m_callback_mutex); // see fetch_blocks
            const int st = state();
            if (st == kTaskStopped || st == kTaskFailed) {
                break;
            }
            int running = 0;
            curl_multi_perform(m_multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(m_multi, &left)) {
                if (msg->msg == CURLMSG_DONE) {
                    result = msg->data.result;
                    done = true;
                }
            }
            if (done) {
                break;
            }
            if (std::chrono::steady_clock::now() - slot.last_activity > idle_timeout()) {
                fail("connection idle too long");
                break;
            }
            // Released before the poll, so that a stop does not have to wait for the poll time.
            cb.unlock();
            curl_multi_poll(m_multi, nullptr, 0, poll_ms(), nullptr);
        }
        // Needed on each way out: the next hop adds the same handle again, and the caller may
        // clean it up.
        curl_multi_remove_handle(m_multi, slot.easy);
        return done;
    }

    int poll_ms() const
    {
        // A quarter of the idle limit, kept within 1 to 1000 ms, so idling is noticed soon after
        // the limit: 30000 gives 1000, 200 gives 50.
        return static_cast<int>(std::clamp<std::int64_t>(idle_timeout().count() / 4, 1, 1000));
    }

    // Asks for the resource's length (following up to five redirects itself, so that no
    // refused host is ever looked up). Sets m_total, m_url_effective and the content location.
    bool request_length(std::string& content_location)
    {
        Slot slot;
        slot.task = this;
        slot.easy = new_easy(slot);
        slot.headers = header_list("");
        if (!slot.easy || !slot.headers) {
            if (slot.easy) {
                curl_easy_cleanup(slot.easy);
            }
            curl_slist_free_all(slot.headers);
            fail("libcurl cannot make a request");
            return false;
        }
        curl_easy_setopt(slot.easy, CURLOPT_HTTPHEADER, slot.headers);
        curl_easy_setopt(slot.easy, CURLOPT_WRITEFUNCTION, &DownloadTask::on_length_body);
        bool ok = false;
        std::string url = m_url;
        // The comparison includes the limit because the first request is not a redirect: five
        // redirects make six requests.
        for (int hop = 0; hop <= kMaxDownloadRedirects; ++hop) {
            if (url_host_is_reserved_invalid(url)) {
                fail("host under .invalid is never looked up");
                break;
            }
            curl_easy_setopt(slot.easy, CURLOPT_URL, url.c_str());
            slot.reply.reset();
            slot.failure.clear();
            slot.errbuf[0] = '\0';
            CURLcode result = CURLE_OK;
            if (!drive_single(slot, result)) {
                break;
            }
            // A reply with a body ends in the write error that on_length_body() causes, one
            // without a body ends normally. Both count as answered.
            const bool body_cut = result == CURLE_WRITE_ERROR && slot.failure == "length-request-done";
            if (result != CURLE_OK && !body_cut) {
                fail("length request: " + curl_failure_description(result, slot.errbuf));
                break;
            }
            const Reply& r = slot.reply;
            char* target = nullptr;
            // libcurl reports here where a redirect would lead without going there, so the host
            // can be checked at the top of the loop first.
            curl_easy_getinfo(slot.easy, CURLINFO_REDIRECT_URL, &target);
            const RedirectStep step = redirect_step(r.status, target ? target : "", url, "GET");
            if (step.follow) {
                url = step.url;
                continue;
            }
            if (r.status != 200) {
                fail("length request: HTTP status " + std::to_string(r.status));
            } else if (r.has_content_encoding) {
                fail("reply carries a Content-Encoding");
            } else if (r.content_length < 0) {
                fail("no Content-Length");
            } else if (r.content_length == 0) {
                fail("empty resource");
            } else if (r.content_length >= kMaxResource) {
                fail("resource of 2 GiB or more");
            } else if (m_expected_length >= 0 && r.content_length != m_expected_length) {
                fail("length " + std::to_string(r.content_length) + " where "
                    + std::to_string(m_expected_length) + " was expected");
            } else {
                m_total = r.content_length;
                // Blocks go straight to the address that gave the length. A redirect in answer to
                // a block is not followed but fails the status check.
                m_url_effective = url;
                content_location = r.content_location;
                ok = true;
            }
            break;
        }
        if (!ok && state() == kTaskRunning) {
            fail("too many redirects");
        }
        // The handle still refers to the header list, so it is cleaned up before the list is
        // freed.
        curl_easy_cleanup(slot.easy);
        curl_slist_free_all(slot.headers);
        return ok;
    }

    // The target file, resolving a folder to the resource's file name.
    bool open_target(const std::string& content_location)
    {
        std::string path = m_save_path;
        std::error_code ec;
        if (path.ends_with("/") || std::filesystem::is_directory(fs_path(path), ec)) {
            // Without a Content-Location the name comes from the address first given, not from the
            // one redirects led to.
            const std::string name = resource_file_name(content_location.empty() ? m_url : content_location);
            if (name.empty()) {
                fail("no plain file name in the address");
                return false;
            }
            if (!path.ends_with("/")) {
                path += "/";
            }
            path += name;
        }
        m_path = fs_path(path);
        // Whatever is at the path (a stale download, a link, a second name of another file) is
        // removed, never written through: the file is always a new one, made here. Whatever
        // cannot be removed makes the exclusive creation fail.
        ::unlink(m_path.c_str());
        m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (m_fd < 0) {
            fail(std::string("cannot create the file: ") + errno_text(errno));
            return false;
        }
        // Tells run() that the file is this task's own and may be removed after a failure.
        m_created = true;
        // Reserves the full size first, so a lack of space shows before any block is fetched. The
        // file has its final size from then on, which therefore says nothing about completeness.
        // The error comes back as the result, not in errno.
        const int rc = ::posix_fallocate(m_fd, 0, static_cast<off_t>(m_total));
        if (rc != 0) {
            fail(std::string("cannot allocate the file: ") + errno_text(rc));
            return false;
        }
        return true;
    }

    // Hands block `block` to the slot and adds its transfer.
    bool begin_block(Slot& slot, int block)
    {
        slot.block = block;
        // With 2500000 bytes in all, block 2 starts at 1048576 and is full, and block 3 starts at
        // 2097152 with the remaining 402848.
        slot.first = static_cast<std::int64_t>(block - 1) * kDownloadBlockSize;
        slot.length = std::min(kDownloadBlockSize, m_total - slot.first);
        slot.got = 0;
        slot.chunk.clear();
        slot.reply.reset();
        slot.checked = false;
        slot.failure.clear();
        slot.errbuf[0] = '\0';
        // The previous transfer has been taken off the multi handle by end_block(), so its header
        // list is no longer in use. For a first block the list is null, which libcurl accepts.
        curl_slist_free_all(slot.headers);
        // The last block asks past the end of the resource, as every block asks a full MiB.
        slot.headers = header_list(std::to_string(slot.first) + "-"
            + std::to_string(static_cast<std::int64_t>(block) * kDownloadBlockSize - 1));
        if (!slot.headers) {
            fail("libcurl cannot make a request");
            return false;
        }
        curl_easy_setopt(slot.easy, CURLOPT_URL, m_url_effective.c_str());
        curl_easy_setopt(slot.easy, CURLOPT_HTTPHEADER, slot.headers);
        curl_easy_setopt(slot.easy, CURLOPT_WRITEFUNCTION, &DownloadTask::on_block_body);
        // Restarts the idle clock, which would otherwise still hold the time of the slot's
        // previous block.
        slot.last_activity = std::chrono::steady_clock::now();
        if (curl_multi_add_handle(m_multi, slot.easy) != CURLM_OK) {
            fail("libcurl cannot start a request");
            return false;
        }
        // Set only after the handle was added, because the cleanup in fetch_blocks() removes the
        // handles of active slots.
        slot.active = true;
        slot.paused = false;
        return true;
    }

    // A transfer has ended: the block is complete only when it delivered exactly its length.
    void end_block(Slot& slot, CURLcode result)
    {
        curl_multi_remove_handle(m_multi, slot.easy);
        slot.active = false;
        if (result != CURLE_OK) {
            fail("block " + std::to_string(slot.block) + ": "
                + (!slot.failure.empty() ? slot.failure : curl_failure_description(result, slot.errbuf)));
            return;
        }
        // A transfer can end without error and yet without a header block that was accepted.
        if (!slot.checked) {
            fail("block " + std::to_string(slot.block) + ": no usable reply");
            return;
        }
        // Writes the last, partly filled chunk; only after that does got show what the block
        // really delivered.
        if (!flush(slot)) {
            fail("block " + std::to_string(slot.block) + ": " + slot.failure);
            return;
        }
        if (slot.got != slot.length) {
            fail("block " + std::to_string(slot.block) + ": " + std::to_string(slot.got) + " of "
                + std::to_string(slot.length) + " bytes");
            return;
        }
        ++m_blocks_done;
    }

    void fetch_blocks()
    {
        // Rounds up, so a rest gets a block of its own: 2500000 bytes make 3 blocks.
        const int block_count = static_cast<int>((m_total + kDownloadBlockSize - 1) / kDownloadBlockSize);
        // These are parallel connections, all served by this one thread. More than one per block
        // would be idle: 8 asked for with 3 blocks makes 3.
        const int threads = std::min(m_requested, block_count);
        // Sized once and not changed later, since the libcurl handles hold pointers into its
        // elements.
        std::vector<Slot> slots(static_cast<size_t>(threads));
        for (Slot& s : slots) {
            s.task = this;
            s.chunk.reserve(kDownloadChunkSize);
            s.easy = new_easy(s);
            if (!s.easy) {
                // The loop is still entered, but its first state check leaves it, and the cleanup
                // below copes with a slot without a handle.
                fail("libcurl cannot make a request");
            }
        }
        int next_block = 1;
        bool paused = false;
        while (true) {
            // The I/O of one round happens under the callback lock, so once stop() has
            // returned no further request or byte goes out or comes in.
            std::unique_lock cb(m_callback_mutex);
            const int st = state();
            if (st == kTaskStopped || st == kTaskFailed) {
                break;
            }
            // Acts only on a change between paused and running, so libcurl is told once per
            // change.
            if ((st == kTaskPaused) != paused) {
                paused = st == kTaskPaused;
                for (Slot& s : slots) {
                    if (s.active) {
                        curl_easy_pause(s.easy, paused ? CURLPAUSE_RECV : CURLPAUSE_CONT);
                        // Restarts the idle clock, so the time spent paused does not count as a
                        // stalled connection.
                        s.last_activity = std::chrono::steady_clock::now();
                    }
                }
            }
            if (!paused) {
                for (Slot& s : slots) {
                    // The state is read again for each slot, so a pause or stop set during this
                    // loop keeps further requests from starting.
                    if (!s.active && next_block <= block_count && state() == kTaskRunning) {
                        if (!begin_block(s, next_block)) {
                            break;
                        }
                        ++next_block;
                    }
                }
            }
            if (m_blocks_done == block_count) {
                // When all blocks are in but the task is paused, the loop waits for a resume or
                // stop, which holds back the final call until then.
                if (!paused) {
                    break;
                }
                cb.unlock();
                curl_multi_poll(m_multi, nullptr, 0, 1000, nullptr);
                continue;
            }
            int running = 0;
            curl_multi_perform(m_multi, &running);
            int left = 0;
            bool slot_freed = false;
            while (CURLMsg* msg = curl_multi_info_read(m_multi, &left)) {
                if (msg->msg != CURLMSG_DONE) {
                    continue;
                }
                Slot* s = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &s);
                if (s) {
                    // The result is passed by value because removing the handle in end_block()
                    // makes msg invalid.
                    end_block(*s, msg->data.result);
                    slot_freed = true;
                }
            }
            if (slot_freed) {
                continue; // hand out the next block at once
            }
            // Paused transfers receive nothing on purpose and are not judged as idle.
            if (!paused) {
                const auto now = std::chrono::steady_clock::now();
                for (Slot& s : slots) {
                    if (s.active && now - s.last_activity > idle_timeout()) {
                        fail("block " + std::to_string(s.block) + ": connection idle too long");
                    }
                }
            }
            // Other threads can complete a stop while this one sleeps in the poll. After a failure
            // or stop the poll is skipped and the loop ends at once.
            cb.unlock();
            if (state() == kTaskRunning || state() == kTaskPaused) {
                curl_multi_poll(m_multi, nullptr, 0, poll_ms(), nullptr);
            }
        }
        for (Slot& s : slots) {
            // After a stop or a failure some transfers are still attached and must leave the multi
            // handle before they are cleaned up.
            if (s.active) {
                curl_multi_remove_handle(m_multi, s.easy);
            }
            if (s.easy) {
                curl_easy_cleanup(s.easy);
            }
            curl_slist_free_all(s.headers);
        }
    }

    void run()
    {
        if (!m_multi) {
            fail("libcurl cannot start");
        } else {
            std::string content_location;
            if (request_length(content_location) && open_target(content_location)) {
                fetch_blocks();
            }
        }
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        const int st = state();
        // The byte count is compared as well as the state, so an end without all data is not
        // announced as complete.
        const bool complete = st != kTaskFailed && st != kTaskStopped && m_total > 0 && m_received == m_total;
        bool failed = false;
        {
            std::lock_guard lock(m_mutex);
            failed = m_failed;
        }
        // Goes by m_failed and not by the state, which a later stop may have changed. A download
        // that was stopped without a failure keeps its file at the full allocated size, whatever
        // has arrived.
        if (failed && m_created) {
            // A failed download leaves nothing that could be taken for the resource.
            ::unlink(m_path.c_str());
        }
        // The state may change after it was read here; notify() checks it once more under the
        // callback lock.
        if (st == kTaskFailed) {
            notify(-1, 0, 0);
        } else if (complete) {
            notify(0, static_cast<int>(m_total), static_cast<int>(m_received));
        }
        {
            std::lock_guard lock(m_mutex);
            // Comes last, after the file is closed and the final call has returned, so whoever
            // waits for the end can rely on both.
            m_ended = true;
        }
        m_ended_cv.notify_all();
    }

    const std::string m_url;
    const std::string m_save_path;
    const int m_requested;
    const std::int64_t m_expected_length; // below 0: any length
    const SegmentedDownloader::Callback m_callback;
    int m_index = 0;
    CURLM* m_multi = nullptr;

    // Touched by the task's own thread only.
    std::string m_url_effective;
    std::string m_path; // UTF-8
    int m_fd = -1;
    bool m_created = false;
    std::int64_t m_total = 0;
    std::int64_t m_received = 0;
    int m_blocks_done = 0;

    mutable std::mutex m_mutex; // guards m_state, m_error, m_failed, m_ended
    mutable std::condition_variable m_ended_cv;
    int m_state = kTaskRunning;
    std::string m_error;
    bool m_failed = false; // set with the first failure, even when a stop follows
    bool m_ended = false;

    // Recursive, so a callback may stop its own task: the same thread takes the lock again and
    // does not block on itself. Where both locks are needed, this one is taken before m_mutex.
    std::recursive_mutex m_callback_mutex; // held while the callback runs
    std::mutex m_join_mutex; // guards m_thread
    std::thread m_thread;
};

// ---------------------------------------------------------------------------------------

DownloadTaskList::DownloadTaskList()
{
    std::lock_guard lock(g_lists_mutex);
    g_lists.push_back(this);
}

DownloadTaskList::~DownloadTaskList()
{
    {
        std::lock_guard lock(g_lists_mutex);
        // Leaves the registry before the tasks are stopped, so a later stop_all_downloads() does
        // not pick up a list that is going away.
        std::erase(g_lists, this);
    }
    stop_and_join_all();
}

int DownloadTaskList::append(std::shared_ptr<DownloadTask> task)
{
    std::lock_guard lock(m_mutex);
    m_tasks.push_back(std::move(task));
    // The new size is the new task's index, as counting starts at 1.
    return static_cast<int>(m_tasks.size());
}

std::shared_ptr<DownloadTask> DownloadTaskList::at(int index) const
{
    std::lock_guard lock(m_mutex);
    if (index < 1 || index > static_cast<int>(m_tasks.size())) {
        return nullptr;
    }
    return m_tasks[static_cast<size_t>(index - 1)];
}

// The copy shares ownership of the tasks and lets callers work without the list lock. Stopping a
// task may wait for its callback, which could itself be asking this list something.
std::vector<std::shared_ptr<DownloadTask>> DownloadTaskList::snapshot() const
{
    std::lock_guard lock(m_mutex);
    return m_tasks;
}

int DownloadTaskList::size() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_tasks.size());
}

int DownloadTaskList::state(int index) const
{
    auto t = at(index);
    // An unknown index reads as failed, and ended() and wait() answer true for it, so a loop
    // waiting for the end does not hang.
    return t ? t->state() : kTaskFailed;
}

bool DownloadTaskList::ended(int index) const
{
    auto t = at(index);
    return !t || t->ended();
}

std::string DownloadTaskList::error(int index) const
{
    auto t = at(index);
    return t ? t->error() : std::string("no such task");
}

bool DownloadTaskList::wait(int index, std::chrono::milliseconds timeout) const
{
    auto t = at(index);
    return !t || t->wait(timeout);
}

void DownloadTaskList::pause(int index)
{
    if (auto t = at(index)) {
        t->set_state(kTaskPaused);
    }
}

void DownloadTaskList::pause_all()
{
    for (auto& t : snapshot()) {
        t->set_state(kTaskPaused);
    }
}

void DownloadTaskList::stop(int index)
{
    if (auto t = at(index)) {
        t->set_state(kTaskStopped);
    }
}

void DownloadTaskList::stop_all()
{
    for (auto& t : snapshot()) {
        t->set_state(kTaskStopped);
    }
}

void DownloadTaskList::resume(int index)
{
    if (auto t = at(index)) {
        t->set_state(kTaskRunning);
    }
}

int DownloadTaskList::resume_all()
{
    const auto tasks = snapshot();
    for (auto& t : tasks) {
        t->set_state(kTaskRunning);
    }
    // Counts every task in the list, including those that had ended or failed and were not
    // changed.
    return static_cast<int>(tasks.size());
}

void DownloadTaskList::stop_and_resume(int index)
{
    if (auto t = at(index)) {
        t->set_state(kTaskStopped);
        t->set_state(kTaskRunning);
    }
}

void DownloadTaskList::stop_and_resume_all()
{
    for (auto& t : snapshot()) {
        t->set_state(kTaskStopped);
        t->set_state(kTaskRunning);
    }
}

void DownloadTaskList::stop_and_join_all()
{
    const auto tasks = snapshot();
    // All tasks are told to stop before the first join, so they wind down side by side and not one
    // after the other.
    for (auto& t : tasks) {
        t->set_state(kTaskStopped);
    }
    for (auto& t : tasks) {
        t->join();
    }
}

SegmentedDownloader::SegmentedDownloader(DownloadTaskList& list)
    : m_list(&list)
{
}

int SegmentedDownloader::start(const std::string& url, const std::string& save_path, int threads,
    Callback callback, std::int64_t expected_length)
{
    ++m_starts;
    auto task = std::make_shared<DownloadTask>(url, save_path, threads, std::move(callback), expected_length);
    // Appended before the launch, because the callback reports the index and may already run
    // before start() returns.
    const int index = m_list->append(task);
    task->launch(index);
    return index;
}

void stop_all_downloads()
{
    std::vector<DownloadTaskList*> lists;
    {
        std::lock_guard lock(g_lists_mutex);
        // Copied so that the joins run without the registry lock, which the constructor and
        // destructor of a list also need. The pointers are used after the lock is released, so the
        // lists must outlive this call.
        lists = g_lists;
    }
    for (DownloadTaskList* list : lists) {
        list->stop_and_join_all();
    }
}

} // namespace xq
