#include "platform/files.h"

#include <atomic>
#include <memory>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace xq::platform {
namespace {

constexpr size_t kChunk = 1 << 20; // bytes per step of a copy: bounds how long a stop waits

std::atomic<unsigned> g_temp_counter { 0 };

void run_step(const StepRunner& run, const std::function<void()>& step)
{
    if (run) {
        run(step);
    } else {
        step();
    }
}

std::string folder_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A temporary file beside a target. Removed on destruction unless committed, so a failure
// or a stopped job leaves nothing behind.
class TempFile {
public:
    TempFile(const std::string& target, mode_t mode)
    {
        const std::string folder = folder_of(target);
        for (int attempt = 0; attempt < 100 && m_fd < 0; ++attempt) {
            m_path = folder + "/.xq-" + std::to_string(getpid()) + "-"
                + std::to_string(g_temp_counter.fetch_add(1)) + ".tmp";
            m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            if (m_fd < 0 && errno != EEXIST) {
                break;
            }
        }
    }
    ~TempFile()
    {
        close();
        if (!m_committed && m_fd_was_opened()) {
            ::unlink(m_path.c_str());
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    bool ok() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }
    bool close()
    {
        if (m_fd < 0) {
            return true;
        }
        const int fd = m_fd;
        m_fd = -1;
        m_closed = true;
        return ::close(fd) == 0;
    }
    void commit() { m_committed = true; }

private:
    bool m_fd_was_opened() const { return m_closed || m_fd >= 0; }

    std::string m_path;
    int m_fd = -1;
    bool m_closed = false;
    bool m_committed = false;
};

class Fd {
public:
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    ~Fd()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

bool write_all(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool pwrite_all(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The file a path names once symbolic links are followed (a relative link counts from its
// own folder). A link to a missing file gives that file's name; a loop gives false.
bool follow_links(const std::string& path, std::string& target)
{
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st { };
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            target = current;
            return true;
        }
        std::string link(4096, '\0');
        const ssize_t n = ::readlink(current.c_str(), link.data(), link.size());
        if (n <= 0 || static_cast<size_t>(n) >= link.size()) {
            return false;
        }
        link.resize(static_cast<size_t>(n));
        current = link.front() == '/' ? link : folder_of(current) + "/" + link;
    }
    return false;
}

// A file without any write permission bit is read-only, for every user and root as well,
// as the read-only attribute is on the program's home system.
bool is_read_only(const struct stat& st)
{
    return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

// Writes the whole new content over an existing file, for a folder that refuses a temporary
// file. Room for a longer content is taken first, so a full disk refuses before any byte
// changes; a write that still fails puts the old content back.
bool overwrite_in_place(const std::string& path, const std::string& bytes)
{
    Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    struct stat st { };
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    std::string old(static_cast<size_t>(st.st_size), '\0');
    size_t have = 0;
    while (have < old.size()) {
        const ssize_t n = ::pread(fd.get(), old.data() + have, old.size() - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        have += static_cast<size_t>(n);
    }
    if (bytes.size() > old.size()) {
        const int rc = ::posix_fallocate(
            fd.get(), static_cast<off_t>(old.size()), static_cast<off_t>(bytes.size() - old.size()));
        if (rc != 0 && rc != EOPNOTSUPP && rc != EINVAL) {
            ::ftruncate(fd.get(), static_cast<off_t>(old.size()));
            return false;
        }
    }
    if (pwrite_all(fd.get(), bytes) && ::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) == 0
        && ::fsync(fd.get()) == 0) {
        return true;
    }
    if (pwrite_all(fd.get(), old)) {
        ::ftruncate(fd.get(), static_cast<off_t>(old.size()));
    }
    ::fsync(fd.get());
    return false;
}

// The process's umask, read without changing it (umask() would, for a moment, for every
// thread).
mode_t current_umask()
{
    std::FILE* status = std::fopen("/proc/self/status", "re");
    unsigned mask = 022;
    if (status) {
        char line[256];
        while (std::fgets(line, sizeof line, status)) {
            if (std::sscanf(line, "Umask: %o", &mask) == 1) {
                break;
            }
        }
        std::fclose(status);
    }
    return static_cast<mode_t>(mask & 0777);
}

void sync_folder(const std::string& path)
{
    Fd dir(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) {
        ::fsync(dir.get());
    }
}

// Puts a finished temporary file under the target name. Without `replace` an existing target
// is never touched: renameat2 refuses it atomically; file systems without that flag get
// link + unlink, which refuses it as well.
bool place(TempFile& temp, const std::string& target, bool replace, bool* target_exists = nullptr)
{
    if (replace) {
        return ::rename(temp.path().c_str(), target.c_str()) == 0;
    }
    if (::renameat2(AT_FDCWD, temp.path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno == EINVAL || errno == ENOSYS) {
        if (::link(temp.path().c_str(), target.c_str()) == 0) {
            return true; // the temporary name goes with the TempFile
        }
    }
    if (errno == EEXIST && target_exists) {
        *target_exists = true;
    }
    return false;
}

enum class CopyOutcome { copied, target_exists, failed };

CopyOutcome copy_through_temp(const std::string& from, const std::string& to, bool replace,
    const StepRunner& run, const ByteSink& sink = {})
{
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st { };
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return CopyOutcome::failed;
    }
    if (!replace) {
        struct stat target { };
        if (::lstat(to.c_str(), &target) == 0) {
            return CopyOutcome::target_exists;
        }
    }
    std::unique_ptr<TempFile> temp;
    bool ok = true;
    run_step(run, [&] { temp = std::make_unique<TempFile>(to, st.st_mode & 07777); });
    if (!temp->ok()) {
        return CopyOutcome::failed;
    }
    bool use_range = !sink; // the kernel copies without showing the bytes
    std::string buffer;
    bool done = false;
    while (ok && !done) {
        run_step(run, [&] {
            if (use_range) {
                const ssize_t n = ::copy_file_range(in.get(), nullptr, temp->fd(), nullptr, kChunk, 0);
                if (n > 0) {
                    return;
                }
                if (n == 0) {
                    done = true;
                    return;
                }
                if (errno == EINTR) {
                    return;
                }
                if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP
                    && errno != EPERM) {
                    ok = false;
                    return;
                }
                use_range = false; // nothing was copied by the failed call
            }
            buffer.resize(kChunk);
            const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
            if (n < 0) {
                ok = errno == EINTR;
                return;
            }
            if (n == 0) {
                done = true;
                return;
            }
            if (sink) {
                sink(buffer.data(), static_cast<size_t>(n));
            }
            ok = write_all(temp->fd(), buffer.data(), static_cast<size_t>(n));
        });
    }
    if (!ok || !temp->close()) {
        return CopyOutcome::failed;
    }
    bool exists = false;
    run_step(run, [&] { ok = place(*temp, to, replace, &exists); });
    if (!ok) {
        return exists ? CopyOutcome::target_exists : CopyOutcome::failed;
    }
    if (replace) {
        temp->commit();
    }
    // Without replace the temporary name may still be a second link; the TempFile removes it.
    return CopyOutcome::copied;
}

// The freedesktop.org Trash, kept here rather than left to QFile::moveToTrash, which moves a
// file into "files" of the current folder when it finds no Trash folder at all.

std::string current_folder()
{
    std::string buffer(4096, '\0');
    return ::getcwd(buffer.data(), buffer.size()) ? std::string(buffer.c_str()) : std::string();
}

// Makes a folder and any missing parents (new ones private to the user); true when it is a
// folder afterwards.
bool make_private_path(const std::string& path)
{
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        ::mkdir(path.substr(0, at).c_str(), 0700);
    }
    ::mkdir(path.c_str(), 0700);
    struct stat st { };
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A Trash folder with its "files" and "info" folders, on the given file system; "" when it
// cannot be made there.
std::string usable_trash(const std::string& trash, dev_t device)
{
    struct stat st { };
    if (!make_private_path(trash + "/files") || !make_private_path(trash + "/info")
        || ::stat((trash + "/files").c_str(), &st) != 0 || st.st_dev != device) {
        return {};
    }
    return trash;
}

// The Trash for a file on the file system `device`: the user's home Trash when it lies on the
// same file system, otherwise one at the top folder of the file's file system. "" when none
// can be had: a file is never copied into a Trash on another file system.
std::string trash_for(const std::string& absolute, dev_t device)
{
    const char* data_home = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    std::string home_trash;
    if (data_home && data_home[0] == '/') {
        home_trash = std::string(data_home) + "/Trash";
    } else if (home && home[0] == '/') {
        home_trash = std::string(home) + "/.local/share/Trash";
    }
    if (!home_trash.empty()) {
        // The nearest existing folder tells the file system of the home Trash.
        std::string probe = home_trash;
        struct stat st { };
        st.st_dev = device + 1;
        while (::stat(probe.c_str(), &st) != 0 && probe.size() > 1) {
            probe = folder_of(probe);
        }
        if (st.st_dev == device) {
            return usable_trash(home_trash, device); // the only Trash for the home's file system
        }
    }
    // The top folder of the file's file system: the last folder upwards on the same device.
    std::string top = folder_of(absolute);
    while (top != "/") {
        struct stat st { };
        const std::string up = folder_of(top);
        if (::stat(up.c_str(), &st) != 0 || st.st_dev != device) {
            break;
        }
        top = up;
    }
    const std::string base = top == "/" ? std::string() : top;
    const std::string uid = std::to_string(::getuid());
    // An administrator's shared ".Trash" (a real folder with the sticky bit), else ".Trash-uid".
    struct stat shared { };
    if (::lstat((base + "/.Trash").c_str(), &shared) == 0 && S_ISDIR(shared.st_mode)
        && (shared.st_mode & S_ISVTX)) {
        std::string trash = usable_trash(base + "/.Trash/" + uid, device);
        if (!trash.empty()) {
            return trash;
        }
    }
    const std::string own = base + "/.Trash-" + uid;
    ::mkdir(own.c_str(), 0700);
    struct stat st { };
    if (::lstat(own.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        return {};
    }
    return usable_trash(own, device);
}

// A path as the Trash's info file holds it: bytes other than letters, digits, "-._~/" as %XX.
std::string percent_encoded(const std::string& path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace

FileInfo file_info(const std::string& path)
{
    struct stat st { };
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        return {};
    }
    if (S_ISREG(st.st_mode)) {
        return { FileKind::file, static_cast<std::int64_t>(st.st_size) };
    }
    return { S_ISDIR(st.st_mode) ? FileKind::folder : FileKind::other, 0 };
}

bool list_folder(const std::string& path, std::vector<std::string>& names)
{
    names.clear();
    DIR* dir = path.empty() ? nullptr : ::opendir(path.c_str());
    if (!dir) {
        return false;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    ::closedir(dir);
    return true;
}

bool make_folder(const std::string& path)
{
    if (path.empty()) {
        return false;
    }
    ::mkdir(path.c_str(), 0777);
    return file_info(path).kind == FileKind::folder;
}

bool remove_file(const std::string& path)
{
    struct stat st { };
    if (path.empty() || ::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        return false;
    }
    return ::unlink(path.c_str()) == 0;
}

bool read_whole_file(const std::string& path, std::string& bytes)
{
    bytes.clear();
    // Without waiting: opening a FIFO for reading would wait for a writer forever.
    Fd fd(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st { };
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    if (st.st_size > 0) {
        bytes.reserve(static_cast<size_t>(st.st_size));
    }
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            bytes.clear();
            return false;
        }
        if (n == 0) {
            return true;
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
}

bool write_file_atomic(
    const std::string& path, const std::string& bytes, const StepRunner& run, bool in_place_fallback)
{
    if (path.empty() || path.back() == '/') {
        return false;
    }
    bool ok = false;
    run_step(run, [&] {
        // A symbolic link stays: the file it leads to gets the new content.
        std::string target;
        if (!follow_links(path, target)) {
            return;
        }
        // A file that is replaced keeps its permissions.
        // A new file gets the usual permissions (the umask applies).
        mode_t mode = 0666;
        bool existed = false;
        struct stat st { };
        if (::stat(target.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode) || is_read_only(st)) {
                return;
            }
            mode = st.st_mode & 07777;
            existed = true;
        }
        TempFile temp(target, mode);
        if (!temp.ok()) {
            // The folder takes no new file: an existing file may still take its new content.
            ok = existed && in_place_fallback && overwrite_in_place(target, bytes);
            return;
        }
        if ((existed && ::fchmod(temp.fd(), mode) != 0) || !write_all(temp.fd(), bytes.data(), bytes.size())
            || ::fsync(temp.fd()) != 0 || !temp.close() || !place(temp, target, true)) {
            return;
        }
        temp.commit();
        sync_folder(target);
        ok = true;
    });
    return ok;
}

bool copy_file(
    const std::string& from, const std::string& to, bool replace, const StepRunner& run, const ByteSink& sink)
{
    if (from.empty() || to.empty() || to.back() == '/') {
        return false;
    }
    return copy_through_temp(from, to, replace, run, sink) == CopyOutcome::copied;
}

bool write_own_file(const std::string& path, const std::string& bytes, const StepRunner& run)
{
    if (path.empty() || path.back() == '/') {
        return false;
    }
    bool ok = false;
    run_step(run, [&] {
        // The name itself is looked at, never what a link there leads to: the rename below
        // replaces a link, a folder or special file there makes the write fail.
        struct stat st { };
        if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            return;
        }
        TempFile temp(path, 0666);
        if (!temp.ok() || !write_all(temp.fd(), bytes.data(), bytes.size()) || ::fsync(temp.fd()) != 0
            || !temp.close() || !place(temp, path, true)) {
            return;
        }
        temp.commit();
        sync_folder(path);
        ok = true;
    });
    return ok;
}

void sync_folder_of(const std::string& path)
{
    sync_folder(path);
}

bool sync_file(const std::string& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st { };
    return fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && ::fsync(fd.get()) == 0;
}

bool give_ordinary_mode(const std::string& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st { };
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    const mode_t wanted = 0666 & ~current_umask();
    return (st.st_mode & 07777) == wanted || ::fchmod(fd.get(), wanted) == 0;
}

MoveResult move_file(const std::string& from, const std::string& to, const StepRunner& run)
{
    if (from.empty() || to.empty()) {
        return MoveResult::failed;
    }
    MoveResult result = MoveResult::failed;
    bool cross_device = false;
    run_step(run, [&] {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
            result = MoveResult::moved;
            return;
        }
        if (errno == EEXIST) {
            result = MoveResult::target_exists;
            return;
        }
        if (errno == EXDEV) {
            cross_device = true;
            return;
        }
        if (errno == EINVAL || errno == ENOSYS) {
            // The file system lacks the no-replace flag: a hard link refuses an existing
            // target just as well.
            if (::link(from.c_str(), to.c_str()) == 0) {
                ::unlink(from.c_str());
                result = MoveResult::moved;
            } else if (errno == EEXIST) {
                result = MoveResult::target_exists;
            }
        }
    });
    if (!cross_device) {
        return result;
    }
    switch (copy_through_temp(from, to, false, run)) {
    case CopyOutcome::target_exists:
        return MoveResult::target_exists;
    case CopyOutcome::failed:
        return MoveResult::failed;
    case CopyOutcome::copied:
        break;
    }
    run_step(run, [&] {
        if (::unlink(from.c_str()) == 0) {
            result = MoveResult::moved;
        } else {
            ::unlink(to.c_str()); // a move that cannot take the source away changes nothing
            result = MoveResult::failed;
        }
    });
    return result;
}

bool move_to_trash(const std::string& path)
{
    if (path.empty()) {
        return false;
    }
    const std::string absolute = path.front() == '/' ? path : current_folder() + "/" + path;
    struct stat st { };
    if (::lstat(absolute.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        return false;
    }
    const std::string trash = trash_for(absolute, st.st_dev);
    if (trash.empty()) {
        return false;
    }
    const size_t slash = absolute.rfind('/');
    const std::string name = absolute.substr(slash + 1);
    char when[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &local);
    const std::string info_text
        = "[Trash Info]\nPath=" + percent_encoded(absolute) + "\nDeletionDate=" + when + "\n";
    for (int n = 0; n < 10000; ++n) {
        const std::string entry = n == 0 ? name : name + "." + std::to_string(n);
        const std::string info = trash + "/info/" + entry + ".trashinfo";
        const std::string target = trash + "/files/" + entry;
        Fd fd(::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd.get() < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return false;
        }
        if (!write_all(fd.get(), info_text.data(), info_text.size())) {
            ::unlink(info.c_str());
            return false;
        }
        if (::renameat2(AT_FDCWD, absolute.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            return true;
        }
        const int err = errno;
        ::unlink(info.c_str());
        if (err != EEXIST) {
            return false;
        }
    }
    return false;
}

bool name_taken(const std::string& path)
{
    struct stat st { };
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

bool is_real_folder(const std::string& path)
{
    struct stat st { };
    return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_plain_file(const std::string& path)
{
    struct stat st { };
    return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool same_file(const std::string& a, const std::string& b)
{
    struct stat sa { };
    struct stat sb { };
    return !a.empty() && !b.empty() && ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0
        && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool read_plain_file(const std::string& path, const ByteSink& sink, const StepRunner& run)
{
    Fd fd(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st { };
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    std::string buffer(kChunk, '\0');
    bool ok = true;
    bool done = false;
    while (ok && !done) {
        run_step(run, [&] {
            const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) {
                return;
            }
            if (n < 0) {
                ok = false;
            } else if (n == 0) {
                done = true;
            } else {
                sink(buffer.data(), static_cast<size_t>(n));
            }
        });
    }
    return ok;
}

bool read_own_file(const std::string& path, std::string& bytes, size_t limit)
{
    bytes.clear();
    Fd fd(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st { };
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)
        || static_cast<std::uint64_t>(st.st_size) > limit) {
        return false;
    }
    // One byte more than allowed tells a file that grew since the size was read.
    std::string buffer(limit + 1, '\0');
    size_t have = 0;
    while (have < buffer.size()) {
        const ssize_t n = ::read(fd.get(), buffer.data() + have, buffer.size() - have);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        have += static_cast<size_t>(n);
    }
    if (have > limit) {
        return false;
    }
    buffer.resize(have);
    bytes = std::move(buffer);
    return true;
}

void remove_abandoned_temp_files(const std::string& folder)
{
    std::vector<std::string> names;
    if (!list_folder(folder, names)) {
        return;
    }
    for (const std::string& name : names) {
        // ".xq-" pid "-" counter ".tmp", as TempFile names them.
        unsigned long pid = 0;
        unsigned long counter = 0;
        int end = 0;
        if (!name.starts_with(".xq-")
            || std::sscanf(name.c_str(), ".xq-%lu-%lu.tmp%n", &pid, &counter, &end) != 2
            || static_cast<size_t>(end) != name.size() || pid == 0) {
            continue;
        }
        struct stat st { };
        const std::string path = folder + "/" + name;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        // A running program (this one included) may still be writing it.
        if (static_cast<pid_t>(pid) == ::getpid()
            || ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0) {
            continue;
        }
        ::unlink(path.c_str());
    }
}

int claim_file(const std::string& path)
{
    const int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat st { };
    int rc = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) { }
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void close_claim(int fd)
{
    if (fd >= 0) {
        ::close(fd); // the lock goes with the last descriptor of the open file
    }
}

bool still_names(int fd, const std::string& path)
{
    struct stat held { };
    struct stat named { };
    return fd >= 0 && ::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0
        && S_ISREG(named.st_mode) && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

} // namespace xq::platform
