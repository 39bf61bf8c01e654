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
// the local time and the job, in UTF-8. SIGTERM, SIGINT or SIGHUP stops the jobs as the stop
// buttons do, sends the run-end notice (waiting a few seconds at most for the robots' answer)
// and ends the program with status 0. With "--status-port N" it serves the status page
// (app/status_page.h) while the jobs run; a page that cannot listen is a setting that cannot
// work.
//
// Exit statuses: 0 stopped by a signal, or every job ended by itself; 2 what only the user can
// cure: settings or files that cannot work (a settings file that is no regular file, the
// output folder being the material folder, an advert that cannot be prepared, a folder at
// bin/a.ts, the run folder's path, a lock file that cannot be had, no job started), or another
// program holds the run folder. A service manager should not start it again after status 2.

#include "base/value_controls.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace xq {

struct ProductionSettings;

enum class HeadlessJobs { both, download, fission };

// What the command line asks of the program without windows.
struct HeadlessOptions {
    HeadlessJobs jobs = HeadlessJobs::both;
    // The status page's port ("--status-port N"; 0: a free one, said on standard output); -1
    // for no page. It listens on `status_address` ("--status-address A"), 127.0.0.1 unless given.
    int status_port = -1;
    std::string status_address;
};

// Settings or files that only the user can make work (a restart would not help): the settings,
// the advert that cannot be prepared, bin/a.ts, the run folder's path or its lock file, a status
// page that cannot listen; or another program holds the run folder.
inline constexpr int kExitHeadlessRefused = 2;

// How the changes of the main window's control values become lines of output: the echo box's
// complete lines (the fission job's; a text replacing the whole box is shown at once, a box
// replaced by a progress report at every tenth of the way), the status line (the download
// job's), a row of the download list once its "下载" cell is final, and message boxes. UI
// thread only.
class HeadlessLines {
public:
    // Takes the job ("fission", "download", "xq_mv") and one line without its break (local text).
    using Sink = std::function<void(const char* job, std::string_view line)>;
    explicit HeadlessLines(Sink sink);

    void watch(const ValueControls::Change& change);
    // Shows the echo text after its last line break (at a stop, at the end).
    void end_open_line();
    // The job whose button press the next message boxes answer.
    void set_box_job(const char* job) { m_box_job = job; }

private:
    bool shown_as_progress(std::string_view text);
    void add_echo(std::string_view text);

    Sink m_sink;
    std::string m_open_line; // echo text after its last line break, not yet shown
    std::string m_box; // the echo box's text since it was last replaced, while m_box_known
    bool m_box_known = false;
    int m_last_percent = -1; // of the last progress report shown; -1 after any other text
    const char* m_box_job = "xq_mv";
};

// Folds a line that a job says again and again ("找到素材：0" every few seconds all night) as the
// echo box does: the first is said, the repeats are counted, and the count is said as
// "（共25次）找到素材：0" when the job says something else, at `every` during a long stretch, and
// at flush(). Each job's lines are folded apart, so two jobs saying their lines in turn fold both.
class ConsoleFold {
public:
    ConsoleFold(HeadlessLines::Sink sink, std::chrono::milliseconds every);
    void line(const char* job, std::string_view line);
    // Says the counts not yet said (at a stop, at the end).
    void flush();

private:
    struct Stretch {
        std::string line;
        int count = 0; // times said in a row
        int said = 0; // the count last shown
        std::chrono::steady_clock::time_point shown;
    };
    void say_count(const char* job, Stretch& stretch);

    HeadlessLines::Sink m_sink;
    std::chrono::milliseconds m_every;
    std::map<std::string, Stretch> m_jobs;
};

// A local text as one line of the console (UTF-8): every line break and other control
// character of it (outside text may hold any: a title, an address, the encoder's words)
// becomes a blank, so that no text can begin a line of its own or drive the terminal.
std::string console_text(std::string_view local_text);

// Runs the program without windows until a signal stops it; returns the exit status.
int run_headless(const HeadlessOptions& options, int argc, char** argv);

// The main window's controls as values, with their first texts (local text).
void add_main_controls(ValueControls& controls);
// The notification settings' controls as values, with their first texts.
void add_notification_controls(ValueControls& controls);
// What keeps `settings` from working for `jobs` (local text, one problem an entry; empty when
// they can work). Reads only.
std::vector<std::string> headless_setting_problems(const ProductionSettings& settings, HeadlessJobs jobs);

} // namespace xq
