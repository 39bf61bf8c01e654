// Advert preparation: re-encodes the user's advert clip into bin/a.mp4 and rewraps it as the
// transport stream bin/a.ts that the fission worker joins in front of every video.
#include "fission/fission.h"
#include "fission/fission_internal.h"

#include "app/app_info.h"
#include "app/control_names.h"
#include "fs/file_ops.h"
#include "web/encoding.h"

namespace xq {

void prepare_advert(Controls& controls)
{
    const std::string bin = bin_folder();
    const std::string advert_ts = bin + "/a.ts";
    const std::string advert_mp4 = bin + "/a.mp4";
    // An old advert must never survive a failed rebuild.
    file_remove(advert_ts);
    file_remove(advert_mp4);

    const std::string started
        = gbk("广告编码开始，请等待编码完成，如果不更换裂变的视频，只需要运行一次。成功后会提示。");
    controls.set_text(ctl::kEcho, started);
    std::string encode = "ffmpeg -y -i \"" + controls.text(ctl::kAdvert)
        + "\" -b:v 4501k -ac 2 -r 25 -c:v h264_nvenc -ar 44100 -b:a 128k -c:a aac -aspect 16:9 "
          "-max_muxing_queue_size 1024 \""
        + run_folder() + "/bin/a.mp4\"";
    encode = apply_gpu_switch(controls, std::move(encode));
    controls.set_text(ctl::kEcho, started);

    // Both runs are checked as well as the size: a rewrap that fails half-way can leave an
    // a.ts of some size that would otherwise pass for a good advert.
    const bool encoded = run_encoder(encode, advert_mp4);
    const bool rewrapped = encoded
        && run_encoder("ffmpeg -i a.mp4 -vcodec copy -acodec copy -vbsf h264_mp4toannexb a.ts", advert_ts);
    if (rewrapped && file_size_of(advert_ts) >= 100) {
        controls.append_text(ctl::kEcho, gbk("\r\n广告编码完成，可以开始生成视频了。"));
    } else {
        controls.append_text(ctl::kEcho, gbk("\r\n广告编码失败。"));
    }
}

} // namespace xq
