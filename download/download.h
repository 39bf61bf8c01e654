#pragma once
// Material download: the job that keeps the save folder supplied with clips from the chosen
// category feed. Everything here reads and writes the main window only through Controls.

#include "base/controls.h"
#include "base/job.h"

namespace xq {

// Click handler of the download button; `job` is the window's download job handle.
void toggle_download(Controls& controls, JobHandle& job);
// Body of the download job: runs until the job is stopped.
void download_worker(Controls& controls);

} // namespace xq
