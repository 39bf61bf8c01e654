// The program without windows against the program with them, both the real built xq_mv started
// as a child in a temporary run folder of its own with saved settings (data/liebian.ini: the
// material folder, the output folder, the advert and the titles), clips made with ffmpeg's test
// sources, and every deployment address on a closed port of 127.0.0.1:
//
//  - `xq_mv --fission` (no display, no platform): its resident memory (VmRSS before the first
//    pass, the most seen during the passes, VmHWM at the end; xq_mv's own process only, its
//    ffmpeg children apart), the time from its start to the first pass beginning (the first
//    "1/6准备素材" line on its output) and to the first finished video ("合成成功"), each the
//    median of the rounds, a round a fresh run folder (the advert is prepared first) and one more
//    run in the last round's folder with the advert already prepared (the clips have lain in
//    the material folder for some minutes: a clip changed in the last seconds waits for a later
//    pass, some 6 s on);
//  - the program with its windows on the offscreen platform, started as a user starts it: a
//    start of its fission needs a click on the start button, which nothing outside the window
//    gives it, so its figure is the idle main window (splash checks ended, settings restored,
//    encoder checked), the memory it holds before any pass;
//  - where each one's resident memory lies, by mapping (the Qt libraries, fonts, the heap);
//  - `xq_mv --status --json` on a record of a million rows (whole program, median), with the
//    newest row now, and with it at the end of today, when today and the last 24 hours are both
//    full whatever the hour; and the same questions asked in this process.
//
// Usage: headless_bench [rounds] [clips]   (default 3 and 4; needs ffmpeg)
//        headless_bench status [rounds]    (the status figures alone)
// With XQ_BENCH_SMOKE set (the test suite's run of every benchmark) the record holds 1,000 rows.

#include "app/command_line.h"
#include "app/headless.h"
#include "base/app_info.h"
#include "base/control_names.h"
#include "base/encoding.h"
#include "base/value_controls.h"
#include "fs/file_ops.h"
#include "fs/settings_store.h"
#include "tests/support/child_program.h"
#include "tests/support/process_memory.h"
#include "tests/support/record_rows.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <signal.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v)
{
    if (v.empty()) {
        return -1;
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double mib(long kib)
{
    return static_cast<double>(kib) / 1024.0;
}

int times(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

bool make_clip(const std::string& utf8_path, double seconds, const char* source)
{
    const std::string d = std::to_string(seconds);
    xq::test::ChildProgram ffmpeg({ "ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                      std::string(source) + "=size=640x360:rate=25:duration=" + d, "-f",
                                      "lavfi", "-i", "sine=frequency=440:duration=" + d, "-shortest", "-c:v",
                                      "libx264", "-pix_fmt", "yuv420p", utf8_path },
        {}, xq::test::ChildProgram::Output::captured_quiet);
    return ffmpeg.wait(120s) == 0 && fs::exists(utf8_path);
}

// The environment of every child: no display, and every address the program may reach (the
// content platform, the update server and the name server of its discovery) on a closed port
// of the loopback.
std::vector<std::string> environment(const std::string& home)
{
    return { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "HOME=" + home,
        "XDG_CONFIG_HOME=" + home + "/config", "XDG_DATA_HOME=" + home + "/xdg", "XDG_RUNTIME_DIR",
        "XQ_MV_TIME_SCALE", "XQ_MV_WAIT_FOR_RUN_LOCK", "XQ_MV_CONTENT_HOST=127.0.0.1:9",
        "XQ_MV_UPDATE_BASE_URL=http://127.0.0.1:9/", "XQ_MV_NSLOOKUP_SERVER=127.0.0.1:9",
        "XQ_MV_UPDATE_DISCOVERY_NAME=txt.xq-mv.test" };
}

// A run folder holding the built program and the settings the window saves, with the clips in
// its material folder.
struct RunFolder {
    xq::test::TempDir root;
    std::string run, material, output;

    bool make(const std::string& clips_from, const std::string& advert)
    {
        run = root.utf8() + "/运行";
        material = root.utf8() + "/素材";
        output = root.utf8() + "/成品";
        fs::create_directories(run + "/data");
        fs::create_directories(output);
        add_clips(clips_from);
        if (!QFile::copy(QString::fromStdString(xq::test::built_program()), QString::fromStdString(exe()))) {
            return false;
        }
        xq::ValueControls controls;
        xq::add_main_controls(controls);
        controls.set_text(xq::ctl::kSaveFolder, xq::utf8_to_gbk(material));
        controls.set_text(xq::ctl::kOutput, xq::utf8_to_gbk(output));
        controls.set_text(xq::ctl::kAdvert, xq::utf8_to_gbk(advert));
        controls.set_text(
            xq::ctl::kTitles, xq::gbk("标题一\r\n标题二\r\n标题三\r\n标题四\r\n标题五\r\n标题六"));
        return xq::save_control_states(controls, xq::utf8_to_gbk(run) + "/data/liebian.ini", "");
    }
    void add_clips(const std::string& clips_from) const
    {
        fs::create_directories(material);
        // Clips that have lain in the folder a while, as at a night's start: the worker leaves a
        // clip changed in the last seconds for a later pass (it may still be being written).
        for (const auto& clip : fs::directory_iterator(clips_from)) {
            const fs::path to = fs::path(material) / clip.path().filename();
            fs::copy_file(clip.path(), to, fs::copy_options::overwrite_existing);
            fs::last_write_time(to, fs::file_time_type::clock::now() - std::chrono::minutes(10));
        }
    }
    std::string exe() const { return run + "/xq_mv"; }
};

struct HeadlessFigures {
    double first_pass_ms = -1;
    double first_video_ms = -1;
    long before_pass_kib = -1; // VmRSS when the first pass began
    long pass_peak_kib = -1; // the most VmRSS seen while passes ran
    long hwm_kib = -1; // VmHWM once every clip was made
    int videos = 0;
    std::map<std::string, long> mappings; // during the second pass
};

// Runs `xq_mv --fission` in `folder` until it has made `clips` videos, watching its memory
// every 20 ms, then stops it with SIGTERM.
HeadlessFigures run_headless(const RunFolder& folder, int clips)
{
    HeadlessFigures f;
    const Clock::time_point start = Clock::now();
    xq::test::ChildProgram program({ folder.exe(), "--fission" }, environment(folder.root.utf8()),
        xq::test::ChildProgram::Output::captured);
    bool second_pass_seen = false;
    while (ms_since(start) < 600000) {
        program.read_until("\x01", 20ms);
        const std::string& out = program.output();
        const xq::test::ProcessMemory memory = xq::test::process_memory(program.pid());
        const int passes = times(out, "1/6准备素材");
        f.videos = times(out, " fission 合成成功\n");
        if (passes > 0 && f.first_pass_ms < 0) {
            f.first_pass_ms = ms_since(start);
            f.before_pass_kib = memory.rss_kib;
        }
        if (f.videos > 0 && f.first_video_ms < 0) {
            f.first_video_ms = ms_since(start);
        }
        if (passes > 0) {
            f.pass_peak_kib = std::max(f.pass_peak_kib, memory.rss_kib);
        }
        if (passes >= 2 && !second_pass_seen) {
            second_pass_seen = true;
            f.mappings = xq::test::resident_by_mapping(program.pid());
        }
        if (f.videos >= clips) {
            f.hwm_kib = memory.hwm_kib;
            break;
        }
        if (program.wait(0ms) != -1) {
            std::printf("  xq_mv --fission ended early:\n%s\n", out.c_str());
            return f;
        }
    }
    ::kill(program.pid(), SIGTERM);
    if (program.wait(60s) != 0) {
        std::printf("  xq_mv --fission did not end with status 0 after SIGTERM\n");
    }
    if (std::getenv("XQ_BENCH_SHOW_OUTPUT")) {
        std::printf("%s\n", program.output().c_str());
    }
    return f;
}

struct WindowFigures {
    long idle_peak_kib = -1; // the most VmRSS seen in the idle seconds
    long hwm_kib = -1;
    double window_ms = -1; // until the main window had made the run folder's bin folder
    std::map<std::string, long> mappings;
};

// Starts the program with its windows (offscreen), waits for its main window (it makes the bin
// folder as it opens) and watches it idle for `idle`, then ends it.
WindowFigures run_window(const RunFolder& folder, std::chrono::milliseconds idle)
{
    WindowFigures f;
    std::vector<std::string> env = environment(folder.root.utf8());
    env.emplace_back("QT_QPA_PLATFORM=offscreen");
    const Clock::time_point start = Clock::now();
    xq::test::ChildProgram program({ folder.exe() }, env, xq::test::ChildProgram::Output::merged);
    while (!fs::exists(folder.run + "/bin") && ms_since(start) < 60000 && program.wait(0ms) == -1) {
        program.read_until("\x01", 20ms);
    }
    f.window_ms = ms_since(start);
    const Clock::time_point idle_start = Clock::now();
    while (ms_since(idle_start) < static_cast<double>(idle.count()) && program.wait(0ms) == -1) {
        program.read_until("\x01", 20ms);
        f.idle_peak_kib = std::max(f.idle_peak_kib, xq::test::process_memory(program.pid()).rss_kib);
    }
    f.hwm_kib = xq::test::process_memory(program.pid()).hwm_kib;
    f.mappings = xq::test::resident_by_mapping(program.pid());
    ::kill(program.pid(), SIGTERM);
    if (program.wait(20s) == -1) {
        program.kill();
    }
    if (!fs::is_empty(folder.output)) {
        std::printf("  (the window made videos: it was not idle)\n");
    }
    return f;
}

// Resident KiB of the mappings, summed into groups: the libraries of the widgets and what they
// bring (Qt Widgets, OpenGL, the window system's libraries, fonts), Qt Gui, Qt Core
// with ICU, the other libraries, the executable, the heap and anonymous memory.
std::vector<std::pair<std::string, long>> grouped(const std::map<std::string, long>& mappings)
{
    const std::vector<std::pair<std::string, std::vector<std::string>>> groups = {
        { "Qt Widgets, OpenGL widgets", { "libQt6Widgets", "libQt6OpenGLWidgets" } },
        { "Qt Gui, Qt OpenGL, Qt DBus", { "libQt6Gui", "libQt6OpenGL.", "libQt6DBus" } },
        { "platform plugin, X11/xcb/EGL/GL",
            { "platforms/", "libX", "libxcb", "libEGL", "libGL", "libOpenGL", "libxkb", "libdbus" } },
        { "fonts: fontconfig, freetype, harfbuzz, font files",
            { "libfontconfig", "libfreetype", "libharfbuzz", "libgraphite", "/fonts/", ".ttf", ".otf",
                "fontconfig" } },
        { "Qt Core and ICU", { "libQt6Core", "libicu" } },
        { "xq_mv itself", { "/xq_mv" } },
        { "heap", { "[heap]" } },
        { "anonymous (thread arenas, stacks)", { "anonymous", "[stack]" } },
    };
    std::vector<std::pair<std::string, long>> out;
    for (const auto& group : groups) {
        out.emplace_back(group.first, 0);
    }
    out.emplace_back("other libraries and files", 0);
    for (const auto& mapping : mappings) {
        const std::string& name = mapping.first;
        size_t i = 0;
        for (; i < groups.size(); ++i) {
            if (std::any_of(groups[i].second.begin(), groups[i].second.end(),
                    [&](const std::string& part) { return name.find(part) != std::string::npos; })) {
                break;
            }
        }
        out[i].second += mapping.second;
    }
    return out;
}

void print_mappings(const char* what, const std::map<std::string, long>& mappings)
{
    long total = 0;
    for (const auto& entry : mappings) {
        total += entry.second;
    }
    std::printf("  resident by mapping, %s (%.1f MiB):\n", what, mib(total));
    for (const auto& [group, kib] : grouped(mappings)) {
        std::printf("    %-52s %7.1f MiB\n", group.c_str(), mib(kib));
    }
    std::vector<std::pair<long, std::string>> largest;
    for (const auto& [name, kib] : mappings) {
        largest.emplace_back(kib, name);
    }
    std::sort(largest.rbegin(), largest.rend());
    std::printf("    the largest:");
    for (size_t i = 0; i < std::min<size_t>(largest.size(), 10); ++i) {
        const std::string& name = largest[i].second;
        std::printf(
            "%s %s %.1f", i == 0 ? "" : ",", name.substr(name.rfind('/') + 1).c_str(), mib(largest[i].first));
    }
    std::printf(" MiB\n");
}

void status_figures(int rounds)
{
    const int rows = std::getenv("XQ_BENCH_SMOKE") ? 1000 : 1000000;
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime end_of_today(now.date(), QTime(23, 59, 59));
    for (const auto& [what, newest] : { std::pair<const char*, QDateTime> { "newest row now", now },
             std::pair<const char*, QDateTime> { "newest row at the end of today", end_of_today } }) {
        xq::test::TempDir dir;
        const std::string folder = dir.utf8();
        Clock::time_point start = Clock::now();
        xq::test::add_generated_rows(folder + "/data/record.db", rows, newest);
        std::printf("--status on %d rows, %s (record written in %.0f ms)\n", rows, what, ms_since(start));
        xq::set_run_folder(xq::gbk_path(folder));
        std::vector<double> in_process;
        for (int i = 0; i < rounds; ++i) {
            start = Clock::now();
            std::string problem;
            if (!xq::production_status(problem)) {
                std::printf("  status failed: %s\n", xq::gbk_to_utf8(problem).c_str());
            }
            in_process.push_back(ms_since(start));
        }
        const std::string exe = folder + "/xq_mv";
        QFile::copy(QString::fromStdString(xq::test::built_program()), QString::fromStdString(exe));
        std::vector<double> text_ms;
        std::vector<double> json_ms;
        std::vector<double> version_ms;
        for (int i = 0; i < std::max(rounds, 7); ++i) {
            for (auto* list : { &text_ms, &json_ms, &version_ms }) {
                std::vector<std::string> argv { exe };
                if (list == &version_ms) {
                    argv.emplace_back("--version");
                } else {
                    argv.emplace_back("--status");
                    if (list == &json_ms) {
                        argv.emplace_back("--json");
                    }
                }
                start = Clock::now();
                xq::test::ChildProgram child(
                    argv, environment(folder), xq::test::ChildProgram::Output::captured);
                if (child.wait(60s) != 0) {
                    std::printf("  %s %s failed\n", argv[0].c_str(), argv[1].c_str());
                }
                list->push_back(ms_since(start));
            }
        }
        std::printf("  status questions (in process):         %6.1f ms\n", median(in_process));
        std::printf("  xq_mv --status (whole program):        %6.1f ms\n", median(text_ms));
        std::printf("  xq_mv --status --json (whole program): %6.1f ms\n", median(json_ms));
        std::printf("  xq_mv --version (start-up alone):      %6.1f ms\n", median(version_ms));
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc > 1 && std::string(argv[1]) == "status") {
        status_figures(argc > 2 ? std::max(1, std::atoi(argv[2])) : 3);
        return 0;
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int clips = argc > 2 ? std::max(2, std::atoi(argv[2])) : 4;

    xq::test::TempDir source;
    const std::string clips_dir = source.utf8() + "/clips";
    const std::string advert = source.utf8() + "/广告.mp4";
    fs::create_directories(clips_dir);
    bool made = make_clip(advert, 2, "smptebars");
    const char* sources[]
        = { "testsrc", "testsrc2", "smptehdbars", "rgbtestsrc", "yuvtestsrc", "pal100bars" };
    // A second set for the run in a folder whose record already holds the first (the same clips
    // again would be skipped as repeats).
    const std::string more_clips_dir = source.utf8() + "/more";
    fs::create_directories(more_clips_dir);
    for (int i = 0; i < clips; ++i) {
        const char* from = sources[static_cast<size_t>(i) % std::size(sources)];
        made = made && make_clip(clips_dir + "/素材" + std::to_string(i + 1) + ".mp4", 4, from)
            && make_clip(more_clips_dir + "/又一个素材" + std::to_string(i + 1) + ".mp4", 3.9, from);
    }
    if (!made) {
        std::printf("ffmpeg could not make the clips\n");
        return 1;
    }
    std::printf("%d clips of 4 s (640x360, 25 fps, with sound), advert of 2 s; %d rounds\n", clips, rounds);

    std::printf("xq_mv --fission (no display):\n");
    std::vector<double> first_pass, first_video, before_pass, pass_peak, hwm;
    std::unique_ptr<RunFolder> last;
    HeadlessFigures figures;
    for (int i = 0; i < rounds; ++i) {
        last = std::make_unique<RunFolder>();
        if (!last->make(clips_dir, advert)) {
            std::printf("  the run folder could not be made\n");
            return 1;
        }
        figures = run_headless(*last, clips);
        std::printf(
            "  round %d: first pass at %.0f ms, first video at %.0f ms, %d videos; VmRSS %.1f MiB before "
            "the first pass, up to %.1f MiB during the passes, VmHWM %.1f MiB\n",
            i + 1, figures.first_pass_ms, figures.first_video_ms, figures.videos,
            mib(figures.before_pass_kib), mib(figures.pass_peak_kib), mib(figures.hwm_kib));
        first_pass.push_back(figures.first_pass_ms);
        first_video.push_back(figures.first_video_ms);
        before_pass.push_back(mib(figures.before_pass_kib));
        pass_peak.push_back(mib(figures.pass_peak_kib));
        hwm.push_back(mib(figures.hwm_kib));
    }
    std::printf("  median: first pass at %.0f ms, first video at %.0f ms (the advert prepared first)\n",
        median(first_pass), median(first_video));
    std::printf("  median: VmRSS %.1f MiB before the first pass, %.1f MiB at most during the passes, VmHWM "
                "%.1f MiB\n",
        median(before_pass), median(pass_peak), median(hwm));
    print_mappings("during the second pass", figures.mappings);
    last->add_clips(more_clips_dir);
    const HeadlessFigures again = run_headless(*last, clips);
    std::printf("  again in the same folder (advert ready): first pass at %.0f ms, first video at %.0f ms, "
                "VmHWM %.1f MiB\n",
        again.first_pass_ms, again.first_video_ms, mib(again.hwm_kib));

    std::printf(
        "xq_mv with its windows (offscreen), idle main window (no fission run: it starts with a click):\n");
    std::vector<double> window_peak, window_hwm, window_ms;
    WindowFigures window;
    for (int i = 0; i < rounds; ++i) {
        RunFolder folder;
        if (!folder.make(clips_dir, advert)) {
            std::printf("  the run folder could not be made\n");
            return 1;
        }
        window = run_window(folder, 5s);
        std::printf("  round %d: main window after %.0f ms; VmRSS up to %.1f MiB idle, VmHWM %.1f MiB\n",
            i + 1, window.window_ms, mib(window.idle_peak_kib), mib(window.hwm_kib));
        window_peak.push_back(mib(window.idle_peak_kib));
        window_hwm.push_back(mib(window.hwm_kib));
        window_ms.push_back(window.window_ms);
    }
    std::printf("  median: main window after %.0f ms; VmRSS %.1f MiB idle, VmHWM %.1f MiB\n",
        median(window_ms), median(window_peak), median(window_hwm));
    print_mappings("idle", window.mappings);
    std::printf(
        "headless VmHWM during the run / windowed VmHWM idle: %.2f\n", median(hwm) / median(window_hwm));

    status_figures(rounds);
    return 0;
}
