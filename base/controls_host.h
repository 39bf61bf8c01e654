#pragma once
// The main window's controls as the host of its jobs: every report is the control operation the
// window has always shown it with (the echo box, the status line, the download list, the
// progress bar, the title library's caption, the clipboard, a message box, the start buttons'
// captions, the save folder box). Calls run on the UI thread, as every control operation does.

#include "base/controls.h"
#include "base/job_host.h"

#include <functional>

namespace xq {

class ControlsHost final : public JobHost {
public:
    explicit ControlsHost(Controls& controls)
        : m_controls(controls)
    {
    }

    void echo_set(std::string_view text) override;
    void echo_append(std::string_view text) override;
    std::string echo_text() override;
    void status(std::string_view text) override;
    int list_add_row(const std::vector<std::string>& cells) override;
    void list_set_cell(int row, int column, std::string_view text) override;
    int list_row_count() override;
    void list_clear() override;
    void progress(int position) override;
    // The progress bar shows the run's share of its titles with "本次已制作 X/N" on it, the
    // label over it the figures, the expected end and the step.
    void run_progress(const RunProgress& progress) override;
    void encoder_in_use(std::string_view caption) override;
    void titles_loaded(std::string_view caption) override;
    void feed_text(std::string_view text) override;
    void message(std::string_view text) override;
    void run_state(JobKind job, bool running) override;
    void save_folder_chosen(std::string_view folder) override;

    // Called on the UI thread with every run progress after it is shown (the program without
    // windows prints it and serves it on its status page). Set before any job runs.
    void on_run_progress(std::function<void(const RunProgress&)> listener)
    {
        m_listener = std::move(listener);
    }

    // The captions of the start buttons (local text).
    static const std::string& start_caption(JobKind job);
    static const std::string& stop_caption(JobKind job);

private:
    Controls& m_controls;
    std::function<void(const RunProgress&)> m_listener;
};

} // namespace xq
