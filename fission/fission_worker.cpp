// The fission worker: every material clip becomes a finished video. Per pass: take the first
// clip of the material folder into bin, re-encode it to 1920x1080, rewrap it as a transport
// stream, join it after the advert stream a.ts, name it from a random title and move it
// into the output folder.
#include "fission/fission.h"
#include "fission/fission_internal.h"
#include "fission/title_library.h"

#include "app/app_info.h"
#include "app/control_names.h"
#include "app/process_control.h"
#include "app/text_util.h"
#include "fs/file_ops.h"
#include "web/encoding.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace xq {
namespace {

const std::string& start_caption()
{
    static const std::string text = gbk("开始制作");
    return text;
}

const std::string& stop_caption()
{
    static const std::string text = gbk("停止制作");
    return text;
}

// The title with every half-width and full-width blank removed.
std::string without_blanks(const std::string& title)
{
    return replace_all(replace_all(title, " ", ""), std::string_view("\xA1\xA1", 2), "");
}

// True when `name` holds a character that Windows forbids in file names: \ / : * ? " < > |
// or a control character. Scanned by GBK characters, so the trail byte of a double-byte
// character (which may be 0x5C or 0x7C) is not mistaken for one of them. A name free of these
// cannot leave the folder it is put in.
bool has_forbidden_character(std::string_view name)
{
    static constexpr std::string_view kForbidden = "\\/:*?\"<>|";
    for (size_t i = 0; i < name.size();) {
        const size_t len = gbk_char_len(name, i);
        if (len == 1) {
            const auto c = static_cast<unsigned char>(name[i]);
            if (c < 0x20 || c == 0x7F || kForbidden.find(name[i]) != std::string_view::npos) {
                return true;
            }
        }
        i += len;
    }
    return false;
}

// The file name part of an output name: prefix + title (+ "（n）") + ".mp4".
std::string output_file_name(Controls& controls, const std::string& title, int n)
{
    std::string name = controls.text(ctl::kPrefix) + title;
    if (n > 0) {
        name += gbk("（") + dec(n) + gbk("）");
    }
    return name + ".mp4";
}

// Ends the pass after a failed step: reported, no title drawn, next pass after the pause.
void fail_step(Controls& controls, const char* utf8_text)
{
    controls.append_text(ctl::kEcho, gbk(utf8_text));
}

// One pass. Returns false when the titles are used up and the worker must end.
bool fission_pass(Controls& controls)
{
    const std::string bin = bin_folder();

    ensure_encoder_for_fission(controls);
    recycle_matching(bin, "linshi*.*");

    std::vector<std::string> clips;
    const int found = list_files(controls.text(ctl::kSaveFolder), "*.mp4", true, clips);
    controls.append_text(ctl::kEcho, gbk("找到素材：") + dec(found) + "\r\n");
    if (found == 0) {
        return true;
    }

    const std::string stem = "linshi" + random_letters(6);
    const std::string& clip = clips.front();
    controls.append_text(ctl::kEcho, gbk("1/6准备素材：") + clip + "\r\n");

    const std::string copy = bin + "/" + stem + ".mp4";
    if (file_copy(clip, copy) && file_exists(copy)) {
        file_remove(clip);
    }

    std::string encode = "ffmpeg -y -i " + stem
        + ".mp4 -s 1920x1080 -b:v 4501k -ac 2 -r 25 -c:v h264_nvenc -ar 44100 -b:a 128k -c:a aac -vf "
          "scale=1920:1080,pad=1920:1080:0:0:black -aspect 16:9 -max_muxing_queue_size 1024 "
        + stem + "b.mp4";
    encode = apply_gpu_switch(controls, std::move(encode));
    controls.append_text(ctl::kEcho, gbk("开始编码片尾..."));
    if (!run_encoder(encode, bin + "/" + stem + "b.mp4")) {
        fail_step(controls, "视频编码失败\r\n");
        return true;
    }
    controls.append_text(ctl::kEcho, gbk("编码片尾完成..."));

    if (!run_encoder("ffmpeg -i " + stem + "b.mp4 -vcodec copy -acodec copy -vbsf h264_mp4toannexb -y " + stem
                + "b.ts",
            bin + "/" + stem + "b.ts")) {
        fail_step(controls, "\r\n视频封装失败\r\n");
        return true;
    }

    controls.append_text(ctl::kEcho, gbk("开始合成视频\r\n"));
    // The advert always comes first. "-safe 0": today's ffmpeg refuses "-safe -1", and the
    // builds that accepted it read -1 with an explicit "-f concat" as 0.
    const std::string join_list = "file 'a.ts'\r\nfile '" + stem + "b.ts'";
    const bool listed = write_file_atomic(bin + "/hb.txt", join_list);
    if (!listed
        || !run_encoder(
            "ffmpeg -safe 0 -y -f concat -i hb.txt -c copy " + stem + "c.mp4", bin + "/" + stem + "c.mp4")) {
        fail_step(controls, "视频合成失败\r\n");
        return true;
    }
    controls.append_text(ctl::kEcho, gbk("视频合成成功，开始重命名"));

    std::optional<std::string> drawn = take_random_title();
    if (!drawn) {
        controls.set_text(ctl::kEcho, gbk("标题库已用完，您可以重新开始制作"));
        controls.set_text(ctl::kStart, start_caption());
        return false;
    }
    std::string title = std::move(*drawn);
    if (without_blanks(title).empty()) {
        title = "title_" + random_letters(8);
    }

    controls.set_text(ctl::kEcho, gbk("合成成功"));
    delay_with_events(1, 1);

    // The output folder and the prefix are read again for every candidate name.
    std::string target;
    std::string file_name;
    for (int n = 0;; ++n) {
        file_name = output_file_name(controls, title, n);
        target = controls.text(ctl::kOutput) + "/" + file_name;
        if (!file_exists(target)) {
            break;
        }
    }
    if (has_forbidden_character(file_name)) {
        controls.append_text(
            ctl::kEcho, gbk("\r\n成品文件名含有不允许的字符，移动成品失败：") + file_name + "\r\n");
        return true;
    }
    if (!file_move(bin + "/" + stem + "c.mp4", target) || !file_exists(target)) {
        controls.append_text(ctl::kEcho, gbk("\r\n移动成品失败：") + target + "\r\n");
    }
    return true;
}

} // namespace

std::string random_letters(int count)
{
    std::string letters;
    for (int i = 0; i < count; ++i) {
        // The low 32 bits of a fast-running counter through the classic rand() step; the
        // nanosecond clock plays the part of the processor's time-stamp counter.
        const auto x = static_cast<std::uint32_t>(
            std::chrono::high_resolution_clock::now().time_since_epoch().count());
        const std::uint32_t r = ((x * 214013u + 2531011u) >> 16) & 0x7FFFu;
        letters += static_cast<char>('a' + r % 26);
    }
    return letters;
}

void fission_worker(Controls& controls)
{
    while (fission_pass(controls)) {
        process_events();
        delay_with_events(6, 1);
    }
}

void toggle_fission(Controls& controls, JobHandle& job)
{
    // The caption as it was when the press began decides both branches.
    const std::string caption = controls.text(ctl::kStart);
    if (caption == stop_caption()) {
        // Ends the worker and the encoder it is running (its own, never another program's).
        stop_job(job);
        job.reset();
    }
    if (caption == start_caption()) {
        controls.set_text(ctl::kStart, stop_caption());
        controls.set_text(ctl::kEcho, gbk("开始读取标题库\r\n"));
        const int count = load_titles(controls);
        controls.append_text(ctl::kEcho, gbk("读取到标题：") + dec(count) + "\r\n");
        if (count > 1) {
            controls.set_progress(ctl::kProgress, 1);
            controls.append_text(ctl::kEcho, gbk("开始裂变视频。\r\n"));
            job = start_job([&controls] { fission_worker(controls); });
        } else {
            controls.message_box(gbk("标题库不正常。请重试或修复"));
            controls.set_text(ctl::kStart, start_caption());
        }
    } else if (caption == stop_caption()) {
        controls.set_text(ctl::kStart, start_caption());
    }
}

} // namespace xq
