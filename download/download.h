#pragma once
// Material download: the job that keeps the save folder supplied with clips from the chosen
// category feed. It reads its settings from a settings cell and reports to a host.

#include "base/job.h"
#include "base/job_host.h"
#include "download/download_settings.h"

namespace xq {

// The press of the download button: starts the run or stops it. `run` is the download job's
// run; the settings and the host outlive the job.
void toggle_download(const DownloadSettingsCell& settings, JobHost& host, JobRun& run);
// Body of the download job: runs until the job is stopped.
void download_worker(const DownloadSettingsCell& settings, JobHost& host);

} // namespace xq
