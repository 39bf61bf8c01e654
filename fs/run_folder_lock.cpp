#include "fs/run_folder_lock.h"

#include "base/app_info.h"
#include "base/job.h"
#include "fs/file_ops.h"

#include <cstdio>
#include <cstdlib>

namespace xq {

std::string run_lock_path()
{
    return data_folder() + "/run.lock";
}

platform::LockResult take_run_folder_lock()
{
    const char* asked = std::getenv(kWaitForRunLockVariable);
    const bool wait = asked && *asked;
    ::unsetenv(kWaitForRunLockVariable);
    make_folders(data_folder());
    const std::string path = fs_path(run_lock_path());
    const platform::LockResult first = platform::hold_lock_for_life(path, std::chrono::milliseconds(0));
    if (first != platform::LockResult::held_elsewhere || !wait) {
        return first;
    }
    std::fprintf(
        stderr, "xq_mv: the program before this one still holds the run folder; waiting for it to end\n");
    return platform::hold_lock_for_life(path, scaled(kRunLockWait));
}

} // namespace xq
