#pragma once
// A JobHost with no window behind it, for the download and fission workers run by tests: it
// keeps everything the jobs report, in order, for the test to read. Any thread. Each report is
// an outward action of the calling job (job_act): once a stop of the job has returned, the job
// records nothing more, as the window's controls show nothing more.
//
// A run that ends itself tells the host on the UI thread (end_run_state): the test's main
// thread serves events while it waits (wait_until does).

#include "base/job_host.h"

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xq::test {

class RecordingHost final : public JobHost {
public:
    // The echo text as it is now, and as it was after every change, in order (local text).
    std::string echo() const;
    std::vector<std::string> echo_log() const;
    // Every status line, in order (local text), and the last one ("" when none).
    std::vector<std::string> statuses() const;
    std::string last_status() const;
    // The download list's rows as they are now.
    std::vector<std::vector<std::string>> rows() const;
    // Every message the user would have had to close, in order.
    std::vector<std::string> messages() const;
    // Every change of a run's state, in order.
    std::vector<std::pair<JobKind, bool>> run_states() const;
    int progress_position() const;
    // Every run progress reported, in order, and the encoders said to be in use.
    std::vector<RunProgress> run_progress_log() const;
    std::vector<std::string> encoders_in_use() const;
    std::string titles_caption() const;
    // How many feed pages were reported, and the text of the latest ("" when none).
    int feed_texts() const;
    std::string last_feed_text() const;
    // Called, outside the host's lock, after every change of the echo text (with the new text).
    void on_echo(std::function<void(const std::string&)> watcher);

    void echo_set(std::string_view text) override;
    void echo_append(std::string_view text) override;
    std::string echo_text() override { return echo(); }
    void status(std::string_view text) override;
    int list_add_row(const std::vector<std::string>& cells) override;
    void list_set_cell(int row, int column, std::string_view text) override;
    int list_row_count() override;
    void list_clear() override;
    void progress(int position) override;
    void run_progress(const RunProgress& progress) override;
    void encoder_in_use(std::string_view caption) override;
    void titles_loaded(std::string_view caption) override;
    void feed_text(std::string_view text) override;
    void message(std::string_view text) override;
    void run_state(JobKind job, bool running) override;
    void save_folder_chosen(std::string_view folder) override;

    // The folder the download job chose for an empty save folder ("" when none).
    std::string chosen_save_folder() const;

private:
    void echo_changed(const std::function<void(std::string&)>& change);

    mutable std::mutex m_mutex;
    std::string m_echo;
    std::vector<std::string> m_echo_log;
    std::vector<std::string> m_statuses;
    std::vector<std::vector<std::string>> m_rows;
    std::vector<std::string> m_messages;
    std::vector<std::pair<JobKind, bool>> m_run_states;
    int m_progress = 0;
    std::vector<RunProgress> m_run_progress;
    std::vector<std::string> m_encoders;
    std::string m_titles_caption;
    int m_feed_texts = 0;
    std::string m_last_feed_text;
    std::string m_chosen_save_folder;
    std::function<void(const std::string&)> m_echo_watcher;
};

} // namespace xq::test
