// The status page of the real program without windows (xq_mv --fission) under a limit of 1024
// descriptors: a flood of 1,100 connections, each one the page closes opened again at once,
// while a pass runs, costs no video and leaves the program's descriptors for its work; a port
// another listener holds and a name under ".invalid" end the program with status 2 before it
// makes anything; an IPv6 address is said in brackets.
#include "app/headless.h"
#include "base/control_names.h"
#include "base/encoding.h"
#include "base/value_controls.h"
#include "fs/settings_store.h"
#include "tests/fission/ui/fission_fixture.h"
#include "tests/support/child_program.h"
#include "tests/support/test_support.h"

#include <QFile>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <regex>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace xq {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Keeps `count` connections to a loopback port open: each one the server closes (or refuses)
// is opened again at once, so that the server is under the flood for as long as it lasts.
class Flood {
public:
    Flood(int port, int count)
        : m_thread([this, port, count] { run(port, count); })
    {
    }
    ~Flood()
    {
        m_stop = true;
        m_thread.join();
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;
    int reopened() const { return m_reopened; }

private:
    void run(int port, int count)
    {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto open = [&](pollfd& p) {
            p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            p.events = POLLIN;
            // In progress: a refusal shows as an error on the socket, and it is opened again.
            if (p.fd >= 0 && ::connect(p.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0
                && errno != EINPROGRESS) {
                ::close(p.fd);
                p.fd = -1;
            }
        };
        std::vector<pollfd> fds(static_cast<std::size_t>(count));
        for (pollfd& p : fds) {
            open(p);
        }
        while (!m_stop) {
            ::poll(fds.data(), fds.size(), 20);
            for (pollfd& p : fds) {
                if (p.fd >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    ::close(p.fd);
                    open(p);
                    ++m_reopened;
                }
            }
        }
        for (const pollfd& p : fds) {
            if (p.fd >= 0) {
                ::close(p.fd);
            }
        }
    }

    std::atomic<bool> m_stop { false };
    std::atomic<int> m_reopened { 0 };
    std::thread m_thread;
};

int descriptors_of(int pid)
{
    std::error_code error;
    int n = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
         it.increment(error)) {
        ++n;
    }
    return n;
}

class HeadlessPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        run = root.utf8() + "/运行";
        material = root.utf8() + "/素材";
        output = root.utf8() + "/成品";
        advert = root.utf8() + "/广告.mp4";
        fs::create_directories(run + "/data");
        fs::create_directories(material);
        fs::create_directories(output);
        exe = run + "/xq_mv";
        ASSERT_TRUE(QFile::copy(QString::fromStdString(test::built_program()), QString::fromUtf8(exe)));
        test::make_clip(utf8_to_gbk(advert), 0.5, "smptebars");
        ValueControls controls;
        add_main_controls(controls);
        controls.set_text(ctl::kSaveFolder, utf8_to_gbk(material));
        controls.set_text(ctl::kOutput, utf8_to_gbk(output));
        controls.set_text(ctl::kAdvert, utf8_to_gbk(advert));
        controls.set_text(ctl::kTitles, gbk("标题一\r\n标题二\r\n标题三"));
        ASSERT_TRUE(save_control_states(controls, utf8_to_gbk(run) + "/data/liebian.ini", ""));
    }

    // The program with 1024 descriptors at most, no display and short waits.
    std::unique_ptr<test::ChildProgram> start(
        const std::vector<std::string>& args, test::ChildProgram::Output how)
    {
        std::vector<std::string> argv { "/bin/sh", "-c", "ulimit -n 1024 && exec \"$0\" \"$@\"", exe,
            "--fission" };
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<test::ChildProgram>(argv,
            std::vector<std::string> { "DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "HOME=" + root.utf8(),
                "XDG_CONFIG_HOME=" + root.utf8() + "/config", "XDG_DATA_HOME=" + root.utf8() + "/xdg",
                "XQ_MV_TIME_SCALE=0.05", "XQ_MV_WAIT_FOR_RUN_LOCK" },
            how);
    }

    static bool wait_reading(test::ChildProgram& child, const std::function<bool()>& done)
    {
        return test::wait_until(
            [&] {
                child.read_until("\x01", 20ms);
                return done();
            },
            120s);
    }

    // The port of the page the program said it serves at `url_pattern` (a regular expression
    // with the port as its group); 0 until it has said so.
    static int said_port(const std::string& out, const std::string& url_pattern)
    {
        std::smatch said;
        return std::regex_search(out, said, std::regex(" xq_mv 状态页：" + url_pattern + "\n"))
            ? std::stoi(said[1])
            : 0;
    }

    test::TempDir root;
    std::string run, material, output, advert, exe;
};

TEST_F(HeadlessPageTest, AFloodOfConnectionsToThePageCostsNoVideo)
{
    rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 1400) {
        GTEST_SKIP() << "the test needs 1400 descriptors for its flood";
    }
    auto program = start({ "--status-port", "0" }, test::ChildProgram::Output::captured_quiet);
    int port = 0;
    ASSERT_TRUE(wait_reading(*program, [&] {
        port = said_port(program->output(), "http://127\\.0\\.0\\.1:([0-9]+)/");
        return port != 0 && program->output().find(" fission 找到素材：0\n") != std::string::npos;
    })) << program->output();
    const int before = descriptors_of(program->pid());
    // The test's own limit, raised after the program was started with its own.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    int most = 0;
    {
        Flood flood(port, 1100);
        // The flood has struck: the page has closed as many as it opens, or it holds them.
        ASSERT_TRUE(test::wait_until(
            [&] { return flood.reopened() >= 1100 || descriptors_of(program->pid()) > before + 200; }, 60s));
        test::make_clip(utf8_to_gbk(root.utf8() + "/甲.mp4"), 0.5, "testsrc");
        fs::rename(root.utf8() + "/甲.mp4", material + "/甲.mp4");
        ASSERT_TRUE(wait_reading(*program, [&] {
            most = std::max(most, descriptors_of(program->pid()));
            return (program->output().find(" fission 合成成功\n") != std::string::npos
                       && test::file_names(utf8_to_gbk(output)).size() == 1)
                || program->output().find("处理失败") != std::string::npos;
        })) << program->output();
        EXPECT_GT(flood.reopened(), 1100);
    }
    EXPECT_EQ(program->output().find("处理失败"), std::string::npos) << program->output();
    EXPECT_EQ(test::file_names(utf8_to_gbk(output)).size(), 1u);
    // The page's connections are a few dozen at most, beside what the pass itself opened.
    EXPECT_LE(most - before, 32 + 48) << "before " << before;
    std::printf("descriptors: %d before the flood, at most %d during it\n", before, most);
    // The flood over, the page answers (once it has closed what the flood left in its queue).
    EXPECT_TRUE(test::wait_until(
        [&] {
            const auto page = httplib::Client("127.0.0.1", port).Get("/status.json");
            return page && page->status == 200;
        },
        60s));
    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    EXPECT_EQ(program->wait(120s), 0) << program->output();
}

// A page that cannot listen is a setting that cannot work: status 2, nothing made.
TEST_F(HeadlessPageTest, APageThatCannotListenEndsItWithStatusTwo)
{
    // Another program's page on a port, shared as a library with SO_REUSEPORT would share it.
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(taken, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(taken, 4), 0);
    socklen_t length = sizeof a;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &length);
    const std::string port = std::to_string(ntohs(a.sin_port));
    const std::vector<std::vector<std::string>> cases = {
        { "--status-port", port },
        { "--status-port", "0", "--status-address", "status.page.invalid" },
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(args.back());
        auto program = start(args, test::ChildProgram::Output::merged);
        EXPECT_EQ(program->wait(60s), kExitHeadlessRefused) << program->output();
        EXPECT_NE(program->output().find("状态页无法打开："), std::string::npos) << program->output();
        EXPECT_FALSE(fs::exists(run + "/bin"));
        EXPECT_TRUE(fs::is_empty(output));
    }
    ::close(taken);
}

TEST_F(HeadlessPageTest, SaysAnIpv6PageInBrackets)
{
    auto program = start(
        { "--status-port", "0", "--status-address", "::1" }, test::ChildProgram::Output::captured_quiet);
    int port = 0;
    ASSERT_TRUE(wait_reading(*program, [&] {
        port = said_port(program->output(), "http://\\[::1\\]:([0-9]+)/");
        return port != 0 || program->output().find("状态页无法打开") != std::string::npos;
    })) << program->output();
    if (port == 0) {
        program->wait(60s);
        GTEST_SKIP() << "no IPv6 loopback here: " << program->output();
    }
    httplib::Client client("::1", port);
    const auto page = client.Get("/status.json");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    EXPECT_EQ(program->wait(120s), 0) << program->output();
}

} // namespace
} // namespace xq
