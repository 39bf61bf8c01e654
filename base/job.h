#pragma once
// Background jobs and waits.
//
// A job is one thread running one routine. Stopping is cooperative and immediate: stop_job
// raises the job's flag and wakes whatever the job waits on (a delay, a child process, a
// transfer, a control operation queued to the UI thread). Every outward action of a job
// (control operations, starting processes, writing or moving files, sending requests) goes
// through job_act(), which runs the action only while the job has not been stopped, under
// the job's action lock; stop_job takes the same lock. So once stop_job has returned, the job
// changes nothing outside itself. The job's thread then unwinds by the JobStopped exception
// thrown from its next checkpoint; threads are never killed.
//
// A job knows the processes it started (run_hidden_and_wait records them): stop_job ends
// them, each with its whole process group (SIGTERM, then SIGKILL after a short grace), and
// stop_all_jobs, called when the program closes, ends every process the program started.
// No other process is ever signalled.
//
// Every job has an owner that stops it. A window keeps a JobOwner for the jobs it starts, so
// closing the window stops its own jobs and leaves other windows' jobs running. A job started
// from inside a job belongs to the owner of the starting job (a notice sent for a worker ends
// with the worker's window); a job started elsewhere without an owner belongs to the program,
// whose exit stops it (stop_all_jobs).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace xq {

class Job;
class JobOwner;
using JobHandle = std::shared_ptr<Job>;

// Thrown inside a stopped job's thread at its next checkpoint; caught by start_job's wrapper.
struct JobStopped { };

class Job : public std::enable_shared_from_this<Job> {
public:
    Job();
    ~Job();
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    bool stopped() const { return m_stopped.load(std::memory_order_acquire); }
    bool finished() const { return m_finished.load(std::memory_order_acquire); }
    // A file descriptor that becomes readable once the job is stopped (for poll()).
    int wake_fd() const { return m_wake_fd; }

    // Sleeps up to `ms`; returns false early when the job is stopped.
    bool sleep_for(std::chrono::milliseconds ms);
    // Waits until the routine has returned; false on time-out.
    bool wait_finished(std::chrono::milliseconds ms);

    // The processes the job has started and not yet seen end. add_process is called in the
    // same outward action that starts the process, so a stop either comes before the start or
    // finds the process listed.
    void add_process(int pid);
    void remove_process(int pid);
    // True when every process a stop of the job ended has been reaped (also before any stop).
    bool stopped_processes_gone();

    struct Owned; // the jobs of one owner

private:
    friend JobHandle start_job(std::function<void()> routine);
    friend class JobOwner;
    friend void stop_job(const JobHandle& job);
    friend class JobAction;
    friend void run_on_ui(const std::function<void()>& fn);
    friend void post_to_ui(std::function<void()> fn);

    std::recursive_mutex m_action_mutex; // held by an outward action and by stop_job
    std::mutex m_wait_mutex; // guards the condition waits below
    std::condition_variable_any m_wait_cv;
    std::atomic<bool> m_stopped { false };
    std::atomic<bool> m_finished { false };
    int m_wake_fd = -1;
    std::vector<int> m_processes; // guarded by m_action_mutex
    std::vector<int> m_stopped_processes; // ended by a stop, maybe not yet reaped (guarded by m_wait_mutex)
    std::shared_ptr<Owned> m_owner; // null for the program's jobs; set before the thread starts
};

// Starts `routine` on a new thread at once and returns without waiting. The job belongs to
// the owner of the innermost JobOwner::Scope on this thread, else to the owner of the calling
// job, else to the program. Starting a job is an outward action of the calling job: a job
// that has been stopped starts none (the handle it gets is of a job stopped and finished
// before it ran).
JobHandle start_job(std::function<void()> routine);
// Called on a job's thread with the text of an exception that escaped the job's routine (the
// job then ends as if it had returned). Without a handler the text goes to standard error.
void set_job_error_handler(std::function<void(const std::string& what)> handler);

// Grace a process that is being ended gets between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds kProcessEndGrace { 2000 };

// Ends the job at once (see the header comment), with the processes it started. Does
// nothing for an ended or empty handle.
void stop_job(const JobHandle& job);
// Stops every job that is still running and waits up to `ms` for their threads to end; then
// ends every process the program started and waits (up to the grace) until they are gone.
void stop_all_jobs(std::chrono::milliseconds ms);

// The jobs of one window (or of another part that ends before the program): they are stopped
// together by stop_jobs and by the owner's end. UI thread only.
class JobOwner {
public:
    JobOwner();
    // Stops the owner's jobs without waiting for their threads.
    ~JobOwner();
    JobOwner(const JobOwner&) = delete;
    JobOwner& operator=(const JobOwner&) = delete;

    // Starts `routine` as a job of this owner.
    JobHandle start(std::function<void()> routine);
    // Stops every job of this owner, with the jobs they started, and waits up to `ms` for their
    // threads to end. A job that one of them starts meanwhile is stopped before it runs. Jobs
    // started after the call returns run as usual (a window can be shown again).
    void stop_jobs(std::chrono::milliseconds ms = std::chrono::milliseconds(0));

    // While it lives, start_job on this thread starts jobs of `owner`: for code that starts its
    // job itself (a button's toggle).
    class Scope {
    public:
        explicit Scope(JobOwner& owner);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<Job::Owned> m_previous;
    };

private:
    std::shared_ptr<Job::Owned> m_owned;
};

// The job of the calling thread, or nullptr on the UI thread and other plain threads.
Job* current_job();
// Throws JobStopped when the calling thread's job has been stopped.
void job_checkpoint();

// Holds the calling job's action lock for the scope, after checking the job is not stopped
// (throws JobStopped otherwise). Outside a job it does nothing. Actions done under it are
// atomic with respect to stop_job.
class JobAction {
public:
    JobAction();
    ~JobAction();
    JobAction(const JobAction&) = delete;
    JobAction& operator=(const JobAction&) = delete;

private:
    Job* m_job;
};

template <typename F> decltype(auto) job_act(F&& action)
{
    JobAction guard;
    return std::forward<F>(action)();
}

// Waits amount × unit (0 ms, 1 s, 2 min, 3 h). On the UI thread it serves events during the
// wait; on a job thread it sleeps and throws JobStopped when the job is stopped.
bool delay_with_events(std::int64_t amount, int unit = 0);
// Serves pending UI events on the UI thread; on a job thread it is only a checkpoint.
void process_events();

// Waits are multiplied by this factor (1 for users; tests make it small). Read once from the
// environment variable XQ_MV_TIME_SCALE and settable by tests.
double time_scale();
void set_time_scale(double scale);
std::chrono::milliseconds scaled(std::chrono::milliseconds ms);

// True on the thread that owns the application object (the UI thread).
bool on_ui_thread();

// Runs `fn` on the UI thread and returns when it has run. From a job thread the call is
// skipped if the job is stopped before the UI thread gets to it, and the job stops waiting
// (JobStopped) as soon as it is stopped.
void run_on_ui(const std::function<void()>& fn);
// Queues `fn` for the UI thread and returns at once, for a job that must not wait for the UI
// thread: inside a transfer the job holds its action lock, which the UI thread's side of
// run_on_ui needs. From a job thread `fn` runs under the job's action lock and only if the
// job has not been stopped by then; calls from one thread run in the order they were made,
// also with respect to run_on_ui.
void post_to_ui(std::function<void()> fn);

} // namespace xq
