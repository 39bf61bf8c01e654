#include "fs/clip_record.h"

#include "base/app_info.h"
#include "base/encoding.h"
#include "fs/file_ops.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QUrl>

#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>
#include <string_view>

namespace xq {
namespace {

// Another program holding the write lock keeps it for one short transaction.
constexpr int kBusyTimeoutMs = 5000;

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

std::string now_text()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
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
    // A file without write permission bits is read-only for every user, root included.
    struct stat st { };
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0) {
        fail(gbk("记录文件只读"));
        return;
    }
    const size_t slash = m_path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        make_folders(m_path.substr(0, slash));
    }
    // NOFOLLOW: a link planted in place of the database is refused, never written through.
    sqlite3* db = nullptr;
    const int flags
        = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        const std::string why = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        fail(gbk("记录文件无法打开：") + why);
        return;
    }
    m_db = db;
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    sqlite3_extended_result_codes(m_db, 1);

    int version = -1;
    {
        Statement read(m_db, "PRAGMA user_version");
        if (read && sqlite3_step(read.get()) == SQLITE_ROW) {
            version = sqlite3_column_int(read.get(), 0);
        }
    }
    if (version < 0) {
        fail(gbk("记录文件已损坏：") + sqlite3_errmsg(m_db));
        return;
    }
    if (version > kRecordSchemaVersion) {
        fail(gbk("记录文件来自更新的版本"));
        return;
    }
    if (!exec("PRAGMA journal_mode=WAL") || !exec("PRAGMA synchronous=NORMAL")) {
        return;
    }
    if (version < kRecordSchemaVersion) {
        const std::string create = std::string("BEGIN IMMEDIATE;") + kSchema
            + "PRAGMA user_version=" + std::to_string(kRecordSchemaVersion) + ";COMMIT;";
        if (!exec(create.c_str())) {
            return;
        }
    }
}

ClipRecord::~ClipRecord()
{
    sqlite3_close(m_db);
}

std::optional<std::string> ClipRecord::take_problem()
{
    std::optional<std::string> problem;
    problem.swap(m_problem);
    return problem;
}

void ClipRecord::fail(const std::string& why)
{
    if (m_db) {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(m_db);
        m_db = nullptr;
    }
    m_problem = gbk("记录数据库不可用，本次运行不做记录（") + why + gbk("）：") + m_path;
}

bool ClipRecord::exec(const char* sql)
{
    if (!m_db) {
        return false;
    }
    char* error = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string why = error ? error : sqlite3_errmsg(m_db);
        sqlite3_free(error);
        fail(utf8_to_gbk(why));
        return false;
    }
    return true;
}

namespace {

// Runs a query that answers with one row or none; nullopt when it fails.
std::optional<bool> has_row(sqlite3* db, const char* sql, const std::function<void(Statement&)>& bind)
{
    Statement query(db, sql);
    if (!query) {
        return std::nullopt;
    }
    bind(query);
    const int rc = sqlite3_step(query.get());
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    return std::nullopt;
}

} // namespace

bool ClipRecord::seen(const char* sql, const std::string& utf8_value)
{
    if (!m_db || utf8_value.empty()) {
        return false;
    }
    const auto found = has_row(m_db, sql, [&](Statement& s) { s.bind_raw(1, utf8_value); });
    if (!found) {
        fail(utf8_to_gbk(sqlite3_errmsg(m_db)));
    }
    return found.value_or(false);
}

bool ClipRecord::address_fetched(const std::string& address)
{
    return seen("SELECT 1 FROM downloads WHERE address_key = ?1 AND result = 'done' LIMIT 1",
        gbk_to_utf8(address_key(address)));
}

bool ClipRecord::clip_downloaded(const std::string& sha256)
{
    return seen("SELECT 1 FROM downloads WHERE sha256 = ?1 AND result = 'done' LIMIT 1", sha256);
}

bool ClipRecord::video_made_from(const std::string& sha256)
{
    return seen("SELECT 1 FROM passes WHERE sha256 = ?1 AND result = 'done' LIMIT 1", sha256);
}

void ClipRecord::add_download(const DownloadRow& row)
{
    if (!m_db) {
        return;
    }
    Statement insert(m_db,
        "INSERT INTO downloads (time, address, address_key, title, output, sha256, seconds, result, reason) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (!insert) {
        fail(utf8_to_gbk(sqlite3_errmsg(m_db)));
        return;
    }
    insert.bind_raw(1, now_text());
    insert.bind_text(2, row.address);
    insert.bind_text(3, address_key(row.address));
    insert.bind_text(4, row.title);
    insert.bind_text(5, row.output);
    insert.bind_raw(6, row.sha256);
    insert.bind_real(7, row.seconds);
    insert.bind_raw(8, row.result);
    insert.bind_text(9, row.reason);
    if (sqlite3_step(insert.get()) != SQLITE_DONE) {
        fail(utf8_to_gbk(sqlite3_errmsg(m_db)));
    }
}

void ClipRecord::add_pass(const PassRow& row)
{
    if (!m_db) {
        return;
    }
    Statement insert(m_db,
        "INSERT INTO passes (run, time, source, sha256, title, output, seconds, result, reason) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (!insert) {
        fail(utf8_to_gbk(sqlite3_errmsg(m_db)));
        return;
    }
    insert.bind_raw(1, row.run);
    insert.bind_raw(2, now_text());
    insert.bind_text(3, row.source);
    insert.bind_raw(4, row.sha256);
    insert.bind_text(5, row.title);
    insert.bind_text(6, row.output);
    insert.bind_real(7, row.seconds);
    insert.bind_raw(8, row.result);
    insert.bind_text(9, row.reason);
    if (sqlite3_step(insert.get()) != SQLITE_DONE) {
        fail(utf8_to_gbk(sqlite3_errmsg(m_db)));
    }
}

RunSummary ClipRecord::summary(const std::string& run)
{
    RunSummary summary;
    if (!m_db) {
        return summary;
    }
    Statement query(m_db, "SELECT result, COUNT(*), AVG(seconds) FROM passes WHERE run = ?1 GROUP BY result");
    if (!query) {
        fail(utf8_to_gbk(sqlite3_errmsg(m_db)));
        return summary;
    }
    query.bind_raw(1, run);
    int rc;
    while ((rc = sqlite3_step(query.get())) == SQLITE_ROW) {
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
        fail(utf8_to_gbk(sqlite3_errmsg(m_db)));
    }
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
    key += url.path(QUrl::FullyEncoded);
    return from_qstring(key);
}

} // namespace xq

#include <QDir>

namespace xq {

RunSummary ClipRecord::day_summary(const std::string& day)
{
    RunSummary summary;
    if (!m_db) {
        return summary;
    }
    // The time column is "yyyy-MM-dd HH:mm:ss": the day's rows sort between "day" and
    // "day" + a character after every digit.
    Statement query(m_db,
        "SELECT result, COUNT(*), AVG(seconds) FROM passes WHERE time >= ?1 AND time < ?1 || '~' "
        "GROUP BY result");
    if (!query) {
        fail(utf8_to_gbk(sqlite3_errmsg(m_db)));
        return summary;
    }
    query.bind_raw(1, day);
    int rc;
    while ((rc = sqlite3_step(query.get())) == SQLITE_ROW) {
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
        fail(utf8_to_gbk(sqlite3_errmsg(m_db)));
    }
    return summary;
}

std::set<std::string> ClipRecord::titles_made_in(const std::string& folder)
{
    std::set<std::string> titles;
    if (!m_db) {
        return titles;
    }
    Statement query(m_db, "SELECT title, output FROM passes WHERE result = 'done' AND output != ''");
    if (!query) {
        fail(utf8_to_gbk(sqlite3_errmsg(m_db)));
        return titles;
    }
    const QString wanted = QDir::cleanPath(to_qstring(folder));
    int rc;
    while ((rc = sqlite3_step(query.get())) == SQLITE_ROW) {
        const auto* title = reinterpret_cast<const char*>(sqlite3_column_text(query.get(), 0));
        const auto* output = reinterpret_cast<const char*>(sqlite3_column_text(query.get(), 1));
        const QString path = QString::fromUtf8(output ? output : "");
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        if (slash >= 0 && QDir::cleanPath(path.left(slash)) == wanted) {
            titles.insert(utf8_to_gbk(title ? title : ""));
        }
    }
    if (rc != SQLITE_DONE) {
        fail(utf8_to_gbk(sqlite3_errmsg(m_db)));
    }
    return titles;
}

} // namespace xq
