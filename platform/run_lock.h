#pragma once
// One program per run folder. Two programs in one folder share `bin` and `data`: each pass of
// one clears the other's temporary files and both write the same lists, so they wreck each
// other's work. The program holds an exclusive lock on a file in its data folder for its whole
// life. The system drops the lock on any exit (kill -9, a crash, a power cut), so a lock file
// left behind never blocks a later start. Paths are UTF-8 (file system edge).

#include <chrono>
#include <string>

namespace xq::platform {

enum class LockResult {
    taken, // this process holds the lock until it ends
    held_elsewhere, // another process holds it
    unavailable, // the file system cannot lock files at all
    refused, // the lock file cannot be had (see `error`): the program must not go on
};

// Takes the lock on the file `path`, trying again until `wait` has passed (zero: one try). The
// name must hold a regular file of its own, reached without a link: a missing file is made; a
// link (to anything, or nowhere), a FIFO, a socket, a device or an empty folder there is removed
// (never followed) and a new regular file made in its place. Two programs doing this at once
// never remove each other's new file: the removal is made under a lock of the folder. A taken
// lock stays held until the process ends; the descriptor is closed in the programs this one
// starts, so no child keeps the lock. Taking a lock this process already holds succeeds at once.
// Called before other threads depend on it (at start-up).
//
// `refused` when no lock file can be had: a folder holding files has the name (ENOTEMPTY), or
// the file cannot be opened or made (EACCES, EROFS, …); the reason's errno goes to `error`.
LockResult hold_lock_for_life(const std::string& path, std::chrono::milliseconds wait, int* error = nullptr);
// True when some process holds a lock on the file `path` (a link there is not followed). Asked
// without taking the lock (the system's list of locks is read), so a program starting meanwhile
// is never turned away by the question.
bool lock_is_held(const std::string& path);

} // namespace xq::platform
