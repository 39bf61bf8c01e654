#include "base/job.h"

#include "platform/crash.h"
#include "platform/memory.h"
#include "platform/process.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace xq {
namespace {

thread_local Job* t_current_job = nullptr;
// The owner of the innermost JobOwner::Scope on this thread.
thread_local std::shared_ptr<Job::Owned> t_scope_owner;

std::mutex g_registry_mutex;
std::vector<std::weak_ptr<Job>> g_registry; // guarded by g_registry_mutex

std::atomic<double> g_time_scale { [] {
    const char* env = std::getenv("XQ_MV_TIME_SCALE");
    double v = env ? std::atof(env) : 0.0;
    return v > 0.0 ? v : 1.0;
}() };

std::mutex g_error_handler_mutex;
std::function<void(const std::string&)> g_error_handler; // guarded by g_error_handler_mutex

// An exception escaping a thread would end the whole program: it is reported instead.
void report_job_error(const std::string& what) noexcept
{
    try {
        std::function<void(const std::string&)> handler;
        {
            std::lock_guard lock(g_error_handler_mutex);
            handler = g_error_handler;
        }
        if (handler) {
            handler(what);
        } else {
            std::fprintf(stderr, "xq_mv: runtime error in a job: %s\n", what.c_str());
        }
    } catch (...) {
    }
}

// A call queued for the UI thread runs after it was queued: Qt's event queue orders the two
// with a lock inside libQt6Core, which is built without the thread sanitizer and so invisible
// to it. In a thread-sanitizer build the order is told to the sanitizer here, one address for
// the whole queue as Qt's one lock; in other builds these do nothing.
#if defined(__SANITIZE_THREAD__)
char g_ui_queue_order;
void queued_for_ui()
{
    __tsan_release(&g_ui_queue_order);
}
void taken_by_ui()
{
    __tsan_acquire(&g_ui_queue_order);
}
#else
void queued_for_ui() { }
void taken_by_ui() { }
#endif

std::vector<JobHandle> live_jobs(const std::vector<std::weak_ptr<Job>>& list)
{
    std::vector<JobHandle> jobs;
    for (const auto& w : list) {
        if (auto j = w.lock()) {
            jobs.push_back(std::move(j));
        }
    }
    return jobs;
}

// Stops the jobs, then waits until their threads have ended or `ms` has passed. A wait also
// waits for the processes the stop ended (at most until the SIGKILL after the grace has
// landed): who waits for the jobs relies on their encoders being gone too.
void stop_and_wait(const std::vector<JobHandle>& jobs, std::chrono::milliseconds ms)
{
    const auto start = std::chrono::steady_clock::now();
    for (const auto& j : jobs) {
        stop_job(j);
    }
    const auto deadline = start + ms;
    for (const auto& j : jobs) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        j->wait_finished(std::max(left, std::chrono::milliseconds(0)));
    }
    if (ms.count() <= 0) {
        return;
    }
    const auto processes_deadline
        = std::max(deadline, start + kProcessEndGrace + std::chrono::milliseconds(1000));
    for (const auto& j : jobs) {
        while (!j->stopped_processes_gone() && std::chrono::steady_clock::now() < processes_deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

} // namespace

struct Job::Owned {
    std::mutex mutex;
    std::vector<std::weak_ptr<Job>> jobs; // guarded by mutex
    int stopping = 0; // stop_jobs calls in progress (guarded by mutex)
};

void set_job_error_handler(std::function<void(const std::string& what)> handler)
{
    std::lock_guard lock(g_error_handler_mutex);
    g_error_handler = std::move(handler);
}

Job::Job()
    : m_wake_fd(platform::make_wake_fd())
{
}

Job::~Job()
{
    platform::close_wake_fd(m_wake_fd);
}

bool Job::sleep_for(std::chrono::milliseconds ms)
{
    std::unique_lock lock(m_wait_mutex);
    return !m_wait_cv.wait_for(lock, ms, [this] { return stopped(); });
}

bool Job::wait_finished(std::chrono::milliseconds ms)
{
    std::unique_lock lock(m_wait_mutex);
    return m_wait_cv.wait_for(lock, ms, [this] { return finished(); });
}

void Job::add_process(int pid)
{
    std::lock_guard action(m_action_mutex);
    m_processes.push_back(pid);
}

void Job::remove_process(int pid)
{
    std::lock_guard action(m_action_mutex);
    std::erase(m_processes, pid);
}

JobHandle start_job(std::function<void()> routine)
{
    auto job = std::make_shared<Job>();
    Job* const parent = t_current_job;
    job->m_owner = t_scope_owner ? t_scope_owner : parent ? parent->m_owner : nullptr;
    // Under the starting job's action lock: a stop of that job comes either before (nothing
    // starts) or after the new job is listed with its owner, where a stop of the owner finds it.
    std::unique_lock<std::recursive_mutex> action;
    if (parent) {
        action = std::unique_lock(parent->m_action_mutex);
    }
    bool born_stopped = parent && parent->stopped();
    if (!born_stopped && job->m_owner) {
        std::lock_guard lock(job->m_owner->mutex);
        born_stopped = job->m_owner->stopping > 0;
        if (!born_stopped) {
            std::erase_if(job->m_owner->jobs, [](const std::weak_ptr<Job>& w) { return w.expired(); });
            job->m_owner->jobs.push_back(job);
        }
    }
    if (born_stopped) {
        job->m_stopped.store(true, std::memory_order_release);
        job->m_finished.store(true, std::memory_order_release);
        return job;
    }
    {
        std::lock_guard lock(g_registry_mutex);
        std::erase_if(g_registry, [](const std::weak_ptr<Job>& w) { return w.expired(); });
        g_registry.push_back(job);
    }
    std::thread([job, routine = std::move(routine)] {
        // A stack overflow in the routine is reported like any crash; freed when the thread ends.
        const platform::ThreadCrashStack crash_stack;
        t_current_job = job.get();
        try {
            routine();
        } catch (const JobStopped&) {
            // The normal way out of a stopped job.
        } catch (const std::exception& e) {
            report_job_error(e.what());
        } catch (...) {
            report_job_error("unknown exception");
        }
        t_current_job = nullptr;
        // What the routine held (a run's texts, lists, record connection and transfers) is freed
        // now; the heap gives it back, so a program left idle after a night's run does not keep
        // it until the next job.
        platform::give_back_free_memory();
        {
            std::lock_guard lock(job->m_wait_mutex);
            job->m_finished.store(true, std::memory_order_release);
        }
        job->m_wait_cv.notify_all();
    }).detach();
    return job;
}

bool Job::stopped_processes_gone()
{
    std::lock_guard lock(m_wait_mutex);
    std::erase_if(m_stopped_processes, [](int pid) { return !platform::is_own_child(pid); });
    return m_stopped_processes.empty();
}

void stop_job(const JobHandle& job)
{
    if (!job) {
        return;
    }
    std::vector<int> processes;
    {
        // Waits for an outward action in progress; none can begin afterwards.
        std::lock_guard action(job->m_action_mutex);
        std::lock_guard lock(job->m_wait_mutex);
        job->m_stopped.store(true, std::memory_order_release);
        processes.swap(job->m_processes);
        job->m_stopped_processes.insert(job->m_stopped_processes.end(), processes.begin(), processes.end());
    }
    // The job is woken before its processes are ended: a wait that sees a process end then
    // also sees the stop, so the job never takes the end for a normal one and goes on.
    platform::signal_wake_fd(job->m_wake_fd);
    job->m_wait_cv.notify_all();
    // Only the job's own children: an id that has ended meanwhile is no longer one and is
    // left alone.
    for (int pid : processes) {
        platform::end_child(pid, kProcessEndGrace);
    }
}

void stop_all_jobs(std::chrono::milliseconds ms)
{
    std::vector<JobHandle> jobs;
    {
        std::lock_guard lock(g_registry_mutex);
        jobs = live_jobs(g_registry);
    }
    stop_and_wait(jobs, ms);
    // Processes started outside any job, or by a job that ended without waiting for them.
    platform::end_all_children(kProcessEndGrace);
}

JobOwner::JobOwner()
    : m_owned(std::make_shared<Job::Owned>())
{
}

JobOwner::~JobOwner()
{
    stop_jobs();
}

JobHandle JobOwner::start(std::function<void()> routine)
{
    Scope scope(*this);
    return start_job(std::move(routine));
}

void JobOwner::stop_jobs(std::chrono::milliseconds ms)
{
    std::vector<JobHandle> jobs;
    {
        std::lock_guard lock(m_owned->mutex);
        ++m_owned->stopping;
        jobs = live_jobs(m_owned->jobs);
    }
    // Without the owner's lock: a job starting another holds its own action lock, which the
    // stop takes.
    stop_and_wait(jobs, ms);
    std::lock_guard lock(m_owned->mutex);
    --m_owned->stopping;
    // A stopped job stays listed until it has finished: a later stop_jobs with a wait (the
    // window going after its close) waits for it and its processes.
    std::erase_if(m_owned->jobs, [](const std::weak_ptr<Job>& w) {
        const JobHandle j = w.lock();
        return !j || j->finished();
    });
}

JobOwner::Scope::Scope(JobOwner& owner)
    : m_previous(std::exchange(t_scope_owner, owner.m_owned))
{
}

JobOwner::Scope::~Scope()
{
    t_scope_owner = std::move(m_previous);
}

Job* current_job()
{
    return t_current_job;
}

void job_checkpoint()
{
    if (t_current_job && t_current_job->stopped()) {
        throw JobStopped {};
    }
}

JobAction::JobAction()
    : m_job(t_current_job)
{
    if (m_job) {
        m_job->m_action_mutex.lock();
        if (m_job->stopped()) {
            m_job->m_action_mutex.unlock();
            throw JobStopped {};
        }
    }
}

JobAction::~JobAction()
{
    if (m_job) {
        m_job->m_action_mutex.unlock();
    }
}

double time_scale()
{
    return g_time_scale.load();
}

void set_time_scale(double scale)
{
    g_time_scale.store(scale > 0.0 ? scale : 1.0);
}

std::chrono::milliseconds scaled(std::chrono::milliseconds ms)
{
    return std::chrono::milliseconds(
        static_cast<std::int64_t>(static_cast<double>(ms.count()) * time_scale()));
}

bool on_ui_thread()
{
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

bool delay_with_events(std::int64_t amount, int unit)
{
    static constexpr std::int64_t kMultiplier[] = { 1, 1000, 60000, 3600000 };
    const std::int64_t mult = unit >= 0 && unit <= 3 ? kMultiplier[unit] : 1;
    const auto total = scaled(std::chrono::milliseconds(amount * mult));
    if (Job* job = t_current_job) {
        if (!job->sleep_for(total)) {
            throw JobStopped {};
        }
        return true;
    }
    if (on_ui_thread()) {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(static_cast<int>(std::min<std::int64_t>(total.count(), INT32_MAX)));
        loop.exec();
        return true;
    }
    std::this_thread::sleep_for(total);
    return true;
}

void run_on_ui(const std::function<void()>& fn)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || on_ui_thread()) {
        fn();
        return;
    }
    struct Call {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false; // guarded by mutex (or the job's wait mutex for job calls)
    };
    Job* job = t_current_job;
    if (!job) {
        auto call = std::make_shared<Call>();
        queued_for_ui();
        QMetaObject::invokeMethod(
            app,
            [call, fn] {
                taken_by_ui();
                fn();
                std::lock_guard lock(call->mutex);
                call->done = true;
                call->cv.notify_all();
            },
            Qt::QueuedConnection);
        std::unique_lock lock(call->mutex);
        call->cv.wait(lock, [&] { return call->done; });
        return;
    }
    job_checkpoint();
    auto self = job->shared_from_this();
    auto done = std::make_shared<bool>(false); // guarded by job->m_wait_mutex
    queued_for_ui();
    QMetaObject::invokeMethod(
        app,
        [self, done, fn] {
            taken_by_ui();
            {
                std::lock_guard action(self->m_action_mutex);
                if (!self->stopped()) {
                    fn();
                }
            }
            std::lock_guard lock(self->m_wait_mutex);
            *done = true;
            self->m_wait_cv.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(job->m_wait_mutex);
    job->m_wait_cv.wait(lock, [&] { return *done || job->stopped(); });
    if (!*done) {
        throw JobStopped {};
    }
}

void post_to_ui(std::function<void()> fn)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        return;
    }
    Job* job = t_current_job;
    queued_for_ui();
    if (!job) {
        QMetaObject::invokeMethod(
            app,
            [fn = std::move(fn)] {
                taken_by_ui();
                fn();
            },
            Qt::QueuedConnection);
        return;
    }
    auto self = job->shared_from_this();
    QMetaObject::invokeMethod(
        app,
        [self, fn = std::move(fn)] {
            taken_by_ui();
            std::lock_guard action(self->m_action_mutex);
            if (!self->stopped()) {
                fn();
            }
        },
        Qt::QueuedConnection);
}

void process_events()
{
    if (t_current_job) {
        job_checkpoint();
        return;
    }
    if (on_ui_thread()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

} // namespace xq
