// Figures of the download worker's clip path on loopback: one 256 MiB clip through
// download_clip (streamed into the save folder, renamed when whole) against the curl command
// writing the same URL with "curl -s -o", alternating, median of 5; and the program's peak
// memory growth during its downloads against curl's peak resident size.
// The server is cpp-httplib on 127.0.0.1 inside this process. The save folder is made in the
// current folder (give another as the first argument), so the figures are of a real disk.

#include "bench/bench_smoke.h"
#include "download/download_internal.h"
#include "tests/support/servers.h"

#include <QCoreApplication>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double status_mib(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::stod(line.substr(std::string(key).size())) / 1024.0;
        }
    }
    return -1;
}

// Runs curl; returns its peak resident size in MiB, or -1.
double run_curl(const std::string& url, const std::string& out)
{
    const char* argv[] = { "curl", "-s", "-o", out.c_str(), url.c_str(), nullptr };
    pid_t pid = -1;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        return -1;
    }
    int status = 0;
    rusage usage {};
    wait4(pid, &status, 0, &usage);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? static_cast<double>(usage.ru_maxrss) / 1024.0 : -1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const size_t kClip = xq::bench::sized<size_t>(256, 4) * 1024 * 1024;
    const int rounds = xq::bench::sized(5, 1);
    static const std::string kChunk(1 << 20, 'v');

    xq::test::HttplibServer server;
    server->Get("/clip.mp4", [kClip](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(
            kClip, "video/mp4", [](size_t offset, size_t length, httplib::DataSink& sink) {
                (void)offset;
                sink.write(kChunk.data(), std::min(length, kChunk.size()));
                return true;
            });
    });
    server.start();
    const std::string url = server.url("/clip.mp4");
    const std::string folder = std::filesystem::absolute(argc > 1 ? argv[1] : "xq_download_bench").string();
    std::filesystem::create_directories(folder);

    std::vector<double> ours, theirs;
    double curl_peak = 0;
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = status_mib("VmRSS:");
    bool all_ok = true;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        bool ok = false;
        // On a thread of its own, as in the job.
        std::thread worker(
            [&] { ok = xq::download_clip(url, folder, "clip.mp4").outcome == xq::ClipOutcome::Placed; });
        worker.join();
        ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        all_ok = all_ok && ok && std::filesystem::file_size(folder + "/clip.mp4") == kClip;
        std::filesystem::remove(folder + "/clip.mp4");

        start = Clock::now();
        curl_peak = std::max(curl_peak, run_curl(url, folder + "/curl.mp4"));
        theirs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        std::filesystem::remove(folder + "/curl.mp4");
    }
    const double growth = status_mib("VmHWM:") - before;
    const double mib = static_cast<double>(kClip) / (1024 * 1024);
    std::printf(
        "%.0f MiB clip on loopback into %s, median of %d alternating runs\n", mib, folder.c_str(), rounds);
    std::printf("  download_clip: %.3f s (%.0f MiB/s)%s\n", median(ours), mib / median(ours),
        all_ok ? "" : "  FAILED");
    std::printf("  curl -s -o:    %.3f s (%.0f MiB/s)\n", median(theirs), mib / median(theirs));
    std::printf("  ratio download_clip / curl: %.3f\n", median(ours) / median(theirs));
    std::printf("  peak memory growth of this program: %.1f MiB (curl's peak resident size: %.1f MiB)\n",
        growth, curl_peak);
    std::filesystem::remove_all(folder);
    return all_ok ? 0 : 1;
}
