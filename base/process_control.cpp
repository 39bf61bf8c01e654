#include "base/process_control.h"

#include "base/app_info.h"
#include "base/encoding.h"
#include "base/job.h"
#include "base/text_util.h"
#include "platform/process.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string_view>

namespace xq {
namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// A line of ffmpeg's figures rather than of what went wrong: the progress line ("frame=…",
// "size=…"), the summary ("video:…kB audio:…kB … muxing overhead: …") and what an encoder
// reports as it closes ("[libx264 @ 0x…] kb/s:…", "[aac @ 0x…] Qavg: …").
bool is_encoder_figures(std::string_view line)
{
    if (line.starts_with("frame=") || line.starts_with("size=") || line.starts_with("video:")
        || line.find("muxing overhead") != std::string_view::npos) {
        return true;
    }
    const size_t at = line.find(" @ 0x");
    const size_t close = line.find("] ");
    if (!line.starts_with("[") || at == std::string_view::npos || close == std::string_view::npos
        || at > close) {
        return false;
    }
    const std::string_view said = line.substr(close + 2);
    static const char* const figures[]
        = { "frame I:", "frame P:", "frame B:", "consecutive B-frames:", "mb I ", "mb P ", "mb B ",
              "8x8 transform", "coded y,", "i16 ", "i8 ", "i4 ", "i8c ", "Weighted P-Frames:", "ref P ",
              "ref B ", "kb/s:", "final ratefactor:", "direct mvs", "field mbs", "Qavg:" };
    return said.ends_with("frames left in the queue on closing")
        || std::any_of(
            std::begin(figures), std::end(figures), [&](const char* f) { return said.starts_with(f); });
}

// The program named at the head of a command line: the run folder, then the child's working
// folder (the current folder when it has none of its own), then PATH. Names with a folder part are taken as
// they are.
std::string find_program(const std::string& name_utf8, const std::string& working_dir_utf8)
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
    const std::filesystem::path folder = working_dir_utf8.empty() ? std::filesystem::current_path(ec)
                                                                  : std::filesystem::path(working_dir_utf8);
    std::string in_current = (folder / name_utf8).string();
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

namespace {

// What run_plan keeps of a child's output or error.
struct Captured {
    std::string* into = nullptr; // nullptr: nothing is read, the stream goes to /dev/null
    bool error = false; // the error stream, not the output
    std::size_t max = 0;
    platform::Keep keep = platform::Keep::first;
    // Given: what the child writes to its standard output, as it arrives (with `error` only).
    std::function<void(std::string_view)> on_output;
};

enum class RunEnd { not_started, exited, timed_out };

// Starts `plan` and waits for it. On a job thread the process belongs to the job: the wait ends
// at once when the job is stopped (JobStopped), stop_job ends the process, and nothing is
// started after the stop. With a `limit`, a process still running when it has passed is ended.
// A process that cannot be waited for is ended and counts as not started.
RunEnd run_plan(
    platform::SpawnPlan plan, std::chrono::milliseconds limit, int* exit_code, const Captured& captured)
{
    int read_end = -1;
    int& write_end = captured.error ? plan.error_fd : plan.output_fd;
    int watch_end = -1;
    int watch_write_end = -1;
    if (captured.into) {
        captured.into->clear();
        if (!platform::make_output_pipe(read_end, write_end)) {
            return RunEnd::not_started;
        }
    }
    // The pipes' ends are this call's own, whatever happens to the start.
    struct Closer {
        int& a;
        int& b;
        ~Closer()
        {
            platform::close_fd(a);
            platform::close_fd(b);
        }
    } closer { read_end, write_end };
    const bool watch = captured.error && captured.on_output;
    if (watch) {
        if (!platform::make_output_pipe(watch_end, watch_write_end)) {
            return RunEnd::not_started;
        }
        plan.output_fd = watch_write_end;
    }
    Closer watch_closer { watch_end, watch_write_end };
    Job* job = current_job();
    // Starting is an outward action: a stopped job starts nothing, and a job that is stopped
    // later finds the process in its list and ends it.
    const int pid = job_act([&] {
        const int started = platform::spawn_hidden(plan);
        if (job && started > 0) {
            job->add_process(started);
        }
        return started;
    });
    // The child holds its own copy of the write ends.
    platform::close_fd(write_end);
    write_end = -1;
    if (watch) {
        platform::close_fd(watch_write_end);
        watch_write_end = -1;
    }
    if (pid < 0) {
        return RunEnd::not_started;
    }
    int code = -1;
    std::string ignored;
    const auto result = platform::wait_child_watching(pid, job ? job->wake_fd() : -1, &code, limit, read_end,
        captured.into ? *captured.into : ignored, captured.max, captured.keep, watch_end, captured.on_output);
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
        return RunEnd::not_started; // it has been ended and is reaped in the background
    }
    if (exit_code) {
        *exit_code = result == platform::WaitResult::exited ? code : -1;
    }
    return result == platform::WaitResult::exited ? RunEnd::exited : RunEnd::timed_out;
}

// The program and arguments of a command line, found as find_program finds them; the program
// is "" when there is none.
platform::SpawnPlan plan_of(const std::string& command_line, const std::string& working_dir_utf8)
{
    platform::SpawnPlan plan;
    const auto parts = split_command_line(command_line);
    if (parts.empty() || parts.front().empty()) {
        return plan;
    }
    plan.program = find_program(gbk_to_utf8(parts.front()), working_dir_utf8);
    for (size_t i = 1; i < parts.size(); ++i) {
        plan.args.push_back(gbk_to_utf8(parts[i]));
    }
    plan.working_dir = working_dir_utf8;
    return plan;
}

} // namespace

bool run_hidden_and_wait(const std::string& command_line, int* exit_code, std::chrono::milliseconds limit)
{
    const platform::SpawnPlan plan = plan_of(command_line, std::string());
    return !plan.program.empty() && run_plan(plan, limit, exit_code, {}) != RunEnd::not_started;
}

bool run_hidden_in(const std::string& command_line, const std::string& working_dir, int* exit_code,
    std::string* error_tail, std::chrono::milliseconds limit)
{
    const platform::SpawnPlan plan = plan_of(command_line, gbk_to_utf8(working_dir));
    if (plan.program.empty()) {
        return false;
    }
    Captured captured;
    if (error_tail) {
        captured = Captured { error_tail, true, kErrorTailBytes, platform::Keep::last, {} };
    }
    return run_plan(plan, limit, exit_code, captured) != RunEnd::not_started;
}

bool run_hidden_watching(const std::string& command_line, const std::string& working_dir, int* exit_code,
    std::string* error_tail, const std::function<void(std::string_view)>& on_output)
{
    const platform::SpawnPlan plan = plan_of(command_line, gbk_to_utf8(working_dir));
    if (plan.program.empty()) {
        return false;
    }
    std::string ignored;
    const Captured captured { error_tail ? error_tail : &ignored, true, error_tail ? kErrorTailBytes : 0,
        platform::Keep::last, on_output };
    return run_plan(plan, std::chrono::milliseconds(-1), exit_code, captured) != RunEnd::not_started;
}

bool run_hidden_for_output(const std::string& program, const std::vector<std::string>& args,
    std::string& output, std::size_t max_output, std::chrono::milliseconds limit, int* exit_code)
{
    output.clear();
    const std::string name = gbk_to_utf8(program);
    platform::SpawnPlan plan;
    plan.program = name.find('/') != std::string::npos
        ? (platform::is_executable_file(name) ? name : std::string())
        : platform::find_in_path(name);
    if (plan.program.empty()) {
        return false;
    }
    for (const std::string& a : args) {
        plan.args.push_back(gbk_to_utf8(a));
    }
    return run_plan(
               plan, limit, exit_code, Captured { &output, false, max_output, platform::Keep::first, {} })
        == RunEnd::exited;
}

std::string program_of(const std::string& command_line, const std::string& working_dir)
{
    return plan_of(command_line, gbk_to_utf8(working_dir)).program;
}

std::string last_error_line(const std::string& error_output)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < error_output.size()) {
        const size_t end = error_output.find_first_of("\r\n", at);
        const std::string line
            = trim_blanks(error_output.substr(at, end == std::string::npos ? end : end - at));
        if (!line.empty()) {
            lines.push_back(line);
        }
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    // ffmpeg ends a failed run with lines that say only that it failed (the run, the output
    // stream, the options) and with its figures (the progress line, the summary, the encoders'
    // closing statistics); the line before them says why.
    static const char* const generic[] = { "Conversion failed!", "Error initializing output stream",
        "Error parsing global options", "Device creation failed", "Failed to set value" };
    while (lines.size() > 1 && (std::any_of(std::begin(generic), std::end(generic), [&](const char* g) {
        return lines.back().starts_with(g);
    }) || is_encoder_figures(lines.back()))) {
        lines.pop_back();
    }
    return lines.empty() ? std::string() : bounded_text(utf8_to_gbk(lines.back()));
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
