#pragma once
// Video fission: advert preparation, the fission worker and the encoder checks. They read their
// settings from a settings cell (or a copy of it) and report to a host.

#include "base/job.h"
#include "base/job_host.h"
#include "fission/fission_settings.h"
#include "fs/clip_record.h"

#include <optional>
#include <string>

namespace xq {

// The press of the start/stop button: starts a run or stops the one going on. `run` is the
// fission job's run; the settings, the host and the run outlive the job.
void toggle_fission(const FissionSettingsCell& settings, JobHost& host, JobRun& run);
// Body of the fission job. A run that ends by itself (the titles used up, failures in a row)
// ends `run` too.
void fission_worker(const FissionSettingsCell& settings, JobHost& host, JobRun& run);
// Closing the main window: a run going on ends as a stop press ends it, so its run-end line
// is in the echo box before the window's settings are saved, and the run-end notice goes out.
void end_fission_for_close(JobHost& host, JobRun& run);
// What the echo box says about earlier runs when the program starts ("" when nothing; every
// line begins with CR LF): what a run cut short by a kill or a power cut made, from the
// record (its marker is removed, so this is said once), and what today's passes made. A video
// of that run whose delivery the next pass finishes (its note beside a clip of `material`, or
// in bin) counts among what it made.
std::string take_run_report_at_startup(const std::string& material = {});
// The marker of the run going on ("data/current_run.txt"): its run id and the time it started
// ("yyyy-MM-dd HH:mm:ss", "" when the marker has none). nullopt when there is no marker or it
// is not one. A marker outlives a run that a kill or a power cut ended: only a program holding
// the run folder says the run still goes on. A link is never followed; the file is only read.
struct RunMark {
    std::string run;
    std::string started;
};
std::optional<RunMark> read_run_mark();
// The figures of a run-end line: "制作视频N个，失败N个，跳过重复素材N个，平均每个视频用时X秒".
std::string run_figures(const RunSummary& sum);
// Body of the advert preparation job (started by the window for each press).
void prepare_advert(const FissionSettings& settings, JobHost& host);
// Start-up encoder check, run as a job once the main window is up.
void check_encoder_at_startup(JobHost& host);
// Called at the start of every fission pass; returns once bin/ffmpeg is in place.
void ensure_encoder_for_fission(JobHost& host);
// `count` random lowercase letters.
std::string random_letters(int count);

} // namespace xq
