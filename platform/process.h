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
// terminal and standard streams on /dev/null, in the current directory, as the leader of a
// new process group. Returns the process id, or -1 when it could not be started. The child
// is recorded as one of this program's own: only such children are ever signalled by
// end_child() and end_all_children(). It ends with this program, however the program ends
// (the kernel kills it with SIGKILL when the program is gone, after a kill -9 too); the thread
// that calls spawn_hidden may end before the child without ending it.
int spawn_hidden(const std::string& program, const std::vector<std::string>& args);

enum class WaitResult { exited, interrupted, timed_out, failed };
inline constexpr std::chrono::milliseconds kNoLimit { -1 };
// Waits for the child `pid` (started by spawn_hidden) to end and reaps it. Returns
// `interrupted` as soon as `wake_fd` (if >= 0) is signalled and `timed_out` once `limit`
// (unless kNoLimit) has passed; the child then keeps running and is reaped in the background
// when it ends. When the child cannot be waited for (`failed`), it is ended as by end_child()
// and reaped in the background, so it neither runs on unseen nor stays a zombie.
WaitResult wait_child(int pid, int wake_fd, int* exit_code, std::chrono::milliseconds limit = kNoLimit);

// Ends an own child started by spawn_hidden: SIGTERM to its whole process group now, SIGKILL
// to the group when the child has not ended within `grace`. Returns at once. Does nothing
// (false) for any id that is not a running own child, so nothing else is ever signalled.
bool end_child(int pid, std::chrono::milliseconds grace);
// Ends every own child still running as end_child() does and waits until all have been
// reaped, at most `grace` plus a moment for the SIGKILL to land (for the program's exit).
void end_all_children(std::chrono::milliseconds grace);
// True while `pid` is an own child that has not been reaped.
bool is_own_child(int pid);

// Starts a program detached (not waited for, not our child once started). It outlives this
// program.
bool spawn_detached(
    const std::string& program, const std::vector<std::string>& args, const std::string& working_dir);

// Ids of running processes whose executable's file name equals `name` (ASCII letter case
// ignored unless case_sensitive), in /proc order, skipping processes we may not signal.
std::vector<int> find_processes_by_name(const std::string& name, bool case_sensitive);
// Ends a process at once (SIGKILL); id 0 ends this program with exit code 0, after ending its
// own children. Ids below 0 (which kill() reads as process groups or "every process") are
// refused with false.
bool terminate_process(int pid);

// Path of the running executable.
std::string executable_path();
// Looks a bare program name up in PATH; empty when not found.
std::string find_in_path(const std::string& name);
bool is_executable_file(const std::string& path);

} // namespace xq::platform
