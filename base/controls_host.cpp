/*
 * Turns what a job reports into operations on named window controls. Most methods pass their
 * argument straight to one control, so a job needs neither the control names nor the UI thread,
 * which Controls takes care of. run_progress is the exception: it builds several texts from one
 * RunProgress and then hands the same data to the optional listener. Texts passed through are not
 * converted here, so callers must already supply GBK, while the literals of this code go through
 * gbk() first.
 */
#include "base/controls_host.h"

#include "base/control_names.h"
#include "base/encoding.h"
#include "base/text_util.h"

#include <algorithm>

namespace xq {

// The captions are function-local statics, so each is converted to GBK once, on the first call,
// and the returned reference stays valid until the program ends. Any job kind other than download
// gets the second caption.
const std::string& ControlsHost::start_caption(JobKind job)
{
    static const std::string download = gbk("开始下载");
    static const std::string fission = gbk("开始制作");
    return job == JobKind::download ? download : fission;
}

// Counterpart of start_caption with the same lifetime and the same choice by job kind. run_state
// swaps between the two, so a new job kind needs a caption in both.
const std::string& ControlsHost::stop_caption(JobKind job)
{
    static const std::string download = gbk("停止下载");
    static const std::string fission = gbk("停止制作");
    return job == JobKind::download ? download : fission;
}

void ControlsHost::echo_set(std::string_view text)
{
    m_controls.set_text(ctl::kEcho, text);
}

// Adds no line break, so the caller puts one into the text wherever a new line should begin.
void ControlsHost::echo_append(std::string_view text)
{
    m_controls.append_text(ctl::kEcho, text);
}

std::string ControlsHost::echo_text()
{
    return m_controls.text(ctl::kEcho);
}

void ControlsHost::status(std::string_view text)
{
    m_controls.set_text(ctl::kStatus, text);
}

// Hands over the whole row in one operation, so a job that stops midway leaves no partly filled
// row. The result is the index to pass to list_set_cell, or -1 when the list view does not exist,
// so check it before using it.
int ControlsHost::list_add_row(const std::vector<std::string>& cells)
{
    return m_controls.list_add_row_cells(ctl::kDownloadList, cells);
}

void ControlsHost::list_set_cell(int row, int column, std::string_view text)
{
    m_controls.list_set_cell(ctl::kDownloadList, row, column, text);
}

int ControlsHost::list_row_count()
{
    return m_controls.list_row_count(ctl::kDownloadList);
}

// Row indexes that list_add_row returned earlier no longer name the same rows after this, so a job
// must not keep using them.
void ControlsHost::list_clear()
{
    m_controls.list_clear(ctl::kDownloadList);
}

// Passes the position on as given, without the lower limit of 1 that run_progress applies, so 0
// can be shown here. The text on the bar is not touched.
void ControlsHost::progress(int position)
{
    m_controls.set_progress(ctl::kProgress, position);
}

// Updates the bar's position, the bar's text and the label as three separate operations, then
// calls the listener, so the listener runs after the window has been given the same figures.
void ControlsHost::run_progress(const RunProgress& p)
{
    // Never under the 1 that a run starts with: the bar says the run goes on.
    m_controls.set_progress(ctl::kProgress, std::max(1, run_progress_percent(p)));
    // The total is what is made plus what is left: 3 made and 7 left shows 3/10. The sum is done
    // in long long so that it cannot overflow a narrower counter type.
    m_controls.set_progress_text(ctl::kProgress,
        gbk("本次已制作 ") + dec(p.made) + "/" + dec(static_cast<long long>(p.made) + p.titles_left));
    const std::string step = run_progress_step(p);
    // The label has two lines, the figures above and the expected end below. The step follows the
    // end after a full-width semicolon, and when it is empty the separator is dropped too, so the
    // line does not end in a stray mark.
    m_controls.set_text(ctl::kRunProgress,
        run_progress_figures(p) + "\n" + run_progress_end(p) + (step.empty() ? "" : gbk("；") + step));
    // The listener is optional. Without one there is no extra trip to the UI thread.
    if (m_listener) {
        run_on_ui([&] { m_listener(p); });
    }
}

void ControlsHost::encoder_in_use(std::string_view caption)
{
    m_controls.set_text(ctl::kEncoderInUse, caption);
}

// Replaces the whole group box caption, so the caller passes the complete text and not just a
// count.
void ControlsHost::titles_loaded(std::string_view caption)
{
    m_controls.set_text(ctl::kTitleGroup, caption);
}

void ControlsHost::feed_text(std::string_view text)
{
    m_controls.set_clipboard_text(text);
}

// The box is modal and a Controls operation is complete when it returns, so the calling job waits
// here until the user closes the box.
void ControlsHost::message(std::string_view text)
{
    m_controls.message_box(text);
}

// One button both starts and stops a job, so its caption names what the next click does: the stop
// caption while the job runs, the start caption otherwise. The job kind picks the button as well
// as the words, and both choices must agree.
void ControlsHost::run_state(JobKind job, bool running)
{
    m_controls.set_text(job == JobKind::download ? ctl::kDownloadButton : ctl::kStart,
        running ? stop_caption(job) : start_caption(job));
}

void ControlsHost::save_folder_chosen(std::string_view folder)
{
    m_controls.set_text(ctl::kSaveFolder, folder);
}

} // namespace xq
