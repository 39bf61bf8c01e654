#pragma once
// Starting outside programs and ending processes. Command lines and names are local text.

#include <string>
#include <vector>

namespace xq {

// Splits a command line by the Windows rules (quotes, backslashes before quotes, "" inside
// quotes); the first element is the program.
std::vector<std::string> split_command_line(const std::string& command_line);
// Starts the program named at the head of the command line, looked up in the run folder, the
// current folder, then PATH, without a shell or window, and waits until it ends. Returns
// whether it could be started; `exit_code` receives its exit code. On a job thread the wait
// ends at once when the job is stopped (JobStopped; the process keeps running), and nothing
// is started after the stop.
bool run_hidden_and_wait(const std::string& command_line, int* exit_code = nullptr);
// Ends the first running process whose executable file name equals `name` ("ffmpeg");
// true when one was ended.
bool kill_process_by_name(const std::string& name, bool case_sensitive = false);
// Ends a process at once; 0 ends this program with exit code 0.
bool terminate_process(int pid);

} // namespace xq
