// Figures of the HTTP session client on loopback:
//  1. 1,000 sequential GETs of a small body with http_request, against the curl command
//     fetching the same 1,000 URLs in one run with a new connection each;
//  2. one 500 MB body: time and peak memory (with and without keeping the raw bytes too).
// The server is cpp-httplib on 127.0.0.1 inside this process.

#include "bench/bench_smoke.h"
#include "tests/support/servers.h"
#include "web/http_request.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Peak resident memory since the last reset, in MiB (VmHWM of /proc/self/status).
double peak_mib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return -1;
}

double current_mib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return -1;
}

// Starts the peak over from the current resident size.
void reset_peak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

int run_curl(const std::string& config_file)
{
    const char* argv[] = { "curl", "-s", "-H", "Connection: close", "-K", config_file.c_str(), nullptr };
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "curl", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int kRequests = xq::bench::sized(1000, 20);
    const size_t kBigBody = xq::bench::sized<size_t>(500, 4) * 1024 * 1024;
    static const std::string kChunk(1 << 20, 'b');

    xq::test::HttplibServer server;
    server->Get(R"(/small/(\d+))", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("small body of a feed page", "text/plain");
    });
    server->Get("/big", [kBigBody](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(
            kBigBody, "application/octet-stream", [](size_t offset, size_t length, httplib::DataSink& sink) {
                (void)offset;
                sink.write(kChunk.data(), std::min(length, kChunk.size()));
                return true;
            });
    });
    server.start();
    const std::string base = server.url("");

    // 1. Sequential small GETs.
    auto start = Clock::now();
    int ok = 0;
    for (int i = 0; i < kRequests; ++i) {
        xq::HttpRequest r;
        r.url = base + "/small/" + std::to_string(i);
        ok += xq::http_request(r) == "small body of a feed page";
    }
    const double ours = seconds_since(start);

    // The curl command's list of addresses, in a file of its own under TMPDIR (/tmp without it).
    std::string config = (std::filesystem::temp_directory_path() / "xq_http_bench_XXXXXX").string();
    const int fd = mkstemp(config.data());
    if (fd < 0) {
        std::printf(
            "http_bench: no file can be made under %s\n", std::filesystem::temp_directory_path().c_str());
        return 1;
    }
    {
        std::ofstream urls(config);
        for (int i = 0; i < kRequests; ++i) {
            urls << "url = \"" << base << "/small/" << i << "\"\n";
        }
    }
    start = Clock::now();
    const int curl_rc = run_curl(config);
    const double theirs = seconds_since(start);
    close(fd);
    unlink(config.c_str());

    std::printf("%d sequential GETs on loopback\n", kRequests);
    std::printf(
        "  http_request:            %.3f s (%.3f ms each, %d correct)\n", ours, ours * 1000 / kRequests, ok);
    std::printf("  curl command, new connection each: %.3f s (exit %d)\n", theirs, curl_rc);
    std::printf("  ratio http_request / curl: %.2f\n", ours / theirs);

    // 2. One 500 MiB body (4 MiB in a smoke run; "small" as the first argument leaves it out).
    const bool small_only = argc > 1 && std::string(argv[1]) == "small";
    for (bool keep_bytes : { false, true }) {
        if (small_only) {
            break;
        }
        reset_peak();
        const double before = current_mib();
        start = Clock::now();
        xq::HttpRequest r;
        r.url = base + "/big";
        size_t size = 0;
        std::string status;
        if (keep_bytes) {
            xq::HttpResult out;
            size = xq::http_request(r, out).size();
            status = out.status;
        } else {
            size = xq::http_request(r).size();
            status = "(not asked)";
        }
        const double elapsed = seconds_since(start);
        std::printf(
            "%zu MiB body %s: %.2f s (%.0f MB/s), %zu bytes, status %s, peak %.0f MiB over %.0f MiB before\n",
            kBigBody / (1024 * 1024), keep_bytes ? "with the raw bytes kept too" : "as text only", elapsed,
            static_cast<double>(size) / 1e6 / elapsed, size, status.c_str(), peak_mib() - before, before);
    }

    return 0;
}
