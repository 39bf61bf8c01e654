#pragma once
// Directory search and file operations on local (GBK) paths. Paths are converted to the
// file system's UTF-8 at this edge; names come back as GBK, with "?" for characters GBK
// cannot hold. Mutating operations called from a job are outward actions (base/job.h): they
// do nothing and throw JobStopped once the job is stopped.

#include <cstdint>
#include <string>
#include <vector>

namespace xq {

// Files (not folders) in `folder` matching any of the "|"-separated wildcard patterns, in
// directory order, pattern by pattern; full paths or bare names. Replaces `out`; returns count.
int list_files(
    const std::string& folder, const std::string& patterns, bool full_paths, std::vector<std::string>& out);
// Sends every file of `folder` matching `pattern` ("" means "*.*") to the Trash. A file the
// Trash refuses stays where it is.
void recycle_matching(const std::string& folder, const std::string& pattern);
// Deletes every file of `folder` matching `pattern` outright (never to the Trash): for the
// program's own work files, which nobody wants back. Links are removed, not followed.
void remove_matching(const std::string& folder, const std::string& pattern);
bool is_deletable_folder(const std::string& path);
bool folder_exists(const std::string& path);
bool file_exists(const std::string& path);
bool file_copy(const std::string& from, const std::string& to); // replaces the target
bool file_remove(const std::string& path); // permanent delete
// As file_copy, and the SHA-256 of the bytes copied (lowercase hex) in `sha256`, taken while
// they pass: the source is read once.
bool file_copy_digest(const std::string& from, const std::string& to, std::string& sha256);
// The SHA-256 (lowercase hex) of a regular file's bytes, read without following a link at
// `path`; "" when it names no regular file or cannot be read.
std::string plain_file_sha256(const std::string& path);
// Gives a file the permissions a new file gets from the umask (usually 0644).
bool give_ordinary_mode(const std::string& path);
bool file_move(const std::string& from, const std::string& to); // fails when target exists
std::int64_t file_size_of(const std::string& path); // 0 when missing
// Creates every missing folder of an absolute path; true when the path is a folder afterwards.
bool make_folders(const std::string& path);
// Creates one folder level; true when it exists afterwards.
bool make_folder(const std::string& path);
// Whole-file read and atomic write (temporary file in the target's folder, then rename). A
// symbolic link is written through and kept; a file without write permission bits is
// read-only and is not written. Only a regular file is read, and the read never waits (a FIFO
// at the name is not read).
bool read_file(const std::string& path, std::string& bytes);
bool write_file_atomic(const std::string& path, const std::string& bytes);
// As write_file_atomic, but a symbolic link at `path` is replaced, never written through: for
// the files the program owns in bin.
bool write_own_file(const std::string& path, const std::string& bytes);
// Makes a rename or removal in the folder of `path` last through a power cut.
void sync_folder_of(const std::string& path);
// Makes the content of a file last through a power cut.
bool sync_file(const std::string& path);
// As write_file_atomic; when the folder takes no temporary file, an existing writable file
// is written in place, whole or not at all (settings files in a read-only folder).
bool write_file_whole(const std::string& path, const std::string& bytes);

// True when anything has this name: a file, a folder, a link (even one leading nowhere).
bool name_taken(const std::string& path);
// True when the name, followed through its links, leads to nothing (a link leading nowhere
// too).
bool leads_nowhere(const std::string& path);
// True when the name itself is a folder, not a link to one.
bool is_real_folder(const std::string& path);
// True when the name itself is a regular file, not a link to one.
bool is_plain_file(const std::string& path);
// True when both paths lead to one folder (or file), through links or not.
bool same_folder(const std::string& a, const std::string& b);
// Reads a small file of the program's own, never through a link and never more than `limit`
// bytes: false for a link, a larger file or anything but a regular file.
bool read_own_file(const std::string& path, std::string& bytes, size_t limit);
// Removes the temporary files that a copy or write of a program killed meanwhile left in
// `folder`; those of programs still running stay.
void remove_abandoned_temp_files(const std::string& folder);

// An exclusive claim on a file, honoured by every program that claims before it acts: held
// from construction (when held() is true) until destruction. Child programs do not inherit it.
class FileClaim {
public:
    FileClaim() = default;
    explicit FileClaim(const std::string& path);
    ~FileClaim();
    FileClaim(FileClaim&& other) noexcept;
    FileClaim& operator=(FileClaim&& other) noexcept;
    FileClaim(const FileClaim&) = delete;
    FileClaim& operator=(const FileClaim&) = delete;

    bool held() const { return m_fd >= 0; }
    // True while the path still names the claimed file (not removed, not replaced).
    bool still_there() const;

private:
    std::string m_path;
    int m_fd = -1;
};

// GBK path to the file system's byte form, and back.
std::string fs_path(const std::string& gbk_path);
std::string gbk_path(const std::string& fs_path_utf8);

} // namespace xq
