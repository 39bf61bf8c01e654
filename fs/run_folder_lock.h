#pragma once
// The run folder's lock: one program per run folder (platform/run_lock.h says why). Every way
// the program starts (with windows or without) takes it before it writes anything to `bin` or
// `data`.

#include "platform/run_lock.h"

#include <chrono>
#include <string>

namespace xq {

// Set (to a value that is not empty) in the environment of a new start that the old program makes while it is
// still ending (a restart, an update): the new start then waits for the lock a moment instead
// of giving up at once. Users never need it.
inline constexpr const char* kWaitForRunLockVariable = "XQ_MV_WAIT_FOR_RUN_LOCK";
// How long such a start waits, before the time scale.
inline constexpr std::chrono::seconds kRunLockWait { 10 };

// data folder + "/run.lock" (local text).
std::string run_lock_path();
// Makes the data folder and takes the lock for the rest of the program's life; waits
// kRunLockWait (time-scaled) when the start was asked to wait. The variable is removed from
// the environment, so that programs this one starts do not inherit it. A lock file that cannot
// be had is `refused`, and `problem` (when given) says why, with the file's path (local text):
// the program then ends, as when another program holds the folder. Only a file system that
// cannot lock at all lets it go on without the lock (`unavailable`).
platform::LockResult take_run_folder_lock(std::string* problem = nullptr);

} // namespace xq
