#pragma once
// Segmented downloader: fetches one resource over HTTP into one file over several connections.
//
// A start asks the server for the resource's length, allocates the target file at that full
// length, cuts the resource into blocks of 1 MiB and fetches them by byte-range requests, at
// most `threads` at a time (the requested count, lowered to the block count). Every request
// carries the fixed header block below, the range requests add "Range:bytes=first-last"; the
// last block asks past the end of the resource and the server answers up to the end.
//
// Each download runs on its own thread, which drives all of its connections (libcurl's multi
// interface) and waits on one wake descriptor, so pause, resume and stop act at once. A block
// is accepted only from a 206 whose Content-Range is exactly the block asked for, or from a 200
// when the whole resource is that one block, and only when it delivers exactly its length;
// replies with a Content-Encoding are refused. Nothing is ever written outside a block.
// The target file is always a new one: whatever is at the save path (a stale file, a link, a
// second name of another file) is removed first and the file is created exclusively, so a
// download never writes through a link or into a file it did not make.
//
// Callback contract (task index, kind, total, received), serialised per task:
//   kind 1: after every chunk of up to 20,480 bytes written; `received` never goes backwards.
//   kind 0: once, after the file has been closed, when received == total (complete).
//   kind -1: once, after the file has been closed and removed, when the download failed
//            (also when it could not start: no length, no file, a refused host...).
// No call is made once the task has been stopped, and none begins after stop() has returned.
// The final call is always the last one, so it may rename or move the finished file.
//
// Task lists: every start appends one entry to the downloader's task list (the index, from 1,
// is what the callback receives). Each user keeps its own list; every list is reachable from
// stop_all_downloads(), which the program calls before its windows are destroyed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace xq {

class DownloadTask;

// The fixed request headers of every request of a download.
inline constexpr const char* kDownloadHeaders
    = "Accept: */*\r\nAccept-Language: zh-cn\r\nAccept-Encoding: identity\r\n"
      "User-Agent: Mozilla/4.0(compatible; MSIE 6.0; Windows NT 5.0; MyIE2; .NET CLR 1.1.4322)";
inline constexpr std::int64_t kDownloadBlockSize = 1048576;
inline constexpr int kDownloadChunkSize = 20480;

// Task states.
enum : int { kTaskRunning = 0, kTaskStopped = 1, kTaskPaused = 2, kTaskFailed = -1 };

// An ordered list of started downloads, indexed from 1. Thread-safe.
class DownloadTaskList {
public:
    DownloadTaskList();
    // Stops and joins every task of the list.
    ~DownloadTaskList();
    DownloadTaskList(const DownloadTaskList&) = delete;
    DownloadTaskList& operator=(const DownloadTaskList&) = delete;

    int size() const;
    // The state of a task (kTask*), or kTaskFailed for an index not in the list.
    int state(int index) const;
    // True once the task's thread has finished (final call made or skipped).
    bool ended(int index) const;
    // Why a task failed, in English for logs and tests ("" while it has not failed).
    std::string error(int index) const;
    // Waits until the task has ended; false on time-out.
    bool wait(int index, std::chrono::milliseconds timeout) const;

    // The operations below do nothing for a task that has ended.
    void pause(int index);
    void pause_all();
    void stop(int index);
    void stop_all();
    void resume(int index);
    // Returns the number of entries in the list.
    int resume_all();
    void stop_and_resume(int index);
    void stop_and_resume_all();

    // Stops every task and waits for their threads to end.
    void stop_and_join_all();

private:
    friend class SegmentedDownloader;
    int append(std::shared_ptr<DownloadTask> task);
    std::shared_ptr<DownloadTask> at(int index) const;
    std::vector<std::shared_ptr<DownloadTask>> snapshot() const;

    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<DownloadTask>> m_tasks; // guarded by m_mutex
};

class SegmentedDownloader {
public:
    using Callback = std::function<void(int index, int kind, int total, int received)>;

    // Every start of this object appends to `list`, which must outlive the downloads.
    explicit SegmentedDownloader(DownloadTaskList& list);

    // Starts a download and returns at once with the task's index in the list (the final
    // call of kind -1 reports a download that cannot start). `save_path` is local text: a
    // file, or a folder when it ends in "/" or names an existing folder, in which case the
    // file name comes from the reply's Content-Location or the URL. A thread count of 0 or
    // below counts as 1. With an `expected_length` (0 or more), a resource whose announced
    // length differs fails the download before any file is made.
    int start(const std::string& url, const std::string& save_path, int threads, Callback callback,
        std::int64_t expected_length = -1);

    // Starts made through this object.
    std::uint32_t start_count() const { return m_starts; }
    DownloadTaskList& tasks() const { return *m_list; }

    void pause(int index) { m_list->pause(index); }
    void pause_all() { m_list->pause_all(); }
    void stop(int index) { m_list->stop(index); }
    void stop_all() { m_list->stop_all(); }
    void resume(int index) { m_list->resume(index); }
    int resume_all() { return m_list->resume_all(); }
    void stop_and_resume(int index) { m_list->stop_and_resume(index); }
    void stop_and_resume_all() { m_list->stop_and_resume_all(); }

private:
    DownloadTaskList* m_list;
    std::uint32_t m_starts = 0;
};

// Stops every download of every task list and joins their threads. Called on the UI thread
// before the windows are destroyed; callbacks waiting for the UI thread are served meanwhile.
void stop_all_downloads();

// True when the URL's host is under the reserved ".invalid" domain, which never resolves and
// is therefore never looked up.
bool url_host_is_reserved_invalid(const std::string& url);

// Idle time-out of one connection: a connection that receives nothing for this long fails
// its download. Scaled by the time scale; tests set it directly (0 restores the default).
void set_download_idle_timeout(std::chrono::milliseconds timeout);

} // namespace xq
