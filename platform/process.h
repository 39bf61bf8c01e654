#pragma once
// Operating-system processes and wake-up events. Texts here are UTF-8 (file system edge).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xq::platform {

// A descriptor that poll() sees as readable once signalled. Used to wake blocking waits.
int make_wake_fd();
void signal_wake_fd(int fd);
void close_wake_fd(int fd);

// What a child is started with.
struct SpawnPlan {
    std::string program; // an existing executable path
    std::vector<std::string> args; // not counting argv[0]
    // The child's own current folder ("" keeps ours). It is set in the child only: the
    // program's current folder never changes.
    std::string working_dir;
    // "NAME=value" entries set for the child over the program's own environment.
    std::vector<std::string> environment;
    // Where the child's standard output goes (a pipe's write end, see make_output_pipe); -1 for
    // /dev/null. The descriptor stays the caller's to close.
    int output_fd = -1;
    // Where the child's standard error goes, as output_fd; -1 for /dev/null.
    int error_fd = -1;
};

// Starts `plan.program` with no terminal, standard input on /dev/null (output and error as
// `plan.output_fd` and `plan.error_fd` say), as the leader of a new process group. Returns the process id, or
// -1 when it could not be started. The child is recorded as one of this program's own: only such children are
// ever signalled by end_child() and end_all_children(). It ends with this program, however the program ends
// (the kernel kills it with SIGKILL when the program is gone, after a kill -9 too); the thread that calls
// spawn_hidden may end before the child without ending it.
int spawn_hidden(const SpawnPlan& plan);
// The same for `program` with `args`, in the current folder, output on /dev/null.
int spawn_hidden(const std::string& program, const std::vector<std::string>& args);

enum class WaitResult { exited, interrupted, timed_out, failed };
inline constexpr std::chrono::milliseconds kNoLimit { -1 };
// Waits for the child `pid` (started by spawn_hidden) to end and reaps it. Returns
// `interrupted` as soon as `wake_fd` (if >= 0) is signalled and `timed_out` once `limit`
// (unless kNoLimit) has passed; the child then keeps running and is reaped in the background
// when it ends. When the child cannot be waited for (`failed`), it is ended as by end_child()
// and reaped in the background, so it neither runs on unseen nor stays a zombie.
WaitResult wait_child(int pid, int wake_fd, int* exit_code, std::chrono::milliseconds limit = kNoLimit);
// What of a child's output a wait keeps when there is more than it keeps.
enum class Keep { first, last };
// As wait_child, reading meanwhile what the child writes into the pipe `read_fd` (see
// make_output_pipe) into `out`: at most `max_kept` bytes, the first or the last ones; the rest
// is read and dropped, so the child never blocks on a full pipe. Once the child has ended, what
// is left in the pipe is read too (a program it started and left running is not waited for).
WaitResult wait_child_reading(int pid, int wake_fd, int* exit_code, std::chrono::milliseconds limit,
    int read_fd, std::string& out, std::size_t max_kept, Keep keep);
// As wait_child_reading, handing meanwhile what the child writes into a second pipe `watch_fd`
// (-1 for none) to `on_watch` as it arrives, on the waiting thread (a progress report read while
// the child runs).
WaitResult wait_child_watching(int pid, int wake_fd, int* exit_code, std::chrono::milliseconds limit,
    int read_fd, std::string& out, std::size_t max_kept, Keep keep, int watch_fd,
    const std::function<void(std::string_view)>& on_watch);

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
// program. False when it could not be started or its program could not be run.
bool spawn_detached(const SpawnPlan& plan);
bool spawn_detached(
    const std::string& program, const std::vector<std::string>& args, const std::string& working_dir);

// How many times starting a child has met the end of the descriptors (EMFILE, ENFILE: this
// program's or the system's) since the program started. A failure that meets it is none of the
// child's or its input's doing.
std::uint64_t descriptor_shortages();
// True when this program cannot open a few descriptors now (EMFILE, ENFILE).
bool descriptors_short();

// A pipe for a child's output: both ends close-on-exec (spawn_hidden gives the child its own
// copy of the write end), the read end non-blocking. False when none could be made.
bool make_output_pipe(int& read_fd, int& write_fd);
void close_fd(int fd);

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
