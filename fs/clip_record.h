#pragma once
// The program's record of downloads and fission passes: an SQLite database in the data
// folder ("data/record.db", WAL mode, schema version in PRAGMA user_version), created on
// first use. It answers the two questions that keep a night's work from repeating itself
// (was this address fetched before? did this clip already make a video?) and keeps one row
// per download and per pass for the run-end summary and for the user to look at.
//
// The record never stops production: when the file cannot be opened, is not a database,
// has a newer schema or refuses a write, the record becomes unusable, every later call does
// nothing (checks answer "not seen"), and take_problem() gives the reason once so the worker
// can say so in the echo box. Two programs sharing the data folder may use it at once
// (WAL, a busy timeout, one transaction per write).
//
// Texts passed in and out are local (GBK) text; the database holds UTF-8 so that any SQLite
// tool shows it readably. One object is used by one thread.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

struct sqlite3;

namespace xq {

// What the record stores as the result of a download or a pass.
inline constexpr const char* kResultDone = "done";
inline constexpr const char* kResultFailed = "failed";
inline constexpr const char* kResultDuplicate = "duplicate";

// One download of a clip.
struct DownloadRow {
    std::string address; // the item's address as fetched
    std::string title; // the name the clip was given (without folder)
    std::string output; // the clip's path in the material folder ("" when none)
    std::string sha256; // lowercase hex of the clip's bytes ("" when nothing arrived)
    double seconds = 0; // time the fetch took
    std::string result; // kResultDone, kResultFailed or kResultDuplicate
    std::string reason; // why it failed or what it duplicates ("" when done)
};

// One fission pass that took a clip.
struct PassRow {
    std::string run; // the run the pass belongs to (ClipRecord::new_run_id)
    std::string source; // the material clip's path
    std::string sha256; // lowercase hex of the clip's bytes
    std::string title; // the title used ("" when none was drawn)
    std::string output; // the finished video's path ("" when none)
    double seconds = 0; // time the pass took
    std::string result; // kResultDone, kResultFailed or kResultDuplicate
    std::string reason; // why it failed ("" when done)
};

// What one fission run produced, counted from its passes.
struct RunSummary {
    int made = 0;
    int failed = 0;
    int duplicates = 0;
    double average_seconds = 0; // per finished video; 0 when none was made
};

class ClipRecord {
public:
    // Opens (creating when missing) the database at `path` (local text); record_path() when
    // empty. Never throws; see usable().
    explicit ClipRecord(const std::string& path = std::string());
    ~ClipRecord();
    ClipRecord(const ClipRecord&) = delete;
    ClipRecord& operator=(const ClipRecord&) = delete;

    bool usable() const { return m_db != nullptr; }
    // The reason the record became unusable, once (GBK); nullopt afterwards and while usable.
    std::optional<std::string> take_problem();

    // True when a download of an address with the same scheme, host and path succeeded.
    bool address_fetched(const std::string& address);
    // True when an earlier downloaded clip had these bytes.
    bool clip_downloaded(const std::string& sha256);
    // True when a clip with these bytes already made a finished video.
    bool video_made_from(const std::string& sha256);

    void add_download(const DownloadRow& row);
    void add_pass(const PassRow& row);
    RunSummary summary(const std::string& run);

    // A fresh identifier for a fission run.
    static std::string new_run_id();
    // The address as the record compares it: lowercase scheme and host, the port when not
    // the scheme's default, and the path; no credentials, query or fragment.
    static std::string address_key(const std::string& address);

private:
    void fail(const std::string& why);
    // True when `sql` finds a row for its one parameter, a UTF-8 text.
    bool seen(const char* sql, const std::string& utf8_value);
    bool exec(const char* sql);

    sqlite3* m_db = nullptr;
    std::string m_path;
    std::optional<std::string> m_problem;

public:
    // What the passes recorded on one calendar day (local time, "yyyy-MM-dd") produced, all
    // runs together.
    RunSummary day_summary(const std::string& day);
    // The titles (GBK) of the passes that delivered a finished video straight into `folder`
    // (local text; compared as clean paths, so a trailing "/" makes no difference).
    std::set<std::string> titles_made_in(const std::string& folder);
};

// data folder + "/record.db".
std::string record_path();
// Bumped whenever the tables change; a database written by a newer program is left alone.
inline constexpr int kRecordSchemaVersion = 1;

} // namespace xq
