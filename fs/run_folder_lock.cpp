/*
 * Takes the lock that keeps a second program out of the run folder, and words a failure for the
 * user. take_run_folder_lock makes the folder, tries once without waiting and, if the environment
 * asks for it, again with a time limit; lock_problem turns the error number of a refusal into the
 * text.
 */
#include "fs/run_folder_lock.h"

#include "base/app_info.h"
#include "base/encoding.h"
#include "base/job.h"
#include "fs/file_ops.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace xq {

std::string run_lock_path()
{
    return data_folder() + "/run.lock";
}

namespace {

// Why the lock file cannot be had (local text).
std::string lock_problem(int error)
{
    std::string why;
    switch (error) {
    case ENOTEMPTY:
    case EEXIST:
        why = gbk("它的位置被一个不空的文件夹占用，请把这个文件夹移走");
        break;
    case EACCES:
    case EPERM:
        why = gbk("没有权限创建或打开它");
        break;
    case EROFS:
        why = gbk("数据文件夹所在的磁盘只读");
        break;
    default:
        why = utf8_to_gbk(std::strerror(error));
        break;
    }
    return gbk("运行锁文件无法使用（") + why + gbk("），所以本程序现在退出：") + run_lock_path();
}

} // namespace

platform::LockResult take_run_folder_lock(std::string* problem)
{
    const char* asked = std::getenv(kWaitForRunLockVariable);
    // Worked out before unsetenv, as the pointer from getenv must not be used once the variable is
    // gone. A variable that is set but empty counts as not asked.
    const bool wait = asked && *asked;
    ::unsetenv(kWaitForRunLockVariable);
    make_folders(data_folder());
    const std::string path = fs_path(run_lock_path());
    int error = 0;
    platform::LockResult result = platform::hold_lock_for_life(path, std::chrono::milliseconds(0), &error);
    if (result == platform::LockResult::held_elsewhere && wait) {
        std::fprintf(
            stderr, "xq_mv: the program before this one still holds the run folder; waiting for it to end\n");
        // Writes to the same result and error, so the text below fits whichever try came last.
        result = platform::hold_lock_for_life(path, scaled(kRunLockWait), &error);
    }
    if (result == platform::LockResult::refused && problem) {
        *problem = lock_problem(error);
    }
    return result;
}

} // namespace xq
