// The fission worker: every material clip becomes a finished video. Per pass: take the first
// clip of the material folder that can be taken and is no longer being written into bin,
// check it with the encoder, re-encode it to 1920x1080, rewrap it as a transport stream,
// join it after the advert stream a.ts, name it from a random title and move it into the
// output folder. A failed pass keeps the clip in "处理失败" under the material folder; three
// failed passes in a row end the run.
#include "fission/fission.h"
#include "fission/fission_internal.h"
#include "fission/title_library.h"

#include "app/app_info.h"
#include "app/control_names.h"
#include "app/process_control.h"
#include "app/text_util.h"
#include "fs/file_names.h"
#include "fs/file_ops.h"
#include "notify/notify.h"
#include "web/encoding.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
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

// The file name part of an output name: prefix + title (+ "（n）") + ".mp4".
std::string output_file_name(Controls& controls, const std::string& title, int n)
{
    std::string name = controls.text(ctl::kPrefix) + title;
    if (n > 0) {
        name += gbk("（") + dec(n) + gbk("）");
    }
    return name + ".mp4";
}

// What the worker remembers from pass to pass within one run.
struct RunState {
    int failures = 0;                  // consecutive failed passes
    std::set<std::string> reported;    // clips that cannot be taken, reported once per run
};

constexpr int kFailuresBeforeStop = 3;

// Which step of a pass failed, for the advice when the run ends.
enum class Step { copy, probe, encode, rewrap, join, deliver };

enum class PassEnd { next, used_up, stopped };

// Size and modification time of a clip, to tell whether something is still writing it.
struct FileState {
    qint64 size = -1;
    QDateTime modified;
    bool operator==(const FileState&) const = default;
};

std::optional<FileState> file_state(const std::string& path)
{
    const QFileInfo info(QString::fromUtf8(fs_path(path)));
    if (!info.isFile()) {
        return std::nullopt;
    }
    return FileState { info.size(), info.lastModified() };
}

// A clip counts as written once nothing has changed it for this long.
std::chrono::milliseconds quiet_time()
{
    return std::max(scaled(std::chrono::milliseconds(2000)), std::chrono::milliseconds(250));
}

// Why a listed clip can never be taken, or "" when it can be tried.
std::string untakeable_reason(const std::string& clip)
{
    const QFileInfo info(QString::fromUtf8(fs_path(clip)));
    if (!info.exists()) {
        // The listing gives "?" for every character that local text cannot hold; such a
        // path leads nowhere. (A clip that vanished since the listing is simply not taken.)
        const std::string name = clip.substr(clip.find_last_of('/') + 1);
        return name.find('?') != std::string::npos ? gbk("文件名含有无法处理的字符，请改名") : std::string();
    }
    if (!info.isFile()) {
        return gbk("不是普通文件");
    }
    QFile file(info.absoluteFilePath());
    if (!file.open(QIODevice::ReadOnly)) {
        return gbk("文件无法读取");
    }
    return {};
}

// Moves the material clip's copy into "处理失败" under the material folder (which the search
// does not enter, so it is not taken again) and says where it went.
void keep_failed_material(Controls& controls, const std::string& copy, const std::string& clip)
{
    const size_t slash = clip.find_last_of('/');
    const std::string folder = clip.substr(0, slash) + "/" + gbk("处理失败");
    const std::string name = clip.substr(slash + 1);
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    make_folders(folder);
    for (int n = 0; n < 1000; ++n) {
        const std::string target
            = folder + "/" + (n == 0 ? name : stem + gbk("（") + dec(n) + gbk("）") + ext);
        if (file_exists(target)) {
            continue;
        }
        if (file_move(copy, target)) {
            controls.append_text(ctl::kEcho, gbk("素材已移到：") + target + "\r\n");
            return;
        }
        break;
    }
    controls.append_text(ctl::kEcho, gbk("素材无法移到“处理失败”目录，副本仍在：") + copy + "\r\n");
}

// What the user can do when passes keep failing at `step`.
std::string advice(Controls& controls, Step step)
{
    switch (step) {
    case Step::copy:
        return gbk("请检查素材目录和磁盘空间。");
    case Step::probe:
        return gbk("请检查素材是否为正常的视频文件。");
    case Step::encode:
        return controls.checked(ctl::kGpu) ? gbk("请取消勾选“GPU加速”（本机可能不支持硬件编码）后重新开始。")
                                           : gbk("请检查素材和编码组件。");
    case Step::rewrap:
        return gbk("请检查编码组件。");
    case Step::join:
        return gbk("请重新进行广告视频编码后再开始。");
    case Step::deliver:
        return gbk("请检查成品目录和标题库。");
    }
    return {};
}

// A failed pass: the material is kept, and after too many failures in a row the run ends.
PassEnd fail_pass(Controls& controls, RunState& state, Step step, const std::string& copy, const std::string& clip)
{
    if (!copy.empty()) {
        keep_failed_material(controls, copy, clip);
    }
    if (++state.failures < kFailuresBeforeStop) {
        return PassEnd::next;
    }
    const std::string why
        = gbk("连续") + dec(kFailuresBeforeStop) + gbk("次处理失败，已停止制作。") + advice(controls, step);
    controls.append_text(ctl::kEcho, why + "\r\n");
    controls.set_text(ctl::kStart, start_caption());
    report_important_event(gbk("视频制作已结束：") + why);
    return PassEnd::stopped;
}

// One pass.
PassEnd fission_pass(Controls& controls, RunState& state)
{
    const std::string bin = bin_folder();

    ensure_encoder_for_fission(controls);
    recycle_matching(bin, "linshi*.*");

    std::vector<std::string> clips;
    const int found = list_files(controls.text(ctl::kSaveFolder), "*.mp4", true, clips);
    controls.append_text(ctl::kEcho, gbk("找到素材：") + dec(found) + "\r\n");

    // The first clip that can be taken; one that never can is reported once and passed over,
    // one still being written is left for a later pass.
    std::string clip;
    std::optional<FileState> before;
    for (const std::string& candidate : clips) {
        if (state.reported.count(candidate)) {
            continue;
        }
        const std::string reason = untakeable_reason(candidate);
        if (!reason.empty()) {
            state.reported.insert(candidate);
            controls.append_text(ctl::kEcho, gbk("无法处理的素材：") + candidate + gbk("，") + reason + "\r\n");
            continue;
        }
        before = file_state(candidate);
        if (!before || before->modified.msecsTo(QDateTime::currentDateTime()) < quiet_time().count()) {
            continue;
        }
        clip = candidate;
        break;
    }
    if (clip.empty()) {
        return PassEnd::next;
    }

    const std::string stem = "linshi" + random_letters(6);
    controls.append_text(ctl::kEcho, gbk("1/6准备素材：") + clip + "\r\n");

    // Taken only when nothing wrote to it during the copy; otherwise it stays for later.
    const std::string copy = bin + "/" + stem + ".mp4";
    if (!file_copy(clip, copy) || !file_exists(copy)) {
        controls.append_text(ctl::kEcho, gbk("复制素材失败：") + clip + "\r\n");
        return fail_pass(controls, state, Step::copy, std::string(), clip);
    }
    if (file_state(clip) != before || file_size_of(copy) != before->size) {
        file_remove(copy);
        controls.append_text(ctl::kEcho, gbk("素材还在写入，稍后再处理：") + clip + "\r\n");
        return PassEnd::next;
    }
    file_remove(clip);

    const MediaCheck check = probe_media(stem + ".mp4");
    if (check != MediaCheck::usable && check != MediaCheck::silent) {
        controls.append_text(ctl::kEcho, gbk("素材无法使用：") + media_problem(check) + "\r\n");
        return fail_pass(controls, state, Step::probe, copy, clip);
    }

    // A clip without sound gets a silent track, so the finished video has sound throughout.
    std::string encode = "ffmpeg -y " + input_format_option() + "-i " + stem + ".mp4 "
        + (check == MediaCheck::silent ? silent_track_option() : std::string())
        + "-s 1920x1080 -b:v 4501k -ac 2 -r 25 -c:v h264_nvenc -ar 44100 -b:a 128k -c:a aac -vf "
          "scale=1920:1080,pad=1920:1080:0:0:black -pix_fmt yuv420p -aspect 16:9 -max_muxing_queue_size 1024 "
        + stem + "b.mp4";
    encode = apply_gpu_switch(controls, std::move(encode));
    controls.append_text(ctl::kEcho, gbk("开始编码片尾..."));
    if (!run_encoder(encode, bin + "/" + stem + "b.mp4")) {
        controls.append_text(ctl::kEcho, gbk("视频编码失败\r\n"));
        return fail_pass(controls, state, Step::encode, copy, clip);
    }
    controls.append_text(ctl::kEcho, gbk("编码片尾完成..."));

    if (!run_encoder("ffmpeg -i " + stem + "b.mp4 -vcodec copy -acodec copy -vbsf h264_mp4toannexb -y " + stem
                + "b.ts",
            bin + "/" + stem + "b.ts")) {
        controls.append_text(ctl::kEcho, gbk("\r\n视频封装失败\r\n"));
        return fail_pass(controls, state, Step::rewrap, copy, clip);
    }

    controls.append_text(ctl::kEcho, gbk("开始合成视频\r\n"));
    // The advert always comes first. "-safe 0": today's ffmpeg refuses "-safe -1", and the
    // builds that accepted it read -1 with an explicit "-f concat" as 0.
    const std::string join_list = "file 'a.ts'\r\nfile '" + stem + "b.ts'";
    const bool listed = write_file_atomic(bin + "/hb.txt", join_list);
    if (!listed
        || !run_encoder(
            "ffmpeg -safe 0 -y -f concat -i hb.txt -c copy " + stem + "c.mp4", bin + "/" + stem + "c.mp4")) {
        controls.append_text(ctl::kEcho, gbk("视频合成失败\r\n"));
        return fail_pass(controls, state, Step::join, copy, clip);
    }
    controls.append_text(ctl::kEcho, gbk("视频合成成功，开始重命名"));

    std::optional<std::string> drawn = take_random_title();
    if (!drawn) {
        controls.set_text(ctl::kEcho, gbk("标题库已用完，您可以重新开始制作"));
        controls.set_text(ctl::kStart, start_caption());
        report_important_event(gbk("视频制作已结束：标题库已用完，请补充标题后重新开始制作。"));
        return PassEnd::used_up;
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
        return fail_pass(controls, state, Step::deliver, copy, clip);
    }
    if (!file_move(bin + "/" + stem + "c.mp4", target) || !file_exists(target)) {
        controls.append_text(ctl::kEcho, gbk("\r\n移动成品失败：") + target + "\r\n");
        return fail_pass(controls, state, Step::deliver, copy, clip);
    }
    state.failures = 0;
    return PassEnd::next;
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
    RunState state;
    while (fission_pass(controls, state) == PassEnd::next) {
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
