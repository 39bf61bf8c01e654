/*
 * Writes rows of known content straight into the record's SQLite tables, using ClipRecord only to
 * make the file. Both public functions hand in_transaction a callback, which gets one prepared
 * statement for each table and passes rows to insert. The two statements share one numbering of
 * parameters, so a change to either must be matched in the other and in insert.
 */
#include "tests/support/record_rows.h"

#include "fs/clip_record.h"
#include "fs/file_ops.h"

#include <QDateTime>

#include <sqlite3.h>

#include <functional>
#include <stdexcept>

namespace xq::test {
namespace {

// Opens the record (made by ClipRecord first) and runs `fill` inside one transaction.
void in_transaction(
    const std::string& utf8_path, const std::function<void(sqlite3_stmt*, sqlite3_stmt*)>& fill)
{
    {
        // The object ends with this block, before the file is opened a second time below.
        ClipRecord record(gbk_path(utf8_path));
        if (!record.usable()) {
            throw std::runtime_error("the record could not be made: " + utf8_path);
        }
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(utf8_path.c_str(), &db) != SQLITE_OK) {
        // SQLite can hand out a handle even when opening fails, and it has to be closed too.
        sqlite3_close(db);
        throw std::runtime_error("the record could not be opened: " + utf8_path);
    }
    sqlite3_stmt* pass = nullptr;
    sqlite3_stmt* download = nullptr;
    // Without the transaction each row would be a commit of its own, far slower for many rows.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db,
        "INSERT INTO passes (run, time, source, sha256, title, output, seconds, result, reason) "
        "VALUES (?1, ?2, ?3, '', ?4, ?5, ?6, ?7, ?8)",
        -1, &pass, nullptr);
    // ?1, the run, has no column here, but binding it is still valid because the numbers go up to
    // ?8. ?3 fills both address columns.
    sqlite3_prepare_v2(db,
        "INSERT INTO downloads (time, address, address_key, title, output, sha256, seconds, result, reason) "
        "VALUES (?2, ?3, ?3, ?4, ?5, '', ?6, ?7, ?8)",
        -1, &download, nullptr);
    fill(pass, download);
    // The statements go first: sqlite3_close refuses a connection that still has some.
    sqlite3_finalize(pass);
    sqlite3_finalize(download);
    const int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    if (rc != SQLITE_OK) {
        throw std::runtime_error("the rows could not be written: " + utf8_path);
    }
}

void insert(sqlite3_stmt* stmt, const RecordRow& row)
{
    const auto text = [&](int index, const std::string& value) {
        sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    };
    text(1, row.run);
    text(2, row.time);
    text(3, row.source);
    text(4, row.title);
    text(5, row.output);
    sqlite3_bind_double(stmt, 6, row.seconds);
    text(7, row.result);
    text(8, row.reason);
    if (sqlite3_step(stmt) != SQLITE_DONE) {
        throw std::runtime_error("a row could not be written");
    }
    // A statement must be reset before it can be bound again for the next row.
    sqlite3_reset(stmt);
}

} // namespace

void add_record_rows(const std::string& utf8_path, const std::vector<RecordRow>& rows)
{
    in_transaction(utf8_path, [&](sqlite3_stmt* pass, sqlite3_stmt* download) {
        for (const RecordRow& row : rows) {
            insert(row.pass ? pass : download, row);
        }
    });
}

void add_generated_rows(const std::string& utf8_path, std::int64_t count, const QDateTime& newest)
{
    in_transaction(utf8_path, [&](sqlite3_stmt* pass, sqlite3_stmt* download) {
        RecordRow row;
        for (std::int64_t i = 0; i < count; ++i) {
            // Rows 0 and 1 are passes, row 2 a download, and so on.
            row.pass = i % 3 != 2;
            row.run = "run-" + std::to_string(i / 3000); // a night's run: some two thousand passes
            row.time = newest.addSecs(-i).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
            // Rows 9 and 19 fail, rows 4 and 24 are duplicates; the two never meet, as their last
            // digits differ.
            row.result = i % 10 == 9 ? kResultFailed : i % 20 == 4 ? kResultDuplicate : kResultDone;
            row.seconds = static_cast<double>(i % 50);
            row.source = "/m/clip-" + std::to_string(i) + ".mp4";
            row.title = "title " + std::to_string(i);
            // The row object is reused, so fields that do not apply must be emptied.
            row.output = row.result == kResultDone ? "/out/video-" + std::to_string(i) + ".mp4" : "";
            row.reason = row.result == kResultDone ? "" : "reason";
            insert(row.pass ? pass : download, row);
        }
    });
}

} // namespace xq::test
