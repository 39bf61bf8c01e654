/*
 * Takes GBK paths, converts them to the file system's UTF-8 and passes them to the platform layer,
 * which does the real work. A change that is one platform call runs inside job_act. Longer copies,
 * moves and writes start with job_checkpoint and hand job_steps down, so that their inner steps
 * pass through job_act too. Folder searches list the real names, match them as whole characters
 * and carry both the real and the GBK form, because only the real one reliably leads back to the
 * file.
 */
#include "fs/file_ops.h"

#include "base/app_info.h"
#include "base/encoding.h"
#include "base/job.h"
#include "base/text_util.h"
#include "platform/files.h"

#include <QList>
#include <QString>

#include <openssl/evp.h>

#include <memory>
#include <utility>

namespace xq {
namespace {

// Every step that changes the file system is an outward action of the calling job.
const platform::StepRunner& job_steps()
{
    // The lambda captures nothing, so one static instance can serve all callers, and the returned
    // reference stays valid.
    static const platform::StepRunner run = [](const std::function<void()>& step) { job_act(step); };
    return run;
}

std::u32string to_chars(std::string_view utf8)
{
    // toUcs4 gives whole code points, so a "?" in a pattern takes one character even where UTF-16
    // would need a surrogate pair.
    const QList<uint> units = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())).toUcs4();
    return std::u32string(units.begin(), units.end());
}

char32_t fold(char32_t c)
{
    return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c;
}

// "*" is any run of characters, "?" exactly one; ASCII letter case is ignored.
bool wildcard_match(std::u32string_view pattern, std::u32string_view name)
{
    // `star` is the place of the last "*" and `resume` the place in the name up to which it has
    // swallowed characters. With "*ab" and "aab", the first try matches "a" and fails at the
    // second "a"; the star then takes one character, matching restarts at index 1, and "ab" fits.
    size_t p = 0;
    size_t n = 0;
    size_t star = std::u32string_view::npos;
    size_t resume = 0;
    while (n < name.size()) {
        // Tested before the literal comparison: a name may itself hold "*", and matching that
        // literally would make the wildcard take just one character.
        if (p < pattern.size() && pattern[p] == U'*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && (pattern[p] == U'?' || fold(pattern[p]) == fold(name[n]))) {
            ++p;
            ++n;
        } else if (star != std::u32string_view::npos) {
            // Let the last star take one more character and try the rest of the pattern again.
            // Earlier stars need no second try, since the last one can absorb whatever they would
            // have.
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // The name is used up, so only stars, which may stand for nothing, can still be left over in a
    // match.
    while (p < pattern.size() && pattern[p] == U'*') {
        ++p;
    }
    return p == pattern.size();
}

// The file API's reading of a pattern: a trailing ".*" also stands for "no extension", so
// "*.*" takes every name and "a.*" takes "a" as well as "a.txt".
bool pattern_match(std::u32string_view pattern, std::u32string_view name)
{
    // An empty pattern takes nothing here; recycle_matching and remove_matching turn theirs into
    // "*.*" beforehand.
    if (pattern.empty()) {
        return false;
    }
    if (wildcard_match(pattern, name)) {
        return true;
    }
    // For "a.*" and the name "a", the first match fails for want of a dot and the shortened
    // pattern "a" succeeds. A bare ".*" shortens to nothing, so it takes only names that begin
    // with a dot.
    return pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == U".*"
        && wildcard_match(pattern.substr(0, pattern.size() - 2), name);
}

struct Match {
    std::string native; // full path as the file system knows it
    std::string local; // the name in GBK, "?" for what GBK cannot hold
};

// An empty folder becomes "/", which is_deletable_folder then refuses. Looking at the last byte is
// enough, as "/" is never the trail byte of a GBK character.
std::string with_separator(const std::string& folder)
{
    return !folder.empty() && folder.back() == '/' ? folder : folder + "/";
}

// Files of `folder` (ending in "/") matching the "|"-separated patterns, pattern by pattern
// in directory order. Each match keeps the real name so that helpers acting on the files do
// not depend on the lossy GBK form.
std::vector<Match> matching_files(const std::string& folder, const std::string& patterns)
{
    std::vector<Match> out;
    const std::string native_folder = fs_path(folder);
    std::vector<std::string> names;
    // A folder that cannot be listed gives the same empty result as one without matches.
    if (!platform::list_folder(native_folder, names)) {
        return out;
    }
    // Converted once here rather than again for each pattern.
    std::vector<std::u32string> chars;
    chars.reserve(names.size());
    for (const std::string& name : names) {
        chars.push_back(to_chars(name));
    }
    for (const std::string& pattern : gbk_split(patterns, "|")) {
        const std::u32string wanted = to_chars(gbk_to_utf8(pattern));
        // A file that two patterns take is listed twice: "*.mp4|*.*" gives every .mp4 file once
        // per pattern.
        for (size_t i = 0; i < names.size(); ++i) {
            if (!pattern_match(wanted, chars[i])) {
                continue;
            }
            std::string native = native_folder + names[i];
            // Asked only after the name matched, which saves a lookup for the others. Only folders
            // are dropped, so a link leading nowhere stays in the list.
            if (platform::file_info(native).kind == platform::FileKind::folder) {
                continue;
            }
            out.push_back({ std::move(native), gbk_path(names[i]) });
        }
    }
    return out;
}

// Doubled separators (two backslashes, two slashes) collapsed to one.
std::string collapse_separators(std::string p)
{
    // Repeated because one pass can leave a new pair behind: "////" becomes "//" and only then
    // "/". The result is merely judged by is_deletable_folder and never used to reach a file.
    while (p.find("\\\\") != std::string::npos) {
        p = replace_all(std::move(p), "\\\\", "\\");
    }
    while (p.find("//") != std::string::npos) {
        p = replace_all(std::move(p), "//", "/");
    }
    return p;
}

} // namespace

std::string fs_path(const std::string& gbk_path)
{
    return gbk_to_utf8(gbk_path);
}
// Not a true inverse of fs_path: a character that GBK lacks is lost, so code that acts on listed
// files uses Match::native instead.
std::string gbk_path(const std::string& fs_path_utf8)
{
    return utf8_to_gbk(fs_path_utf8);
}

int list_files(
    const std::string& folder, const std::string& patterns, bool full_paths, std::vector<std::string>& out)
{
    // Emptied before the other arguments are read, so `folder` and `patterns` must not refer to
    // elements of `out`.
    out.clear();
    const std::string base = with_separator(folder);
    for (Match& m : matching_files(base, patterns)) {
        out.push_back(full_paths ? base + m.local : std::move(m.local));
    }
    return static_cast<int>(out.size());
}

void recycle_matching(const std::string& folder, const std::string& pattern)
{
    const std::string base = with_separator(folder);
    // Checked with the separator already added, so an empty folder name arrives as "/" and is
    // turned away.
    if (!is_deletable_folder(base) || !folder_exists(base)) {
        return;
    }
    for (const Match& m : matching_files(base, pattern.empty() ? std::string("*.*") : pattern)) {
        // Each file is an action of its own: a stop takes effect between two files, and those
        // already moved stay in the Trash.
        job_act([&] { platform::move_to_trash(m.native); });
    }
}

void remove_matching(const std::string& folder, const std::string& pattern)
{
    const std::string base = with_separator(folder);
    if (!is_deletable_folder(base) || !folder_exists(base)) {
        return;
    }
    for (const Match& m : matching_files(base, pattern.empty() ? std::string("*.*") : pattern)) {
        job_act([&] { platform::remove_file(m.native); });
    }
}

// Accepts absolute paths other than the root. "//" collapses to "/" and is refused, as are "" and
// a relative path such as "data".
bool is_deletable_folder(const std::string& path)
{
    const std::string p = collapse_separators(path);
    return !p.empty() && p.front() == '/' && p != "/";
}

bool folder_exists(const std::string& path)
{
    return platform::file_info(fs_path(path)).kind == platform::FileKind::folder;
}

bool file_exists(const std::string& path)
{
    return platform::file_info(fs_path(path)).kind == platform::FileKind::file;
}

bool file_copy(const std::string& from, const std::string& to)
{
    job_checkpoint();
    return platform::copy_file(fs_path(from), fs_path(to), true, job_steps());
}

bool file_remove(const std::string& path)
{
    return job_act([&] { return platform::remove_file(fs_path(path)); });
}

namespace {

// A SHA-256 fed piece by piece; its lowercase hex once finished, "" when it failed.
class Sha256 {
public:
    Sha256()
        : m_ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free)
    {
        // Once m_ok is false it stays false: add() then skips its data and hex() gives "", so
        // callers need to check only the final text.
        m_ok = m_ctx && EVP_DigestInit_ex(m_ctx.get(), EVP_sha256(), nullptr) == 1;
    }
    void add(const char* data, size_t size) { m_ok = m_ok && EVP_DigestUpdate(m_ctx.get(), data, size) == 1; }
    std::string hex()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // Finishing ends the digest, so hex() is to be called once, after the last add().
        if (!m_ok || EVP_DigestFinal_ex(m_ctx.get(), digest, &length) != 1) {
            return {};
        }
        static const char digits[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < length; ++i) {
            // High half first: the byte 0xAF gives "a", then "f". The 32 bytes of a SHA-256 make
            // 64 digits.
            text += digits[digest[i] >> 4];
            text += digits[digest[i] & 15];
        }
        return text;
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> m_ctx;
    bool m_ok = false;
};

} // namespace

bool file_copy_digest(const std::string& from, const std::string& to, std::string& sha256)
{
    sha256.clear();
    job_checkpoint();
    Sha256 digest;
    const bool copied = platform::copy_file(fs_path(from), fs_path(to), true, job_steps(),
        [&](const char* data, size_t size) { digest.add(data, size); });
    // The digest is given only for a completed copy. If the copy succeeds but the digest fails,
    // the result is true with an empty `sha256`.
    if (copied) {
        sha256 = digest.hex();
    }
    return copied;
}

std::string plain_file_sha256(const std::string& path)
{
    job_checkpoint();
    Sha256 digest;
    if (!platform::read_plain_file(
            fs_path(path), [&](const char* data, size_t size) { digest.add(data, size); }, job_steps())) {
        // Bytes may already have been digested when the read fails; that partial digest is
        // dropped.
        return {};
    }
    return digest.hex();
}

bool give_ordinary_mode(const std::string& path)
{
    return job_act([&] { return platform::give_ordinary_mode(fs_path(path)); });
}

bool file_move(const std::string& from, const std::string& to)
{
    job_checkpoint();
    // Every outcome other than `moved` counts as failure, so the caller does not learn which one
    // it was.
    return platform::move_file(fs_path(from), fs_path(to), job_steps()) == platform::MoveResult::moved;
}

std::int64_t file_size_of(const std::string& path)
{
    const platform::FileInfo info = platform::file_info(fs_path(path));
    // Zero also stands for a folder and for an empty file, so it does not prove that the file is
    // missing.
    return info.kind == platform::FileKind::file ? info.size : 0;
}

bool make_folders(const std::string& path)
{
    // Paths of one or two bytes, such as "/" or "/a", are only checked, never created.
    if (path.size() < 3) {
        return folder_exists(path);
    }
    job_act([&] {
        // Walk by whole characters: a GBK trail byte may equal "\".
        for (size_t i = 0; i < path.size(); i += gbk_char_len(path, i)) {
            // Skips the leading "/" and creates each parent in turn: "/a/bc" makes "/a" here and
            // the whole path after the loop. Results are ignored, since a level may exist already;
            // the check at the end decides.
            if (i > 0 && (path[i] == '/' || path[i] == '\\')) {
                platform::make_folder(fs_path(path.substr(0, i)));
            }
        }
        platform::make_folder(fs_path(path));
    });
    return folder_exists(path);
}

bool make_folder(const std::string& path)
{
    return job_act([&] { return platform::make_folder(fs_path(path)); });
}

bool read_file(const std::string& path, std::string& bytes)
{
    return platform::read_whole_file(fs_path(path), bytes);
}

bool write_file_atomic(const std::string& path, const std::string& bytes)
{
    job_checkpoint();
    return platform::write_file_atomic(fs_path(path), bytes, job_steps());
}

bool write_own_file(const std::string& path, const std::string& bytes)
{
    job_checkpoint();
    return platform::write_own_file(fs_path(path), bytes, job_steps());
}

// This and sync_file do not go through job_act, so they still work for a job that has been
// stopped.
void sync_folder_of(const std::string& path)
{
    platform::sync_folder_of(fs_path(path));
}

bool sync_file(const std::string& path)
{
    return platform::sync_file(fs_path(path));
}

bool name_taken(const std::string& path)
{
    return platform::name_taken(fs_path(path));
}

// Not the opposite of name_taken: for a link leading nowhere both are true.
bool leads_nowhere(const std::string& path)
{
    return platform::file_info(fs_path(path)).kind == platform::FileKind::missing;
}

bool is_real_folder(const std::string& path)
{
    return platform::is_real_folder(fs_path(path));
}

bool is_plain_file(const std::string& path)
{
    return platform::is_plain_file(fs_path(path));
}

bool same_folder(const std::string& a, const std::string& b)
{
    return platform::same_file(fs_path(a), fs_path(b));
}

bool read_own_file(const std::string& path, std::string& bytes, size_t limit)
{
    return platform::read_own_file(fs_path(path), bytes, limit);
}

void remove_abandoned_temp_files(const std::string& folder)
{
    job_act([&] { platform::remove_abandoned_temp_files(fs_path(folder)); });
}

// m_path is declared before m_fd and so is ready when the claim is made. A failed claim shows only
// in held().
FileClaim::FileClaim(const std::string& path)
    : m_path(fs_path(path))
    , m_fd(platform::claim_file(m_path))
{
}

FileClaim::~FileClaim()
{
    // Also reached with -1, after default construction or a move, so close_claim has to accept
    // that value.
    platform::close_claim(m_fd);
}

FileClaim::FileClaim(FileClaim&& other) noexcept
    : m_path(std::move(other.m_path))
    , m_fd(std::exchange(other.m_fd, -1))
{
}

FileClaim& FileClaim::operator=(FileClaim&& other) noexcept
{
    // Without this test, assigning an object to itself would close the claim it holds. Otherwise
    // the old claim is given up before the new one is taken over.
    if (this != &other) {
        platform::close_claim(m_fd);
        m_path = std::move(other.m_path);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

bool FileClaim::still_there() const
{
    return platform::still_names(m_fd, m_path);
}

bool write_file_whole(const std::string& path, const std::string& bytes)
{
    job_checkpoint();
    // The last argument is the sole difference from write_file_atomic and permits the write in
    // place.
    return platform::write_file_atomic(fs_path(path), bytes, job_steps(), true);
}

} // namespace xq
