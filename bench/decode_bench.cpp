// Decoding of a page body declared as utf-8 into local text when the body is nothing but
// invalid bytes (0xFF), the case a broken or hostile server can send: the program's
// charset_to_gbk against the iconv command with -c (which drops what it cannot convert) on
// the same bytes. Also a body of valid UTF-8 text with one bad byte every 64 bytes. Prints
// the median CPU time (user + system) of each, which a loaded machine disturbs less than the
// wall time, the median wall time, and the CPU ratio program / command (below 1: the program
// is faster). The iconv command writes to /dev/null, while the program builds its result in
// memory: the cost of filling a fresh result of the same size is printed beside.
//
// Usage: decode_bench [megabytes] [rounds]   (default 1024 and 3; needs iconv on PATH)

#include "base/encoding.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double cpu_ms()
{
    timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double children_cpu_ms()
{
    rusage u {};
    getrusage(RUSAGE_CHILDREN, &u);
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Time {
    double cpu_ms = -1;
    double wall_ms = -1;
};

// `iconv -c -f UTF-8 -t CP936 in > /dev/null`; its CPU and wall time, -1 on failure. With -c
// iconv exits with 1 when it dropped input, which is expected here.
Time run_iconv(const std::string& in)
{
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    const double cpu_before = children_cpu_ms();
    const auto start = Clock::now();
    p.start(QStringLiteral("iconv"),
        { QStringLiteral("-c"), QStringLiteral("-f"), QStringLiteral("UTF-8"), QStringLiteral("-t"),
            QStringLiteral("CP936"), QString::fromStdString(in) });
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() > 1) {
        return {};
    }
    return { children_cpu_ms() - cpu_before, ms_since(start) };
}

struct Figures {
    Time program;
    Time command;
    Time fill; // filling a fresh result of the same size with "?": the memory's own cost
    size_t out_bytes = 0;
};

Figures measure(const std::string& body, const std::string& file, int rounds)
{
    write_file(file, body);
    std::vector<double> cpu, wall, command_cpu, command_wall;
    Figures f;
    for (int r = 0; r < rounds; ++r) {
        std::string out;
        const double cpu_start = cpu_ms();
        const auto start = Clock::now();
        xq::charset_to_gbk(body, "utf-8", out);
        wall.push_back(ms_since(start));
        cpu.push_back(cpu_ms() - cpu_start);
        f.out_bytes = out.size();
    }
    for (int r = 0; r < rounds; ++r) {
        const Time t = run_iconv(file);
        if (t.cpu_ms < 0) {
            return f;
        }
        command_cpu.push_back(t.cpu_ms);
        command_wall.push_back(t.wall_ms);
    }
    std::vector<double> fill_cpu, fill_wall;
    for (int r = 0; r < rounds; ++r) {
        const double cpu_start = cpu_ms();
        const auto start = Clock::now();
        std::string out;
        out.reserve(body.size() + body.size() / 2 + 16);
        out.append(f.out_bytes, '?');
        fill_wall.push_back(ms_since(start));
        fill_cpu.push_back(cpu_ms() - cpu_start);
    }
    f.fill = { median(fill_cpu), median(fill_wall) };
    f.program = { median(cpu), median(wall) };
    f.command = { median(command_cpu), median(command_wall) };
    return f;
}

void print(const char* name, const Figures& f)
{
    std::printf(
        "  %-18s program cpu %8.1f ms (wall %8.1f, %zu bytes out)   iconv -c cpu %8.1f ms (wall %8.1f)"
        "   cpu ratio %.2f\n",
        name, f.program.cpu_ms, f.program.wall_ms, f.out_bytes, f.command.cpu_ms, f.command.wall_ms,
        f.program.cpu_ms / f.command.cpu_ms);
    std::printf("  %-18s filling a fresh result of that size alone: cpu %8.1f ms (wall %8.1f)\n", "",
        f.fill.cpu_ms, f.fill.wall_ms);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const size_t megabytes = argc > 1 ? static_cast<size_t>(std::max(1, std::atoi(argv[1]))) : 1024;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    QTemporaryDir dir;
    const std::string file = dir.path().toStdString() + "/body";

    std::string body(megabytes << 20, '\xFF');
    const Figures bad = measure(body, file, rounds);

    // Valid text (Chinese and ASCII) with one bad byte in every 64.
    const std::string piece = "\xE4\xB8\xAD\xE6\x96\x87 text 2024 \xE8\xA7\x86\xE9\xA2\x91";
    for (size_t i = 0; i < body.size(); ++i) {
        body[i] = (i % 64 == 63) ? '\xFF' : piece[i % 64 % piece.size()];
    }
    const Figures mixed = measure(body, file, rounds);

    if (bad.command.cpu_ms < 0 || mixed.command.cpu_ms < 0) {
        std::fprintf(stderr, "the iconv command failed\n");
        return 1;
    }
    std::printf("decode_bench: %zu MiB declared utf-8, %d rounds (median)\n", megabytes, rounds);
    print("all bytes 0xFF", bad);
    print("1 bad byte in 64", mixed);
    return 0;
}
