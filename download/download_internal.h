#pragma once
// Helpers of the download worker, shared with its tests and benchmark.

#include <chrono>
#include <cstdint>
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

// Fetches the body of `url` (local text, http or https) and places it in `folder` (local
// text) as `file_name`. The body streams into a new temporary file in that folder that has no
// name while it is written (where the file system offers unnamed files) and is otherwise named
// kClipTemporaryPrefix + random + kClipTemporarySuffix, never matching "*.mp4"; only a final 2xx reply whose body arrived whole and is not empty
// is renamed to the final name (replacing a file or link of that name, never writing through
// it). True when the file is in place; otherwise nothing remains of the attempt. Redirects are
// followed up to the clients' limit, never from https down to http; certificates are checked;
// no cookies or credentials are sent. On a job thread a stop ends the fetch at once
// (JobStopped) and the temporary file is removed as the job unwinds.
bool download_clip(const std::string& url, const std::string& folder, const std::string& file_name,
    const ClipFetchLimits& limits = {});

// The name prefix and suffix of those temporary files.
constexpr const char* kClipTemporaryPrefix = ".xq_mv-clip-";
constexpr const char* kClipTemporarySuffix = ".part";

} // namespace xq
