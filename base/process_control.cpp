#include "base/process_control.h"

#include "base/app_info.h"
#include "base/encoding.h"
#include "base/job.h"
#include "platform/process.h"

#include <algorithm>
#include <filesystem>

namespace xq {
namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// The program named at the head of a command line: the run folder, then the current
// folder, then PATH. Names with a folder part are taken as they are.
std::string find_program(const std::string& name_utf8)
{
    if (name_utf8.empty()) {
        return {};
    }
    if (name_utf8.find('/') != std::string::npos) {
        return platform::is_executable_file(name_utf8) ? name_utf8 : std::string();
    }
    std::string in_run_folder = gbk_to_utf8(run_folder()) + "/" + name_utf8;
    if (platform::is_executable_file(in_run_folder)) {
        return in_run_folder;
    }
    std::error_code ec;
    std::string in_current = (std::filesystem::current_path(ec) / name_utf8).string();
    if (!ec && platform::is_executable_file(in_current)) {
        return in_current;
    }
    return platform::find_in_path(name_utf8);
}

} // namespace

std::vector<std::string> split_command_line(const std::string& line)
{
    std::vector<std::string> args;
    size_t i = 0;
    const size_t n = line.size();
    // The program name: up to the next quote when it begins with one, else up to a blank.
    // Backslashes carry no meaning in it.
    std::string program;
    if (i < n && line[i] == '"') {
        ++i;
        while (i < n && line[i] != '"') {
            program += line[i++];
        }
        if (i < n) {
            ++i;
        }
    } else {
        while (i < n && !is_blank(line[i])) {
            program += line[i++];
        }
    }
    args.push_back(program);
    while (true) {
        while (i < n && is_blank(line[i])) {
            ++i;
        }
        if (i >= n) {
            break;
        }
        std::string arg;
        bool quoted = false;
        while (i < n && (quoted || !is_blank(line[i]))) {
            if (line[i] == '\\') {
                size_t slashes = 0;
                while (i < n && line[i] == '\\') {
                    ++slashes;
                    ++i;
                }
                if (i < n && line[i] == '"') {
                    arg.append(slashes / 2, '\\');
                    if (slashes % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(slashes, '\\');
                }
            } else if (line[i] == '"') {
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    arg += '"'; // "" inside quotes is one literal quote
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg += line[i++];
            }
        }
        args.push_back(arg);
    }
    return args;
}

bool run_hidden_and_wait(const std::string& command_line, int* exit_code, std::chrono::milliseconds limit)
{
    const auto parts = split_command_line(command_line);
    if (parts.empty() || parts.front().empty()) {
        return false;
    }
    const std::string program = find_program(gbk_to_utf8(parts.front()));
    if (program.empty()) {
        return false;
    }
    std::vector<std::string> args;
    for (size_t i = 1; i < parts.size(); ++i) {
        args.push_back(gbk_to_utf8(parts[i]));
    }
    Job* job = current_job();
    // Starting is an outward action: a stopped job starts nothing, and a job that is stopped
    // later finds the process in its list and ends it.
    const int pid = job_act([&] {
        const int started = platform::spawn_hidden(program, args);
        if (job && started > 0) {
            job->add_process(started);
        }
        return started;
    });
    if (pid < 0) {
        return false;
    }
    int code = -1;
    const auto result = platform::wait_child(pid, job ? job->wake_fd() : -1, &code, limit);
    if (result == platform::WaitResult::interrupted) {
        throw JobStopped {}; // stop_job has ended the process
    }
    if (result == platform::WaitResult::timed_out) {
        platform::end_child(pid, kProcessEndGrace);
    }
    if (job) {
        job->remove_process(pid);
    }
    if (result == platform::WaitResult::failed) {
        return false; // it has been ended and is reaped in the background
    }
    if (exit_code) {
        *exit_code = result == platform::WaitResult::exited ? code : -1;
    }
    return true;
}

bool run_hidden_for_output(const std::string& program, const std::vector<std::string>& args,
    std::string& output, std::size_t max_output, std::chrono::milliseconds limit, int* exit_code)
{
    output.clear();
    const std::string name = gbk_to_utf8(program);
    const std::string path = name.find('/') != std::string::npos
        ? (platform::is_executable_file(name) ? name : std::string())
        : platform::find_in_path(name);
    if (path.empty()) {
        return false;
    }
    platform::ProcessSpec spec;
    spec.program = path;
    for (const std::string& a : args) {
        spec.args.push_back(gbk_to_utf8(a));
    }
    int read_end = -1;
    if (!platform::make_output_pipe(read_end, spec.output_fd)) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Job* job = current_job();
    int pid = -1;
    try {
        pid = job_act([&] {
            const int started = platform::spawn_hidden(spec);
            if (job && started > 0) {
                job->add_process(started);
            }
            return started;
        });
    } catch (...) {
        platform::close_fd(read_end);
        platform::close_fd(spec.output_fd);
        throw;
    }
    // The child holds its own copy: the pipe reads as closed once the child has ended.
    platform::close_fd(spec.output_fd);
    if (pid < 0) {
        platform::close_fd(read_end);
        return false;
    }
    const int wake = job ? job->wake_fd() : -1;
    const platform::ReadResult read
        = platform::read_until_closed(read_end, wake, deadline, output, max_output);
    platform::close_fd(read_end);
    // Once its output has closed, the child is waited for until the deadline; otherwise not
    // at all. A child not waited for to its end is reaped in the background.
    std::chrono::milliseconds wait_limit { 0 };
    if (read == platform::ReadResult::closed) {
        wait_limit = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now()),
            std::chrono::milliseconds(0));
    }
    int code = -1;
    const platform::WaitResult result
        = platform::wait_child(pid, read == platform::ReadResult::interrupted ? -1 : wake, &code, wait_limit);
    if (read == platform::ReadResult::interrupted || result == platform::WaitResult::interrupted) {
        throw JobStopped {}; // stop_job has ended the process
    }
    if (result == platform::WaitResult::timed_out) {
        platform::end_child(pid, kProcessEndGrace);
    }
    if (job) {
        job->remove_process(pid);
    }
    if (exit_code) {
        *exit_code = result == platform::WaitResult::exited ? code : -1;
    }
    return result == platform::WaitResult::exited;
}

bool kill_process_by_name(const std::string& name, bool case_sensitive)
{
    const auto pids = platform::find_processes_by_name(gbk_to_utf8(name), case_sensitive);
    return !pids.empty() && platform::terminate_process(pids.front());
}

bool terminate_process(int pid)
{
    return pid >= 0 && platform::terminate_process(pid);
}

} // namespace xq
