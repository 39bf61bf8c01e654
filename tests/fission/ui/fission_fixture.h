#pragma once
// A real main window in a temporary run folder, with the real ffmpeg and clips made from
// ffmpeg's test sources, for the tests of advert preparation and the fission worker.

#include "app/ui/main_window.h"
#include "base/app_info.h"
#include "base/control_names.h"
#include "base/encoding.h"
#include "base/job.h"
#include "platform/process.h"
#include "tests/support/child_program.h"
#include "tests/support/message_boxes.h"
#include "tests/support/test_support.h"
#include "web/segmented_downloader.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace xq::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// UTF-8 path of a GBK path, for direct file system calls.
inline fs::path u8path(const std::string& gbk_path)
{
    return fs::path(gbk_to_utf8(gbk_path));
}

// Runs ffmpeg or ffprobe with `args`; returns standard output, empty on failure.
inline std::string run_tool(const char* tool, const QStringList& args)
{
    std::vector<std::string> argv { tool };
    for (const QString& a : args) {
        argv.push_back(a.toStdString());
    }
    ChildProgram p(argv, {}, ChildProgram::Output::captured_quiet);
    if (p.wait(std::chrono::seconds(120)) != 0) {
        return {};
    }
    return p.output();
}

// A clip from the test sources with a sine tone (none when `sound` is false); `gbk_path` is a
// local path.
inline void make_clip(const std::string& gbk_path, double seconds, const char* source = "testsrc",
    const char* size = "320x240", int rate = 10, bool sound = true, const char* pix_fmt = "yuv420p")
{
    const QString d = QString::number(seconds);
    QStringList args { QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
        QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
        QString::fromUtf8(source) + QStringLiteral("=size=") + QString::fromUtf8(size)
            + QStringLiteral(":rate=") + QString::number(rate) + QStringLiteral(":duration=") + d };
    if (sound) {
        args << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
             << QStringLiteral("sine=frequency=440:duration=") + d << QStringLiteral("-shortest");
    }
    args << QStringLiteral("-c:v") << QStringLiteral("libx264") << QStringLiteral("-pix_fmt")
         << QString::fromUtf8(pix_fmt) << QString::fromUtf8(gbk_to_utf8(gbk_path));
    run_tool("ffmpeg", args);
    ASSERT_TRUE(fs::exists(u8path(gbk_path))) << gbk_to_utf8(gbk_path);
}

// A file with sound only.
inline void make_sound_only(const std::string& gbk_path, double seconds)
{
    run_tool("ffmpeg",
        { QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
            QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
            QStringLiteral("sine=frequency=440:duration=") + QString::number(seconds),
            QString::fromUtf8(gbk_to_utf8(gbk_path)) });
    ASSERT_TRUE(fs::exists(u8path(gbk_path))) << gbk_to_utf8(gbk_path);
}

// Per stream of a video: its kind ("video", "audio"), pixel format and duration.
struct StreamInfo {
    std::string kind;
    std::string pix_fmt;
    double duration = -1;
};

inline std::vector<StreamInfo> probe_streams(const std::string& gbk_path)
{
    const std::string out = run_tool("ffprobe",
        { QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
            QStringLiteral("stream=codec_type,pix_fmt,duration"), QStringLiteral("-of"),
            QStringLiteral("default=nw=1"), QString::fromUtf8(gbk_to_utf8(gbk_path)) });
    std::vector<StreamInfo> streams;
    for (const QString& line : QString::fromStdString(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QString key = line.section(QLatin1Char('='), 0, 0).trimmed();
        const std::string value = line.section(QLatin1Char('='), 1).trimmed().toStdString();
        if (key == QStringLiteral("codec_type")) {
            streams.push_back({ value, "", -1 });
        } else if (!streams.empty() && key == QStringLiteral("pix_fmt")) {
            streams.back().pix_fmt = value;
        } else if (!streams.empty() && key == QStringLiteral("duration") && value != "N/A") {
            streams.back().duration = std::atof(value.c_str());
        }
    }
    return streams;
}

// What a user sees in a finished video: a video stream in yuv420p and a sound stream as long
// as the advert and the clip together.
inline void expect_finished_video(const std::string& gbk_path, double seconds)
{
    SCOPED_TRACE(gbk_to_utf8(gbk_path));
    const auto streams = probe_streams(gbk_path);
    int video = 0;
    int audio = 0;
    for (const auto& s : streams) {
        if (s.kind == "video") {
            ++video;
            EXPECT_EQ(s.pix_fmt, "yuv420p");
        } else if (s.kind == "audio") {
            ++audio;
            EXPECT_NEAR(s.duration, seconds, 0.3);
        }
    }
    EXPECT_EQ(video, 1);
    EXPECT_EQ(audio, 1);
}

inline double probe_duration(const std::string& gbk_path)
{
    const std::string out = run_tool("ffprobe",
        { QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
            QStringLiteral("format=duration"), QStringLiteral("-of"), QStringLiteral("csv=p=0"),
            QString::fromUtf8(gbk_to_utf8(gbk_path)) });
    return out.empty() ? -1.0 : std::atof(out.c_str());
}

// "WxH" of every decoded video frame, in order.
inline std::vector<std::string> probe_frame_sizes(const std::string& gbk_path)
{
    const std::string out = run_tool("ffprobe",
        { QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
            QStringLiteral("v"), QStringLiteral("-show_entries"), QStringLiteral("frame=width,height"),
            QStringLiteral("-of"), QStringLiteral("csv=p=0:s=x"), QString::fromUtf8(gbk_to_utf8(gbk_path)) });
    std::vector<std::string> sizes;
    for (const QString& line : QString::fromStdString(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        QString s = line.trimmed();
        while (s.endsWith(QLatin1Char('x'))) {
            s.chop(1);
        }
        if (!s.isEmpty()) {
            sizes.push_back(s.toStdString());
        }
    }
    return sizes;
}

// Names (UTF-8) of the files in a folder, sorted.
inline std::vector<std::string> file_names(const std::string& gbk_folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(u8path(gbk_folder), ec)) {
        if (e.is_regular_file()) {
            names.push_back(e.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Ids of running ffmpeg processes whose current folder is `utf8_folder`.
inline std::vector<int> ffmpeg_in(const std::string& utf8_folder)
{
    std::vector<int> found;
    std::error_code ec;
    const fs::path want = fs::weakly_canonical(utf8_folder, ec);
    for (int pid : platform::find_processes_by_name("ffmpeg", true)) {
        std::error_code e2;
        const fs::path cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", e2);
        if (!e2 && cwd == want) {
            found.push_back(pid);
        }
    }
    return found;
}

// The executable a process runs (UTF-8), "" once it has ended.
inline std::string running_program(int pid)
{
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec ? std::string() : exe.string();
}

// The run folder, material folder (a name with a blank and Chinese characters), output
// folder and a private Trash, with a main window created in them.
class FissionWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_old_cwd = QDir::currentPath();
        set_time_scale(0.01);
        fs::create_directories(m_root.utf8() + "/xdg");
        setenv("XDG_DATA_HOME", (m_root.utf8() + "/xdg").c_str(), 1);
        run = m_root.path("run");
        material = m_root.path(gbk("素材 库"));
        output = m_root.path(gbk("成品"));
        fs::create_directories(u8path(run));
        fs::create_directories(u8path(material));
        fs::create_directories(u8path(output));
        set_run_folder(run);
        bin = bin_folder();
        window = std::make_unique<MainWindow>();
        window->initialize();
        // The start-up check finds the system's ffmpeg and links it into bin.
        ASSERT_TRUE(wait_until([&] { return echo() == gbk("组件正常，请放心使用。"); }, 10s));
        auto* echo_box = window->findChild<QPlainTextEdit*>(QString::fromUtf8(ctl::kEcho));
        ASSERT_NE(echo_box, nullptr);
        QObject::connect(echo_box, &QPlainTextEdit::textChanged, [this] { echo_log.push_back(echo()); });
        controls().set_text(ctl::kSaveFolder, material);
        controls().set_text(ctl::kOutput, output);
        controls().set_text(ctl::kPrefix, gbk("前缀_"));
        controls().set_checked(ctl::kGpu, false);
    }

    void TearDown() override
    {
        if (controls().text(ctl::kStart) == gbk("停止制作")) {
            press(ctl::kStart);
        }
        stop_all_jobs(5s);
        stop_all_downloads(); // encoder download callbacks write into the window
        window.reset();
        QDir::setCurrent(m_old_cwd);
    }

    Controls& controls() { return window->controls(); }
    std::string echo() { return controls().text(ctl::kEcho); }

    QAbstractButton* button(const char* name)
    {
        return window->findChild<QAbstractButton*>(QString::fromUtf8(name));
    }
    void press(const char* name) { QTest::mouseClick(button(name), Qt::LeftButton); }

    // Presses a button that opens a message box; closes the box and returns its text.
    std::string press_expecting_box(const char* name)
    {
        BoxAnswerer boxes;
        press(name);
        return boxes.local_text();
    }

    // True when some echo text seen so far contains `gbk_text`.
    bool echo_has_shown(const std::string& gbk_text) const
    {
        for (const auto& t : echo_log) {
            if (t.find(gbk_text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Number of passes that ended well: the echo box showed the success texts in their order,
    // then "合成成功" replaced them.
    int successful_passes() const
    {
        static const std::regex pass(
            "1/6准备素材：[^\r\n]*\r\n开始编码片尾\\.\\.\\.编码片尾完成\\.\\.\\.开始合成视频\r\n"
            "视频合成成功，开始重命名$");
        int count = 0;
        for (size_t i = 1; i < echo_log.size(); ++i) {
            if (echo_log[i] == gbk("合成成功") && std::regex_search(gbk_to_utf8(echo_log[i - 1]), pass)) {
                ++count;
            }
        }
        return count;
    }

    // How often some echo text contained `gbk_text` for the first time: texts appended once
    // show up in every later text until the box is replaced.
    int times_shown(const std::string& gbk_text) const
    {
        int count = 0;
        bool inside = false;
        for (const auto& t : echo_log) {
            const bool has = t.find(gbk_text) != std::string::npos;
            if (has && !inside) {
                ++count;
            }
            inside = has;
        }
        return count;
    }

    std::string failed_folder() const { return material + "/" + gbk("处理失败"); }

    // Waits until the worker, having no material left, polls the empty folder again.
    bool wait_polling_empty(std::chrono::milliseconds timeout)
    {
        return wait_until([&] { return echo().ends_with(gbk("找到素材：0\r\n")); }, timeout);
    }

    // Makes the advert clip and runs advert preparation from its button.
    void prepare_advert_clip()
    {
        advert = m_root.path(gbk("我的 广告.mp4"));
        make_clip(advert, 0.5, "smptebars");
        controls().set_text(ctl::kAdvert, advert);
        press(ctl::kPrepareAdvert);
        ASSERT_TRUE(
            wait_until([&] { return echo().ends_with(gbk("广告编码完成，可以开始生成视频了。")); }, 60s))
            << gbk_to_utf8(echo());
    }

    TempDir m_root;
    QString m_old_cwd;
    std::string run, bin, material, output, advert;
    std::unique_ptr<MainWindow> window;
    std::vector<std::string> echo_log; // every text of the echo box, in order (UI thread)
};

// An encoder wrapper in the run folder (searched before bin): while the file "hang" names a
// text of the command line, a matching run marks "hanging" (with its process id) and waits
// until "hang" is removed or the program that started it is gone; then it goes on as the real
// encoder (or gives up when that program is gone).
inline void install_pausing_encoder(const std::string& run_utf8, const std::string& root_utf8)
{
    const std::string wrapper = run_utf8 + "/ffmpeg";
    std::ofstream w(wrapper);
    w << "#!/bin/sh\n"
      << "h='" << root_utf8 << "/hang'\n"
      << "if [ -e \"$h\" ]; then\n"
      << "  case \"$*\" in *\"$(cat \"$h\")\"*)\n"
      << "    p=$PPID; echo $$ > '" << root_utf8 << "/hanging'\n"
      << "    while [ -e \"$h\" ] && kill -0 $p 2>/dev/null; do sleep 0.02; done\n"
      << "    rm -f '" << root_utf8 << "/hanging'\n"
      << "    kill -0 $p 2>/dev/null || exit 1;;\n"
      << "  esac\n"
      << "fi\n"
      << "exec '" << platform::find_in_path("ffmpeg") << "' \"$@\"\n";
    w.close();
    fs::permissions(wrapper, fs::perms::owner_all);
}

} // namespace xq::test
