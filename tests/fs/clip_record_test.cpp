// The record of downloads and passes on real SQLite files.
#include "base/encoding.h"
#include "fs/clip_record.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace xq {
namespace {

DownloadRow download(const std::string& address, const std::string& sha, const char* result)
{
    DownloadRow row;
    row.address = address;
    row.title = gbk("标题");
    row.output = "/m/a.mp4";
    row.sha256 = sha;
    row.seconds = 1.5;
    row.result = result;
    return row;
}

PassRow pass(const std::string& run, const std::string& sha, const char* result, double seconds)
{
    PassRow row;
    row.run = run;
    row.source = "/m/a.mp4";
    row.sha256 = sha;
    row.seconds = seconds;
    row.result = result;
    return row;
}

TEST(ClipRecord, AddressKeyKeepsSchemeHostAndPathOnly)
{
    const struct {
        const char* address;
        const char* key;
    } cases[] = {
        { "http://127.0.0.1:8080/v/1.mp4?token=abc", "http://127.0.0.1:8080/v/1.mp4" },
        { "HTTP://Example.localhost/v/1.mp4?token=xyz#frag", "http://example.localhost/v/1.mp4" },
        { "https://user:pw@h.localhost:443/a", "https://h.localhost/a" },
        { "http://h.localhost:80/a", "http://h.localhost/a" },
        { "https://h.localhost/A", "https://h.localhost/A" }, // the path keeps its case
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ClipRecord::address_key(c.address), c.key) << c.address;
    }
}

TEST(ClipRecord, RemembersAddressesDigestsAndRunsAcrossOpenings)
{
    test::TempDir dir;
    const std::string path = dir.path("data/record.db");
    {
        ClipRecord record(path);
        ASSERT_TRUE(record.usable());
        EXPECT_FALSE(record.take_problem());
        record.add_download(download("http://127.0.0.1/v/1.mp4?t=1", "aa", kResultDone));
        record.add_download(download("http://127.0.0.1/v/2.mp4?t=1", "bb", kResultFailed));
        record.add_pass(pass("r1", "aa", kResultDone, 10));
        record.add_pass(pass("r1", "cc", kResultDone, 20));
        record.add_pass(pass("r1", "dd", kResultFailed, 3));
        record.add_pass(pass("r1", "aa", kResultDuplicate, 0));
        record.add_pass(pass("r2", "ee", kResultDone, 99));
    }
    ClipRecord record(path);
    ASSERT_TRUE(record.usable());
    EXPECT_TRUE(record.address_fetched("http://127.0.0.1/v/1.mp4?t=2"));
    EXPECT_FALSE(record.address_fetched("http://127.0.0.1/v/2.mp4")); // failed fetches do not count
    EXPECT_TRUE(record.clip_downloaded("aa"));
    EXPECT_FALSE(record.clip_downloaded("bb"));
    EXPECT_TRUE(record.video_made_from("cc"));
    EXPECT_FALSE(record.video_made_from("dd"));
    const RunSummary s = record.summary("r1");
    EXPECT_EQ(s.made, 2);
    EXPECT_EQ(s.failed, 1);
    EXPECT_EQ(s.duplicates, 1);
    EXPECT_DOUBLE_EQ(s.average_seconds, 15);

    // Texts are stored as UTF-8, WAL is on, and the schema carries its version.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT title FROM downloads LIMIT 1", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "标题");
    sqlite3_finalize(st);
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
    sqlite3_finalize(st);
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), kRecordSchemaVersion);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

TEST(ClipRecord, TwoOpeningsOfOneFileSeeEachOthersRows)
{
    test::TempDir dir;
    const std::string path = dir.path("record.db");
    ClipRecord first(path);
    ClipRecord second(path);
    ASSERT_TRUE(first.usable());
    ASSERT_TRUE(second.usable());
    first.add_pass(pass("r", "11", kResultDone, 1));
    EXPECT_TRUE(second.video_made_from("11"));
    second.add_download(download("http://127.0.0.1/x", "22", kResultDone));
    EXPECT_TRUE(first.clip_downloaded("22"));
}

// A file that cannot serve as the record makes it unusable with one message, and every call
// afterwards does nothing; the file is left as it was.
TEST(ClipRecord, UnusableFileIsReportedOnceAndLeftAlone)
{
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    const Case cases[] = {
        { "not a database", [](const std::string& p) { test::write_bytes(p, std::string(4096, 'x')); } },
        { "read-only",
            [](const std::string& p) {
                {
                    ClipRecord made(p);
                }
                ::chmod(p.c_str(), 0444);
            } },
        { "newer schema",
            [](const std::string& p) {
                sqlite3* db = nullptr;
                sqlite3_open(p.c_str(), &db);
                sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr);
                sqlite3_close(db);
            } },
        { "a link", [](const std::string& p) { ::symlink((p + ".elsewhere").c_str(), p.c_str()); } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string path = dir.path("record.db");
        c.make(path);
        const std::string before = test::read_bytes(path);
        ClipRecord record(path);
        record.add_download(download("http://127.0.0.1/x", "22", kResultDone));
        record.add_pass(pass("r", "11", kResultDone, 1));
        EXPECT_FALSE(record.usable());
        EXPECT_FALSE(record.address_fetched("http://127.0.0.1/x"));
        EXPECT_FALSE(record.video_made_from("11"));
        EXPECT_EQ(record.summary("r").made, 0);
        const auto problem = record.take_problem();
        ASSERT_TRUE(problem);
        EXPECT_NE(problem->find(path), std::string::npos) << *problem;
        EXPECT_FALSE(record.take_problem());
        EXPECT_EQ(test::read_bytes(path), before);
        struct stat st { };
        EXPECT_NE(::lstat((path + ".elsewhere").c_str(), &st), 0); // no file made through the link
    }
}

// A day's figures count the passes of that calendar day, whatever their run; the titles of a
// folder are those of the passes that delivered a video straight into it.
TEST(ClipRecord, AnswersForADayAndForAnOutputFolder)
{
    test::TempDir dir;
    const std::string path = dir.path("record.db");
    struct Row {
        const char* time;
        const char* result;
        double seconds;
        const char* title; // UTF-8
        const char* output; // UTF-8
    };
    const Row rows[] = {
        { "2024-05-05 23:59:59", kResultDone, 99, "前日", "/o/前缀_前日.mp4" },
        { "2024-05-06 00:00:00", kResultDone, 10, "甲", "/o/前缀_甲.mp4" },
        { "2024-05-06 12:30:00", kResultFailed, 3, "", "" },
        { "2024-05-06 13:00:00", kResultDuplicate, 0, "", "" },
        { "2024-05-06 23:59:59", kResultDone, 20, "乙", "/o//前缀_乙（1）.mp4" },
        { "2024-05-07 00:00:00", kResultDone, 7, "丙", "/o/sub/前缀_丙.mp4" },
        { "2024-05-07 00:00:01", kResultFailed, 5, "丁", "/o/前缀_丁.mp4" },
        { "2024-05-07 00:00:02", kResultDone, 5, "戊", "/other/前缀_戊.mp4" },
    };
    {
        ClipRecord record(path);
        int n = 0;
        for (const Row& r : rows) {
            PassRow row = pass(n % 2 ? "r1" : "r2", std::to_string(n), r.result, r.seconds);
            row.title = utf8_to_gbk(r.title);
            row.output = utf8_to_gbk(r.output);
            record.add_pass(row);
            ++n;
        }
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    int n = 0;
    for (const Row& r : rows) {
        const std::string sql = std::string("UPDATE passes SET time = '") + r.time + "' WHERE sha256 = '"
            + std::to_string(n++) + "'";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_close(db);

    ClipRecord record(path);
    const RunSummary day = record.day_summary("2024-05-06");
    EXPECT_EQ(day.made, 2);
    EXPECT_EQ(day.failed, 1);
    EXPECT_EQ(day.duplicates, 1);
    EXPECT_DOUBLE_EQ(day.average_seconds, 15);
    EXPECT_EQ(record.day_summary("2024-05-08").made, 0);

    const std::set<std::string> in_o { gbk("前日"), gbk("甲"), gbk("乙") };
    for (const char* folder : { "/o", "/o/", "/o//" }) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(record.titles_made_in(folder), in_o);
    }
    EXPECT_EQ(record.titles_made_in("/o/sub"), std::set<std::string> { gbk("丙") });
    EXPECT_TRUE(record.titles_made_in("/nowhere").empty());
    EXPECT_TRUE(record.usable());
}

} // namespace
} // namespace xq
