#include "fs/clip_record.h"

#include "base/app_info.h"
#include "base/encoding.h"
#include "base/text_util.h"
#include "fs/file_ops.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QStringList>
#include <QUrl>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

namespace xq {
namespace {

// How long a write or check waits for another program's lock: a moment, the length of that
// program's own short transaction. A lock held longer (another tool holding a transaction open)
// is not waited out: the rows stay in memory and go to the file at a later call, so production
// never stalls on the record.
constexpr int kBusyTimeoutMs = 100;
// The last try when the record is closed with rows still waiting: after it they are only left
// to the program's next connection, or lost when the program ends, so it waits longer.
constexpr int kClosingBusyTimeoutMs = 5000;

// The pages a connection keeps in memory (PRAGMA cache_size, negative: in KiB). SQLite's default
// of 2000 KiB fills as the record grows: a record of some weeks' nights fills it at every scan of
// the passes, and each of the program's connections holds its own all night. The checks look up
// a few pages of an index each; the file's pages stay in the system's file cache.
constexpr const char* kCacheSize = "PRAGMA cache_size=-256";

const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS downloads (
    id INTEGER PRIMARY KEY,
    time TEXT NOT NULL,
    address TEXT NOT NULL,
    address_key TEXT NOT NULL,
    title TEXT NOT NULL,
    output TEXT NOT NULL,
    sha256 TEXT NOT NULL,
    seconds REAL NOT NULL,
    result TEXT NOT NULL,
    reason TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS downloads_by_address ON downloads (address_key, result);
CREATE INDEX IF NOT EXISTS downloads_by_digest ON downloads (sha256, result);
CREATE TABLE IF NOT EXISTS passes (
    id INTEGER PRIMARY KEY,
    run TEXT NOT NULL,
    time TEXT NOT NULL,
    source TEXT NOT NULL,
    sha256 TEXT NOT NULL,
    title TEXT NOT NULL,
    output TEXT NOT NULL,
    seconds REAL NOT NULL,
    result TEXT NOT NULL,
    reason TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS passes_by_digest ON passes (sha256, result);
CREATE INDEX IF NOT EXISTS passes_by_run ON passes (run);
)sql";

// The indexes that keep the questions about a stretch of time (today, the last hours, the
// newest rows first, the newest failure; fs/record_query.h) fast on a long record. The time
// indexes give the newest rows; the indexes by result and time give a stretch's count of one
// result, and the newest failure, without reading the rows (the passes' one holds the seconds
// too, for the average). Made at every open, so that a record written before them gets them;
// once there, making them again writes nothing.
const char* const kTimeIndexes = R"sql(
CREATE INDEX IF NOT EXISTS passes_by_time ON passes (time);
CREATE INDEX IF NOT EXISTS downloads_by_time ON downloads (time);
CREATE INDEX IF NOT EXISTS passes_by_result_time ON passes (result, time, seconds);
CREATE INDEX IF NOT EXISTS downloads_by_result_time ON downloads (result, time);
)sql";

std::string now_text()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
}

// "?" and the parameters of the address's query that identify what it names, sorted so that
// their order does not matter; "" when none is left once the signing ones are dropped.
QString kept_query(const QUrl& url)
{
    QStringList kept;
    for (const QString& part : url.query(QUrl::FullyEncoded).split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const QString name
            = QUrl::fromPercentEncoding(part.section(QLatin1Char('='), 0, 0).toUtf8()).toLower();
        const bool signing = std::any_of(std::begin(kSigningParameters), std::end(kSigningParameters),
            [&](const char* p) { return name == QLatin1String(p); });
        if (!signing) {
            kept << part;
        }
    }
    if (kept.isEmpty()) {
        return {};
    }
    kept.sort();
    return QLatin1Char('?') + kept.join(QLatin1Char('&'));
}

// A prepared statement, finalised when it goes out of scope.
class Statement {
public:
    Statement(sqlite3* db, const char* sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) {
            m_stmt = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    explicit operator bool() const { return m_stmt != nullptr; }
    sqlite3_stmt* get() const { return m_stmt; }

    // Binds local texts as UTF-8, in order from 1.
    void bind_text(int index, const std::string& local)
    {
        const std::string utf8 = gbk_to_utf8(local);
        sqlite3_bind_text(m_stmt, index, utf8.data(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
    }
    void bind_raw(int index, const std::string& text)
    {
        sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void bind_real(int index, double value) { sqlite3_bind_double(m_stmt, index, value); }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

} // namespace

std::string record_path()
{
    return data_folder() + "/record.db";
}

ClipRecord::ClipRecord(const std::string& path)
    : m_path(path.empty() ? record_path() : path)
{
    const std::string file = fs_path(m_path);
    // A file without write permission bits is read-only for every user, root included: it is
    // opened for reading only, so that its rows still answer the checks.
    struct stat st { };
    m_read_only = ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0;
    if (!m_read_only) {
        const size_t slash = m_path.find_last_of('/');
        if (slash != std::string::npos && slash > 0) {
            make_folders(m_path.substr(0, slash));
        }
    }
    // NOFOLLOW: a link planted in place of the database is refused, never written through.
    sqlite3* db = nullptr;
    const int flags = (m_read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
        | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        const std::string why = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        fail(gbk("记录文件无法打开：") + why);
        return;
    }
    m_db = db;
    // SQLite opens a file it may not write for reading only.
    m_read_only = m_read_only || sqlite3_db_readonly(m_db, "main") == 1;
    set_patience();
    sqlite3_extended_result_codes(m_db, 1);
    sqlite3_exec(m_db, kCacheSize, nullptr, nullptr, nullptr);
    if (prepare() == Outcome::done && m_read_only) {
        notice(gbk("记录文件只读，本次运行的记录不写入文件，查重照常：") + m_path);
    }
}

ClipRecord::~ClipRecord()
{
    if (m_db && !m_pending.empty() && !m_read_only) {
        // A last try, with the longer wait of a closing. Nothing may leave a destructor: a row
        // that cannot be converted now is simply not written.
        try {
            m_busy = false;
            m_closing = true;
            catch_up();
            if (!m_pending.empty()) {
                leave_rows(m_path, std::move(m_pending));
            }
        } catch (...) {
        }
    }
    sqlite3_close(m_db);
}

std::optional<std::string> ClipRecord::take_problem()
{
    if (m_notices.empty()) {
        return std::nullopt;
    }
    std::string text = std::move(m_notices.front());
    m_notices.pop_front();
    return text;
}

void ClipRecord::notice(const std::string& text)
{
    m_notices.push_back(text);
}

void ClipRecord::fail(const std::string& why)
{
    if (m_db) {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(m_db);
        m_db = nullptr;
    }
    m_pending.clear();
    notice(gbk("记录数据库不可用，本次运行不做记录（") + why + gbk("）：") + m_path);
}

void ClipRecord::set_patience()
{
    if (m_db) {
        sqlite3_busy_timeout(m_db, m_closing ? kClosingBusyTimeoutMs : m_busy ? 0 : kBusyTimeoutMs);
    }
}

namespace {

bool is_busy(int rc)
{
    return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
}

bool is_damage(int rc)
{
    return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB;
}

} // namespace

ClipRecord::Outcome ClipRecord::failed(int rc, bool writing)
{
    if (is_busy(rc) || (writing && !is_damage(rc))) {
        const std::string why = utf8_to_gbk(sqlite3_errmsg(m_db));
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        m_busy = true;
        set_patience();
        if (!m_delay_said) {
            m_delay_said = true;
            notice(
                gbk("记录数据库暂时无法写入，记录先保存在内存中，稍后写入（") + why + gbk("）：") + m_path);
        }
        return Outcome::busy;
    }
    fail(utf8_to_gbk(sqlite3_errmsg(m_db)));
    return Outcome::failed;
}

ClipRecord::Outcome ClipRecord::prepare()
{
    int version = -1;
    {
        Statement read(m_db, "PRAGMA user_version");
        const int rc = read ? sqlite3_step(read.get()) : sqlite3_errcode(m_db);
        if (rc == SQLITE_ROW) {
            version = sqlite3_column_int(read.get(), 0);
        } else if (is_busy(rc)) {
            return failed(rc, true);
        }
    }
    if (version < 0) {
        fail(gbk("记录文件已损坏：") + sqlite3_errmsg(m_db));
        return Outcome::failed;
    }
    if (version > kRecordSchemaVersion) {
        fail(gbk("记录文件来自更新的版本"));
        return Outcome::failed;
    }
    if (m_read_only) {
        // An older file is read as it is; one without tables has nothing to tell.
        if (version == 0) {
            fail(gbk("记录文件只读"));
            return Outcome::failed;
        }
        m_ready = true;
        return Outcome::done;
    }
    int rc = sqlite3_exec(m_db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_exec(m_db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    }
    if (rc == SQLITE_OK && version < kRecordSchemaVersion) {
        rc = sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) {
            // Read again under the lock: another program may have updated the file meanwhile.
            Statement read(m_db, "PRAGMA user_version");
            version = read && sqlite3_step(read.get()) == SQLITE_ROW ? sqlite3_column_int(read.get(), 0) : -1;
        }
        if (rc == SQLITE_OK && version < kRecordSchemaVersion) {
            const std::string create
                = kSchema + std::string("PRAGMA user_version=") + std::to_string(kRecordSchemaVersion) + ";";
            rc = sqlite3_exec(m_db, create.c_str(), nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK && version == 1 && !recompute_address_keys()) {
                rc = sqlite3_errcode(m_db);
            }
        }
        if (rc == SQLITE_OK) {
            rc = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
        }
    }
    if (rc == SQLITE_OK) {
        rc = sqlite3_exec(m_db, kTimeIndexes, nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
        if (is_busy(rc)) {
            return failed(rc, true);
        }
        const std::string why = utf8_to_gbk(sqlite3_errmsg(m_db));
        fail(why);
        return Outcome::failed;
    }
    m_ready = true;
    return Outcome::done;
}

bool ClipRecord::recompute_address_keys()
{
    std::vector<std::pair<sqlite3_int64, std::string>> rows;
    {
        Statement read(m_db, "SELECT id, address FROM downloads");
        if (!read) {
            return false;
        }
        int rc;
        while ((rc = sqlite3_step(read.get())) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(read.get(), 1));
            rows.emplace_back(sqlite3_column_int64(read.get(), 0), utf8_to_gbk(text ? text : ""));
        }
        if (rc != SQLITE_DONE) {
            return false;
        }
    }
    Statement update(m_db, "UPDATE downloads SET address_key = ?1 WHERE id = ?2");
    if (!update) {
        return false;
    }
    for (const auto& [id, address] : rows) {
        update.bind_text(1, address_key(address));
        sqlite3_bind_int64(update.get(), 2, id);
        if (sqlite3_step(update.get()) != SQLITE_DONE) {
            return false;
        }
        sqlite3_reset(update.get());
    }
    return true;
}

namespace {

std::mutex g_left_mutex;

} // namespace

std::map<std::string, std::vector<ClipRecord::Pending>>& ClipRecord::left_rows()
{
    static auto* left = new std::map<std::string, std::vector<Pending>>; // lives as long as the program
    return *left;
}

void ClipRecord::leave_rows(const std::string& path, std::vector<Pending> rows)
{
    std::lock_guard lock(g_left_mutex);
    std::vector<Pending>& kept = left_rows()[path];
    kept.insert(kept.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

std::vector<ClipRecord::Pending> ClipRecord::take_left_rows(const std::string& path)
{
    std::lock_guard lock(g_left_mutex);
    std::vector<Pending> rows;
    if (const auto it = left_rows().find(path); it != left_rows().end()) {
        rows = std::move(it->second);
        left_rows().erase(it);
    }
    return rows;
}

void ClipRecord::catch_up()
{
    if (!m_db) {
        return;
    }
    if (!m_read_only) {
        // Rows an earlier connection of this program could not write come first.
        std::vector<Pending> left = take_left_rows(m_path);
        if (!left.empty()) {
            m_pending.insert(m_pending.begin(), std::make_move_iterator(left.begin()),
                std::make_move_iterator(left.end()));
        }
    }
    set_patience();
    if (!m_ready && prepare() != Outcome::done) {
        return;
    }
    if (!m_read_only && !m_pending.empty()) {
        flush();
    }
}

void ClipRecord::flush()
{
    int rc = sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (size_t i = 0; rc == SQLITE_OK && i < m_pending.size(); ++i) {
        rc = insert(m_pending[i]);
    }
    if (rc == SQLITE_OK) {
        rc = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
        failed(rc, true);
        return;
    }
    m_pending.clear();
    if (m_busy) {
        m_busy = false;
        set_patience();
    }
    if (m_delay_said) {
        m_delay_said = false;
        notice(gbk("记录数据库已恢复，暂存的记录已写入：") + m_path);
    }
}

int ClipRecord::insert(const Pending& pending)
{
    if (const auto* row = std::get_if<DownloadRow>(&pending.row)) {
        Statement insert(m_db,
            "INSERT INTO downloads (time, address, address_key, title, output, sha256, seconds, result, "
            "reason) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        if (!insert) {
            return sqlite3_errcode(m_db);
        }
        insert.bind_raw(1, pending.time);
        insert.bind_text(2, row->address);
        insert.bind_text(3, address_key(row->address));
        insert.bind_text(4, row->title);
        insert.bind_text(5, row->output);
        insert.bind_raw(6, row->sha256);
        insert.bind_real(7, row->seconds);
        insert.bind_raw(8, row->result);
        insert.bind_text(9, bounded_text(row->reason));
        const int rc = sqlite3_step(insert.get());
        return rc == SQLITE_DONE ? SQLITE_OK : rc;
    }
    const PassRow& row = std::get<PassRow>(pending.row);
    Statement insert(m_db,
        "INSERT INTO passes (run, time, source, sha256, title, output, seconds, result, reason) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (!insert) {
        return sqlite3_errcode(m_db);
    }
    insert.bind_raw(1, row.run);
    insert.bind_raw(2, pending.time);
    insert.bind_text(3, row.source);
    insert.bind_raw(4, row.sha256);
    insert.bind_text(5, row.title);
    insert.bind_text(6, row.output);
    insert.bind_real(7, row.seconds);
    insert.bind_raw(8, row.result);
    insert.bind_text(9, bounded_text(row.reason));
    const int rc = sqlite3_step(insert.get());
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

namespace {

// Runs a query that answers with one row or none: SQLITE_ROW, SQLITE_DONE or the failure.
int has_row(sqlite3* db, const char* sql, const std::function<void(Statement&)>& bind)
{
    Statement query(db, sql);
    if (!query) {
        return sqlite3_errcode(db);
    }
    bind(query);
    return sqlite3_step(query.get());
}

} // namespace

bool ClipRecord::seen(const char* sql, const std::string& utf8_value, const std::function<bool()>& known)
{
    if (!m_db || utf8_value.empty()) {
        return false;
    }
    catch_up(); // may take over rows that an earlier connection left
    if (known()) {
        return true;
    }
    if (!m_db || !m_ready) {
        return false;
    }
    const int rc = has_row(m_db, sql, [&](Statement& s) { s.bind_raw(1, utf8_value); });
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc != SQLITE_DONE) {
        failed(rc, false);
    }
    return false;
}

bool ClipRecord::address_fetched(const std::string& address)
{
    const std::string key = address_key(address);
    const auto known = [&] {
        return std::any_of(m_pending.begin(), m_pending.end(), [&](const Pending& p) {
            const auto* row = std::get_if<DownloadRow>(&p.row);
            return row && row->result == kResultDone && address_key(row->address) == key;
        });
    };
    return seen("SELECT 1 FROM downloads WHERE address_key = ?1 AND result = 'done' LIMIT 1",
        gbk_to_utf8(key), known);
}

bool ClipRecord::clip_downloaded(const std::string& sha256)
{
    const auto known = [&] {
        return std::any_of(m_pending.begin(), m_pending.end(), [&](const Pending& p) {
            const auto* row = std::get_if<DownloadRow>(&p.row);
            return row && row->result == kResultDone && row->sha256 == sha256;
        });
    };
    return seen("SELECT 1 FROM downloads WHERE sha256 = ?1 AND result = 'done' LIMIT 1", sha256, known);
}

bool ClipRecord::video_made_from(const std::string& sha256)
{
    const auto known = [&] {
        return std::any_of(m_pending.begin(), m_pending.end(), [&](const Pending& p) {
            const auto* row = std::get_if<PassRow>(&p.row);
            return row && row->result == kResultDone && row->sha256 == sha256;
        });
    };
    return seen("SELECT 1 FROM passes WHERE sha256 = ?1 AND result = 'done' LIMIT 1", sha256, known);
}

void ClipRecord::add_download(const DownloadRow& row)
{
    if (!m_db) {
        return;
    }
    m_pending.push_back({ now_text(), row });
    catch_up();
}

void ClipRecord::add_pass(const PassRow& row)
{
    if (!m_db) {
        return;
    }
    m_pending.push_back({ now_text(), row });
    catch_up();
}

RunSummary ClipRecord::summary(const std::string& run)
{
    return pass_summary("SELECT result, COUNT(*), AVG(seconds) FROM passes WHERE run = ?1 GROUP BY result",
        run, [&](const Pending&, const PassRow& row) { return row.run == run; });
}

RunSummary ClipRecord::pass_summary(const char* sql, const std::string& value,
    const std::function<bool(const Pending&, const PassRow&)>& counts)
{
    RunSummary summary;
    catch_up();
    if (!m_db) {
        return summary;
    }
    Statement query(m_db, sql);
    int rc = m_ready ? sqlite3_errcode(m_db) : SQLITE_DONE;
    if (m_ready && !query) {
        failed(rc, false);
        return summary;
    }
    query.bind_raw(1, value);
    while (m_ready && (rc = sqlite3_step(query.get())) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(query.get(), 0));
        const std::string_view result = text ? text : "";
        const int count = sqlite3_column_int(query.get(), 1);
        if (result == kResultDone) {
            summary.made = count;
            summary.average_seconds = sqlite3_column_double(query.get(), 2);
        } else if (result == kResultFailed) {
            summary.failed = count;
        } else if (result == kResultDuplicate) {
            summary.duplicates = count;
        }
    }
    if (rc != SQLITE_DONE) {
        failed(rc, false);
    }
    // The passes still waiting to be written.
    double done_seconds = summary.average_seconds * summary.made;
    for (const Pending& p : m_pending) {
        const auto* row = std::get_if<PassRow>(&p.row);
        if (!row || !counts(p, *row)) {
            continue;
        }
        if (row->result == kResultDone) {
            ++summary.made;
            done_seconds += row->seconds;
        } else if (row->result == kResultFailed) {
            ++summary.failed;
        } else if (row->result == kResultDuplicate) {
            ++summary.duplicates;
        }
    }
    summary.average_seconds = summary.made > 0 ? done_seconds / summary.made : 0.0;
    return summary;
}

std::string ClipRecord::new_run_id()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")).toStdString() + "-"
        + std::to_string(QRandomGenerator::global()->generate());
}

std::string ClipRecord::address_key(const std::string& address)
{
    const QUrl url(to_qstring(address), QUrl::TolerantMode);
    if (!url.isValid() || url.scheme().isEmpty()) {
        return address;
    }
    const QString scheme = url.scheme().toLower();
    int port = url.port();
    if ((scheme == QLatin1String("http") && port == 80)
        || (scheme == QLatin1String("https") && port == 443)) {
        port = -1;
    }
    QString key = scheme + QStringLiteral("://") + url.host(QUrl::FullyEncoded).toLower();
    if (port >= 0) {
        key += QLatin1Char(':') + QString::number(port);
    }
    key += url.path(QUrl::FullyEncoded) + kept_query(url);
    return from_qstring(key);
}

} // namespace xq

#include <QDir>

namespace xq {

RunSummary ClipRecord::day_summary(const std::string& day)
{
    // The time column is "yyyy-MM-dd HH:mm:ss": the day's rows sort between "day" and
    // "day" + a character after every digit.
    return pass_summary(
        "SELECT result, COUNT(*), AVG(seconds) FROM passes WHERE time >= ?1 AND time < ?1 || '~' "
        "GROUP BY result",
        day, [&](const Pending& p, const PassRow&) { return p.time.starts_with(day); });
}

std::map<std::string, int> ClipRecord::title_uses_in(const std::string& folder)
{
    std::map<std::string, int> titles;
    catch_up();
    if (!m_db) {
        return titles;
    }
    const QString wanted = QDir::cleanPath(to_qstring(folder));
    const auto in_folder = [&](const QString& path) {
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        return slash >= 0 && QDir::cleanPath(path.left(slash)) == wanted;
    };
    // Only outputs that begin with the folder are read ('0' is the character after '/'), so a
    // long record is not read whole at every draw.
    const QString prefix = wanted.endsWith(QLatin1Char('/')) ? wanted : wanted + QLatin1Char('/');
    QString past = prefix;
    past.back() = QChar(prefix.back().unicode() + 1);
    Statement query(
        m_db, "SELECT title, output FROM passes WHERE result = 'done' AND output >= ?1 AND output < ?2");
    int rc = m_ready ? sqlite3_errcode(m_db) : SQLITE_DONE;
    if (m_ready && !query) {
        failed(rc, false);
        return titles;
    }
    query.bind_raw(1, prefix.toStdString());
    query.bind_raw(2, past.toStdString());
    while (m_ready && (rc = sqlite3_step(query.get())) == SQLITE_ROW) {
        const auto* title = reinterpret_cast<const char*>(sqlite3_column_text(query.get(), 0));
        const auto* output = reinterpret_cast<const char*>(sqlite3_column_text(query.get(), 1));
        if (in_folder(QString::fromUtf8(output ? output : ""))) {
            ++titles[utf8_to_gbk(title ? title : "")];
        }
    }
    if (rc != SQLITE_DONE) {
        failed(rc, false);
    }
    for (const Pending& p : m_pending) {
        const auto* row = std::get_if<PassRow>(&p.row);
        if (row && row->result == kResultDone && in_folder(to_qstring(row->output))) {
            ++titles[row->title];
        }
    }
    return titles;
}

} // namespace xq
