// Material and advert checks: before a clip or an advert is encoded, the encoder itself
// (bin/ffmpeg; an ffprobe may be missing where the encoder was downloaded) decodes its first
// video frame and a moment of its sound, within a time limit.
#include "fission/fission_internal.h"

#include "base/app_info.h"
#include "base/encoding.h"
#include "base/job.h"
#include "base/process_control.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

namespace xq {
namespace {

// Decoding one frame takes a fraction of a second; a probe still running after this is stuck
// (a file on a hung disk, a stream that never ends). Never under 15 seconds, which a probe
// may need on a heavily loaded machine.
std::chrono::milliseconds probe_limit()
{
    return std::max(scaled(std::chrono::seconds(30)), std::chrono::milliseconds(std::chrono::seconds(15)));
}

// The duration the encoder read from its input ("  Duration: 00:01:02.50, start: …"), in
// seconds; 0 when it gave none ("Duration: N/A").
double duration_in(const std::string& error_output)
{
    const size_t at = error_output.find("Duration: ");
    int h = 0;
    int m = 0;
    double sec = 0;
    if (at == std::string::npos
        || std::sscanf(error_output.c_str() + at + 10, "%d:%d:%lf", &h, &m, &sec) != 3) {
        return 0;
    }
    return h * 3600.0 + m * 60.0 + sec;
}

// True when the probe command for `input` with `maps` ran to its end with exit code 0.
// Sets `timed_out` when it had to be ended. The encoder says what it read of the input (its
// duration among it) at the level "info"; its errors are not read.
bool probe_passes(const std::string& input, const char* maps, bool& timed_out, double* duration)
{
    int exit_code = -1;
    std::string said;
    const bool ran = run_hidden_in(
        "ffmpeg -hide_banner -v info " + input_format_option() + "-i " + input + " " + maps + "-f null -",
        bin_folder(), &exit_code, &said, probe_limit());
    if (ran && exit_code == -1) {
        timed_out = true; // a program that ran to its end has an exit code
    }
    if (duration) {
        *duration = duration_in(said);
    }
    return ran && exit_code == 0;
}

} // namespace

const std::string& input_format_option()
{
    static const std::string option
        = "-format_whitelist mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,flv,mpegts,mpeg,asf ";
    return option;
}

const std::string& silent_track_option()
{
    static const std::string option
        = "-f lavfi -i anullsrc=channel_layout=stereo:sample_rate=44100 -map 0:v:0 -map 1:a:0 -shortest ";
    return option;
}

MediaCheck probe_media(const std::string& input, double* duration_seconds)
{
    // The usual case costs one short run; the others tell what is wrong.
    bool timed_out = false;
    if (probe_passes(input, "-map 0:v:0 -map 0:a:0 -frames:v 1 -t 1 ", timed_out, duration_seconds)) {
        return MediaCheck::usable;
    }
    if (timed_out) {
        return MediaCheck::timed_out;
    }
    if (probe_passes(input, "-map 0:v:0 -frames:v 1 -t 1 ", timed_out, duration_seconds)) {
        return MediaCheck::silent;
    }
    if (timed_out) {
        return MediaCheck::timed_out;
    }
    if (probe_passes(input, "-t 0 ", timed_out, nullptr)) {
        return MediaCheck::no_video;
    }
    return timed_out ? MediaCheck::timed_out : MediaCheck::not_media;
}

const std::string& progress_report_option()
{
    static const std::string option = "-progress pipe:1 ";
    return option;
}

bool EncodeProgress::feed(std::string_view bytes)
{
    bool changed = false;
    for (const char c : bytes) {
        if (c == '\n') {
            changed = line(m_line) || changed;
            m_line.clear();
        } else if (c != '\r' && m_line.size() < 256) {
            m_line += c;
        }
    }
    return changed;
}

bool EncodeProgress::line(std::string_view line)
{
    // "out_time_us" is in microseconds, and so is "out_time_ms" despite its name (older
    // builds give only that one).
    const auto value_of = [&](std::string_view key) -> std::optional<long long> {
        if (!line.starts_with(key)) {
            return std::nullopt;
        }
        long long v = 0;
        const std::string rest(line.substr(key.size()));
        return std::sscanf(rest.c_str(), "%lld", &v) == 1 ? std::optional<long long>(v) : std::nullopt;
    };
    if (const auto us = value_of("out_time_us="); us && *us >= 0) {
        m_done_seconds = static_cast<double>(*us) / 1e6;
        return false;
    }
    if (const auto us = value_of("out_time_ms="); us && *us >= 0) {
        m_done_seconds = static_cast<double>(*us) / 1e6;
        return false;
    }
    int percent = m_percent;
    if (line == "progress=end") {
        percent = 100;
    } else if (line == "progress=continue") {
        percent = m_duration > 0
            ? static_cast<int>(std::clamp(m_done_seconds / m_duration * 100.0, 0.0, 99.0))
            : 0;
        percent = std::max(percent, m_percent);
    }
    if (percent == m_percent) {
        return false;
    }
    m_percent = percent;
    return true;
}

std::string media_problem(MediaCheck check)
{
    switch (check) {
    case MediaCheck::no_video:
        return gbk("没有可以解码的视频画面（例如只有声音）");
    case MediaCheck::timed_out:
        return gbk("检查超时，文件可能已损坏");
    case MediaCheck::not_media:
        return gbk("不是可用的视频文件（格式无法识别、已损坏，或是播放列表等不支持的格式）");
    case MediaCheck::usable:
    case MediaCheck::silent:
        break;
    }
    return {};
}

} // namespace xq
