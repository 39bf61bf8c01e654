/*
 * Gives the tests temporary folders, whole-file reads and writes, the built program's path, a lock
 * check and a wait that keeps Qt events flowing, with folder paths in two encodings, GBK and
 * UTF-8, that must not be mixed because the file helpers take UTF-8.
 */
#include "tests/support/test_support.h"

#include "base/encoding.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace xq::test {

TempDir::TempDir()
{
    if (!m_dir.isValid()) {
        throw std::runtime_error("cannot make a temporary folder");
    }
}

std::string TempDir::path() const
{
    return utf8_to_gbk(m_dir.path().toStdString());
}
std::string TempDir::path(const std::string& gbk_name) const
{
    return path() + "/" + gbk_name;
}
std::string TempDir::utf8() const
{
    return m_dir.path().toStdString();
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout.count()) {
            return false;
        }
        // Work queued for the UI thread runs only while events are processed, so a plain sleep
        // would hang a job that waits for it.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

void write_bytes(const std::string& utf8_path, const std::string& bytes)
{
    std::ofstream f(utf8_path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_bytes(const std::string& utf8_path)
{
    std::ifstream f(utf8_path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string built_program()
{
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    const std::string self = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
    return self.substr(0, self.rfind('/')) + "/../xq_mv";
}

bool lock_is_held(const std::string& utf8_path)
{
    const int fd = ::open(utf8_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // The attempt does not block, and closing the descriptor releases a lock it got.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

} // namespace xq::test
