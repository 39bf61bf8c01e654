// Advert preparation: re-encodes the user's advert clip into bin/a.mp4 and rewraps it as the
// transport stream bin/a.ts that the fission worker joins in front of every video.
#include "fission/fission.h"
#include "fission/fission_internal.h"

#include "base/app_info.h"
#include "base/encoding.h"
#include "fs/file_ops.h"

namespace xq {

void prepare_advert(const FissionSettings& settings, JobHost& host)
{
    const std::string bin = bin_folder();
    const std::string advert_ts = bin + "/a.ts";
    const std::string advert_mp4 = bin + "/a.mp4";
    // An old advert must never survive a failed rebuild.
    file_remove(advert_ts);
    file_remove(advert_mp4);

    const std::string started
        = gbk("广告编码开始，请等待编码完成，如果不更换裂变的视频，只需要运行一次。成功后会提示。");
    const std::string failed = gbk("\r\n广告编码失败。");
    host.echo_set(started);
    const std::string& path = settings.advert;
    // A double quote would end the quoted path and let the rest of the name act as options.
    // Windows file names cannot hold one either.
    if (path.find('"') != std::string::npos) {
        host.echo_append(gbk("\r\n广告视频的路径含有双引号，请给文件或文件夹改名后重试。") + failed);
        return;
    }
    if (!file_exists(path)) {
        host.echo_append(gbk("\r\n找不到广告视频：") + path + failed);
        return;
    }
    // Without an encoder every check of the advert would fail: say what is missing instead.
    if (!encoder_in_place()) {
        host.echo_append("\r\n" + encoder_missing_text() + failed);
        return;
    }
    const std::string input = "\"" + path + "\"";
    const MediaCheck check = probe_media(input);
    if (check != MediaCheck::usable && check != MediaCheck::silent) {
        host.echo_append(gbk("\r\n广告视频无法使用：") + media_problem(check) + failed);
        return;
    }
    // Without sound of its own the advert gets a silent track: the join takes its stream
    // layout from a.ts, so an advert without sound would silence every finished video. It is
    // encoded with the clips' own profile, so a finished video keeps one size throughout.
    const auto encode_with = [&](VideoEncoder encoder) {
        return "ffmpeg -y " + encoder_input_options(encoder) + "-i " + input + " "
            + (check == MediaCheck::silent ? silent_track_option() : std::string()) + encode_options(encoder)
            + "\"" + run_folder() + "/bin/a.mp4\"";
    };
    host.echo_set(started);
    if (check == MediaCheck::silent) {
        host.echo_append(gbk("\r\n广告视频没有声音，已为它加入静音音轨。"));
    }
    const VideoEncoder encoder = video_encoder(host, settings.gpu);

    // Both runs are checked as well as the size: a rewrap that fails half-way can leave an
    // a.ts of some size that would otherwise pass for a good advert. A hardware encode that
    // fails is done again in software.
    std::string reason;
    bool encoded = run_encoder(encode_with(encoder), advert_mp4, nullptr, &reason);
    if (!encoded && encoder != VideoEncoder::software) {
        host.echo_append(gbk("\r\n硬件编码失败，改用软件编码：") + reason);
        file_remove(advert_mp4);
        encoded = run_encoder(encode_with(VideoEncoder::software), advert_mp4, nullptr, &reason);
    }
    const bool rewrapped = encoded
        && run_encoder("ffmpeg -i a.mp4 -vcodec copy -acodec copy -vbsf h264_mp4toannexb a.ts", advert_ts,
            nullptr, &reason);
    if (rewrapped && file_size_of(advert_ts) >= 100) {
        host.echo_append(gbk("\r\n广告编码完成，可以开始生成视频了。"));
    } else {
        // The encoder's own words only from a run that failed, never a good run's last line.
        host.echo_append(
            failed + (rewrapped || reason.empty() ? std::string() : "\r\n" + encoder_says(reason)));
    }
}

} // namespace xq
