#pragma once
// What the download and fission jobs report, and the little they ask, to whoever runs them: the
// main window (base/controls_host.h: each report is the control operation the window has always
// shown it with) or the program without windows (app/headless.h), or a test. Texts are local
// (GBK) text. Every call may come from any thread; a host that shows reports on its UI thread
// carries each call out there and skips it once the calling job is stopped, as the window's
// controls do.

#include "base/job.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace xq {

enum class JobKind { download, fission };

// How far a fission run has got, as the job reports it after each step of a pass and while an
// encode runs: the window shows it where the progress bar is, the program without windows
// prints it and serves it on its status page.
struct RunProgress {
    int made = 0; // videos made this run
    int waiting = 0; // clips in the material folder at the latest look (the one being made too)
    int titles_left = 0; // titles that can still name a video
    int last_hour = 0; // videos made in the last hour
    // Which runs out first at the recent rate, and when (milliseconds since the epoch; 0 while
    // no rate is known or nothing is left).
    enum class EndOf { titles, material };
    EndOf end_of = EndOf::titles;
    std::int64_t expected_end_ms = 0;
    // The current pass's step, 1 to `steps`, with its name (local text); 0 between passes.
    int step = 0;
    int steps = 6;
    std::string step_name;
    // The encode's share done (0 to 100) from the encoder's own progress output, while the
    // encode step runs; -1 otherwise.
    int encode_percent = -1;
    bool operator==(const RunProgress&) const = default;
};

// The texts of a run's progress (local text), the same in the window, on the console and on
// the status page: "待处理素材3个，剩余标题88个，近1小时10个", the expected end ("预计12-19 03:40标题用完",
// "素材已用完，等待新素材", "预计结束时间：待估算"), the step ("3/6编码 45%", "等待素材") and the
// whole as one line ("本次已制作12个，…，当前：3/6编码 45%").
std::string run_progress_figures(const RunProgress& progress);
std::string run_progress_end(const RunProgress& progress);
std::string run_progress_step(const RunProgress& progress);
std::string run_progress_line(const RunProgress& progress);
// The run's share of its titles made (0 to 100): made ÷ (made + titles left).
int run_progress_percent(const RunProgress& progress);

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
    // The fission run's progress bar, set once as a run starts.
    virtual void progress(int position) = 0;
    // How far the fission run has got (see RunProgress).
    virtual void run_progress(const RunProgress& progress) = 0;
    // The video encoder the fission job uses ("软件编码", or the hardware encoder's name, e.g.
    // "h264_vaapi"), said whenever it is chosen.
    virtual void encoder_in_use(std::string_view caption) = 0;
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
