#pragma once
// Shared helpers of the test executables. Every test executable runs with a QApplication on
// the offscreen platform, so real widgets can be made and the UI thread is the main thread.

#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <string>

namespace xq::test {

// The exit status of a test program whose every case run was skipped (and none failed); CTest
// counts such a run as skipped, and any other non-zero status as failed. A test that runs a
// test program as a child must not use this status for anything else.
inline constexpr int kSkippedStatus = 77;

// A fresh temporary folder, removed at the end of the test.
class TempDir {
public:
    TempDir();
    // Local (GBK) path of the folder, and of a name inside it.
    std::string path() const;
    std::string path(const std::string& gbk_name) const;
    // The same as UTF-8 for direct file system calls.
    std::string utf8() const;

private:
    QTemporaryDir m_dir;
};

// Serves UI events until `done` holds or the time runs out; returns done().
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Writes and reads whole files by UTF-8 path.
void write_bytes(const std::string& utf8_path, const std::string& bytes);
std::string read_bytes(const std::string& utf8_path);

// The program the suite was built with (xq_mv in the folder above the test programs').
std::string built_program();
// True when some process holds the lock (flock) on `utf8_path`. The question takes the lock
// itself for an instant; a program starting meanwhile waits for it or sees it taken.
bool lock_is_held(const std::string& utf8_path);

} // namespace xq::test
