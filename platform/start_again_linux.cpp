/*
 * Restarts the running program in place through execv, with the command line saved at start-up,
 * and carries the number of tries into the new start in an environment variable that start_tries
 * reads there.
 */
#include "platform/start_again.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace xq::platform {
namespace {

constexpr const char* kTriesVar = "XQ_MV_START_TRIES";

std::vector<std::string> g_arguments; // set once at start, before other threads exist

} // namespace

void remember_command_line(int argc, char** argv)
{
    g_arguments.assign(argv, argv + argc);
}

int start_tries()
{
    const char* v = std::getenv(kTriesVar);
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : 0;
}

void forget_start_tries()
{
    ::unsetenv(kTriesVar);
}

void start_again()
{
    if (g_arguments.empty()) {
        return;
    }
    ::setenv(kTriesVar, std::to_string(start_tries() + 1).c_str(), 1);
    std::vector<char*> argv;
    for (std::string& a : g_arguments) {
        argv.push_back(a.data());
    }
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
}

} // namespace xq::platform
