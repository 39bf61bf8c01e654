// Decoding of a page body declared as utf-8 into local text when the body is nothing but
// invalid bytes (0xFF), the case a broken or hostile server can send: the program's
// charset_to_gbk against the iconv command with -c (which drops what it cannot convert) on
// the same bytes. Also a body of valid UTF-8 text with one bad byte every 64 bytes. Prints
// the median time of each and the ratio program / command (below 1: the program is faster).
//
// Usage: decode_bench [megabytes] [rounds]   (default 1024 and 3; needs iconv on PATH)

#include "web/encoding.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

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

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// `iconv -c -f UTF-8 -t CP936 in > /dev/null`; the wall time in ms, or -1 on failure. With -c
// iconv exits with 1 when it dropped input, which is expected here.
double run_iconv(const std::string& in)
{
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    const auto start = Clock::now();
    p.start(QStringLiteral("iconv"),
        { QStringLiteral("-c"), QStringLiteral("-f"), QStringLiteral("UTF-8"), QStringLiteral("-t"),
            QStringLiteral("CP936"), QString::fromStdString(in) });
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() > 1) {
        return -1;
    }
    return ms_since(start);
}

struct Figures {
    double program_ms = 0;
    double command_ms = 0;
    size_t out_bytes = 0;
};

Figures measure(const std::string& body, const std::string& file, int rounds)
{
    write_file(file, body);
    std::vector<double> program, command;
    Figures f;
    for (int r = 0; r < rounds; ++r) {
        std::string out;
        const auto start = Clock::now();
        xq::charset_to_gbk(body, "utf-8", out);
        program.push_back(ms_since(start));
        f.out_bytes = out.size();
    }
    for (int r = 0; r < rounds; ++r) {
        command.push_back(run_iconv(file));
    }
    f.program_ms = median(program);
    f.command_ms = *std::min_element(command.begin(), command.end()) < 0 ? -1 : median(command);
    return f;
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

    if (bad.command_ms < 0 || mixed.command_ms < 0) {
        std::fprintf(stderr, "the iconv command failed\n");
        return 1;
    }
    std::printf("decode_bench: %zu MiB declared utf-8, %d rounds (median)\n", megabytes, rounds);
    std::printf("  all bytes 0xFF        program %9.1f ms (%zu bytes out)   iconv -c %9.1f ms   ratio %.2f\n",
        bad.program_ms, bad.out_bytes, bad.command_ms, bad.program_ms / bad.command_ms);
    std::printf("  1 bad byte in 64      program %9.1f ms (%zu bytes out)   iconv -c %9.1f ms   ratio %.2f\n",
        mixed.program_ms, mixed.out_bytes, mixed.command_ms, mixed.program_ms / mixed.command_ms);
    return 0;
}
