/*
 * Records what a job reports to its host, for a test to read during the run or after it. The
 * reporting calls go through job_act and take m_mutex inside the function they hand it, while the
 * getters and list_row_count lock directly. Getters return copies, so a result does not change
 * under its reader. Echo text takes a longer way through echo_changed, which also logs it and
 * tells a watcher.
 */
#include "tests/support/recording_host.h"

#include "base/job.h"

namespace xq::test {

std::string RecordingHost::echo() const
{
    std::lock_guard lock(m_mutex);
    return m_echo;
}

std::vector<std::string> RecordingHost::echo_log() const
{
    std::lock_guard lock(m_mutex);
    return m_echo_log;
}

std::vector<std::string> RecordingHost::statuses() const
{
    std::lock_guard lock(m_mutex);
    return m_statuses;
}

std::string RecordingHost::last_status() const
{
    std::lock_guard lock(m_mutex);
    // back() on an empty vector is undefined, hence the test.
    return m_statuses.empty() ? std::string() : m_statuses.back();
}

std::vector<std::vector<std::string>> RecordingHost::rows() const
{
    std::lock_guard lock(m_mutex);
    return m_rows;
}

std::vector<std::string> RecordingHost::messages() const
{
    std::lock_guard lock(m_mutex);
    return m_messages;
}

std::vector<std::pair<JobKind, bool>> RecordingHost::run_states() const
{
    std::lock_guard lock(m_mutex);
    return m_run_states;
}

int RecordingHost::progress_position() const
{
    std::lock_guard lock(m_mutex);
    return m_progress;
}

std::vector<RunProgress> RecordingHost::run_progress_log() const
{
    std::lock_guard lock(m_mutex);
    return m_run_progress;
}

std::vector<std::string> RecordingHost::encoders_in_use() const
{
    std::lock_guard lock(m_mutex);
    return m_encoders;
}

std::string RecordingHost::titles_caption() const
{
    std::lock_guard lock(m_mutex);
    return m_titles_caption;
}

int RecordingHost::feed_texts() const
{
    std::lock_guard lock(m_mutex);
    return m_feed_texts;
}

std::string RecordingHost::last_feed_text() const
{
    std::lock_guard lock(m_mutex);
    return m_last_feed_text;
}

std::string RecordingHost::chosen_save_folder() const
{
    std::lock_guard lock(m_mutex);
    return m_chosen_save_folder;
}

void RecordingHost::on_echo(std::function<void(const std::string&)> watcher)
{
    std::lock_guard lock(m_mutex);
    // Replaces the earlier watcher; an empty function turns watching off. An echo change already
    // under way may still call the old one, as it works on its own copy.
    m_echo_watcher = std::move(watcher);
}

void RecordingHost::echo_changed(const std::function<void(std::string&)>& change)
{
    job_act([&] {
        std::string now;
        std::function<void(const std::string&)> watcher;
        {
            std::lock_guard lock(m_mutex);
            change(m_echo);
            // The log holds the whole text after each change: setting "a" and appending "b" logs
            // "a" and then "ab".
            m_echo_log.push_back(m_echo);
            now = m_echo;
            watcher = m_echo_watcher;
        }
        // Called with the mutex released, since a watcher that calls echo() or another getter
        // would otherwise lock it twice and hang. It gets the copy in `now`, because m_echo may
        // have changed again by this time.
        if (watcher) {
            watcher(now);
        }
    });
}

void RecordingHost::echo_set(std::string_view text)
{
    echo_changed([text](std::string& echo) { echo = text; });
}

void RecordingHost::echo_append(std::string_view text)
{
    echo_changed([text](std::string& echo) { echo += text; });
}

void RecordingHost::status(std::string_view text)
{
    job_act([&] {
        std::lock_guard lock(m_mutex);
        m_statuses.emplace_back(text);
    });
}

int RecordingHost::list_add_row(const std::vector<std::string>& cells)
{
    return job_act([&] {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> row = cells;
        // Every row has exactly four cells, which list_set_cell relies on for its bounds: two
        // given cells are filled up with two empty ones, and six are cut to four.
        row.resize(4);
        m_rows.push_back(std::move(row));
        // Taken under the same lock as the append, so the index is that of this row even when rows
        // are added from several threads.
        return static_cast<int>(m_rows.size()) - 1;
    });
}

void RecordingHost::list_set_cell(int row, int column, std::string_view text)
{
    job_act([&] {
        std::lock_guard lock(m_mutex);
        // A cell outside the list is ignored: with two rows, row 2 changes nothing. This covers a
        // row index kept from before list_clear while the list is shorter.
        if (row >= 0 && row < static_cast<int>(m_rows.size()) && column >= 0 && column < 4) {
            m_rows[row][column] = text;
        }
    });
}

int RecordingHost::list_row_count()
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_rows.size());
}

void RecordingHost::list_clear()
{
    job_act([&] {
        std::lock_guard lock(m_mutex);
        m_rows.clear();
    });
}

void RecordingHost::progress(int position)
{
    job_act([&] {
        std::lock_guard lock(m_mutex);
        // Only the latest position is kept, unlike run_progress, which logs each report.
        m_progress = position;
    });
}

void RecordingHost::run_progress(const RunProgress& progress)
{
    job_act([&] {
        std::lock_guard lock(m_mutex);
        m_run_progress.push_back(progress);
    });
}

void RecordingHost::encoder_in_use(std::string_view caption)
{
    job_act([&] {
        std::lock_guard lock(m_mutex);
        m_encoders.emplace_back(caption);
    });
}

void RecordingHost::titles_loaded(std::string_view caption)
{
    job_act([&] {
        std::lock_guard lock(m_mutex);
        m_titles_caption = caption;
    });
}

void RecordingHost::feed_text(std::string_view text)
{
    job_act([&] {
        std::lock_guard lock(m_mutex);
        // The count tells a repeated text from no new one, which the last text alone could not
        // show.
        ++m_feed_texts;
        m_last_feed_text = text;
    });
}

void RecordingHost::message(std::string_view text)
{
    job_act([&] {
        std::lock_guard lock(m_mutex);
        m_messages.emplace_back(text);
    });
}

void RecordingHost::run_state(JobKind job, bool running)
{
    job_act([&] {
        std::lock_guard lock(m_mutex);
        // Starts and ends share one list, so their order across job kinds can be checked.
        m_run_states.emplace_back(job, running);
    });
}

void RecordingHost::save_folder_chosen(std::string_view folder)
{
    job_act([&] {
        std::lock_guard lock(m_mutex);
        m_chosen_save_folder = folder;
    });
}

} // namespace xq::test
