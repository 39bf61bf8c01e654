#include "fission/encode_profile.h"

namespace xq {
namespace {

// The render node VAAPI encodes on: the first one, as on a machine with one graphics card.
constexpr const char* kVaapiDevice = "/dev/dri/renderD128";

// The frames every finished video is made of: stretched to 1920x1080 and padded with black.
constexpr const char* kFrameChain = "scale=1920:1080,pad=1920:1080:0:0:black";

} // namespace

const std::vector<VideoEncoder>& hardware_encoders()
{
    static const std::vector<VideoEncoder> order { VideoEncoder::nvenc, VideoEncoder::qsv,
        VideoEncoder::vaapi };
    return order;
}

const char* encoder_name(VideoEncoder encoder)
{
    switch (encoder) {
    case VideoEncoder::software:
        return "libx264";
    case VideoEncoder::nvenc:
        return "h264_nvenc";
    case VideoEncoder::qsv:
        return "h264_qsv";
    case VideoEncoder::vaapi:
        return "h264_vaapi";
    }
    return "libx264";
}

std::string encoder_input_options(VideoEncoder encoder)
{
    return encoder == VideoEncoder::vaapi ? std::string("-vaapi_device ") + kVaapiDevice + " "
                                          : std::string();
}

std::string encode_options(VideoEncoder encoder)
{
    // NVENC and the software encoder take the frames as the filter chain leaves them; Quick Sync
    // wants NV12, and VAAPI NV12 frames uploaded to its device (after which no scaler may be
    // added, so the size comes from the chain alone).
    std::string size = "-s 1920x1080 ";
    std::string codec;
    std::string chain = kFrameChain;
    std::string pixels = "-pix_fmt yuv420p ";
    switch (encoder) {
    case VideoEncoder::software:
        break;
    case VideoEncoder::nvenc:
        codec = "-c:v h264_nvenc ";
        break;
    case VideoEncoder::qsv:
        codec = "-c:v h264_qsv ";
        chain += ",format=nv12";
        pixels.clear();
        break;
    case VideoEncoder::vaapi:
        size.clear();
        codec = "-c:v h264_vaapi ";
        chain += ",format=nv12,hwupload";
        pixels.clear();
        break;
    }
    return size + "-b:v 4501k -ac 2 -r 25 " + codec + "-ar 44100 -b:a 128k -c:a aac -vf " + chain + " "
        + pixels + "-aspect 16:9 -max_muxing_queue_size 1024 ";
}

std::string encoder_probe_command(VideoEncoder encoder)
{
    return "ffmpeg -hide_banner -v error " + encoder_input_options(encoder)
        + "-f lavfi -i color=c=black:s=1920x1080:r=25 -frames:v 1 -an " + encode_options(encoder)
        + "-f null -";
}

} // namespace xq
