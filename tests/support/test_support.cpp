#include "tests/support/test_support.h"

#include "base/encoding.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <fstream>
#include <sstream>
#include <stdexcept>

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

} // namespace xq::test
