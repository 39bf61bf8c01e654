#include "platform/crash.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>
#include <string_view>

#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace xq::platform {
namespace {

// Prepared at installation, read at the crash.
char g_path[4096];
char g_folder[4096];
char g_program[256];
char g_note[1024];
char g_build_id[2 * 64 + 1] = "unknown"; // the executable's GNU build id, in hex
std::atomic<size_t> g_note_size { 0 }; // bytes of g_note to write
std::atomic<long> g_writer { 0 }; // thread id of the thread writing a report, 0 when none

// The main thread's spare stack, so that a stack overflow can still be reported.
alignas(16) char g_alt_stack[64 * 1024];

constexpr int kSignals[] = { SIGSEGV, SIGBUS, SIGABRT, SIGFPE };
constexpr const char* kAnnouncedMark = "=== announced at start ===";

// Writes all of `s`; false when that failed (a full disk, a file size limit).
bool put(int fd, std::string_view s)
{
    while (!s.empty()) {
        const ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Writes `v` in decimal, at least `width` digits.
void put_number(int fd, unsigned long long v, int width = 1)
{
    char buf[24];
    int i = sizeof buf;
    do {
        buf[--i] = static_cast<char>('0' + v % 10);
        v /= 10;
        --width;
    } while (v != 0 || width > 0);
    put(fd, std::string_view(buf + i, sizeof buf - static_cast<size_t>(i)));
}

// The time as "YYYY-MM-DD hh:mm:ss UTC", by arithmetic alone (the local-time functions are not
// safe inside a signal handler).
void put_time(int fd)
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long long secs = now.tv_sec;
    long long days = secs / 86400;
    long long rest = secs % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date from a day count (days since 1970-01-01).
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long d = doy - (153 * mp + 2) / 5 + 1;
    const long long m = mp < 10 ? mp + 3 : mp - 9;
    const long long y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    put_number(fd, static_cast<unsigned long long>(y), 4);
    put(fd, "-");
    put_number(fd, static_cast<unsigned long long>(m), 2);
    put(fd, "-");
    put_number(fd, static_cast<unsigned long long>(d), 2);
    put(fd, " ");
    put_number(fd, static_cast<unsigned long long>(rest / 3600), 2);
    put(fd, ":");
    put_number(fd, static_cast<unsigned long long>(rest / 60 % 60), 2);
    put(fd, ":");
    put_number(fd, static_cast<unsigned long long>(rest % 60), 2);
    put(fd, " UTC");
}

const char* signal_name(int sig)
{
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV (invalid memory access)";
    case SIGBUS:
        return "SIGBUS (bus error)";
    case SIGABRT:
        return "SIGABRT (abort)";
    case SIGFPE:
        return "SIGFPE (arithmetic error)";
    default:
        return "signal";
    }
}

// Opens the log for appending: a regular file only, never through a symbolic link, and
// without blocking (a FIFO put in its place would hold the crashed program forever). -1 when
// it cannot be written.
int open_log()
{
    // A first start may end before the data folder exists.
    ::mkdir(g_folder, 0755);
    const int fd = ::open(
        g_path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) {
        return -1;
    }
    struct stat st { };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return fd;
}

// The report itself; true when all of it was written and is on the disk.
bool write_report_to(int fd, long thread, std::string_view reason, std::string_view detail)
{
    // The first failed write makes the rest pointless; the end mark is written only after all.
    bool ok = put(fd, "\n") && put(fd, kCrashReportMark) && put(fd, "\nprogram: ") && put(fd, g_program)
        && put(fd, "\nbuild id: ") && put(fd, g_build_id) && put(fd, "\ntime: ");
    if (!ok) {
        return false;
    }
    put_time(fd);
    ok = put(fd, "\nprocess: ");
    put_number(fd, static_cast<unsigned long long>(::getpid()));
    ok = ok && put(fd, " thread: ");
    put_number(fd, static_cast<unsigned long long>(thread));
    ok = ok && put(fd, "\nreason: ") && put(fd, reason);
    if (ok && !detail.empty()) {
        ok = put(fd, ": ") && put(fd, detail);
    }
    const size_t note = g_note_size.load();
    if (ok && note > 0) {
        ok = put(fd, "\nnote: ") && put(fd, std::string_view(g_note, note));
    }
    ok = ok && put(fd, "\nbacktrace:\n");
    if (!ok) {
        return false;
    }
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, fd);
    // Written only when everything before it was: a report without it was cut short.
    return put(fd, kCrashReportEnd) && put(fd, "\n") && ::fsync(fd) == 0;
}

// Appends one report to the log. False when another thread is writing one already.
bool write_report(std::string_view reason, std::string_view detail)
{
    const long self = ::syscall(SYS_gettid);
    long none = 0;
    if (!g_writer.compare_exchange_strong(none, self)) {
        if (none == self) {
            return true; // the report itself crashed: end now
        }
        // Another thread reports and then ends the process; this one waits for that.
        for (;;) {
            ::pause();
        }
    }
    const int fd = open_log();
    bool written = false;
    if (fd >= 0) {
        written = write_report_to(fd, self, reason, detail);
        ::close(fd);
    }
    // The report is named only when it was written whole.
    put(STDERR_FILENO, "\n");
    put(STDERR_FILENO, g_program);
    put(STDERR_FILENO, " crashed: ");
    put(STDERR_FILENO, reason);
    if (written) {
        put(STDERR_FILENO, "; report in ");
        put(STDERR_FILENO, g_path);
    } else {
        put(STDERR_FILENO, "; no crash report could be written");
    }
    put(STDERR_FILENO, "\n");
    return true;
}

// Ends the process by `sig` with its default action.
[[noreturn]] void end_by(int sig)
{
    struct sigaction dfl { };
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    // A signal that cannot end the process this way (it should not happen): end anyway.
    ::_exit(128 + sig);
}

void on_signal(int sig, siginfo_t*, void*)
{
    write_report(signal_name(sig), {});
    end_by(sig);
}

[[noreturn]] void on_terminate()
{
    const std::exception_ptr current = std::current_exception();
    std::string_view what = "no exception";
    if (current) {
        what = "unknown exception";
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
    }
    write_report("uncaught exception", what);
    end_by(SIGABRT);
}

// Finds the GNU build id note of the executable (the first object dl_iterate_phdr lists) and
// keeps it in hex: the report then names the exact binary its backtrace belongs to.
int find_build_id(dl_phdr_info* info, size_t, void*)
{
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_NOTE) {
            continue;
        }
        const char* at = reinterpret_cast<const char*>(info->dlpi_addr + segment.p_vaddr);
        const char* const end = at + segment.p_memsz;
        while (at + sizeof(ElfW(Nhdr)) <= end) {
            const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
            const char* name = at + sizeof(ElfW(Nhdr));
            const char* desc = name + ((note->n_namesz + 3) & ~3U);
            const char* next = desc + ((note->n_descsz + 3) & ~3U);
            if (next > end) {
                break;
            }
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0
                && note->n_descsz > 0 && note->n_descsz <= (sizeof g_build_id - 1) / 2) {
                constexpr char kHex[] = "0123456789abcdef";
                for (ElfW(Word) k = 0; k < note->n_descsz; ++k) {
                    const auto byte = static_cast<unsigned char>(desc[k]);
                    g_build_id[2 * k] = kHex[byte >> 4];
                    g_build_id[2 * k + 1] = kHex[byte & 15];
                }
                g_build_id[2 * note->n_descsz] = '\0';
                return 1;
            }
            at = next;
        }
    }
    return 1; // only the executable itself is looked at
}

void copy_text(char* to, size_t size, const std::string& from)
{
    const size_t n = from.size() < size - 1 ? from.size() : size - 1;
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
}

} // namespace

void install_crash_handler(
    const std::string& log_path, const std::string& program, const std::string& version)
{
    copy_text(g_path, sizeof g_path, log_path);
    const size_t slash = log_path.rfind('/');
    copy_text(
        g_folder, sizeof g_folder, slash == std::string::npos ? std::string(".") : log_path.substr(0, slash));
    copy_text(g_program, sizeof g_program, program + " " + version);
    ::dl_iterate_phdr(find_build_id, nullptr);
    // backtrace() loads its unwinder on first use; that must not happen inside the handler.
    void* frames[4];
    ::backtrace(frames, 4);

    stack_t alt {};
    alt.ss_sp = g_alt_stack;
    alt.ss_size = sizeof g_alt_stack;
    ::sigaltstack(&alt, nullptr);

    struct sigaction sa { };
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) {
        ::sigaction(sig, &sa, nullptr);
    }
    std::set_terminate(on_terminate);
}

ThreadCrashStack::ThreadCrashStack()
{
    // A guard page below the stack: a handler that overflowed it would fault, not overwrite.
    const long page = ::sysconf(_SC_PAGESIZE);
    const size_t guard = page > 0 ? static_cast<size_t>(page) : 4096;
    const size_t size = guard + kSize;
    void* area
        = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (area == MAP_FAILED) {
        return;
    }
    ::mprotect(area, guard, PROT_NONE);
    stack_t alt {};
    alt.ss_sp = static_cast<char*>(area) + guard;
    alt.ss_size = kSize;
    if (::sigaltstack(&alt, nullptr) != 0) {
        ::munmap(area, size);
        return;
    }
    m_area = area;
    m_size = size;
}

ThreadCrashStack::~ThreadCrashStack()
{
    if (!m_area) {
        return;
    }
    stack_t off {};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(m_area, m_size);
}

void set_crash_note(const std::string& text)
{
    g_note_size.store(0);
    const size_t n = text.size() < sizeof g_note ? text.size() : sizeof g_note;
    // The note is counted by g_note_size, never read as a terminated string.
    std::memcpy(g_note, text.data(), n); // NOLINT(bugprone-not-null-terminated-result)
    g_note_size.store(n);
}

bool take_unannounced_crash(const std::string& log_path)
{
    const int fd = ::open(log_path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st { };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    // The marks are near the end: the last 256 KiB tell.
    constexpr off_t kTail = 256 * 1024;
    const off_t from = st.st_size > kTail ? st.st_size - kTail : 0;
    std::string tail(static_cast<size_t>(st.st_size - from), '\0');
    size_t got = 0;
    while (got < tail.size()) {
        const ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, from + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    tail.resize(got);
    // Only a report written whole counts (one cut short by a full disk claims nothing).
    const size_t end = tail.rfind(kCrashReportEnd);
    const size_t crash = end == std::string::npos ? std::string::npos : tail.rfind(kCrashReportMark, end);
    const size_t announced = tail.rfind(kAnnouncedMark);
    const bool fresh = crash != std::string::npos && (announced == std::string::npos || announced < crash);
    if (fresh) {
        put(fd, std::string(kAnnouncedMark) + "\n");
    }
    ::close(fd);
    return fresh;
}

} // namespace xq::platform
