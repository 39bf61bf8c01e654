#pragma once
// Records of known rows for the tests and benchmarks of the record's readers: the file is made
// by the program's own ClipRecord (its tables and indexes), then given rows of chosen times in
// one transaction, as fast as SQLite writes them.

#include <cstdint>
#include <string>
#include <vector>

class QDateTime;

namespace xq::test {

struct RecordRow {
    bool pass = true; // a pass, or a download
    std::string time; // "yyyy-MM-dd HH:mm:ss"
    std::string result; // "done", "failed" or "duplicate"
    double seconds = 0;
    std::string source; // UTF-8: the clip, or the download's address
    std::string title; // UTF-8
    std::string output; // UTF-8
    std::string reason; // UTF-8
    std::string run = "run-1";
};

// Makes the record at `utf8_path` (with ClipRecord) when it is not there and adds `rows`.
void add_record_rows(const std::string& utf8_path, const std::vector<RecordRow>& rows);
// Adds `count` rows, one a second back from `newest`: every third a download, the passes done
// but for every tenth failed and every twentieth a duplicate; a run for every 3000 rows.
void add_generated_rows(const std::string& utf8_path, std::int64_t count, const QDateTime& newest);

} // namespace xq::test
