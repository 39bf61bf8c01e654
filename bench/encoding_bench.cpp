// GBK to UTF-8 and back on 50 MB of mixed text (Chinese, ASCII words and digits, full-width
// punctuation, line breaks), against the iconv command on the same input. Prints the median
// time of each direction, the command's time, and the ratio program / command (below 1 means
// the program is faster).
// Then UTF-8 to GBK (utf8_to_gbk, and utf8_to_local, which feed replies take) of text that
// GBK can hold or not: all ASCII, all Chinese, all emoji and one emoji in 64 characters, 16 MB
// each (a quarter of the first size), against "iconv -c" (which drops what the target cannot
// hold, where the program writes "?"). The target is a ratio of at most 2 for every input.
//
// Usage: encoding_bench [megabytes] [rounds]   (default 50 and 3; needs iconv on PATH)

#include "base/encoding.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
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

std::string make_text(size_t bytes)
{
    const std::vector<std::string> pieces = {
        xq::gbk("今天"),
        xq::gbk("的"),
        xq::gbk("美食"),
        xq::gbk("视频"),
        xq::gbk("推荐"),
        xq::gbk("生活"),
        xq::gbk("技巧"),
        xq::gbk("，"),
        xq::gbk("。"),
        xq::gbk("！"),
        xq::gbk("【精选】"),
        "video",
        "2024",
        " ",
        "mp4",
        "-",
        "\r\n",
        "ABC",
        xq::gbk("标题"),
        xq::gbk("星屿剪辑"),
    };
    std::mt19937 random(42); // NOLINT(cert-msc51-cpp): a fixed seed gives every run the same inputs
    std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
    std::string text;
    text.reserve(bytes + 16);
    while (text.size() < bytes) {
        text += pieces[pick(random)];
    }
    return text;
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs iconv on a file into a file; returns the wall time in ms, or -1 on failure. With
// `skip_invalid` ("-c") characters the target cannot hold are left out (the command then
// exits with 1).
double run_iconv(const char* from, const char* to, const std::string& in, const std::string& out,
    bool skip_invalid = false)
{
    QProcess p;
    p.setStandardOutputFile(QString::fromStdString(out));
    QStringList arguments = { QStringLiteral("-f"), QString::fromUtf8(from), QStringLiteral("-t"),
        QString::fromUtf8(to), QString::fromStdString(in) };
    if (skip_invalid) {
        arguments.prepend(QStringLiteral("-c"));
    }
    const auto start = Clock::now();
    p.start(QStringLiteral("iconv"), arguments);
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit
        || p.exitCode() > (skip_invalid ? 1 : 0)) {
        return -1;
    }
    return ms_since(start);
}

// `bytes` of UTF-8 text repeating the characters of `unit`.
std::string repeat_utf8(const std::string& unit, size_t bytes)
{
    std::string text;
    text.reserve(bytes + unit.size());
    while (text.size() < bytes) {
        text += unit;
    }
    return text;
}

// UTF-8 to GBK of texts GBK can hold or not, against "iconv -c"; false when a ratio is above 2.
bool unmappable_inputs(size_t bytes, int rounds, const std::string& folder)
{
    std::string one_in_64;
    for (int i = 0; i < 63; ++i) {
        one_in_64 += i % 4 == 0 ? "a" : "视";
    }
    one_in_64 += "😀";
    const struct {
        const char* name;
        std::string text;
    } inputs[] = {
        { "all ASCII", repeat_utf8("video 2024 mp4 ", bytes) },
        { "all Chinese", repeat_utf8("今天的美食视频推荐", bytes) },
        { "all emoji", repeat_utf8("😀🎬🍜", bytes) },
        { "one emoji in 64", repeat_utf8(one_in_64, bytes) },
    };
    const std::string in_file = folder + "/unmappable.utf8";
    const std::string out_file = folder + "/unmappable.out";
    bool all_met = true;
    std::printf("  UTF-8 -> GBK, %zu MB each, median of %d:\n", bytes >> 20, rounds);
    for (const auto& input : inputs) {
        write_file(in_file, input.text);
        std::vector<double> gbk_ms, local_ms, cmd_ms;
        for (int r = 0; r < rounds; ++r) {
            auto start = Clock::now();
            const std::string gbk_text = xq::utf8_to_gbk(input.text);
            gbk_ms.push_back(ms_since(start));
            start = Clock::now();
            const std::string local = xq::utf8_to_local(input.text);
            local_ms.push_back(ms_since(start));
            cmd_ms.push_back(run_iconv("UTF-8", "CP936", in_file, out_file, true));
            if (gbk_text != local) {
                std::fprintf(stderr, "utf8_to_gbk and utf8_to_local differ on %s\n", input.name);
                return false;
            }
        }
        const double g = median(gbk_ms), l = median(local_ms), c = median(cmd_ms);
        if (c < 0) {
            std::fprintf(stderr, "the iconv command failed\n");
            return false;
        }
        const double ratio = std::max(g, l) / c;
        all_met = all_met && ratio <= 2;
        std::printf(
            "    %-16s utf8_to_gbk %8.1f ms   utf8_to_local %8.1f ms   iconv -c %8.1f ms   ratio %.2f%s\n",
            input.name, g, l, c, ratio, ratio <= 2 ? "" : "  ABOVE 2");
    }
    return all_met;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const size_t megabytes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string gbk_text = make_text(megabytes << 20);

    QTemporaryDir dir;
    const std::string gbk_file = dir.path().toStdString() + "/in.gbk";
    const std::string utf8_file = dir.path().toStdString() + "/in.utf8";
    const std::string out_file = dir.path().toStdString() + "/out";
    write_file(gbk_file, gbk_text);

    std::vector<double> to_utf8_ms, to_gbk_ms, cmd_to_utf8_ms, cmd_to_gbk_ms;
    std::string utf8;
    std::string back;
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        utf8 = xq::gbk_to_utf8(gbk_text);
        to_utf8_ms.push_back(ms_since(start));
        start = Clock::now();
        back = xq::utf8_to_gbk(utf8);
        to_gbk_ms.push_back(ms_since(start));
    }
    write_file(utf8_file, utf8);
    for (int r = 0; r < rounds; ++r) {
        cmd_to_utf8_ms.push_back(run_iconv("CP936", "UTF-8", gbk_file, out_file));
        if (r == 0 && read_file(out_file) != utf8) {
            std::fprintf(stderr, "the iconv command's UTF-8 differs from the program's\n");
            return 1;
        }
        cmd_to_gbk_ms.push_back(run_iconv("UTF-8", "CP936", utf8_file, out_file));
    }
    if (std::min(*std::min_element(cmd_to_utf8_ms.begin(), cmd_to_utf8_ms.end()),
            *std::min_element(cmd_to_gbk_ms.begin(), cmd_to_gbk_ms.end()))
        < 0) {
        std::fprintf(stderr, "the iconv command failed\n");
        return 1;
    }

    const double a = median(to_utf8_ms), b = median(to_gbk_ms);
    const double ca = median(cmd_to_utf8_ms), cb = median(cmd_to_gbk_ms);
    std::printf("encoding_bench: %zu MB of mixed GBK text (%zu bytes, %zu bytes as UTF-8), %d rounds\n",
        megabytes, gbk_text.size(), utf8.size(), rounds);
    std::printf("  GBK -> UTF-8   program %8.1f ms   iconv command %8.1f ms   ratio %.2f\n", a, ca, a / ca);
    std::printf("  UTF-8 -> GBK   program %8.1f ms   iconv command %8.1f ms   ratio %.2f\n", b, cb, b / cb);
    std::printf("  round trip     program %8.1f ms   iconv command %8.1f ms   ratio %.2f\n", a + b, ca + cb,
        (a + b) / (ca + cb));
    std::printf("  round trip gives the input back: %s\n", back == gbk_text ? "yes" : "NO");
    const bool met
        = unmappable_inputs(std::max<size_t>(1, megabytes / 4) << 20, rounds, dir.path().toStdString());
    return back == gbk_text && met ? 0 : 1;
}
