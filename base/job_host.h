#pragma once
// What the download and fission jobs report, and the little they ask, to whoever runs them: the
// main window (base/controls_host.h: each report is the control operation the window has always
// shown it with) or the program without windows (app/headless.h), or a test. Texts are local
// (GBK) text. Every call may come from any thread; a host that shows reports on its UI thread
// carries each call out there and skips it once the calling job is stopped, as the window's
// controls do.

#include "base/job.h"

#include <string>
#include <string_view>
#include <vector>

namespace xq {

enum class JobKind { download, fission };

class JobHost {
public:
    virtual ~JobHost() = default;

    // The fission job's running text (the window's echo box): `echo_set` replaces the whole text,
    // `echo_append` adds to its end (with no line break of its own), `echo_text` reads it back.
    virtual void echo_set(std::string_view text) = 0;
    virtual void echo_append(std::string_view text) = 0;
    virtual std::string echo_text() = 0;
    // The download job's status line.
    virtual void status(std::string_view text) = 0;
    // The download list (序号, 标题, 地址, 下载). A row is added whole, so a stop never leaves a
    // half-filled row; it returns the row's index, -1 when the host keeps no list. Rows of an
    // index out of range are ignored.
    virtual int list_add_row(const std::vector<std::string>& cells) = 0;
    virtual void list_set_cell(int row, int column, std::string_view text) = 0;
    virtual int list_row_count() = 0;
    virtual void list_clear() = 0;
    // The fission run's progress.
    virtual void progress(int position) = 0;
    // What the title library holds after a load ("本次读取到 N 个长尾词…").
    virtual void titles_loaded(std::string_view caption) = 0;
    // The text of the feed page just read (the window puts it on the clipboard).
    virtual void feed_text(std::string_view text) = 0;
    // A message the user has to see (the window: a message box, which waits for its OK).
    virtual void message(std::string_view text) = 0;
    // A job's run began or ended (the window: the caption of its start button).
    virtual void run_state(JobKind job, bool running) = 0;
    // The download job put the default save folder in place of an empty one.
    virtual void save_folder_chosen(std::string_view folder) = 0;
};

// A job's run as the presses that start and stop it see it. Whether the run goes on is this
// value, never a caption. Read and written on the UI thread only: by the presses, and by a run
// that ends itself, through `end_run_state`.
struct JobRun {
    JobHandle job; // the run's worker, while it goes on
    bool going = false;
    JobHandle last; // the latest worker, which a new run waits for (it may still be unwinding)
};

// Ends `run` from its own worker: on the UI thread, and only while the worker has not been
// stopped (then the stop press has ended the run itself), the run is marked ended and the host
// told.
void end_run_state(JobRun& run, JobHost& host, JobKind job);

} // namespace xq
