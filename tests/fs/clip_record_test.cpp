// The record of downloads and passes on real SQLite files.
#include "base/encoding.h"
#include "fs/clip_record.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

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

// The key keeps what names the clip (scheme, host, port, path, identifying query) and drops
// what only signs or dates the address.
TEST(ClipRecord, AddressKeyKeepsWhatNamesTheClip)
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
        { "http://h.localhost/play/?video_id=3&token=T", "http://h.localhost/play/?video_id=3" },
        { "http://h.localhost/play/?token=U&video_id=3", "http://h.localhost/play/?video_id=3" },
        { "http://h.localhost/play/?video_id=4&token=T", "http://h.localhost/play/?video_id=4" },
        { "http://h.localhost/p?b=2&a=1&Sign=x&sig=1&expires=9&expire=8&x-expires=1&t=5&ts=6&auth_key=k"
          "&x-signature=s&signature=z&TOKEN=w",
            "http://h.localhost/p?a=1&b=2" },
        { "http://h.localhost/p?id=2&id=1", "http://h.localhost/p?id=1&id=2" },
        { "http://h.localhost/p?t=1&ts=2", "http://h.localhost/p" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ClipRecord::address_key(c.address), c.key) << c.address;
    }
}

// Rows written with the key of version 1 (scheme, host and path only) get the key of their
// stored address when the file is opened: a clip told apart by its query no longer blocks the
// other clips of its path, and addresses without a query match as before.
TEST(ClipRecord, OlderKeysAreRecomputedFromTheStoredAddress)
{
    test::TempDir dir;
    const std::string path = dir.path("record.db");
    {
        ClipRecord made(path);
        made.add_download(download("http://127.0.0.1/play/?video_id=1&token=A", "aa", kResultDone));
        made.add_download(download("http://127.0.0.1/v/1.mp4?token=B", "bb", kResultDone));
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                  "UPDATE downloads SET address_key = 'http://127.0.0.1/play/' WHERE sha256 = 'aa';"
                  "UPDATE downloads SET address_key = 'http://127.0.0.1/v/1.mp4' WHERE sha256 = 'bb';"
                  "PRAGMA user_version = 1;",
                  nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);

    ClipRecord record(path);
    ASSERT_TRUE(record.usable());
    EXPECT_FALSE(record.take_problem());
    EXPECT_FALSE(record.address_fetched("http://127.0.0.1/play/?video_id=2&token=C"));
    EXPECT_TRUE(record.address_fetched("http://127.0.0.1/play/?token=D&video_id=1"));
    EXPECT_TRUE(record.address_fetched("http://127.0.0.1/v/1.mp4?token=E"));
    EXPECT_TRUE(record.address_fetched("http://127.0.0.1/v/1.mp4"));
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT address_key FROM downloads WHERE sha256 = 'aa'", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(
        reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "http://127.0.0.1/play/?video_id=1");
    sqlite3_finalize(st);
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), kRecordSchemaVersion);
    sqlite3_finalize(st);
    sqlite3_close(db);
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
        { "2024-05-07 00:00:03", kResultDone, 5, "甲", "/o/前缀_甲（1）.mp4" },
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

    const std::map<std::string, int> in_o { { gbk("前日"), 1 }, { gbk("甲"), 2 }, { gbk("乙"), 1 } };
    for (const char* folder : { "/o", "/o/", "/o//" }) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(record.title_uses_in(folder), in_o);
    }
    EXPECT_EQ(record.title_uses_in("/o/sub"), (std::map<std::string, int> { { gbk("丙"), 1 } }));
    EXPECT_TRUE(record.title_uses_in("/nowhere").empty());
    EXPECT_TRUE(record.usable());
}

// Texts of one column of the record file, in the order of the rows.
std::vector<std::string> column(const std::string& path, const char* sql)
{
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
                out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

// Another program holds the lock longer than the busy wait: the record stays usable, says
// once that its writes wait, answers its checks from the file where it can be read and from
// the rows it keeps, and writes those rows, in order, once the lock is free.
TEST(ClipRecord, LockHeldPastTheBusyWaitDelaysWritesOnly)
{
    struct Case {
        const char* name;
        const char* hold; // run by the other connection
        bool opened_while_locked; // the record is opened after the lock was taken
        bool file_readable; // the stored rows can be read while the lock is held
    };
    const Case cases[] = {
        { "write lock",
            "BEGIN EXCLUSIVE; INSERT INTO passes (run, time, source, sha256, title, output, "
            "seconds, result, reason) VALUES ('o', '', '', 'other', '', '', 0, 'failed', '')",
            false, true },
        { "whole file", "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT", true, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string path = dir.path("record.db");
        {
            ClipRecord made(path);
            made.add_download(download("http://127.0.0.1/v?id=1", "old", kResultDone));
        }
        std::optional<ClipRecord> record;
        if (!c.opened_while_locked) {
            record.emplace(path);
        }
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, c.hold, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
        if (c.opened_while_locked) {
            record.emplace(path);
        }
        record->add_download(download("http://127.0.0.1/v?id=2", "new", kResultDone));
        record->add_pass(pass("r", "new", kResultDone, 4));
        record->add_download(download("http://127.0.0.1/v?id=3", "no", kResultFailed));
        ASSERT_TRUE(record->usable());
        const auto said = record->take_problem();
        ASSERT_TRUE(said);
        EXPECT_NE(said->find(gbk("稍后写入")), std::string::npos) << *said;
        EXPECT_FALSE(record->take_problem());

        EXPECT_TRUE(record->address_fetched("http://127.0.0.1/v?id=2&token=x"));
        EXPECT_TRUE(record->clip_downloaded("new"));
        EXPECT_TRUE(record->video_made_from("new"));
        EXPECT_FALSE(record->address_fetched("http://127.0.0.1/v?id=3"));
        EXPECT_EQ(record->clip_downloaded("old"), c.file_readable);
        EXPECT_EQ(record->summary("r").made, 1);
        EXPECT_FALSE(record->take_problem()); // said once
        EXPECT_TRUE(record->usable());

        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(other);
        // The next check writes the waiting rows.
        EXPECT_TRUE(record->clip_downloaded("old"));
        EXPECT_EQ(column(path, "SELECT sha256 FROM downloads ORDER BY id"),
            (std::vector<std::string> { "old", "new", "no" }));
        EXPECT_EQ(
            column(path, "SELECT sha256 FROM passes WHERE run = 'r'"), std::vector<std::string> { "new" });
        const auto resumed = record->take_problem();
        ASSERT_TRUE(resumed);
        EXPECT_NE(resumed->find(gbk("已写入")), std::string::npos) << *resumed;
        EXPECT_EQ(record->summary("r").made, 1);
        record->add_pass(pass("r", "later", kResultDone, 2));
        EXPECT_EQ(column(path, "SELECT sha256 FROM passes WHERE run = 'r' ORDER BY id"),
            (std::vector<std::string> { "new", "later" }));
    }
}

// A write that meets another program's write lock returns while that lock is still held,
// keeping its row, instead of waiting for it: the other program lets go of its lock after a
// while by itself (as a sqlite3 shell or a backup tool would), and a write that waited for it
// would return only after that, its row already in the file. The row kept answers the checks
// and is written by the next call once the lock is gone.
TEST(ClipRecord, AWriteMeetingAHeldLockReturnsAtOnceWithItsRowKept)
{
    for (const char* hold : { "BEGIN IMMEDIATE", "BEGIN EXCLUSIVE" }) {
        SCOPED_TRACE(hold);
        test::TempDir dir;
        const std::string path = dir.path("record.db");
        ClipRecord record(path);
        record.add_pass(pass("r", "before", kResultDone, 1));
        ASSERT_EQ(column(path, "SELECT sha256 FROM passes"), std::vector<std::string> { "before" });

        std::mutex mutex;
        std::condition_variable changed;
        bool locked = false;
        bool let_go = false; // the test is done with the lock
        std::atomic<bool> released { false };
        std::thread other([&] {
            sqlite3* db = nullptr;
            sqlite3_open(path.c_str(), &db);
            const bool ok = sqlite3_exec(db, hold, nullptr, nullptr, nullptr) == SQLITE_OK;
            std::unique_lock lock(mutex);
            locked = ok;
            changed.notify_all();
            // Longer than a moment, far shorter than a wait for a long transaction.
            changed.wait_for(lock, std::chrono::seconds(2), [&] { return let_go; });
            released = true;
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(db);
        });
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return locked || released; });
        }
        ASSERT_TRUE(locked);
        record.add_pass(pass("r", "during", kResultDone, 2));
        const bool returned_while_held = !released;
        {
            std::lock_guard lock(mutex);
            let_go = true;
        }
        changed.notify_all();
        other.join();
        EXPECT_TRUE(returned_while_held) << "the write waited for the other program's lock";
        EXPECT_TRUE(record.usable());
        const auto said = record.take_problem();
        ASSERT_TRUE(said);
        EXPECT_NE(said->find(gbk("稍后写入")), std::string::npos) << *said;
        EXPECT_EQ(
            column(path, "SELECT sha256 FROM passes ORDER BY id"), std::vector<std::string> { "before" });
        EXPECT_TRUE(record.video_made_from("during")); // answered from memory, then written
        EXPECT_EQ(column(path, "SELECT sha256 FROM passes ORDER BY id"),
            (std::vector<std::string> { "before", "during" }));
        record.add_pass(pass("r", "after", kResultDone, 3));
        EXPECT_EQ(column(path, "SELECT sha256 FROM passes ORDER BY id"),
            (std::vector<std::string> { "before", "during", "after" }));
        EXPECT_EQ(record.summary("r").made, 3);
    }
}

// Rows still waiting when the record is closed get a last try.
TEST(ClipRecord, ClosingWritesWaitingRows)
{
    test::TempDir dir;
    const std::string path = dir.path("record.db");
    {
        ClipRecord record(path);
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        record.add_pass(pass("r", "waiting", kResultDone, 1));
        EXPECT_TRUE(record.take_problem());
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(other);
    }
    EXPECT_EQ(column(path, "SELECT sha256 FROM passes"), std::vector<std::string> { "waiting" });
}

// A connection closed while another program still holds the lock (a run stopped during a long
// transaction of another program) leaves its rows to the program's next connection to the
// record: they answer its checks at once and are written once the lock is free.
TEST(ClipRecord, RowsAClosedConnectionCouldNotWriteAreTakenOverByTheNext)
{
    test::TempDir dir;
    const std::string path = dir.path("record.db");
    sqlite3* other = nullptr;
    {
        ClipRecord record(path);
        ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        record.add_pass(pass("r", "left", kResultDone, 1));
    } // its last try meets the lock too
    ClipRecord next(path);
    EXPECT_TRUE(next.video_made_from("left"));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    next.add_pass(pass("r2", "later", kResultDone, 1));
    EXPECT_EQ(column(path, "SELECT sha256 FROM passes ORDER BY id"),
        (std::vector<std::string> { "left", "later" }));
}

// A record file without write permission is read, never written: its rows and the rows of
// this run answer the checks, and it says once that nothing is written.
TEST(ClipRecord, ReadOnlyFileStillAnswersChecks)
{
    test::TempDir dir;
    const std::string path = dir.path("record.db");
    {
        ClipRecord made(path);
        made.add_download(download("http://127.0.0.1/v/1.mp4?token=a", "aa", kResultDone));
        made.add_pass(pass("r0", "aa", kResultDone, 1));
    }
    ::chmod(path.c_str(), 0444);
    const std::string before = test::read_bytes(path);
    ClipRecord record(path);
    ASSERT_TRUE(record.usable());
    const auto said = record.take_problem();
    ASSERT_TRUE(said);
    EXPECT_NE(said->find(gbk("只读")), std::string::npos) << *said;
    EXPECT_NE(said->find(path), std::string::npos) << *said;
    EXPECT_TRUE(record.address_fetched("http://127.0.0.1/v/1.mp4?token=b"));
    EXPECT_TRUE(record.video_made_from("aa"));
    record.add_download(download("http://127.0.0.1/v/2.mp4", "bb", kResultDone));
    record.add_pass(pass("r", "bb", kResultDone, 1));
    EXPECT_TRUE(record.address_fetched("http://127.0.0.1/v/2.mp4"));
    EXPECT_TRUE(record.clip_downloaded("bb"));
    EXPECT_TRUE(record.video_made_from("bb"));
    EXPECT_EQ(record.summary("r").made, 1);
    EXPECT_FALSE(record.take_problem());
    EXPECT_EQ(test::read_bytes(path), before);
}

} // namespace
} // namespace xq
