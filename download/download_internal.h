#pragma once
// Helpers of the download worker, shared with its tests and benchmark.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace xq {

// Below this much free space (888 MB, counted as whole KB divided by 1024) the job waits.
constexpr std::int64_t kMinimumFreeMb = 888;
// Smaller clips are skipped.
constexpr long long kMinimumClipBytes = 8190000;
// More rows than this are cleared after a page.
constexpr int kListViewLimit = 300;

// Free space, in KB, of the file system holding `folder` (local text); -1 when the query fails.
std::int64_t free_kb_for(const std::string& folder);

// Limits of one clip fetch.
struct ClipFetchLimits {
    std::chrono::milliseconds idle_timeout { 30000 }; // nothing received for this long: failure
    std::chrono::milliseconds connect_timeout { 30000 };
};

// What became of one clip fetch.
enum class ClipOutcome {
    Placed, // the clip is in place under its final name
    Failed, // nothing arrived whole or nothing could be written; `reason` says what
    Declined, // it arrived whole, but `keep` turned it down: nothing was placed
};
struct ClipResult {
    ClipOutcome outcome = ClipOutcome::Failed;
    std::string sha256; // lowercase hex SHA-256 of a body that arrived whole, "" otherwise
    std::string reason; // local text: why it failed, "" otherwise
    std::string file_name; // Placed: the name the clip got (local text)
    int number = 0; // Placed: 0 when it got the name asked for, n when it got numbered(…, n)
};

// What the caller of a clip fetch hears while it runs.
struct ClipFetchHandlers {
    // Each new whole percentage of the announced length (Content-Length) as the body arrives;
    // not called when the length is not announced. Called inside the transfer, which holds the
    // job's action lock: it must not wait for the UI thread (use post_to_ui).
    std::function<void(int percent)> progress;
    // Asked with the digest of a body that arrived whole, before it is given its name; false
    // drops it (Declined).
    std::function<bool(const std::string& sha256)> keep;
};

// Fetches the body of `url` (local text, http or https) and places it in `folder` (local
// text) as `file_name`. The body streams into a new file in that folder that has no name
// while it is written (where the file system offers unnamed files) or is otherwise named
// kClipTemporaryPrefix + random + kClipTemporarySuffix, never matching "*.mp4"; its SHA-256
// is computed on the way in, so the file is never read again. The file is created with mode
// 0666 as ordinary programs do, so the user's umask decides the clip's permissions. Only a
// final 2xx reply whose body arrived whole and is not empty gets a name, after its bytes are
// synced to the disk: `file_name`, or when anything (a file, a folder, a link) has that name,
// the first free one of "stem（1）.ext", "stem（2）.ext", ... A clip never replaces what is
// there, nor writes through a link. Otherwise nothing remains of the attempt. Redirects are followed up to
// the clients' limit, never from https down to http nor to another site; certificates are checked; no cookies
// or credentials are sent. On a job thread a stop ends the fetch at once (JobStopped) and the file is removed
// as the job unwinds.
ClipResult download_clip(const std::string& url, const std::string& folder, const std::string& file_name,
    const ClipFetchLimits& limits = {}, const ClipFetchHandlers& handlers = {});

// `name` for 0, otherwise `name` + "（n）" (local text): the names a clip takes when its own is
// taken.
std::string numbered(const std::string& name, int n);

// The name prefix and suffix of those temporary files.
constexpr const char* kClipTemporaryPrefix = ".xq_mv-clip-";
constexpr const char* kClipTemporarySuffix = ".part";

} // namespace xq
