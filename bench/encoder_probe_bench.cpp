// The cost of choosing the video encoder when "GPU加速" is ticked: the one-frame test encodes of
// NVENC, Quick Sync and VAAPI run with this machine's ffmpeg, as a run start does, each timed,
// over several rounds. On a machine without video hardware all three fail: that is what every
// run start costs there. Prints each encoder's median time, whether it worked, its last error
// line, and the median of the whole probe.
//
// Usage: encoder_probe_bench [rounds]   (default 10; needs ffmpeg)

#include "base/encoding.h"
#include "base/process_control.h"
#include "fission/encode_profile.h"
#include "platform/process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const std::string ffmpeg = xq::platform::find_in_path("ffmpeg");
    if (ffmpeg.empty()) {
        std::fprintf(stderr, "encoder_probe_bench: no ffmpeg on PATH\n");
        return 1;
    }
    // The probes name the encoder "ffmpeg", found in their folder as in bin.
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "xq-probe-bench";
    std::filesystem::create_directories(folder);
    std::error_code ec;
    std::filesystem::remove(folder / "ffmpeg", ec);
    std::filesystem::create_symlink(ffmpeg, folder / "ffmpeg");

    std::map<xq::VideoEncoder, std::vector<double>> times;
    std::map<xq::VideoEncoder, std::pair<int, std::string>> last;
    std::vector<double> whole;
    for (int r = 0; r < rounds; ++r) {
        double total = 0;
        for (xq::VideoEncoder e : xq::hardware_encoders()) {
            const auto t0 = std::chrono::steady_clock::now();
            int code = -1;
            std::string tail;
            xq::run_hidden_in(xq::encoder_probe_command(e), folder.string(), &code, &tail);
            const double ms
                = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            times[e].push_back(ms);
            last[e] = { code, xq::gbk_to_utf8(xq::last_error_line(tail)) };
            total += ms;
        }
        whole.push_back(total);
    }
    std::printf("encoder probe, %d rounds (ffmpeg %s)\n", rounds, ffmpeg.c_str());
    for (xq::VideoEncoder e : xq::hardware_encoders()) {
        std::printf("  %-11s %7.1f ms  %s  %s\n", xq::encoder_name(e), median(times[e]),
            last[e].first == 0 ? "works" : "fails", last[e].second.c_str());
    }
    std::printf("  whole probe %7.1f ms (median)\n", median(whole));
    std::filesystem::remove_all(folder, ec);
    return 0;
}
