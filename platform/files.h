#pragma once
// File-system primitives on native (UTF-8) paths. Encoding of names, wildcard matching and
// job checks live above this layer (fs/file_ops.cpp); a port replaces only this file's
// implementation.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace xq::platform {

enum class FileKind { missing, file, folder, other };

struct FileInfo {
    FileKind kind = FileKind::missing;
    std::int64_t size = 0; // bytes, for files
};

// Follows symbolic links, as the program only cares what a name leads to.
FileInfo file_info(const std::string& path);

// Entry names of a folder in the order the file system returns them, "." and ".." left
// out. False when the folder cannot be opened.
bool list_folder(const std::string& path, std::vector<std::string>& names);

// Runs one step of a longer operation as an outward action of the calling job (the caller
// passes job_act); a step may throw to abandon the operation, which then cleans up its
// temporary file and rethrows.
using StepRunner = std::function<void(const std::function<void()>& step)>;

bool make_folder(const std::string& path); // one level; true when it is a folder afterwards
bool remove_file(const std::string& path); // not folders
// Reads a regular file, through links; anything else at the name (a folder, a FIFO, a device)
// is not read, and opening never waits.
bool read_whole_file(const std::string& path, std::string& bytes);
// Writes a temporary file in the target's folder, flushes it to disk and renames it over the
// target, so readers see the old or the new content, never a part. A symbolic link is
// followed and stays: the file it leads to is replaced, in that file's folder. A target
// without any write permission bit is read-only (for root too) and makes the write fail.
// With `in_place_fallback`, an existing file whose folder refuses the temporary file is
// written in place instead: the whole content is checked written, or the old one is put back.
bool write_file_atomic(
    const std::string& path, const std::string& bytes, const StepRunner& run, bool in_place_fallback = false);
// Writes like write_file_atomic, but a symbolic link at `path` is never followed: the new file
// replaces the link itself. For files the program owns in its own folders, where a planted
// link must not redirect the write. A new file gets the usual permissions (the umask applies).
bool write_own_file(const std::string& path, const std::string& bytes, const StepRunner& run);
// Makes sure a rename or removal in the folder of `path` survives a power cut.
void sync_folder_of(const std::string& path);
// Makes sure the content of a regular file (never followed through a link) is on disk.
bool sync_file(const std::string& path);
// Gives a regular file (never followed through a link) the permissions a new file gets from
// the umask (0666 less the umask, usually 0644). False when it cannot.
bool give_ordinary_mode(const std::string& path);

// Receives every byte a copy reads, in order (for a digest taken during the copy).
using ByteSink = std::function<void(const char* data, size_t size)>;
// Copies through a temporary file in the target's folder. With `replace` false an existing
// target makes the copy fail and stays untouched. With a `sink`, the bytes pass through the
// program once on their way and the sink sees each of them.
bool copy_file(const std::string& from, const std::string& to, bool replace, const StepRunner& run,
    const ByteSink& sink = {});

// Reads a regular file from start to end (a link at `path` is never followed), handing the
// bytes to `sink` in order, a step of `run` per piece. False when `path` names no regular file
// or a read fails.
bool read_plain_file(const std::string& path, const ByteSink& sink, const StepRunner& run);

enum class MoveResult { moved, target_exists, failed };
// Renames without ever replacing an existing target; across file systems it copies and then
// removes the source.
MoveResult move_file(const std::string& from, const std::string& to, const StepRunner& run);

// Sends a file to the user's Trash.
bool move_to_trash(const std::string& path);

// True when something (a file, a folder, a link, even a dangling one) has this name.
bool name_taken(const std::string& path);
// True when the name itself (never followed through a link) is a folder.
bool is_real_folder(const std::string& path);
// True when the name itself (never followed through a link) is a regular file.
bool is_plain_file(const std::string& path);

// True when both paths, followed through their links, name one file or folder (the same
// device and inode): a folder reached by a link, a bind mount or another spelling is the same.
bool same_file(const std::string& a, const std::string& b);

// Reads a small file of the program's own: a link at `path` is never followed, and a file of
// more than `limit` bytes (or no regular file) is not read. False then.
bool read_own_file(const std::string& path, std::string& bytes, size_t limit);

// Removes the temporary files that a copy or write left in `folder` when its program was
// killed before it could clean up (".xq-<pid>-<n>.tmp"): regular files only, and only those
// whose program is no longer running.
void remove_abandoned_temp_files(const std::string& folder);

// A claim on a file that programs sharing a folder honour: an exclusive advisory lock on the
// file (opened without following a link, not inherited by child programs). -1 when the file
// is no regular file or another holder has it; otherwise the descriptor holding the claim,
// which close_claim gives up.
int claim_file(const std::string& path);
void close_claim(int fd);
// True when `path` (not followed through a link) still names the file held by `fd`.
bool still_names(int fd, const std::string& path);

} // namespace xq::platform
