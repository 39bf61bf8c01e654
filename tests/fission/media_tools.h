#pragma once
// The real ffmpeg for tests: clips made from its test sources, what a video holds (streams,
// durations, frame sizes), the encoders a folder's passes run, and an encoder that pauses on
// request. Paths are local (GBK) text unless said otherwise.

#include "base/encoding.h"
#include "platform/process.h"
#include "tests/support/child_program.h"

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
