// Figures of the segmented downloader against the usual command-line downloaders, all on
// loopback from an nginx started here (Debian's nginx and aria2: scripts/bench installs them):
//  1. 64 MiB from nginx limited to 4 MiB/s per connection: the downloader with 3 threads
//     against `aria2c -x3 -s3 -k1M`, alternating, median of 5. A run faster than the limit
//     allows ends the benchmark with an error: then the limit did not hold and the figure
//     would measure nothing;
//  2. 512 MiB unthrottled: the downloader with 3 threads against aria2c with 3 connections,
//     and with 1 thread against `curl -o`, median of 3; peak memory growth of the downloader;
//  3. SHA-256 of the 512 MiB file: sha256_of_file against `openssl dgst -sha256`, median of 3.
// Run on demand; the machine may be shared, so the figures are noisy.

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

// The rate limit of the throttled case, per connection.
constexpr int kLimitMiB = 4;

std::vector<std::string> aria2(const std::string& url, const std::string& dir, const std::string& name)
{
    return { "aria2c", "-x3", "-s3", "-k1M", "-q", "--allow-overwrite=true", "--auto-file-renaming=false",
        "--file-allocation=falloc", "-d", dir, "-o", name, url };
}

} // namespace

int main()
{
    char tmpl[] = "/tmp/xq_downloader_bench_XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    ::chmod(dir.c_str(), 0755); // nginx's workers run as another user
    const std::string www = dir + "/www", out = dir + "/out";
    fs::create_directories(www);
    fs::create_directories(out);
    std::printf("making 64 MiB and 512 MiB files...\n");
    make_file(www + "/f64", 64);
    make_file(www + "/f512", 512);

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
                        << "/; limit_rate " << kLimitMiB << "m; sendfile off; }\n  }\n}\n";
    const pid_t nginx = spawn({ "nginx", "-c", conf, "-p", dir });
    if (nginx <= 0) {
        std::printf("nginx cannot be started (scripts/bench installs it)\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    // 1. Throttled. nginx holds the bytes a connection has sent to limit_rate times the seconds
    // since the current request began, plus one: a connection runs at most one second's worth
    // ahead, so 3 connections take at least 64 / (3 * 4) - 1 seconds. A time below that is no
    // throttled figure: the limit did not hold. (With sendfile on, nginx 1.22 sends the range
    // replies the downloader asks for, a MiB each, without holding them to the limit.)
    constexpr int kConnections = 3;
    const double floor_s = 64.0 / (kConnections * kLimitMiB) - 1.0;
    std::vector<double> a, b;
    for (int i = 0; i < 5; ++i) {
        a.push_back(ours(base + "/limited/f64", out + "/f64", kConnections));
        b.push_back(timed(aria2(base + "/limited/f64", out, "f64"), out + "/f64"));
        for (const auto& [who, s] :
            { std::pair { "segmented downloader", a.back() }, { "aria2c", b.back() } }) {
            if (s >= 0 && s < floor_s) {
                std::fprintf(stderr,
                    "downloader_bench: %s fetched 64 MiB in %.2f s, below the %.2f s the limit of %d MiB/s "
                    "per connection allows: the limit does not hold\n",
                    who, s, floor_s, kLimitMiB);
                stop_nginx(nginx);
                fs::remove_all(dir);
                return 1;
            }
        }
    }
    std::printf("64 MiB at %d MiB/s per connection, %d connections (no less than %.2f s), median of 5:\n"
                "  segmented downloader %.2f s, aria2c %.2f s, ratio %.3f\n",
        kLimitMiB, kConnections, floor_s, median(a), median(b), median(a) / median(b));

    // 2. Unthrottled.
    std::vector<double> o3, a3, o1, c1;
    long peak = 0, worst_peak = 0;
    for (int i = 0; i < 3; ++i) {
        o3.push_back(ours(base + "/f512", out + "/f512", 3, &peak));
        worst_peak = std::max(worst_peak, peak);
        a3.push_back(timed(aria2(base + "/f512", out, "f512"), out + "/f512"));
        o1.push_back(ours(base + "/f512", out + "/f512", 1, &peak));
        worst_peak = std::max(worst_peak, peak);
        c1.push_back(timed({ "curl", "-sf", "-o", out + "/f512", base + "/f512" }, out + "/f512"));
    }
    std::printf("512 MiB unthrottled on loopback, median of 3:\n"
                "  3 connections: segmented downloader %.2f s, aria2c %.2f s, ratio %.3f\n"
                "  1 connection:  segmented downloader %.2f s, curl -o %.2f s, ratio %.3f\n"
                "  peak resident memory growth of the downloader: %.1f MiB\n",
        median(o3), median(a3), median(o3) / median(a3), median(o1), median(c1), median(o1) / median(c1),
        worst_peak / 1024.0);

    // 3. SHA-256.
    std::vector<double> h, d;
    std::string digest;
    for (int i = 0; i < 3; ++i) {
        auto start = Clock::now();
        digest = xq::sha256_of_file(www + "/f512");
        h.push_back(seconds_since(start));
        d.push_back(
            timed({ "openssl", "dgst", "-sha256", "-out", dir + "/dgst.txt", www + "/f512" }, dir + "/none"));
    }
    std::printf("SHA-256 of 512 MiB, median of 3: sha256_of_file %.2f s, openssl dgst %.2f s, ratio %.3f\n",
        median(h), median(d), median(h) / median(d));

    stop_nginx(nginx);
    fs::remove_all(dir);
    return 0;
}
