#pragma once
// The one encode profile of every finished frame: the advert and every clip are encoded to
// 1920x1080 at 25 frames a second with the same bit rates, sound, aspect and filter chain, so a
// finished video never changes its size in mid-stream. Only the video encoder differs: the
// software encoder, or one of the machine's video hardware (NVENC, Quick Sync, VAAPI), with the
// device and filters each needs.

#include <string>
#include <vector>

namespace xq {

enum class VideoEncoder { software, nvenc, qsv, vaapi };

// The hardware encoders in the order they are tried.
const std::vector<VideoEncoder>& hardware_encoders();
// ffmpeg's name of the encoder ("h264_vaapi"; "libx264" for the software encoder).
const char* encoder_name(VideoEncoder encoder);
// Options that go before the input: the device a hardware encoder works on. Ends with a blank
// when not empty.
std::string encoder_input_options(VideoEncoder encoder);
// Every output option of the profile for `encoder`, in the order of the command lines, ending
// with a blank. The software encoder gets ffmpeg's default for the container (no "-c:v").
std::string encode_options(VideoEncoder encoder);
// The command line of a one-frame test encode with `encoder`: it ends with status 0 only when
// the encoder works on this machine with this ffmpeg.
std::string encoder_probe_command(VideoEncoder encoder);

} // namespace xq
