/*
 * Derives the program's folders and file name from the executable's path, converted from UTF-8 to
 * GBK. The run folder is kept under g_mutex and the other folders are built on it at each call, so
 * set_run_folder moves them too.
 */
#include "base/app_info.h"

#include "base/encoding.h"
#include "platform/process.h"

#include <mutex>

namespace xq {
namespace {

std::mutex g_mutex;
std::string g_run_folder; // guarded by g_mutex; empty until first asked or set

} // namespace

std::string run_folder()
{
    std::lock_guard lock(g_mutex);
    if (g_run_folder.empty()) {
        std::string exe = platform::executable_path();
        g_run_folder = utf8_to_gbk(exe.substr(0, exe.rfind('/')));
    }
    return g_run_folder;
}

void set_run_folder(const std::string& folder)
{
    std::lock_guard lock(g_mutex);
    // An empty folder makes the next run_folder() work it out from the executable again.
    g_run_folder = folder;
}

std::string data_folder()
{
    return run_folder() + "/data";
}
std::string bin_folder()
{
    return run_folder() + "/bin";
}
std::string settings_file()
{
    return data_folder() + "/liebian.ini";
}

std::string executable_name()
{
    std::string exe = platform::executable_path();
    return utf8_to_gbk(exe.substr(exe.rfind('/') + 1));
}

} // namespace xq
