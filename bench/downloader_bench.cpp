// Figures of the segmented downloader against the usual command-line downloaders, all on
// loopback from an nginx started here (Debian's nginx and aria2: scripts/bench installs them):
//  1. 64 MiB from nginx limited to 1,000 KiB/s per connection: the downloader with 3 threads
//     against `aria2c -x3 -s3 -k1M`, alternating, median of 5, each against size / rate (the
//     time the limit allows, 21.8 s). nginx lets each reply run ahead of the limit by the wait
//     after its last buffer, which the next request on the kept-alive connection does not wait:
//     an allowance per request, not per file, and the downloader asks for a block of 1 MiB at a
//     time (with nginx's 32 KiB buffers at 4 MiB/s it finished 2.1 % under size / rate on 64 MiB
//     and 4.3 % under on 256 MiB). Replies written through one buffer of 8 KiB keep that
//     allowance under 1 % of a block (8 ms of 1.024 s); a run more than 1 % under size / rate
//     ends the benchmark with an error: then the limit did not hold and the figure would
//     measure nothing;
//  2. 512 MiB unthrottled: the downloader with 3 threads against aria2c with 3 connections,
//     and with 1 thread against `curl -o`, median of 3; peak memory growth of the downloader;
//  3. SHA-256 of the 512 MiB file: sha256_of_file against `openssl dgst -sha256`, median of 3.
// Run on demand; the machine may be shared, so the figures are noisy. Its files lie in a folder
// of its own under TMPDIR (/tmp without it).
//
// Usage: downloader_bench [throttled MiB] [unthrottled MiB]   (default 64 and 512)
// With XQ_BENCH_SMOKE set (the test suite's run of every benchmark): 2 and 4 MiB, one round
// each, the limit not checked; without nginx, aria2c, curl or openssl it says so and ends
// with 77 (skipped).

#include "bench/bench_smoke.h"
#include "tests/support/servers.h"
#include "update/manifest.h"
#include "web/segmented_downloader.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Resident memory now, in KiB (VmRSS of /proc/self/status).
long rss_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}

pid_t spawn(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool run(const std::vector<std::string>& args)
{
    const pid_t pid = spawn(args);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void make_file(const std::string& path, size_t mib)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    unsigned x = 12345;
    for (size_t m = 0; m < mib; ++m) {
        for (auto& c : block) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 24);
        }
        f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

// One download with the segmented downloader; seconds, or -1 when it failed. `peak_growth`
// receives the largest resident-memory growth seen meanwhile, in KiB.
double ours(const std::string& url, const std::string& target, int threads, long* peak_growth = nullptr)
{
    xq::DownloadTaskList list;
    xq::SegmentedDownloader d(list);
    std::atomic<int> kind { 99 };
    const long base = rss_kib();
    std::atomic<long> peak { 0 };
    std::atomic<bool> sampling { true };
    std::thread sampler([&] {
        while (sampling) {
            peak = std::max(peak.load(), rss_kib() - base);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const auto start = Clock::now();
    const int index = d.start(url, target, threads, [&](int, int k, int, int) {
        if (k != 1) {
            kind = k;
        }
    });
    list.wait(index, std::chrono::hours(1));
    const double s = seconds_since(start);
    sampling = false;
    sampler.join();
    if (peak_growth) {
        *peak_growth = peak;
    }
    fs::remove(target);
    return kind == 0 ? s : -1;
}

double timed(const std::vector<std::string>& args, const std::string& target)
{
    const auto start = Clock::now();
    const bool ok = run(args);
    const double s = seconds_since(start);
    fs::remove(target);
    return ok ? s : -1;
}

void stop_nginx(pid_t nginx)
{
    ::kill(nginx, SIGTERM);
    int status = 0;
    ::waitpid(nginx, &status, 0);
}

// The rate limit of the throttled case, per connection, in bytes per second, and the buffer nginx
// writes the limited replies through. nginx holds a reply to the limit by waiting, after each
// write of a buffer, the buffer's time at the limit (whole milliseconds): 8 KiB at 1,000 KiB/s is
// 8 ms exactly.
constexpr long kLimitBytes = 1000 * 1024;
constexpr int kBufferKiB = 8;

std::vector<std::string> aria2(const std::string& url, const std::string& dir, const std::string& name)
{
    return { "aria2c", "-x3", "-s3", "-k1M", "-q", "--allow-overwrite=true", "--auto-file-renaming=false",
        "--file-allocation=falloc", "-d", dir, "-o", name, url };
}

// True when `program` is found in PATH.
bool on_path(const std::string& program)
{
    return run({ "sh", "-c", "command -v " + program });
}

} // namespace

int main(int argc, char** argv)
{
    const bool smoke = xq::bench::smoke();
    const size_t throttled_mib
        = argc > 1 ? static_cast<size_t>(std::max(1, std::atoi(argv[1]))) : (smoke ? 2 : 64);
    const size_t big_mib
        = argc > 2 ? static_cast<size_t>(std::max(1, std::atoi(argv[2]))) : (smoke ? 4 : 512);
    const int throttled_rounds = smoke ? 1 : 5;
    const int big_rounds = smoke ? 1 : 3;
    for (const char* peer : { "nginx", "aria2c", "curl", "openssl" }) {
        if (!on_path(peer)) {
            std::printf("downloader_bench: %s is not installed (scripts/bench installs it)\n", peer);
            return xq::bench::kCannotRunHere;
        }
    }
    std::string tmpl = (fs::temp_directory_path() / "xq_downloader_bench_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::printf("downloader_bench: no folder can be made under %s\n", fs::temp_directory_path().c_str());
        return 1;
    }
    const std::string dir = tmpl;
    ::chmod(dir.c_str(), 0755); // nginx's workers run as another user
    const std::string www = dir + "/www", out = dir + "/out";
    fs::create_directories(www);
    fs::create_directories(out);
    std::printf("making %zu MiB and %zu MiB files in %s...\n", throttled_mib, big_mib, dir.c_str());
    make_file(www + "/throttled", throttled_mib);
    make_file(www + "/big", big_mib);

    const int port = xq::test::free_port();
    const std::string conf = dir + "/nginx.conf";
    std::ofstream(conf) << "daemon off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\nerror_log " << dir
                        << "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                        << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir
                        << "/proxy;\n"
                        << "  fastcgi_temp_path " << dir << "/fcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
                        << "  scgi_temp_path " << dir
                        << "/scgi;\n  sendfile on;\n  server {\n    listen 127.0.0.1:" << port
                        << ";\n    root " << www << ";\n    location /limited/ { alias " << www
                        << "/; limit_rate " << kLimitBytes << "; sendfile off; output_buffers 1 "
                        << kBufferKiB << "k; }\n  }\n}\n";
    const pid_t nginx = spawn({ "nginx", "-c", conf, "-p", dir });
    if (nginx <= 0) {
        std::printf("nginx cannot be started (scripts/bench installs it)\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    // 1. Throttled: 3 connections take size / (3 * limit) seconds, less nginx's allowance (under
    // 1 %, see the top). A time more than 1 % below size / rate is no throttled figure: the limit
    // did not hold. (With sendfile on, nginx 1.22 sends the range replies the downloader asks for,
    // a MiB each, without holding them to the limit.)
    constexpr int kConnections = 3;
    const double allowed_s = static_cast<double>(throttled_mib) * 1024 * 1024 / (kConnections * kLimitBytes);
    std::vector<double> a, b;
    for (int i = 0; i < throttled_rounds; ++i) {
        a.push_back(ours(base + "/limited/throttled", out + "/throttled", kConnections));
        b.push_back(timed(aria2(base + "/limited/throttled", out, "throttled"), out + "/throttled"));
        for (const auto& [who, s] :
            { std::pair { "segmented downloader", a.back() }, { "aria2c", b.back() } }) {
            if (s < 0) {
                std::fprintf(stderr, "downloader_bench: %s failed on the throttled file\n", who);
                stop_nginx(nginx);
                fs::remove_all(dir);
                return 1;
            }
            if (s < allowed_s * 0.99 && !smoke) {
                std::fprintf(stderr,
                    "downloader_bench: %s fetched %zu MiB in %.2f s, %.1f %% under the %.2f s the limit of "
                    "%ld "
                    "KiB/s per connection allows: the limit does not hold\n",
                    who, throttled_mib, s, 100.0 * (1.0 - s / allowed_s), allowed_s, kLimitBytes / 1024);
                stop_nginx(nginx);
                fs::remove_all(dir);
                return 1;
            }
        }
    }
    std::printf(
        "%zu MiB at %ld KiB/s per connection, %d connections (size / rate %.2f s), median of %d:\n"
        "  segmented downloader %.2f s (%+.1f %% of size / rate), aria2c %.2f s (%+.1f %%), ratio %.3f\n",
        throttled_mib, kLimitBytes / 1024, kConnections, allowed_s, throttled_rounds, median(a),
        100.0 * (median(a) / allowed_s - 1.0), median(b), 100.0 * (median(b) / allowed_s - 1.0),
        median(a) / median(b));

    // 2. Unthrottled.
    std::vector<double> o3, a3, o1, c1;
    long peak = 0, worst_peak = 0;
    for (int i = 0; i < big_rounds; ++i) {
        o3.push_back(ours(base + "/big", out + "/big", 3, &peak));
        worst_peak = std::max(worst_peak, peak);
        a3.push_back(timed(aria2(base + "/big", out, "big"), out + "/big"));
        o1.push_back(ours(base + "/big", out + "/big", 1, &peak));
        worst_peak = std::max(worst_peak, peak);
        c1.push_back(timed({ "curl", "-sf", "-o", out + "/big", base + "/big" }, out + "/big"));
    }
    std::printf("%zu MiB unthrottled on loopback, median of %d:\n"
                "  3 connections: segmented downloader %.2f s, aria2c %.2f s, ratio %.3f\n"
                "  1 connection:  segmented downloader %.2f s, curl -o %.2f s, ratio %.3f\n"
                "  peak resident memory growth of the downloader: %.1f MiB\n",
        big_mib, big_rounds, median(o3), median(a3), median(o3) / median(a3), median(o1), median(c1),
        median(o1) / median(c1), worst_peak / 1024.0);

    // 3. SHA-256.
    std::vector<double> h, d;
    std::string digest;
    for (int i = 0; i < big_rounds; ++i) {
        auto start = Clock::now();
        digest = xq::sha256_of_file(www + "/big");
        h.push_back(seconds_since(start));
        d.push_back(
            timed({ "openssl", "dgst", "-sha256", "-out", dir + "/dgst.txt", www + "/big" }, dir + "/none"));
    }
    std::printf("SHA-256 of %zu MiB, median of %d: sha256_of_file %.2f s, openssl dgst %.2f s, ratio %.3f\n",
        big_mib, big_rounds, median(h), median(d), median(h) / median(d));

    stop_nginx(nginx);
    fs::remove_all(dir);
    return 0;
}
