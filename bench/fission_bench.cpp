// One fission pass against the same ffmpeg command lines (the material probe and the three of
// the pass) run one after another by a shell script, on two clips: 10 seconds of 1280x720
// and 60 seconds of 1920x1080 (H.264 from libx264 with AAC sound, 25 frames per second).
// Prints, per clip, the worker's wall time without its fixed pause, the script's time, their
// ratio (median over the rounds), the processor time of the ffmpeg runs on both sides, the
// program's peak memory during a pass, and a breakdown of one extra pass per side: every
// process with the files it reads, its wall and processor time, and the time the worker spent
// outside its processes (the copy of the clip with its digest, listing, record, echo box).
//
// Usage: fission_bench [rounds] [rounds of the long clip]   (default 4 and 2; needs ffmpeg)

#include "bench/bench_smoke.h"
#include "app/ui/main_window.h"
#include "base/app_info.h"
#include "base/control_names.h"
#include "base/encoding.h"
#include "base/job.h"
#include "fission/fission.h"
#include "fission/title_library.h"

#include <QApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    return p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool make_clip(const std::string& path, const char* source, const char* size, int seconds)
{
    const QString d = QString::number(seconds);
    return run(QStringLiteral("ffmpeg"),
        { QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
            QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
            QString::fromUtf8(source) + QStringLiteral("=size=") + QString::fromUtf8(size)
                + QStringLiteral(":rate=25:duration=") + d,
            QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
            QStringLiteral("sine=duration=") + d, QStringLiteral("-shortest"), QStringLiteral("-pix_fmt"),
            QStringLiteral("yuv420p"), QString::fromStdString(path) });
}

// Serves the UI thread until `done` holds.
template <typename F> void serve_until(F done)
{
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
}

long status_kib(const char* field)
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field, 0) == 0) {
            return std::atol(line.c_str() + std::string(field).size());
        }
    }
    return -1;
}

// Resets the peak resident size of this process to its current size.
void reset_peak_memory()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// User plus system processor time of `who` so far, in seconds.
double cpu_seconds(int who)
{
    rusage u {};
    getrusage(who, &u);
    auto sec = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return sec(u.ru_utime) + sec(u.ru_stime);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// One process of a pass as the logging wrapper saw it.
struct ProcessTime {
    std::string command;
    double wall = 0;
    double cpu = 0;
};

// What a command line does and which files it reads.
std::string describe(const std::string& command)
{
    if (command.find("-f null -") != std::string::npos) {
        return "probe   (reads the clip's first frame and second)";
    }
    if (command.find("-s 1920x1080") != std::string::npos) {
        return "encode  (reads the clip, writes b.mp4)";
    }
    if (command.find("h264_mp4toannexb") != std::string::npos) {
        return "rewrap  (reads b.mp4, writes b.ts)";
    }
    if (command.find("-f concat") != std::string::npos) {
        return "join    (reads hb.txt, a.ts, b.ts, writes c.mp4)";
    }
    return command;
}

// Reads and empties the log of the logging wrapper: lines "start end user+sys command".
std::vector<ProcessTime> take_log(const std::string& path)
{
    std::vector<ProcessTime> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        long long start = 0;
        long long end = 0;
        double cpu = 0;
        int used = 0;
        if (std::sscanf(line.c_str(), "%lld %lld %lf %n", &start, &end, &cpu, &used) >= 3) {
            out.push_back({ describe(line.substr(static_cast<size_t>(used))), (end - start) / 1e9, cpu });
        }
    }
    in.close();
    fs::remove(path);
    return out;
}

double total_wall(const std::vector<ProcessTime>& v)
{
    double t = 0;
    for (const auto& p : v) {
        t += p.wall;
    }
    return t;
}

void print_breakdown(const char* side, const std::vector<ProcessTime>& v)
{
    for (const auto& p : v) {
        std::printf("  %-7s %-55s wall %7.3f s  cpu %7.3f s\n", side, p.command.c_str(), p.wall, p.cpu);
    }
}

} // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
    const int long_rounds = argc > 2 ? std::max(0, std::atoi(argv[2])) : 2;

    QTemporaryDir root_dir;
    const std::string root = root_dir.path().toStdString();
    fs::create_directories(root + "/xdg");
    setenv("XDG_DATA_HOME", (root + "/xdg").c_str(), 1); // a Trash the pass must leave alone
    const std::string run_folder = root + "/run";
    const std::string material = root + "/material";
    const std::string output = root + "/output";
    const std::string script_dir = root + "/script";
    for (const auto& d : { run_folder, material, output, script_dir }) {
        fs::create_directories(d);
    }
    // Every ffmpeg run of the benchmark, the program's and the script's alike, goes through a
    // small wrapper named ffmpeg first on PATH that runs a copy of the encoder under a name of
    // its own: on a shared machine, tools that end processes by the name "ffmpeg" then leave
    // the measured runs alone. Both sides pay the same extra start of the shell. While the
    // file "logging" exists (breakdown passes only) it also logs each run's times.
    const std::string tools = root + "/tools";
    fs::create_directories(tools);
    const char* system_path = std::getenv("PATH");
    std::string encoder;
    for (const QString& dir :
        QString::fromLocal8Bit(system_path ? system_path : "").split(QLatin1Char(':'))) {
        const std::string candidate = dir.toStdString() + "/ffmpeg";
        if (!dir.isEmpty() && access(candidate.c_str(), X_OK) == 0) {
            encoder = candidate;
            break;
        }
    }
    if (encoder.empty()) {
        std::fprintf(stderr, "fission_bench: ffmpeg is not installed\n");
        return 1;
    }
    fs::copy_file(encoder, tools + "/xqmv-bench-encoder");
    const std::string log = root + "/processes.log";
    const std::string logging = root + "/logging";
    std::ofstream(tools + "/ffmpeg")
        << "#!/bin/sh\n"
        << "if [ ! -e '" << logging << "' ]; then exec '" << tools << "/xqmv-bench-encoder' \"$@\"; fi\n"
        << "s=$(date +%s%N)\n'" << tools
        << "/xqmv-bench-encoder' \"$@\"\nrc=$?\ne=$(date +%s%N)\n"
        // "times" of this shell (not of a subshell, which has no children): the encoder's time.
        << "times > '" << root << "/times'\n"
        << "c=$(tail -n 1 '" << root << "/times' | sed 's/m/ /g; s/s//g' | awk '{print $1*60+$2+$3*60+$4}')\n"
        << "echo \"$s $e $c $*\" >> '" << log << "'\nexit $rc\n";
    fs::permissions(tools + "/ffmpeg", fs::perms::owner_all);
    setenv("PATH", (tools + ":" + (system_path ? system_path : "")).c_str(), 1);

    struct TestClip {
        const char* name;
        const char* size;
        int seconds;
        int rounds;
    };
    const std::vector<TestClip> test_clips = xq::bench::smoke()
        ? std::vector<TestClip> { { "short", "640x360", 2, 1 }, { "long", "640x360", 2, 0 } }
        : std::vector<TestClip> { { "short", "1280x720", 10, rounds },
              { "long", "1920x1080", 60, long_rounds } };
    const std::string advert = root + "/advert.mp4";
    if (!make_clip(advert, "smptebars", "1280x720", 2)) {
        std::fprintf(stderr, "fission_bench: cannot make the clips (is ffmpeg installed?)\n");
        return 1;
    }

    xq::set_run_folder(xq::utf8_to_gbk(run_folder));
    xq::MainWindow window;
    window.initialize();
    auto& controls = window.controls();
    const std::string ready = xq::gbk("组件正常，请放心使用。");
    serve_until([&] { return controls.text(xq::ctl::kEcho) == ready; });
    controls.set_text(xq::ctl::kSaveFolder, xq::utf8_to_gbk(material));
    controls.set_text(xq::ctl::kOutput, xq::utf8_to_gbk(output));
    controls.set_text(xq::ctl::kPrefix, "");
    controls.set_checked(xq::ctl::kGpu, false);
    controls.set_text(xq::ctl::kAdvert, xq::utf8_to_gbk(advert));
    {
        auto job = xq::start_job([&] { xq::prepare_advert(window.fission_settings().get(), window.host()); });
        serve_until([&] { return job->finished(); });
    }
    const std::string bin = run_folder + "/bin";
    if (fs::file_size(bin + "/a.ts") < 100) {
        std::fprintf(stderr, "fission_bench: advert preparation failed\n");
        return 1;
    }
    fs::copy_file(bin + "/a.ts", script_dir + "/a.ts");
    // The same command lines as the worker, with its relative names, from one folder.
    const std::string formats = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,flv,mpegts,mpeg,asf";
    const std::string script = script_dir + "/pass.sh";
    std::ofstream(script)
        << "set -e\ncd '" << script_dir << "'\n"
        << "ffmpeg -v error -format_whitelist " << formats
        << " -i s.mp4 -map 0:v:0 -map 0:a:0 -frames:v 1 -t 1 -f null - </dev/null >/dev/null 2>&1\n"
        << "ffmpeg -y -format_whitelist " << formats
        << " -i s.mp4 -s 1920x1080 -b:v 4501k -ac 2 -r 25 -ar 44100 -b:a 128k -c:a aac "
           "-vf scale=1920:1080,pad=1920:1080:0:0:black -pix_fmt yuv420p -aspect 16:9 "
           "-max_muxing_queue_size 1024 sb.mp4 </dev/null >/dev/null 2>&1\n"
        << "ffmpeg -i sb.mp4 -vcodec copy -acodec copy -vbsf h264_mp4toannexb -y sb.ts "
           "</dev/null >/dev/null 2>&1\n"
        << "printf \"file 'a.ts'\\r\\nfile 'sb.ts'\" > hb.txt\n"
        << "ffmpeg -safe 0 -y -f concat -i hb.txt -c copy sc.mp4 </dev/null >/dev/null 2>&1\n"
        // The worker puts the finished video on disk before it removes the clip, so that a
        // power cut cannot take both: part of a pass's job, so the script does it too.
        << "sync sc.mp4\n";

    // The pass's one fixed pause (after the join, before naming); the six-second pause
    // comes after the move and is not timed.
    const double pause = 1.0 * xq::time_scale();
    const long baseline_kib = status_kib("VmRSS:");
    int pass_number = 0;
    for (const TestClip& tc : test_clips) {
        if (tc.rounds == 0) {
            continue;
        }
        const std::string clip = root + "/" + tc.name + ".mp4";
        if (!make_clip(clip, "testsrc2", tc.size, tc.seconds)) {
            std::fprintf(stderr, "fission_bench: cannot make the clips (is ffmpeg installed?)\n");
            return 1;
        }
        std::printf("clip \"%s\": %d s, %s, 25 fps, H.264 (libx264) + AAC, %.1f MB\n", tc.name, tc.seconds,
            tc.size, static_cast<double>(fs::file_size(clip)) / 1e6);
        std::fflush(stdout);
        std::vector<double> worker_times, script_times, ratios;
        std::vector<double> worker_cpu, script_cpu, self_cpu; // processor seconds per pass
        long peak_kib = 0;
        // One pass of the worker: one clip in the material folder, a fresh title list.
        auto worker_pass = [&]() -> double {
            fs::copy_file(clip, material + "/clip.mp4", fs::copy_options::overwrite_existing);
            // A clip that has sat in the folder for a while, as material does: the worker leaves
            // clips that changed in the last two seconds for a later pass.
            fs::last_write_time(
                material + "/clip.mp4", fs::file_time_type::clock::now() - std::chrono::seconds(10));
            // The same bytes would be skipped as made before: each pass gets a record of its own.
            fs::remove(run_folder + "/data/record.db");
            fs::remove(run_folder + "/data/record.db-wal");
            fs::remove(run_folder + "/data/record.db-shm");
            const std::string title = "round" + std::to_string(pass_number++);
            controls.set_text(xq::ctl::kTitles, title + "\r\nspare");
            xq::load_titles(title + "\r\nspare", window.host());
            const std::string video = output + "/" + title + ".mp4";
            const std::string other = output + "/spare.mp4";
            reset_peak_memory();
            const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
            const double self0 = cpu_seconds(RUSAGE_SELF);
            const auto t0 = Clock::now();
            xq::JobRun run;
            auto job
                = xq::start_job([&] { xq::fission_worker(window.fission_settings(), window.host(), run); });
            serve_until([&] { return fs::exists(video) || fs::exists(other); });
            const double seconds = seconds_since(t0) - pause;
            worker_cpu.push_back(cpu_seconds(RUSAGE_CHILDREN) - cpu0);
            self_cpu.push_back(cpu_seconds(RUSAGE_SELF) - self0);
            peak_kib = std::max(peak_kib, status_kib("VmHWM:"));
            xq::stop_job(job);
            serve_until([&] { return job->finished(); });
            fs::remove(video);
            fs::remove(other);
            return seconds;
        };
        // The same commands on the same clip by the shell.
        auto script_pass = [&]() -> double {
            fs::copy_file(clip, script_dir + "/s.mp4", fs::copy_options::overwrite_existing);
            const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
            const auto t0 = Clock::now();
            if (!run(QStringLiteral("/bin/sh"), { QString::fromStdString(script) })) {
                std::fprintf(stderr, "fission_bench: the shell script failed\n");
                std::exit(1);
            }
            const double seconds = seconds_since(t0);
            script_cpu.push_back(cpu_seconds(RUSAGE_CHILDREN) - cpu0);
            return seconds;
        };
        for (int r = 0; r < tc.rounds; ++r) {
            // Alternate the order so that a trend in the machine's load favours neither side.
            double worker = 0;
            double shell = 0;
            if (r % 2 == 0) {
                worker = worker_pass();
                shell = script_pass();
            } else {
                shell = script_pass();
                worker = worker_pass();
            }
            worker_times.push_back(worker);
            script_times.push_back(shell);
            ratios.push_back(worker / shell);
            std::printf("  round %d: worker %.3f s (without the %.3f s pause), script %.3f s, ratio %.4f, "
                        "ffmpeg cpu %.3f / %.3f s\n",
                r + 1, worker, pause, shell, worker / shell, worker_cpu.back(), script_cpu.back());
            std::fflush(stdout);
        }
        std::printf("  median: worker %.3f s, script %.3f s, ratio %.4f (%+.2f %%)\n", median(worker_times),
            median(script_times), median(ratios), (median(ratios) - 1.0) * 100.0);
        std::vector<double> cpu_ratios;
        for (size_t i = 0; i < worker_cpu.size(); ++i) {
            cpu_ratios.push_back(worker_cpu[i] / script_cpu[i]);
        }
        std::printf("  processor time of the ffmpeg runs (median): worker %.3f s, script %.3f s, ratio %.4f; "
                    "the program itself %.3f s per pass\n",
            median(worker_cpu), median(script_cpu), median(cpu_ratios), median(self_cpu));
        std::printf("  program memory: %.1f MiB resident before the passes, peak %.1f MiB during a pass\n",
            baseline_kib / 1024.0, peak_kib / 1024.0);

        // Breakdown: one more pass per side with every ffmpeg run logged.
        std::ofstream(logging) << "1";
        fs::remove(log);
        const double worker = worker_pass();
        const auto worker_runs = take_log(log);
        const double shell = script_pass();
        const auto script_runs = take_log(log);
        fs::remove(logging);
        std::printf("  breakdown (one logged pass each; the logging adds two short processes per run):\n");
        std::printf("  worker  copy of the clip into bin with its SHA-256 (one read), listing, record, echo "
                    "box: %.3f s outside its processes\n",
            worker - total_wall(worker_runs));
        print_breakdown("worker", worker_runs);
        std::printf("  script  its processes and the shell: %.3f s outside its processes\n",
            shell - total_wall(script_runs));
        print_breakdown("script", script_runs);
        std::fflush(stdout);
    }
    rusage children {};
    getrusage(RUSAGE_CHILDREN, &children);
    std::printf("largest ffmpeg child: %.1f MiB peak resident\n", children.ru_maxrss / 1024.0);
    return 0;
}
