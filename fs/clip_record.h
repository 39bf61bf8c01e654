#pragma once
// The program's record of downloads and fission passes: an SQLite database in the data
// folder ("data/record.db", WAL mode, schema version in PRAGMA user_version), created on
// first use. It answers the two questions that keep a night's work from repeating itself
// (was this address fetched before? did this clip already make a video?) and keeps one row
// per download and per pass for the run-end summary and for the user to look at.
//
// The record never stops production. When the file cannot be opened, is not a database or
// has a newer schema, the record becomes unusable, every later call does nothing (checks
// answer "not seen"), and take_problem() gives the reason once so the worker can say so in
// the echo box. A record that can be read keeps answering its checks: a file without write
// permission is read and never written, and a write that fails (another program holding the
// write lock past a moment's busy wait, a full disk) keeps its rows in memory, in order, and
// returns at once; they are written at a later write or check, and the destructor tries a
// last time, waiting longer. The checks see those
// rows too, so a clip recorded but not yet written is still known. A read refused by a busy
// lock answers from what is known and is tried again at the next call. Two programs sharing
// the data folder may use it at once (WAL, a busy wait, one transaction per write).
//
// Texts passed in and out are local (GBK) text; the database holds UTF-8 so that any SQLite
// tool shows it readably. One object is used by one thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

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
    // The next notice for the user (GBK), each once: the reason the record became unusable,
    // that it is read-only, that its writes are delayed, that they have been written again.
    // nullopt when there is none.
    std::optional<std::string> take_problem();

    // True when a download of an address with the same key (address_key) succeeded.
    bool address_fetched(const std::string& address);
    // True when an earlier downloaded clip had these bytes.
    bool clip_downloaded(const std::string& sha256);
    // True when a clip with these bytes already made a finished video.
    bool video_made_from(const std::string& sha256);

    void add_download(const DownloadRow& row);
    void add_pass(const PassRow& row);
    RunSummary summary(const std::string& run);
    // What the passes recorded on one calendar day (local time, "yyyy-MM-dd") produced, all
    // runs together.
    RunSummary day_summary(const std::string& day);
    // The titles (GBK) of the passes that delivered a finished video straight into `folder`
    // (local text; compared as clean paths, so a trailing "/" makes no difference), each with
    // the number of videos it named there.
    std::map<std::string, int> title_uses_in(const std::string& folder);

    // A fresh identifier for a fission run.
    static std::string new_run_id();
    // The address as the record compares it: lowercase scheme and host, the port when not
    // the scheme's default, the path, and the query without the parameters that only sign
    // or date the address (kSigningParameters), the kept ones sorted; no credentials or
    // fragment. The same clip under a fresh token has one key; clips told apart by their
    // query (".../play/?video_id=1") have keys of their own.
    static std::string address_key(const std::string& address);

private:
    // A row kept in memory until it is written, with the time it was added.
    struct Pending {
        std::string time;
        std::variant<DownloadRow, PassRow> row;
    };
    enum class Outcome { done, busy, failed };

    void fail(const std::string& why);
    void notice(const std::string& text);
    // Sets the busy wait: a moment, none while the database is known to be locked, longer for
    // the last try of a closing.
    void set_patience();
    // Reads the schema version, creates or updates the tables.
    Outcome prepare();
    bool recompute_address_keys();
    // Gives the record another try after a busy lock: the tables, then the waiting rows.
    void catch_up();
    // Writes the waiting rows in one transaction.
    void flush();
    // Rows that a closed connection to the record at a path could not write: the next
    // connection of this program to that path takes them over (first), so that a run stopped
    // while another program held the lock loses none of its rows.
    static void leave_rows(const std::string& path, std::vector<Pending> rows);
    static std::vector<Pending> take_left_rows(const std::string& path);
    static std::map<std::string, std::vector<Pending>>& left_rows(); // under g_left_mutex
    int insert(const Pending& pending);
    // Handles a failed read or write with SQLite code `rc`: a busy lock or, for a write, any
    // failure short of a damaged file is waited out; anything else makes the record unusable.
    Outcome failed(int rc, bool writing);
    // True when `sql` finds a row for its one parameter, a UTF-8 text; `known` gives the answer
    // of the waiting rows.
    bool seen(const char* sql, const std::string& utf8_value, const std::function<bool()>& known);
    // What the passes that `sql` selects (by its one parameter `value`, grouped by result)
    // produced, with the waiting rows for which `counts` holds.
    RunSummary pass_summary(const char* sql, const std::string& value,
        const std::function<bool(const Pending&, const PassRow&)>& counts);

    sqlite3* m_db = nullptr;
    std::string m_path;
    std::deque<std::string> m_notices;
    bool m_read_only = false; // read and never written: rows stay in memory
    bool m_ready = false; // the tables are there in the current version
    bool m_busy = false; // the last attempt met a lock: the next ones do not wait
    bool m_closing = false; // the destructor's last try: it waits longer
    bool m_delay_said = false; // the user has heard that writes wait
    std::vector<Pending> m_pending; // rows not yet written, oldest first
};

// Query parameters that sign an address or date it (lowercase names): left out of the
// address key, so that the same clip under a new signature is known.
inline constexpr const char* kSigningParameters[] = { "token", "sign", "sig", "signature", "auth_key",
    "expires", "expire", "x-expires", "x-signature", "t", "ts" };

// data folder + "/record.db".
std::string record_path();
// Bumped whenever the tables change; a database written by a newer program is left alone.
// Version 2 keeps the identifying query in address_key; opening a version 1 file recomputes
// the key of every stored row from its address.
inline constexpr int kRecordSchemaVersion = 2;

} // namespace xq
