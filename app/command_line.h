#pragma once
// The program's own command-line options, handled before anything else starts: no window, no
// display, no run-folder lock. Qt's options ("-platform offscreen", "-display :1", …) are
// left to Qt.
//
//   --help, -h       the options and exit statuses
//   --version        the version
//   --status         what the record says about production, while another program may run
//   --status --json  the same as one JSON object
//   --headless       production without windows (app/headless.h); --download, --fission: only
//                    that job (also after --headless)
//
// Exit statuses: 0 done; 1 the record cannot be read; 2 an option the program does not know;
// 3 (a start with windows) no display. The program without windows has its own (app/headless.h).

#include "base/job_host.h"
#include "fs/clip_record.h"
#include "fs/record_query.h"

#include <optional>
#include <string>

namespace xq {

inline constexpr int kExitRecordUnreadable = 1;
inline constexpr int kExitUsage = 2;
// The window cannot open: no display was found (none named, or none answered).
inline constexpr int kExitNoDisplay = 3;

// Handles the options of `argv`: the exit status when one of them was handled (or was wrong),
// nullopt when the program is to start as usual (with its windows).
std::optional<int> run_command_line(int argc, char** argv);

// What the status says, gathered from the record and the run folder.
struct ProductionStatus {
    bool program_running = false; // a program holds the run folder
    bool run_going_on = false; // and its fission run is marked as going on
    bool run_interrupted = false; // a run is marked, but no program holds the folder
    std::string run; // the marked run (GBK)
    std::string run_started; // when it started
    std::string day; // today, "yyyy-MM-dd"
    RunSummary today;
    std::optional<LastRun> last_run;
    std::optional<LastFailure> last_failure;
    std::vector<PassBucket> hours;
    // How far this program's fission run has got (the status page of the program without
    // windows); none for "--status", which runs no job.
    std::optional<RunProgress> progress;
};

// The status of the run folder's production; nullopt, with the reason in `problem` (GBK), when
// the record cannot be read.
std::optional<ProductionStatus> production_status(std::string& problem);
// The status as lines of text and as a JSON object (UTF-8, ending with a newline).
std::string status_text(const ProductionStatus& status);
std::string status_json(const ProductionStatus& status);

} // namespace xq
