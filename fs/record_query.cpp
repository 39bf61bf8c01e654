#include "fs/record_query.h"

#include "base/encoding.h"
#include "base/text_util.h"
#include "fs/file_ops.h"

#include <QDate>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <utility>

namespace xq {
namespace {

// A prepared statement, finalised when it goes out of scope; parameters are bound by name.
class Query {
public:
    Query(sqlite3* db, const std::string& sql)
    {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &m_stmt, nullptr) != SQLITE_OK) {
            m_stmt = nullptr;
        }
    }
    ~Query() { sqlite3_finalize(m_stmt); }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    explicit operator bool() const { return m_stmt != nullptr; }
    // Binds UTF-8 (or ASCII) text to `name` when the statement has that parameter.
    void bind(const char* name, const std::string& text)
    {
        if (const int index = sqlite3_bind_parameter_index(m_stmt, name); index > 0) {
            sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        }
    }
    void bind(const char* name, std::int64_t value)
    {
        if (const int index = sqlite3_bind_parameter_index(m_stmt, name); index > 0) {
            sqlite3_bind_int64(m_stmt, index, value);
        }
    }
    int step() { return sqlite3_step(m_stmt); }
    // Makes the statement ready to run again; its parameters stay bound.
    void reset() { sqlite3_reset(m_stmt); }
    // A text column as local text.
    std::string local(int column) const { return utf8_to_gbk(raw(column)); }
    std::string raw(int column) const
    {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
        return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(m_stmt, column)))
                    : std::string();
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(m_stmt, column); }
    double real(int column) const { return sqlite3_column_double(m_stmt, column); }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

bool is_busy(int rc)
{
    return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
}

const char* result_name(ResultFilter result)
{
    switch (result) {
    case ResultFilter::done:
        return kResultDone;
    case ResultFilter::failed:
        return kResultFailed;
    case ResultFilter::duplicate:
        return kResultDuplicate;
    case ResultFilter::all:
        break;
    }
    return nullptr;
}

// The conditions of `filter` (with " AND " before each), over the parameters :result and :day.
std::string filter_sql(const RowFilter& filter)
{
    std::string sql;
    if (result_name(filter.result)) {
        sql += " AND result = :result";
    }
    if (!filter.day.empty()) {
        // The time column is "yyyy-MM-dd HH:mm:ss": a day's rows sort between "day" and "day~".
        sql += " AND time >= :day AND time < :day || '~'";
    }
    return sql;
}

void bind_filter(Query& query, const RowFilter& filter)
{
    if (const char* result = result_name(filter.result)) {
        query.bind(":result", std::string(result));
    }
    query.bind(":day", filter.day);
}

// The columns of a row of either table, the kind first. A reason is read as its first
// kReasonBytes + 1 characters at most (one more than is shown tells that it was longer), so a
// reason of any length in the record is never read whole; bounded_text cuts and marks it.
static_assert(kReasonBytes + 1 == 2049);
constexpr const char* kPassColumns
    = "1, id, time, source, title, output, seconds, result, substr(reason, 1, 2049) FROM passes";
constexpr const char* kDownloadColumns
    = "0, id, time, address, title, output, seconds, result, substr(reason, 1, 2049) FROM downloads";

RecordEntry entry_of(const Query& query)
{
    RecordEntry entry;
    entry.kind = query.integer(0) == 1 ? RecordEntry::Kind::pass : RecordEntry::Kind::download;
    entry.id = query.integer(1);
    entry.time = query.raw(2);
    entry.source = query.local(3);
    entry.title = query.local(4);
    entry.output = query.local(5);
    entry.seconds = query.real(6);
    entry.result = query.raw(7);
    entry.reason = bounded_text(query.local(8));
    return entry;
}

// Adds a row of "result, count, sum of seconds" to `counts`.
void count_result(RunSummary& counts, const std::string& result, int count, double seconds)
{
    if (result == kResultDone) {
        counts.made += count;
        counts.average_seconds += seconds; // a sum until finish_average
    } else if (result == kResultFailed) {
        counts.failed += count;
    } else if (result == kResultDuplicate) {
        counts.duplicates += count;
    }
}

void finish_average(RunSummary& counts)
{
    counts.average_seconds = counts.made > 0 ? counts.average_seconds / counts.made : 0.0;
}

} // namespace

bool comes_before(const RecordEntry& a, const RecordEntry& b)
{
    if (a.time != b.time) {
        return a.time > b.time;
    }
    if (a.kind != b.kind) {
        return a.kind == RecordEntry::Kind::pass;
    }
    return a.id > b.id;
}

RowKey key_of(const RecordEntry& entry)
{
    return { entry.time, entry.kind, entry.id };
}

namespace {

// The state of a file that a reading opened as unchanging relies on: another file at the name,
// a new size or a new time of change means a writer wrote it back meanwhile.
std::optional<FileStamp> stamp_of(const std::string& file)
{
    struct stat st { };
    if (::lstat(file.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return FileStamp { static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
        static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
        static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::int64_t>(st.st_ctim.tv_sec),
        static_cast<std::int64_t>(st.st_ctim.tv_nsec) };
}

bool exists(const std::string& file)
{
    struct stat st { };
    return ::lstat(file.c_str(), &st) == 0;
}

// True when the file's header names the write-ahead log (bytes 18 and 19 are 2): SQLite opens
// such a file's log beside it, making the log and its index when they are not there.
bool names_write_ahead_log(const std::string& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    unsigned char header[20] = {};
    const ssize_t got = ::pread(fd, header, sizeof header, 0);
    ::close(fd);
    return got == static_cast<ssize_t>(sizeof header) && header[18] == 2 && header[19] == 2;
}

// A file: URI of `file` that opens it for reading only, and, when `immutable`, as a file that
// nothing changes (no lock taken, no log looked for or made).
std::string read_only_uri(const std::string& file, bool immutable)
{
    std::string uri = "file:";
    for (const char c : file) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || std::strchr("/-._~", c)) {
            uri += c;
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", u);
            uri += escaped;
        }
    }
    return uri + (immutable ? "?mode=ro&immutable=1" : "?mode=ro");
}

bool is_damage(int rc)
{
    return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB;
}

} // namespace

RecordQuery::RecordQuery(const std::string& path)
    : m_file(fs_path(path.empty() ? record_path() : path))
{
    open();
}

void RecordQuery::open()
{
    sqlite3_close_v2(m_db);
    m_db = nullptr;
    m_state = State::missing;
    m_tables = false;
    m_problem.clear();
    m_stale = false;
    struct stat st { };
    if (::lstat(m_file.c_str(), &st) != 0) {
        return; // missing: nothing was ever recorded, and nothing is made here
    }
    if (!S_ISREG(st.st_mode)) {
        fail(gbk("记录文件不是普通文件"));
        return;
    }
    // Nothing is ever written beside the record. A file in the write-ahead-log mode without its
    // log has every committed row in the file itself, but SQLite would make the log and its index
    // to read it (and leave them, since a reader may not clean them up; in a read-only folder it
    // cannot make them and cannot read the file): it is read as a file that does not change, and
    // looked at afresh once it has (see look_again). Any other file is read with the usual locks,
    // which make no file either.
    m_immutable = !exists(m_file + "-wal") && names_write_ahead_log(m_file);
    m_stamp = m_immutable ? stamp_of(m_file) : std::nullopt;
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(read_only_uri(m_file, m_immutable).c_str(), &db,
        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        const std::string why = db ? utf8_to_gbk(sqlite3_errmsg(db)) : std::string("out of memory");
        sqlite3_close(db);
        fail(unreadable(rc, why));
        return;
    }
    m_db = db;
    m_state = State::ready;
    sqlite3_extended_result_codes(m_db, 1);
    sqlite3_busy_timeout(m_db, kRecordQueryBusyMs);
    int version = -1;
    {
        Query read(m_db, "PRAGMA user_version");
        const int step = read ? read.step() : sqlite3_errcode(m_db);
        if (step == SQLITE_ROW) {
            version = static_cast<int>(read.integer(0));
        } else {
            fail(unreadable(step, utf8_to_gbk(sqlite3_errmsg(m_db))));
            return;
        }
    }
    if (version > kRecordSchemaVersion) {
        fail(gbk("记录文件来自更新的版本"));
        return;
    }
    Query tables(
        m_db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('passes', 'downloads')");
    const int step = tables ? tables.step() : sqlite3_errcode(m_db);
    if (step != SQLITE_ROW) {
        fail(unreadable(step, utf8_to_gbk(sqlite3_errmsg(m_db))));
        return;
    }
    // A file made a moment ago by a program that has not yet written its tables has nothing
    // to tell.
    m_tables = tables.integer(0) == 2;
}

RecordQuery::~RecordQuery()
{
    sqlite3_close_v2(m_db);
}

bool RecordQuery::changed_since_open() const
{
    return m_immutable && (exists(m_file + "-wal") || stamp_of(m_file) != m_stamp);
}

void RecordQuery::look_again()
{
    // A program began writing the record read as unchanging: its new rows go to the log, which
    // that reading does not see, and its log written back into the file would change pages under
    // it. Opened afresh, the record is read with the log and its locks.
    if (m_stale || changed_since_open()) {
        open();
    }
}

bool RecordQuery::usable()
{
    look_again();
    return m_state == State::ready && m_tables;
}

std::string RecordQuery::unreadable(int rc, const std::string& why) const
{
    if (is_damage(rc)) {
        return gbk("记录文件已损坏：") + why;
    }
    if (is_busy(rc)) {
        return gbk("记录文件正被其他程序锁定，请稍后再试（") + why + gbk("）");
    }
    const size_t slash = m_file.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : m_file.substr(0, slash);
    if (::access(folder.c_str(), W_OK) != 0) {
        return gbk("记录文件无法读取：文件夹只读（") + why + gbk("）");
    }
    return gbk("记录文件无法读取：") + why;
}

void RecordQuery::fail(const std::string& why)
{
    m_state = State::failed;
    m_problem = why;
}

namespace {

// Steps through the rows of `query`, giving each to `row`; the final code (SQLITE_DONE when
// every row was read).
int each_row(Query& query, const std::function<void(const Query&)>& row)
{
    int rc;
    while ((rc = query.step()) == SQLITE_ROW) {
        row(query);
    }
    return rc;
}

// What the passes whose time lies in [from, to) produced: one count for each result, each a
// range of the index on (result, time, seconds), which holds every column the count reads. The
// passes of a stretch of time whose times begin with a prefix ("yyyy-MM-dd" or "yyyy-MM-dd HH")
// are the range from "prefix" up to "prefix~". Grouping by result or by hour instead would sort
// every row of the stretch (the sort of a day's rows outgrows memory and spills to a temporary
// file).
class RangeCounts {
public:
    explicit RangeCounts(sqlite3* db)
        : m_query(db,
            "SELECT COUNT(*), SUM(seconds) FROM passes WHERE result = :result AND time >= :from "
            "AND time < :to")
        , m_db(db)
    {
    }

    // Adds to `counts` (the seconds as a sum); SQLITE_DONE, or the code of the failed step.
    int add(const std::string& from, const std::string& to, RunSummary& counts)
    {
        if (!m_query) {
            return sqlite3_errcode(m_db);
        }
        m_query.bind(":from", from);
        m_query.bind(":to", to);
        for (const char* result : { kResultDone, kResultFailed, kResultDuplicate }) {
            m_query.bind(":result", std::string(result));
            const int rc = m_query.step();
            if (rc != SQLITE_ROW) {
                m_query.reset();
                return rc;
            }
            count_result(counts, result, static_cast<int>(m_query.integer(0)), m_query.real(1));
            m_query.reset();
        }
        return SQLITE_DONE;
    }

private:
    Query m_query;
    sqlite3* m_db;
};

} // namespace

void RecordQuery::query_failed(int rc)
{
    // A moment's lock leaves the answer empty this time, and so does a file read as unchanging
    // that a writer changed under the reading (it is opened afresh at the next question);
    // anything else is a record that cannot be read.
    if (changed_since_open()) {
        m_stale = true;
        return;
    }
    if (!is_busy(rc)) {
        fail(unreadable(rc, utf8_to_gbk(sqlite3_errmsg(m_db))));
    }
}

RunSummary RecordQuery::day(const std::string& day)
{
    RunSummary counts;
    if (!usable()) {
        return counts;
    }
    RangeCounts query(m_db);
    const int rc = query.add(day, day + "~", counts);
    if (rc != SQLITE_DONE) {
        query_failed(rc);
        return {};
    }
    finish_average(counts);
    return counts;
}

RunSummary RecordQuery::day(const std::string& day, const std::vector<PassBucket>& hours)
{
    RunSummary counts;
    if (!usable()) {
        return counts;
    }
    // The day is the range [day, day~). Its hours' ranges [hour, hour~) lie inside it, in order
    // and apart ("day 05~" sorts before "day 06"); what lies between and around them is read.
    std::string from = day;
    RangeCounts rest(m_db);
    const auto add_rest = [&](const std::string& to) {
        const int rc = from < to ? rest.add(from, to, counts) : SQLITE_DONE;
        if (rc != SQLITE_DONE) {
            query_failed(rc);
        }
        return rc == SQLITE_DONE;
    };
    for (const PassBucket& hour : hours) {
        if (!hour.start.starts_with(day + " ") || hour.start < from) {
            continue;
        }
        if (!add_rest(hour.start)) {
            return {};
        }
        counts.made += hour.counts.made;
        counts.failed += hour.counts.failed;
        counts.duplicates += hour.counts.duplicates;
        counts.average_seconds += hour.counts.average_seconds * hour.counts.made; // a sum
        from = hour.start + "~";
    }
    if (!add_rest(day + "~")) {
        return {};
    }
    finish_average(counts);
    return counts;
}

std::vector<PassBucket> RecordQuery::buckets(const std::vector<std::string>& starts)
{
    std::vector<PassBucket> out;
    std::map<std::string, size_t> index;
    for (const std::string& start : starts) {
        if (index.emplace(start, out.size()).second) { // an hour that a change of clocks repeats
            out.push_back({ start, {} });
        }
    }
    if (!usable() || out.empty()) {
        return out;
    }
    RangeCounts query(m_db);
    for (PassBucket& bucket : out) {
        const int rc = query.add(bucket.start, bucket.start + "~", bucket.counts);
        if (rc != SQLITE_DONE) {
            query_failed(rc);
            for (PassBucket& emptied : out) {
                emptied.counts = {};
            }
            return out;
        }
        finish_average(bucket.counts);
    }
    return out;
}

std::vector<PassBucket> RecordQuery::hours(const QDateTime& now)
{
    const QDateTime hour(now.date(), QTime(now.time().hour(), 0));
    std::vector<std::string> starts;
    for (int back = 23; back >= 0; --back) {
        starts.push_back(
            hour.addSecs(-3600LL * back).toString(QStringLiteral("yyyy-MM-dd HH")).toStdString());
    }
    return buckets(starts);
}

std::vector<PassBucket> RecordQuery::days(const QDateTime& now)
{
    std::vector<std::string> starts;
    for (int back = 29; back >= 0; --back) {
        starts.push_back(now.date().addDays(-back).toString(QStringLiteral("yyyy-MM-dd")).toStdString());
    }
    return buckets(starts);
}

std::optional<LastRun> RecordQuery::last_run()
{
    if (!usable()) {
        return std::nullopt;
    }
    LastRun last;
    {
        Query query(m_db, "SELECT run FROM passes ORDER BY time DESC, id DESC LIMIT 1");
        const int rc = query ? query.step() : sqlite3_errcode(m_db);
        if (rc == SQLITE_DONE) {
            return std::nullopt;
        }
        if (rc != SQLITE_ROW) {
            query_failed(rc);
            return std::nullopt;
        }
        last.run = query.local(0);
    }
    Query query(m_db,
        "SELECT result, COUNT(*), SUM(seconds), MIN(time), MAX(time) FROM passes WHERE run = :run GROUP BY "
        "result");
    query.bind(":run", gbk_to_utf8(last.run));
    const int rc = query ? each_row(query,
                       [&](const Query& q) {
                           count_result(last.counts, q.raw(0), static_cast<int>(q.integer(1)), q.real(2));
                           if (last.first_time.empty() || q.raw(3) < last.first_time) {
                               last.first_time = q.raw(3);
                           }
                           last.last_time = std::max(last.last_time, q.raw(4));
                       })
                         : sqlite3_errcode(m_db);
    if (rc != SQLITE_DONE) {
        query_failed(rc);
        return std::nullopt;
    }
    finish_average(last.counts);
    return last;
}

std::optional<LastFailure> RecordQuery::last_failure()
{
    if (!usable()) {
        return std::nullopt;
    }
    std::optional<LastFailure> last;
    for (const char* sql : {
             "SELECT time, source, substr(reason, 1, 2049) FROM passes WHERE result = 'failed' ORDER BY time "
             "DESC, id DESC LIMIT 1",
             "SELECT time, address, substr(reason, 1, 2049) FROM downloads WHERE result = 'failed' ORDER BY "
             "time DESC, id DESC LIMIT 1",
         }) {
        Query query(m_db, sql);
        const int rc = query ? query.step() : sqlite3_errcode(m_db);
        if (rc == SQLITE_ROW) {
            // A pass and a download in one second: the pass, which the table shows first.
            if (!last || query.raw(0) > last->time) {
                last = LastFailure { query.raw(0), query.local(1), bounded_text(query.local(2)) };
            }
        } else if (rc != SQLITE_DONE) {
            query_failed(rc);
            return std::nullopt;
        }
    }
    return last;
}

std::int64_t RecordQuery::count(const RowFilter& filter)
{
    if (!usable()) {
        return 0;
    }
    const std::string where = filter_sql(filter);
    Query query(m_db,
        "SELECT (SELECT COUNT(*) FROM passes WHERE 1" + where + ") + (SELECT COUNT(*) FROM downloads WHERE 1"
            + where + ")");
    bind_filter(query, filter);
    const int rc = query ? query.step() : sqlite3_errcode(m_db);
    if (rc != SQLITE_ROW) {
        query_failed(rc);
        return 0;
    }
    return query.integer(0);
}

std::vector<RecordEntry> RecordQuery::rows(const RowFilter& filter, std::int64_t offset, int limit)
{
    std::vector<RecordEntry> out;
    if (!usable() || limit <= 0 || offset < 0) {
        return out;
    }
    const std::string where = filter_sql(filter);
    Query query(m_db,
        std::string("SELECT ") + kPassColumns + " WHERE 1" + where + " UNION ALL SELECT " + kDownloadColumns
            + " WHERE 1" + where + " ORDER BY 3 DESC, 1 DESC, 2 DESC LIMIT :limit OFFSET :offset");
    bind_filter(query, filter);
    query.bind(":limit", static_cast<std::int64_t>(limit));
    query.bind(":offset", offset);
    const int rc = query ? each_row(query, [&](const Query& q) { out.push_back(entry_of(q)); })
                         : sqlite3_errcode(m_db);
    if (rc != SQLITE_DONE) {
        query_failed(rc);
        return {};
    }
    return out;
}

std::vector<RecordEntry> RecordQuery::rows_after(
    const RowFilter& filter, const std::optional<RowKey>& after, int limit)
{
    std::vector<RecordEntry> out;
    if (!usable() || limit <= 0) {
        return out;
    }
    const std::string where = filter_sql(filter);
    // Each table gives its newest `limit` rows after the key, in the table's order (the time
    // index holds the id as its last column); the two are merged.
    for (const RecordEntry::Kind kind : { RecordEntry::Kind::pass, RecordEntry::Kind::download }) {
        std::string past;
        if (after) {
            // Passes come before downloads of the same second: after a download no pass of its
            // second is left, after a pass every download of its second is.
            if (kind == after->kind) {
                past = " AND time <= :time AND (time < :time OR id < :id)";
            } else if (kind == RecordEntry::Kind::pass) {
                past = " AND time < :time";
            } else {
                past = " AND time <= :time";
            }
        }
        Query query(m_db,
            std::string("SELECT ") + (kind == RecordEntry::Kind::pass ? kPassColumns : kDownloadColumns)
                + " WHERE 1" + where + past + " ORDER BY time DESC, id DESC LIMIT :limit");
        bind_filter(query, filter);
        if (after) {
            query.bind(":time", after->time);
            query.bind(":id", after->id);
        }
        query.bind(":limit", static_cast<std::int64_t>(limit));
        const int rc = query ? each_row(query, [&](const Query& q) { out.push_back(entry_of(q)); })
                             : sqlite3_errcode(m_db);
        if (rc != SQLITE_DONE) {
            query_failed(rc);
            return {};
        }
    }
    std::sort(out.begin(), out.end(), comes_before);
    if (out.size() > static_cast<size_t>(limit)) {
        out.resize(static_cast<size_t>(limit));
    }
    return out;
}

} // namespace xq
