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

namespace xq {
namespace {

// Decoding one frame takes a fraction of a second; a probe still running after this is stuck
// (a file on a hung disk, a stream that never ends). Never under 15 seconds, which a probe
// may need on a heavily loaded machine.
std::chrono::milliseconds probe_limit()
{
    return std::max(scaled(std::chrono::seconds(30)), std::chrono::milliseconds(std::chrono::seconds(15)));
}

// True when the probe command for `input` with `maps` ran to its end with exit code 0.
// Sets `timed_out` when it had to be ended.
bool probe_passes(const std::string& input, const char* maps, bool& timed_out)
{
    int exit_code = -1;
    const bool ran
        = run_hidden_in("ffmpeg -v error " + input_format_option() + "-i " + input + " " + maps + "-f null -",
            bin_folder(), &exit_code, nullptr, probe_limit());
    if (ran && exit_code == -1) {
        timed_out = true; // a program that ran to its end has an exit code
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

MediaCheck probe_media(const std::string& input)
{
    // The usual case costs one short run; the others tell what is wrong.
    bool timed_out = false;
    if (probe_passes(input, "-map 0:v:0 -map 0:a:0 -frames:v 1 -t 1 ", timed_out)) {
        return MediaCheck::usable;
    }
    if (timed_out) {
        return MediaCheck::timed_out;
    }
    if (probe_passes(input, "-map 0:v:0 -frames:v 1 -t 1 ", timed_out)) {
        return MediaCheck::silent;
    }
    if (timed_out) {
        return MediaCheck::timed_out;
    }
    if (probe_passes(input, "-t 0 ", timed_out)) {
        return MediaCheck::no_video;
    }
    return timed_out ? MediaCheck::timed_out : MediaCheck::not_media;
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
