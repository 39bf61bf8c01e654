#pragma once
// The program without windows: `xq_mv --headless` runs the download and the fission jobs,
// `--download` or `--fission` only that one. It needs no display and loads no platform plugin
// of the GUI (a QCoreApplication): a service started by systemd, a server, a terminal.
//
// It reads the window's saved settings (data/liebian.ini, through the settings store into
// values of the window's own controls) and the notification settings (login.ini), checks them
// before it touches anything, takes the run folder as the window does, prepares the advert when
// bin/a.ts is missing or older than the advert file, and presses the window's start buttons on
// those values: the same workers run. What the workers report in the echo box (the fission
// job) and on the status line (the download job) goes to standard output, one line each, after
// the local time and the job, in UTF-8. SIGTERM or SIGINT stops the jobs as the stop buttons do
// and ends the program with status 0.
//
// Exit statuses: 0 stopped by a signal, or every job ended by itself; 1 the program could not
// run (the advert could not be prepared, the run folder's path, no job started); 2 settings
// that cannot work, or another program holds the run folder.

#include "base/value_controls.h"

#include <string>
#include <vector>

namespace xq {

enum class HeadlessJobs { both, download, fission };

inline constexpr int kExitHeadlessFailed = 1;
inline constexpr int kExitHeadlessRefused = 2;

// Runs the program without windows until a signal stops it; returns the exit status.
int run_headless(HeadlessJobs jobs, int argc, char** argv);

// The main window's controls as values, with their first texts (local text).
void add_main_controls(ValueControls& controls);
// The notification settings' controls as values, with their first texts.
void add_notification_controls(ValueControls& controls);
// What keeps the settings in `controls` from working for `jobs` (local text, one problem an
// entry; empty when they can work). Reads only.
std::vector<std::string> headless_setting_problems(ValueControls& controls, HeadlessJobs jobs);

} // namespace xq
