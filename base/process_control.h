#pragma once
// Starting outside programs and ending processes. Command lines and names are local text.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>
#include <string>
#include <vector>

namespace xq {

// Splits a command line by the Windows rules (quotes, backslashes before quotes, "" inside
// quotes); the first element is the program.
std::vector<std::string> split_command_line(const std::string& command_line);
// Starts the program named at the head of the command line, looked up in the run folder, the
// current folder, then PATH, without a shell or window, and waits until it ends. Returns
// whether it could be started and waited for (a program that cannot be waited for is ended
// and counts as not started); `exit_code` receives its exit code. On a job thread the process
// belongs to the job: the wait ends at once when the job is stopped (JobStopped), stop_job
// ends the process, and nothing is started after the stop. With a `limit`, a process still
// running when it has passed is ended and `exit_code` reads -1.
bool run_hidden_and_wait(const std::string& command_line, int* exit_code = nullptr,
    std::chrono::milliseconds limit = std::chrono::milliseconds(-1));
// How much of a child's error output run_hidden_in keeps: its last lines.
inline constexpr std::size_t kErrorTailBytes = 16 * 1024;
// As run_hidden_and_wait, with `working_dir` (local text) as the child's own current folder
// (the program's own never changes): relative names of the command line resolve there, and the
// program is looked up in the run folder, that folder, then PATH. The last kErrorTailBytes of
// what the child writes to its error output go to `error_tail` when it is given.
bool run_hidden_in(const std::string& command_line, const std::string& working_dir, int* exit_code = nullptr,
    std::string* error_tail = nullptr, std::chrono::milliseconds limit = std::chrono::milliseconds(-1));
// As run_hidden_in without a limit, handing what the child writes to its standard output to
// `on_output` as it arrives (on the calling thread, while the child runs): a program's own
// progress report ("ffmpeg -progress pipe:1").
bool run_hidden_watching(const std::string& command_line, const std::string& working_dir, int* exit_code,
    std::string* error_tail, const std::function<void(std::string_view)>& on_output);
// The program a command line run in `working_dir` (local text; "" for the current folder)
// would start, as run_hidden_in looks it up (UTF-8 path; "" when there is none).
std::string program_of(const std::string& command_line, const std::string& working_dir);
// The last line of a program's error output that says something (ffmpeg's closing lines that
// say only that the run failed, "Conversion failed!" and the like, and its figures, the
// progress line, the summary and the encoders' closing statistics, give way to the line before
// them), as local text of at most kReasonBytes (bounded_text); "" when there is none.
std::string last_error_line(const std::string& error_output);
// Runs a system program (`program` with a folder part as it is, a bare name from PATH only)
// with `args` (local text), as run_hidden_and_wait does, and keeps at most `max_output` bytes of
// what it writes to its standard output in `output`. True when it ran to its end within
// `limit`; one still running then is ended, and false is returned. A stop of the job ends it
// at once (JobStopped).
bool run_hidden_for_output(const std::string& program, const std::vector<std::string>& args,
    std::string& output, std::size_t max_output, std::chrono::milliseconds limit, int* exit_code = nullptr);
// Ends the first running process whose executable file name equals `name`; true when one was
// ended. It signals whatever process has that name, whoever started it: use it only on names
// that belong to this program alone.
bool kill_process_by_name(const std::string& name, bool case_sensitive = false);
// Ends a process at once; 0 ends this program with exit code 0. Ids below 0 are refused.
bool terminate_process(int pid);

} // namespace xq
