// Figures of the group-chat notices on loopback:
//  1. 500 WeChat Work text notices with post_wechat_text, against the curl command posting the
//     same 500 bodies in one run with a new connection each (as the program makes one);
//  2. one screenshot notice (capture, JPEG, MD5, Base64, post) on an X screen of 1920x1080 and of
//     3840x2160 showing a busy picture, against one shell script running ImageMagick's
//     `import -window root`, `base64`, `md5sum` and `curl`.
// The robot is a small HTTP server on 127.0.0.1 inside this process that answers like the
// WeChat Work robot. The screens are Xvfb servers this program starts (and ends by their id);
// for each the program runs itself again as a client of that screen.

#include "bench/bench_smoke.h"
#include "base/encoding.h"
#include "notify/notify.h"
#include "notify/ui/screenshot.h"
#include "tests/support/servers.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>

#include <QScreen>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Runs in two roles chosen by the command line. Without the --screenshot arguments, main makes a
// temporary folder, times the text notices, then starts a virtual X server per geometry and runs
// this same executable as its client. That child does the screenshot timing and prints through the
// parent's output. The folder carries the curl bodies and config, the shell script and its files
// between the steps, so it is removed last. Timings keep the fastest round, with the two
// contenders swapping places from one round to the next.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A loopback robot: answers every post {"errcode":0} (and "100 Continue" first to a post that
// asks for it, as the robot's front does).
class LoopbackRobot {
public:
    std::string url() const { return m_server.url("/cgi-bin/webhook/send?key=bench"); }
    int requests() const { return static_cast<int>(m_server.requests().size()); }

private:
    xq::test::RawServer m_server { xq::test::answer("200 OK", "{\"errcode\":0,\"errmsg\":\"ok\"}",
                                       "Content-Type: application/json\r\n"),
        { nullptr, true } };
};

// Runs args[0], looked up in PATH, and returns its exit code, or -1 when it cannot be started or
// was ended by a signal. The list must not be empty, as its first entry names the program.
int run_and_wait(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args) {
        // These pointers borrow from args, so the loop must go by reference; copies would be gone
        // before the spawn.
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is discarded; error messages of the tool still reach the terminal.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // Released before rc is looked at, so that the failure path frees it too.
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void text_notices(const std::string& folder)
{
    LoopbackRobot robot;
    const int count = xq::bench::sized(500, 10);
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        // The quotes, backslash and line break make the JSON body need escaping, and the number
        // makes each text different.
        texts.push_back(xq::gbk("【岚序软件】 2024年5月6日7时8分9秒 第") + std::to_string(i)
            + xq::gbk("个视频已制作完毕，标题：\"示例\\标题\"\r\n请查看。"));
    }
    // The curl side posts the very bodies the program sends, with its form content type.
    std::ofstream config(folder + "/curl.cfg");
    for (int i = 0; i < count; ++i) {
        const std::string file = folder + "/body" + std::to_string(i) + ".json";
        std::ofstream(file, std::ios::binary) << xq::wechat_text_body(texts[static_cast<size_t>(i)]);
        config << "url = \"" << robot.url() << "\"\ndata-binary = \"@" << file
               << "\"\noutput = \"/dev/null\"\n";
        // Starts a new transfer in the curl config. Without it curl would join the data-binary
        // entries into one body; after the last entry there is nothing to separate.
        if (i + 1 < count) {
            config << "next\n";
        }
    }
    // Flushes the buffered entries to disk before curl reads the file.
    config.close();

    // Alternate the order, best of three each.
    double ours = 1e9;
    double theirs = 1e9;
    int accepted = 0;
    for (int round = 0; round < 3; ++round) {
        auto mine = [&] {
            const auto start = Clock::now();
            // Reset each round, so the printed figure is the count of the last round and not a sum
            // over three.
            accepted = 0;
            for (const auto& t : texts) {
                accepted += xq::post_wechat_text(robot.url(), t).answered ? 1 : 0;
            }
            ours = std::min(ours, seconds_since(start));
        };
        auto curl = [&] {
            const auto start = Clock::now();
            run_and_wait({ "curl", "-s", "-H", "Connection: close", "-K", folder + "/curl.cfg" });
            theirs = std::min(theirs, seconds_since(start));
        };
        // Rounds 0 and 2 start with the program, round 1 with curl, so neither side always gains
        // from a warmed-up machine.
        if (round % 2 == 0) {
            mine();
            curl();
        } else {
            curl();
            mine();
        }
    }
    std::printf("%d WeChat Work text notices to a loopback robot (best of 3):\n", count);
    std::printf("  post_wechat_text: %.3f s (%d answered)\n", ours, accepted);
    std::printf("  curl command, same bodies, new connection each: %.3f s\n", theirs);
    // Below 1 means the program was faster: 0.25 s against 0.50 s prints 0.50.
    std::printf("  ratio program / curl: %.2f\n", ours / theirs);
}

// Child: shows a busy picture over the whole screen, then times the notices.
int screenshot_child(int argc, char** argv, const std::string& robot_url, const std::string& folder)
{
    // Connects to the screen named by DISPLAY, which the parent sets before starting this process.
    QApplication app(argc, argv);
    const QSize size = QGuiApplication::primaryScreen()->size();
    QImage picture(size, QImage::Format_RGB32);
    {
        // The enclosing block ends the painter before the picture is turned into a pixmap.
        QPainter p(&picture);
        QLinearGradient g(0, 0, size.width(), size.height());
        g.setColorAt(0, QColor(30, 60, 120));
        g.setColorAt(1, QColor(230, 200, 160));
        p.fillRect(picture.rect(), g);
        auto* rng = QRandomGenerator::global();
        for (int i = 0; i < 3000; ++i) {
            // Random rectangles, up to 199x119 and clipped at the edges, give the JPEG encoder
            // more work than a smooth gradient. The picture differs from run to run, but within
            // one run both sides capture the same one.
            p.fillRect(rng->bounded(size.width()), rng->bounded(size.height()), rng->bounded(200),
                rng->bounded(120), QColor::fromRgb(rng->generate()));
        }
        p.setPen(Qt::black);
        for (int y = 0; y < size.height(); y += 18) {
            p.drawText(
                0, y, QStringLiteral("星屿剪辑 2024年5月6日 fission log line %1 ").repeated(20).arg(y));
        }
    }
    QLabel label;
    label.setPixmap(QPixmap::fromImage(picture));
    label.setWindowFlag(Qt::FramelessWindowHint);
    label.setGeometry(0, 0, size.width(), size.height());
    label.show();
    const auto settle = Clock::now();
    // show() does not paint at once; a second of event handling lets the window appear before the
    // first capture.
    while (seconds_since(settle) < 1.0) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    const int rounds = xq::bench::sized(5, 1);
    double ours = 1e9;
    double theirs = 1e9;
    size_t jpeg_bytes = 0;
    const std::string script = folder + "/shot.sh";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // sh reads it. It takes the folder as $1 and the robot's address as $2, and the MD5 is that of
    // the JPEG bytes, not of their Base64 text.
    std::ofstream(script)
        << "set -e\nimport -window root -quality 75 \"$1/shot.jpg\"\n"
           "b64=$(base64 -w0 \"$1/shot.jpg\")\nmd5=$(md5sum \"$1/shot.jpg\" | cut -d' ' -f1)\n"
           "printf '{\"msgtype\":\"image\",\"image\":{\"base64\":\"%s\",\"md5\":\"%s\"}}' \"$b64\" \"$md5\""
           " > \"$1/shot.json\"\ncurl -s -o /dev/null -H 'Connection: close' --data-binary @\"$1/shot.json\" "
           "\"$2\"\n";
    for (int round = 0; round < rounds; ++round) {
        auto mine = [&] {
            const auto start = Clock::now();
            // Capture and encoding lie inside the timed part, as import does on the script's side.
            const std::string jpeg = xq::fitted_jpeg(xq::capture_primary_screen());
            jpeg_bytes = jpeg.size();
            xq::post_wechat_image(robot_url, jpeg);
            ours = std::min(ours, seconds_since(start));
        };
        auto shell = [&] {
            const auto start = Clock::now();
            run_and_wait({ "sh", script, folder, robot_url });
            theirs = std::min(theirs, seconds_since(start));
        };
        if (round % 2 == 0) {
            mine();
            shell();
        } else {
            shell();
            mine();
        }
    }
    // Opened at its end so that tellg gives the size; it gives -1 when import left no file.
    std::ifstream shot(folder + "/shot.jpg", std::ios::binary | std::ios::ate);
    std::printf("screenshot notice at %dx%d (best of %d):\n", size.width(), size.height(), rounds);
    std::printf("  program (capture, JPEG %zu bytes, MD5, Base64, post): %.3f s\n", jpeg_bytes, ours);
    std::printf("  import + base64 + md5sum + curl script (JPEG %lld bytes): %.3f s\n",
        static_cast<long long>(shot.tellg()), theirs);
    std::printf("  ratio program / script: %.2f\n", ours / theirs);
    return 0;
}

void screenshot_notices(const char* self, const std::string& folder)
{
    LoopbackRobot robot;
    const std::vector<const char*> geometries = xq::bench::smoke()
        ? std::vector<const char*> { "640x480x24" }
        : std::vector<const char*> { "1920x1080x24", "3840x2160x24" };
    for (const char* geometry : geometries) {
        // Spreads concurrent runs over displays 90 to 489: process id 1234 gives 90 + 34, so
        // ":124". Both geometries use the same number, so one server must be gone before the next
        // starts.
        const int display = 90 + static_cast<int>(::getpid() % 400);
        const std::string name = ":" + std::to_string(display);
        const char* argv[] = { "Xvfb", name.c_str(), "-screen", "0", geometry, "-nolisten", "tcp", nullptr };
        pid_t xvfb = -1;
        if (posix_spawnp(&xvfb, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            std::printf("Xvfb cannot be started; screenshot figures skipped\n");
            return;
        }
        // Gives the server time to accept clients before the child connects.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // Set in this process because the child inherits its environment.
        setenv("DISPLAY", name.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        // Puts out the lines buffered so far, which could otherwise appear after the child's
        // output when stdout is a file or pipe.
        std::fflush(stdout);
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        // With the program name these make the four arguments main tests for.
        child.start(QString::fromLocal8Bit(self),
            { QStringLiteral("--screenshot"), QString::fromStdString(robot.url()),
                QString::fromStdString(folder) });
        // Waits at most ten minutes; the X server is ended afterwards either way.
        child.waitForFinished(600000);
        ::kill(xvfb, SIGTERM);
        int status = 0;
        ::waitpid(xvfb, &status, 0);
    }
    // This robot serves the screenshots alone, so text notices are not counted. With one post per
    // side and round, two geometries of five rounds give 20.
    std::printf("  (robot received %d posts)\n", robot.requests());
}

} // namespace

int main(int argc, char** argv)
{
    // Decided before any application object exists, since a process may hold only one and the
    // child needs a QApplication for its widgets.
    if (argc == 4 && std::string(argv[1]) == "--screenshot") {
        return screenshot_child(argc, argv, argv[2], argv[3]);
    }
    QCoreApplication app(argc, argv);
    // A folder of its own under TMPDIR (/tmp without it).
    std::string folder = (std::filesystem::temp_directory_path() / "xq_notify_bench.XXXXXX").string();
    // mkdtemp replaces the X's in place, so folder holds the real name from here on.
    if (::mkdtemp(folder.data()) == nullptr) {
        std::printf(
            "notify_bench: no folder can be made under %s\n", std::filesystem::temp_directory_path().c_str());
        return 1;
    }
    text_notices(folder);
    screenshot_notices(argv[0], folder);
    QProcess::execute(QStringLiteral("rm"), { QStringLiteral("-rf"), QString::fromStdString(folder) });
    return 0;
}
