#pragma once
// Questions about the record of downloads and passes (fs/clip_record.h), asked by whoever only
// looks: the status command and the production window. The record is opened for reading only
// and nothing is ever written beside it: a missing file is never made, a file in the
// write-ahead-log mode whose log is not there (no program writes it) is read as a file that does
// not change, without making a log or its index, and looked at afresh once a program has begun
// writing it; a program writing it meanwhile is never waited on (a WAL reader sees the last
// committed rows while a writer works; the busy wait is a moment, for the instant another
// connection recovers or resets the log). A file that cannot be read says why: damaged, locked
// by another program, or in a folder that cannot be written where the log must be made.
//
// Times are the record's own: local time, "yyyy-MM-dd HH:mm:ss". Texts out of it are local
// (GBK) text; the database holds UTF-8. One object is used by one thread.

#include "fs/clip_record.h"

#include <QDateTime>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace xq {

// What the passes of one stretch of time produced (an hour or a day of a chart).
struct PassBucket {
    std::string start; // "yyyy-MM-dd HH" for an hour, "yyyy-MM-dd" for a day
    RunSummary counts;
};

// The latest run: the run of the newest pass, and what all its passes produced.
struct LastRun {
    std::string run;
    std::string first_time; // its first and last pass
    std::string last_time;
    RunSummary counts;
};

// The newest failed pass or download.
struct LastFailure {
    std::string time;
    std::string source; // the pass's clip, or the download's address
    std::string reason; // at most kReasonBytes (bounded_text), however long the record's is
};

// Which rows the table shows.
enum class ResultFilter { all, done, failed, duplicate };
struct RowFilter {
    ResultFilter result = ResultFilter::all;
    std::string day; // "yyyy-MM-dd", or "" for every day
};

// One row of the table: a pass or a download.
struct RecordEntry {
    enum class Kind { download = 0, pass = 1 };
    Kind kind = Kind::pass;
    std::int64_t id = 0; // the row's id in its table
    std::string time;
    std::string source; // the pass's clip, or the download's address
    std::string title;
    std::string output; // the finished video (a pass) or the clip (a download); "" when none
    double seconds = 0;
    std::string result; // kResultDone, kResultFailed or kResultDuplicate
    std::string reason; // at most kReasonBytes (bounded_text), however long the record's is
};

// Where a page of rows ends: the next page starts after it (rows are ordered newest first:
// by time, then passes before downloads, then by id, all descending).
struct RowKey {
    std::string time;
    RecordEntry::Kind kind = RecordEntry::Kind::pass;
    std::int64_t id = 0;
};

// What identifies a file's state: where it lies, its size and its times of change.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_s = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_s = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

class RecordQuery {
public:
    enum class State {
        missing, // no record yet: every answer is empty
        ready,
        failed, // the file cannot be read as a record: problem() says why
    };

    // Opens the record at `path` (local text; record_path() when empty) for reading.
    explicit RecordQuery(const std::string& path = std::string());
    ~RecordQuery();
    RecordQuery(const RecordQuery&) = delete;
    RecordQuery& operator=(const RecordQuery&) = delete;

    State state() const { return m_state; }
    // Why the record cannot be read (GBK); "" while it can. A question that fails (a damaged
    // page) sets it too and its answer is empty.
    const std::string& problem() const { return m_problem; }

    // What the passes of one day ("yyyy-MM-dd") produced.
    RunSummary day(const std::string& day);
    // The same, given the hour buckets of `hours` (a day's hours among them): their counts are
    // taken as they are and only the rest of the day is read, the rows no hour of the day holds
    // (a time of another form, an hour past the last bucket), so a day already counted hour by
    // hour is not read twice.
    RunSummary day(const std::string& day, const std::vector<PassBucket>& hours);
    // The 24 hours up to and including the hour of `now`, and the 30 days up to and including
    // its day, oldest first, every bucket there even when empty.
    std::vector<PassBucket> hours(const QDateTime& now = QDateTime::currentDateTime());
    std::vector<PassBucket> days(const QDateTime& now = QDateTime::currentDateTime());
    std::optional<LastRun> last_run();
    std::optional<LastFailure> last_failure();

    // How many rows `filter` selects.
    std::int64_t count(const RowFilter& filter);
    // At most `limit` rows that `filter` selects, newest first, from the `offset`th.
    std::vector<RecordEntry> rows(const RowFilter& filter, std::int64_t offset, int limit);
    // At most `limit` rows that `filter` selects, newest first, after `after` (from the newest
    // when nullopt). Unlike an offset, its cost does not grow with the rows before it.
    std::vector<RecordEntry> rows_after(
        const RowFilter& filter, const std::optional<RowKey>& after, int limit);

private:
    // Opens the file (again), as the constructor says.
    void open();
    // True when the file is read as unchanging and has changed since (or its log appeared).
    bool changed_since_open() const;
    // Opens the file afresh when it was read as unchanging and has changed since.
    void look_again();
    // True when the questions can be asked (after a look_again).
    bool usable();
    void fail(const std::string& why);
    void query_failed(int rc);
    // Why the file cannot be read, from a failed step's code: damaged, locked by another program,
    // in a read-only folder, or SQLite's own words.
    std::string unreadable(int rc, const std::string& why) const;
    std::vector<PassBucket> buckets(const std::vector<std::string>& starts);

    std::string m_file; // the record's file name
    sqlite3* m_db = nullptr;
    State m_state = State::missing;
    bool m_tables = false; // the file holds the record's tables (an empty file has none)
    bool m_immutable = false; // read as a file that nothing changes (see open)
    bool m_stale = false; // a reading met a change: opened afresh at the next question
    std::optional<FileStamp> m_stamp; // the file as it was opened, when read as unchanging
    std::string m_problem;
};

RowKey key_of(const RecordEntry& entry);
// True when `a` comes before `b` in the order of the rows (newer, or a pass of the same second).
bool comes_before(const RecordEntry& a, const RecordEntry& b);
// How long a question waits for a moment's lock (a writer's recovery of the log, another
// program's short transaction in the rollback journal's mode) before it gives up.
inline constexpr int kRecordQueryBusyMs = 200;

} // namespace xq
