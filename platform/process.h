#pragma once
// Operating-system processes and wake-up events. Texts here are UTF-8 (file system edge).

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace xq::platform {

// A descriptor that poll() sees as readable once signalled. Used to wake blocking waits.
int make_wake_fd();
void signal_wake_fd(int fd);
void close_wake_fd(int fd);

// Starts `program` (an existing executable path) with `args` (not counting argv[0]) with no
// terminal and standard streams on /dev/null, in the current directory. Returns the process
// id, or -1 when it could not be started.
int spawn_hidden(const std::string& program, const std::vector<std::string>& args);

enum class WaitResult { exited, interrupted, failed };
// Waits for the child `pid` to end. Returns `interrupted` as soon as `wake_fd` (if >= 0) is
// signalled; the child then keeps running and is reaped in the background when it ends.
WaitResult wait_child(int pid, int wake_fd, int* exit_code);

// Starts a program detached (not waited for, not our child once started).
bool spawn_detached(const std::string& program, const std::vector<std::string>& args,
                    const std::string& working_dir);

// Ids of running processes whose executable's file name equals `name` (ASCII letter case
// ignored unless case_sensitive), in /proc order, skipping processes we may not signal.
std::vector<int> find_processes_by_name(const std::string& name, bool case_sensitive);
// Ends a process at once (SIGKILL); id 0 ends this program with exit code 0.
bool terminate_process(int pid);

// Path of the running executable.
std::string executable_path();
// Looks a bare program name up in PATH; empty when not found.
std::string find_in_path(const std::string& name);
bool is_executable_file(const std::string& path);

} // namespace xq::platform
