// The read-only questions about the record, on real SQLite files written by the program's
// ClipRecord and given rows of known times.
#include "base/encoding.h"
#include "fs/clip_record.h"
#include "fs/file_ops.h"
#include "fs/record_query.h"
#include "base/text_util.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QDate>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

namespace xq {
namespace {

struct Row {
    const char* table; // "passes" or "downloads"
    const char* time;
    const char* result;
    double seconds;
    const char* run; // passes only
    const char* source; // the clip, or the download's address
    const char* reason;
};

// A record made by the program (its tables and indexes), holding `rows`.
class RecordQueryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = gbk_path(dir.utf8()) + "/data/record.db";
        {
            ClipRecord record(path);
            ASSERT_TRUE(record.usable());
        }
        ASSERT_EQ(sqlite3_open(fs_path(path).c_str(), &db), SQLITE_OK);
    }
    void TearDown() override { sqlite3_close(db); }

    void add(const std::vector<Row>& rows)
    {
        ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
        for (const Row& r : rows) {
            const std::string table = r.table;
            const std::string sql = table == "passes"
                ? "INSERT INTO passes (run, time, source, sha256, title, output, seconds, result, reason) "
                  "VALUES (?1, ?2, ?3, 'x', '标题', ?4, ?5, ?6, ?7)"
                : "INSERT INTO downloads (time, address, address_key, title, output, sha256, seconds, "
                  "result, "
                  "reason) VALUES (?2, ?3, ?3, '标题', ?4, 'x', ?5, ?6, ?7)";
            sqlite3_stmt* stmt = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
                << sqlite3_errmsg(db);
            sqlite3_bind_text(stmt, 1, r.run ? r.run : "", -1, SQLITE_STATIC);
            sqlite3_bind_text(stmt, 2, r.time, -1, SQLITE_STATIC);
            sqlite3_bind_text(stmt, 3, r.source ? r.source : "", -1, SQLITE_STATIC);
            sqlite3_bind_text(
                stmt, 4, std::string(r.result) == kResultDone ? "/out/v.mp4" : "", -1, SQLITE_STATIC);
            sqlite3_bind_double(stmt, 5, r.seconds);
            sqlite3_bind_text(stmt, 6, r.result, -1, SQLITE_STATIC);
            sqlite3_bind_text(stmt, 7, r.reason ? r.reason : "", -1, SQLITE_STATIC);
            ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
            sqlite3_finalize(stmt);
        }
        ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    }

    test::TempDir dir;
    std::string path;
    sqlite3* db = nullptr;
};

const QDateTime kNow(QDate(2026, 3, 10), QTime(14, 30, 0));

// The rows of a known afternoon: passes of two runs, downloads beside them.
const std::vector<Row> kAfternoon = {
    { "passes", "2026-02-08 09:00:00", "done", 5, "r0", "/m/old.mp4", nullptr }, // before the 30 days
    { "passes", "2026-02-09 09:00:00", "done", 7, "r0", "/m/first-day.mp4", nullptr },
    { "passes", "2026-03-09 14:59:59", "done", 9, "r1", "/m/a.mp4", nullptr }, // before the 24 hours
    { "passes", "2026-03-09 15:00:00", "done", 11, "r1", "/m/b.mp4", nullptr },
    { "passes", "2026-03-10 13:59:59", "duplicate", 1, "r1", "/m/c.mp4", "重复" },
    { "passes", "2026-03-10 14:05:00", "done", 10, "r2", "/m/d.mp4", nullptr },
    { "passes", "2026-03-10 14:10:00", "failed", 3, "r2", "/m/e.mp4", "编码失败" },
    { "passes", "2026-03-10 14:20:00", "done", 20, "r2", "/m/f.mp4", nullptr },
    { "downloads", "2026-03-10 14:10:00", "done", 2, nullptr, "http://h.localhost/1", nullptr },
    { "downloads", "2026-03-10 14:15:00", "failed", 2, nullptr, "http://h.localhost/2", "超时" },
    { "downloads", "2026-03-09 20:00:00", "duplicate", 2, nullptr, "http://h.localhost/3", "重复" },
};

TEST_F(RecordQueryTest, AnswersTheQuestionsOfAKnownAfternoon)
{
    add(kAfternoon);
    RecordQuery query(path);
    ASSERT_EQ(query.state(), RecordQuery::State::ready) << query.problem();

    const std::vector<PassBucket> hours = query.hours(kNow);
    ASSERT_EQ(hours.size(), 24U);
    EXPECT_EQ(hours.front().start, "2026-03-09 15");
    EXPECT_EQ(hours.back().start, "2026-03-10 14");
    const struct {
        size_t bucket;
        int made, failed, duplicates;
        double average;
    } hour_cases[] = {
        { 0, 1, 0, 0, 11 }, // the first hour of the 24 starts at its first second
        { 1, 0, 0, 0, 0 }, // an empty hour is there, empty
        { 22, 0, 0, 1, 0 }, // 13:00, up to its last second
        { 23, 2, 1, 0, 15 }, // the hour of now; downloads count in no bucket
    };
    for (const auto& c : hour_cases) {
        SCOPED_TRACE(hours[c.bucket].start);
        EXPECT_EQ(hours[c.bucket].counts.made, c.made);
        EXPECT_EQ(hours[c.bucket].counts.failed, c.failed);
        EXPECT_EQ(hours[c.bucket].counts.duplicates, c.duplicates);
        EXPECT_DOUBLE_EQ(hours[c.bucket].counts.average_seconds, c.average);
    }

    const std::vector<PassBucket> days = query.days(kNow);
    ASSERT_EQ(days.size(), 30U);
    EXPECT_EQ(days.front().start, "2026-02-09");
    EXPECT_EQ(days.front().counts.made, 1);
    EXPECT_EQ(days[28].start, "2026-03-09");
    EXPECT_EQ(days[28].counts.made, 2);
    EXPECT_DOUBLE_EQ(days[28].counts.average_seconds, 10);

    const RunSummary today = query.day("2026-03-10");
    EXPECT_EQ(today.made, 2);
    EXPECT_EQ(today.failed, 1);
    EXPECT_EQ(today.duplicates, 1);
    EXPECT_DOUBLE_EQ(today.average_seconds, 15);

    const std::optional<LastRun> run = query.last_run();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->run, "r2");
    EXPECT_EQ(run->first_time, "2026-03-10 14:05:00");
    EXPECT_EQ(run->last_time, "2026-03-10 14:20:00");
    EXPECT_EQ(run->counts.made, 2);
    EXPECT_EQ(run->counts.failed, 1);

    // The newest failure of either kind, in local text.
    const std::optional<LastFailure> failure = query.last_failure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->time, "2026-03-10 14:15:00");
    EXPECT_EQ(failure->source, "http://h.localhost/2");
    EXPECT_EQ(failure->reason, gbk("超时"));
}

// What a row is, for comparing: its time and its kind.
std::vector<std::string> shown(const std::vector<RecordEntry>& rows)
{
    std::vector<std::string> out;
    for (const RecordEntry& e : rows) {
        out.push_back(e.time + (e.kind == RecordEntry::Kind::pass ? " P" : " D"));
    }
    return out;
}

TEST_F(RecordQueryTest, RowsComeNewestFirstByFilterAndPage)
{
    add(kAfternoon);
    RecordQuery query(path);
    const struct {
        RowFilter filter;
        std::vector<std::string> rows;
    } cases[] = {
        { { ResultFilter::failed, "" }, { "2026-03-10 14:15:00 D", "2026-03-10 14:10:00 P" } },
        { { ResultFilter::duplicate, "" }, { "2026-03-10 13:59:59 P", "2026-03-09 20:00:00 D" } },
        { { ResultFilter::all, "2026-03-09" },
            { "2026-03-09 20:00:00 D", "2026-03-09 15:00:00 P", "2026-03-09 14:59:59 P" } },
        { { ResultFilter::done, "2026-03-10" },
            { "2026-03-10 14:20:00 P", "2026-03-10 14:10:00 D", "2026-03-10 14:05:00 P" } },
        { { ResultFilter::all, "2026-03-10" },
            { "2026-03-10 14:20:00 P", "2026-03-10 14:15:00 D", "2026-03-10 14:10:00 P",
                "2026-03-10 14:10:00 D", "2026-03-10 14:05:00 P", "2026-03-10 13:59:59 P" } },
        { { ResultFilter::failed, "2026-03-01" }, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter.day + " " + std::to_string(static_cast<int>(c.filter.result)));
        EXPECT_EQ(query.count(c.filter), static_cast<std::int64_t>(c.rows.size()));
        EXPECT_EQ(shown(query.rows(c.filter, 0, 100)), c.rows);
        // Page by page, by offset and after the last row of the page before: the same rows.
        for (const int page : { 1, 2, 4 }) {
            std::vector<RecordEntry> by_offset;
            std::vector<RecordEntry> by_key;
            std::optional<RowKey> after;
            for (std::int64_t offset = 0; offset < static_cast<std::int64_t>(c.rows.size()) + page;
                 offset += page) {
                const std::vector<RecordEntry> a = query.rows(c.filter, offset, page);
                const std::vector<RecordEntry> b = query.rows_after(c.filter, after, page);
                EXPECT_LE(a.size(), static_cast<size_t>(page));
                by_offset.insert(by_offset.end(), a.begin(), a.end());
                by_key.insert(by_key.end(), b.begin(), b.end());
                if (!b.empty()) {
                    after = key_of(b.back());
                }
            }
            EXPECT_EQ(shown(by_offset), c.rows);
            EXPECT_EQ(shown(by_key), c.rows);
        }
    }
    // A row carries its texts in local text.
    const std::vector<RecordEntry> failed = query.rows({ ResultFilter::failed, "2026-03-10" }, 1, 1);
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(failed[0].source, "/m/e.mp4");
    EXPECT_EQ(failed[0].title, gbk("标题"));
    EXPECT_EQ(failed[0].reason, gbk("编码失败"));
    EXPECT_EQ(failed[0].result, kResultFailed);
    EXPECT_DOUBLE_EQ(failed[0].seconds, 3);
}

// A writer in the middle of its transaction holds the write lock: the reader answers at once
// from the rows committed before it.
TEST_F(RecordQueryTest, AWriterInItsTransactionDoesNotHoldTheReaderBack)
{
    add({ kAfternoon[5] });
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                  "INSERT INTO passes (run, time, source, sha256, title, output, seconds, result, reason) "
                  "VALUES ('r9', '2026-03-10 14:25:00', '', '', '', '', 1, 'done', '')",
                  nullptr, nullptr, nullptr),
        SQLITE_OK);
    RecordQuery query(path);
    ASSERT_EQ(query.state(), RecordQuery::State::ready) << query.problem();
    EXPECT_EQ(query.day("2026-03-10").made, 1);
    EXPECT_EQ(query.last_run()->run, "r2");
    EXPECT_EQ(query.count({}), 1);
    EXPECT_EQ(query.problem(), "");
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(query.day("2026-03-10").made, 2);
}

TEST(RecordQuery, AMissingRecordAnswersNothingAndIsNotMade)
{
    test::TempDir dir;
    const std::string path = gbk_path(dir.utf8()) + "/record.db";
    RecordQuery query(path);
    EXPECT_EQ(query.state(), RecordQuery::State::missing);
    EXPECT_EQ(query.day("2026-03-10").made, 0);
    EXPECT_EQ(query.hours(kNow).size(), 24U);
    EXPECT_FALSE(query.last_run());
    EXPECT_EQ(query.count({}), 0);
    EXPECT_TRUE(query.rows_after({}, std::nullopt, 10).empty());
    EXPECT_FALSE(file_exists(path));
}

TEST(RecordQuery, ADamagedRecordSaysSo)
{
    test::TempDir dir;
    const std::string path = gbk_path(dir.utf8()) + "/record.db";
    test::write_bytes(dir.utf8() + "/record.db", std::string(4096, 'x'));
    RecordQuery query(path);
    EXPECT_EQ(query.state(), RecordQuery::State::failed);
    EXPECT_NE(query.problem().find(gbk("记录文件已损坏")), std::string::npos) << gbk_to_utf8(query.problem());
    EXPECT_FALSE(query.last_failure());
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A record the program wrote and closed (no log beside it), holding one pass of today.
void write_closed_record(const std::string& path, const char* sha)
{
    ClipRecord record(path);
    PassRow row;
    row.run = "r1";
    row.source = "/m/a.mp4";
    row.sha256 = sha;
    row.seconds = 2;
    row.result = kResultDone;
    record.add_pass(row);
}

std::string today()
{
    return QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")).toStdString();
}

// Reading the record makes no file beside it, whatever the file is: a good record without its
// log, one with a damaged page under a header that names the log, a record in the rollback
// journal's mode. Each is read, or said to be damaged, as it is.
TEST(RecordQuery, ReadingMakesNoFileBesideTheRecord)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& file)> change; // applied to the closed record
        bool damaged;
    };
    const Case cases[] = {
        { "closed record", [](const std::string&) {}, false },
        { "damaged page, log named",
            [](const std::string& file) {
                std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
                f.seekp(100);
                const std::string junk(4096 - 100, '\x5a');
                f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
            },
            true },
        { "rollback journal",
            [](const std::string& file) {
                sqlite3* db = nullptr;
                sqlite3_open(file.c_str(), &db);
                sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
                sqlite3_close(db);
            },
            false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string path = gbk_path(dir.utf8()) + "/record.db";
        write_closed_record(path, "aa");
        c.change(fs_path(path));
        const std::vector<std::string> before = names_in(dir.utf8());
        ASSERT_EQ(before, std::vector<std::string> { "record.db" });
        {
            RecordQuery query(path);
            const RunSummary counts = query.day(today());
            query.hours();
            query.last_run();
            query.count({});
            if (c.damaged) {
                EXPECT_EQ(query.state(), RecordQuery::State::failed);
                EXPECT_NE(query.problem().find(gbk("记录文件已损坏")), std::string::npos)
                    << gbk_to_utf8(query.problem());
            } else {
                EXPECT_EQ(query.state(), RecordQuery::State::ready) << gbk_to_utf8(query.problem());
                EXPECT_EQ(counts.made, 1);
            }
            EXPECT_EQ(names_in(dir.utf8()), before) << "while the record is open";
        }
        EXPECT_EQ(names_in(dir.utf8()), before);
    }
}

// A record read while no program wrote it sees the rows of a program that begins writing it
// afterwards: once that program has closed (its log written back into the file), and while it
// writes (its rows in the log).
TEST(RecordQuery, AReaderSeesAWriterThatBeganAfterIt)
{
    test::TempDir dir;
    const std::string path = gbk_path(dir.utf8()) + "/record.db";
    write_closed_record(path, "aa");
    RecordQuery query(path);
    ASSERT_EQ(query.day(today()).made, 1);
    PassRow row;
    row.run = "r2";
    row.sha256 = "bb";
    row.result = kResultDone;
    {
        ClipRecord writer(path);
        writer.add_pass(row);
    }
    ASSERT_FALSE(file_exists(path + "-wal"));
    EXPECT_EQ(query.day(today()).made, 2);
    EXPECT_EQ(query.last_run()->run, "r2");
    ClipRecord writer(path);
    row.sha256 = "cc";
    row.run = "r3";
    writer.add_pass(row);
    EXPECT_EQ(query.day(today()).made, 3);
    EXPECT_EQ(query.count({}), 3);
    EXPECT_EQ(query.last_run()->run, "r3");
    EXPECT_EQ(query.state(), RecordQuery::State::ready) << gbk_to_utf8(query.problem());
}

// Another program holding the rollback journal's lock while it writes: the record is said to be
// locked, not damaged, and nothing is made beside it.
TEST(RecordQuery, ALockOfAnotherProgramIsNoDamage)
{
    test::TempDir dir;
    const std::string path = gbk_path(dir.utf8()) + "/record.db";
    write_closed_record(path, "aa");
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(fs_path(path).c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA journal_mode=DELETE; BEGIN EXCLUSIVE", nullptr, nullptr, nullptr),
        SQLITE_OK)
        << sqlite3_errmsg(other);
    const std::vector<std::string> before = names_in(dir.utf8());
    {
        RecordQuery query(path);
        query.day(today());
        EXPECT_EQ(query.state(), RecordQuery::State::failed);
        EXPECT_NE(query.problem().find(gbk("正被其他程序锁定")), std::string::npos)
            << gbk_to_utf8(query.problem());
        EXPECT_EQ(query.problem().find(gbk("已损坏")), std::string::npos) << gbk_to_utf8(query.problem());
    }
    EXPECT_EQ(names_in(dir.utf8()), before);
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    RecordQuery query(path);
    EXPECT_EQ(query.day(today()).made, 1);
}

// A record written before the indexes of the questions gets them at the writer's next open:
// the time indexes, and the indexes by result and time that count a stretch's results and
// find the newest failure without reading every row.
TEST_F(RecordQueryTest, TheWriterAddsTheTimeIndexesToAnOlderRecord)
{
    ASSERT_EQ(sqlite3_exec(db,
                  "DROP INDEX passes_by_time; DROP INDEX downloads_by_time; DROP INDEX IF EXISTS "
                  "passes_by_result_time; DROP INDEX IF EXISTS downloads_by_result_time",
                  nullptr, nullptr, nullptr),
        SQLITE_OK);
    {
        ClipRecord record(path);
        ASSERT_TRUE(record.usable());
    }
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                  "SELECT name FROM sqlite_master WHERE type = 'index' AND name IN ('passes_by_time', "
                  "'downloads_by_time', 'passes_by_result_time', 'downloads_by_result_time') ORDER BY name",
                  -1, &stmt, nullptr),
        SQLITE_OK);
    std::vector<std::string> names;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    EXPECT_EQ(names,
        (std::vector<std::string> {
            "downloads_by_result_time", "downloads_by_time", "passes_by_result_time", "passes_by_time" }));
}

// The questions of the status read the indexes only: the newest failure is found without a scan
// of the rows before it (a record whose last failure is old), and a stretch's counts read no row.
TEST_F(RecordQueryTest, TheStatusQuestionsSearchTheIndexesAndReadNoRow)
{
    const auto plan = [&](const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(
            sqlite3_prepare_v2(db, (std::string("EXPLAIN QUERY PLAN ") + sql).c_str(), -1, &stmt, nullptr),
            SQLITE_OK)
            << sqlite3_errmsg(db);
        std::string text;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            text += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
            text += "\n";
        }
        sqlite3_finalize(stmt);
        return text;
    };
    for (const char* sql :
        {
            "SELECT time, source, reason FROM passes WHERE result = 'failed' ORDER BY time DESC, id DESC "
            "LIMIT 1",
            "SELECT time, address, reason FROM downloads WHERE result = 'failed' ORDER BY time DESC, id DESC "
            "LIMIT 1",
        }) {
        const std::string text = plan(sql);
        EXPECT_NE(text.find("SEARCH"), std::string::npos) << sql << "\n" << text;
        EXPECT_EQ(text.find("SCAN"), std::string::npos) << sql << "\n" << text;
    }
    const std::string counts
        = plan("SELECT COUNT(*), SUM(seconds) FROM passes WHERE result = 'done' AND time >= "
               "'2026-03-10' AND time < '2026-03-10~'");
    EXPECT_NE(counts.find("COVERING INDEX"), std::string::npos) << counts;
}

// A reason of 10 MB (an encoder's words, a row of another program) is written, read and shown
// as a few KiB at most, cut at a whole character and marked as cut.
TEST_F(RecordQueryTest, AReasonOfAnyLengthIsKeptToAFewKiB)
{
    std::string huge; // UTF-8, as the file holds it
    while (huge.size() < (10u << 20)) {
        huge += "编码失败x";
    }
    const std::string mark = gbk("…（已截断）");
    const auto cut_and_marked = [&](const std::string& reason) {
        EXPECT_LE(reason.size(), kReasonBytes);
        EXPECT_GT(reason.size(), kReasonBytes - 16);
        EXPECT_TRUE(reason.ends_with(mark));
        EXPECT_TRUE(utf8_to_gbk(huge).starts_with(reason.substr(0, reason.size() - mark.size())));
    };
    // Rows of another program, the reason whole.
    add({ { "passes", "2026-03-10 14:10:00", "failed", 3, "r2", "/m/e.mp4", huge.c_str() },
        { "downloads", "2026-03-10 14:00:00", "failed", 2, nullptr, "http://h.localhost/2", huge.c_str() } });
    {
        RecordQuery query(path);
        const std::optional<LastFailure> last = query.last_failure();
        ASSERT_TRUE(last.has_value());
        cut_and_marked(last->reason);
        const std::vector<RecordEntry> rows = query.rows(RowFilter {}, 0, 10);
        ASSERT_EQ(rows.size(), 2u);
        for (const RecordEntry& row : rows) {
            cut_and_marked(row.reason);
        }
        ASSERT_EQ(query.rows_after(RowFilter {}, std::nullopt, 10).size(), 2u);
        cut_and_marked(query.rows_after(RowFilter {}, std::nullopt, 10).back().reason);
    }
    // The program's own rows are written with the reason cut.
    {
        ClipRecord record(path);
        record.add_pass(PassRow { "r3", "/m/g.mp4", "y", "", "", 1, kResultFailed, utf8_to_gbk(huge) });
        DownloadRow download { "http://h.localhost/3", "t", "", "", 1, kResultFailed, utf8_to_gbk(huge) };
        record.add_download(download);
    }
    for (const char* sql : { "SELECT reason FROM passes WHERE run = 'r3'",
             "SELECT reason FROM downloads WHERE address = 'http://h.localhost/3'" }) {
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW) << sql;
        const std::string stored(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
            static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
        sqlite3_finalize(stmt);
        cut_and_marked(utf8_to_gbk(stored));
    }
}

} // namespace
} // namespace xq
