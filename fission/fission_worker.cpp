// The fission worker: every material clip becomes a finished video. Per pass: take the
// oldest clip of the material folder that can be taken and is no longer being written, copy it
// into bin (its SHA-256 is taken during the copy), skip it when its bytes already made a video,
// check it with the encoder, re-encode it to 1920x1080, rewrap it as a transport stream, join
// it after the advert stream a.ts, name it from a random title and move it into the output
// folder.
//
// No clip is lost whatever ends the program: the clip stays in the material folder until its
// finished video is in the output folder, and only then is it removed. A note in bin
// ("delivering.txt", written before the video is moved) lets the next pass finish a delivery
// that was cut short between the move and the removal, so the clip becomes neither a second
// video nor a duplicate. A failed pass moves the clip into "处理失败", a clip whose bytes
// already made a video into "重复素材"; three failed passes in a row end the run. The pass's
// own work files in bin are deleted outright, never parked in the Trash.
#include "fission/fission.h"
#include "fission/fission_internal.h"
#include "fission/title_library.h"

#include "base/app_info.h"
#include "base/control_names.h"
#include "base/encoding.h"
#include "base/process_control.h"
#include "base/text_util.h"
#include "fs/clip_record.h"
#include "fs/file_names.h"
#include "fs/file_ops.h"
#include "notify/notify.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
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

// What a run produced so far. Shared by the worker and the stop press, which gives the
// run-end line when the worker has been stopped.
struct RunTally {
    std::string run = ClipRecord::new_run_id();
    std::atomic<int> made { 0 };
    std::atomic<int> failed { 0 };
    std::atomic<int> duplicates { 0 };
    std::atomic<std::int64_t> made_ms { 0 }; // time of the passes that made a video
    std::atomic<bool> record_ok { true }; // false once the record failed during the run
    std::atomic<bool> ended { false }; // the run-end line has been given
};

std::mutex g_run_mutex;
std::shared_ptr<RunTally> g_run; // the latest run, guarded by g_run_mutex

// A new run: its marker says, until its run-end line is given, that it is going on.
std::shared_ptr<RunTally> begin_run()
{
    auto tally = std::make_shared<RunTally>();
    mark_run_started(tally->run);
    return tally;
}

// What the worker remembers from pass to pass within one run.
struct RunState {
    int failures = 0; // consecutive failed passes
    std::set<std::string> reported; // clips that cannot be taken, reported once per run
    std::shared_ptr<RunTally> tally;
    ClipRecord* record = nullptr; // the worker's own connection
};

// The one line that says what a run produced: from the record, or from the worker's own
// counts when the record could not be used.
std::string run_end_line(RunTally& tally)
{
    RunSummary sum;
    bool from_record = false;
    if (tally.record_ok) {
        ClipRecord record;
        if (record.usable()) {
            sum = record.summary(tally.run);
            from_record = record.usable();
        }
    }
    if (!from_record) {
        sum = RunSummary {};
        sum.made = tally.made;
        sum.failed = tally.failed;
        sum.duplicates = tally.duplicates;
        sum.average_seconds = sum.made > 0 ? static_cast<double>(tally.made_ms) / 1000.0 / sum.made : 0.0;
    }
    return gbk("本次运行：") + run_figures(sum);
}

// The stop press and the window's close end a run the same way: the worker is stopped (it
// says nothing more), then the run-end line goes into the echo box and the notice, unless
// the worker gave them already.
void stop_run(Controls& controls, JobHandle& job)
{
    // Ends the worker and the encoder it is running (its own, never another program's).
    stop_job(job);
    job.reset();
    std::shared_ptr<RunTally> tally;
    {
        std::lock_guard lock(g_run_mutex);
        tally = g_run;
    }
    if (tally && !tally->ended.exchange(true)) {
        const std::string line = run_end_line(*tally);
        controls.append_text(ctl::kEcho, line + "\r\n");
        clear_run_mark(tally->run);
        report_important_event(gbk("视频制作已停止：") + line);
    }
}

// The worker ends its run by itself: the run-end line goes into the echo box (unless a stop
// came first, whose press gives it) and, after `why`, into the run-end notice.
void end_run(Controls& controls, RunTally& tally, const std::string& why)
{
    const std::string line = run_end_line(tally);
    bool given = false;
    // On the UI thread and under the job's action lock: either this writes the line or the
    // stop press does, never both.
    run_on_ui([&] {
        if (!tally.ended.exchange(true)) {
            controls.append_text(ctl::kEcho, line + "\r\n");
            clear_run_mark(tally.run);
            given = true;
        }
    });
    if (given) {
        report_important_event(gbk("视频制作已结束：") + why + line);
    }
}

// Says once in the echo box that the record cannot be used; the run goes on without it.
void note_record_problem(Controls& controls, RunState& state)
{
    if (!state.record) {
        return;
    }
    if (std::optional<std::string> problem = state.record->take_problem()) {
        state.tally->record_ok = false;
        controls.append_text(ctl::kEcho, *problem + "\r\n");
    }
}

void add_pass(Controls& controls, RunState& state, PassRow row)
{
    if (!state.record) {
        return;
    }
    row.run = state.tally->run;
    state.record->add_pass(row);
    note_record_problem(controls, state);
}

// A random title, those that have not yet named a video in the output folder (read now)
// first: a library loaded afresh at every start would otherwise hand out the same titles
// again, and their videos would come out as "…（1）.mp4".
std::optional<std::string> draw_title(Controls& controls, RunState& state)
{
    std::set<std::string> used;
    if (state.record) {
        used = state.record->titles_made_in(controls.text(ctl::kOutput));
        note_record_problem(controls, state);
    }
    return take_random_title(used);
}

constexpr int kFailuresBeforeStop = 3;

// Which step of a pass failed, for the advice when the run ends.
enum class Step { copy, probe, encode, rewrap, join, deliver };

enum class PassEnd { next, used_up, stopped };

// The clip a pass works on: the original in the material folder and its copy in bin.
struct Taken {
    std::string clip; // the original, which stays until the video is delivered
    std::string copy; // its copy in bin
    std::string stem; // "linshi" + 6 letters: every work file of the pass begins with it
    std::string sha256;
    std::chrono::steady_clock::time_point started;
};

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The pass's own work files in bin, deleted outright.
void remove_work_files(const std::string& stem)
{
    remove_matching(bin_folder(), stem + "*");
}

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

// Moves a material clip into the subfolder `subfolder` of its folder (which the search does
// not enter, so it is not taken again), under its own name or, when that is taken, with
// "（n）" before the extension; the moved file gets ordinary permissions. Returns where it
// went, "" when it could not be moved.
std::string move_aside(const std::string& clip, const std::string& subfolder)
{
    const size_t slash = clip.find_last_of('/');
    const std::string folder = clip.substr(0, slash) + "/" + subfolder;
    const std::string name = clip.substr(slash + 1);
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    make_folders(folder);
    for (int n = 0; n < 1000; ++n) {
        std::string target = folder + "/" + (n == 0 ? name : stem + gbk("（") + dec(n) + gbk("）") + ext);
        if (file_exists(target)) {
            continue;
        }
        if (file_move(clip, target)) {
            sync_folder_of(target);
            give_ordinary_mode(target);
            return target;
        }
        break;
    }
    return {};
}

// Keeps a clip whose pass failed in "处理失败" and says where it went.
void keep_failed_material(Controls& controls, const std::string& clip)
{
    const std::string target = move_aside(clip, gbk("处理失败"));
    if (!target.empty()) {
        controls.append_text(ctl::kEcho, gbk("素材已移到：") + target + "\r\n");
    } else {
        controls.append_text(ctl::kEcho, gbk("素材无法移到“处理失败”目录，仍在素材目录：") + clip + "\r\n");
    }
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

// A failed pass: the clip goes to "处理失败" (unless it could not even be copied), and after
// too many failures in a row the run ends.
PassEnd fail_pass(
    Controls& controls, RunState& state, Step step, const Taken& taken, const std::string& reason)
{
    if (!taken.copy.empty()) {
        remove_work_files(taken.stem);
        keep_failed_material(controls, taken.clip);
        add_pass(controls, state,
            PassRow {
                {}, taken.clip, taken.sha256, {}, {}, seconds_since(taken.started), kResultFailed, reason });
        ++state.tally->failed;
    }
    if (++state.failures < kFailuresBeforeStop) {
        return PassEnd::next;
    }
    const std::string why
        = gbk("连续") + dec(kFailuresBeforeStop) + gbk("次处理失败，已停止制作。") + advice(controls, step);
    controls.append_text(ctl::kEcho, why + "\r\n");
    end_run(controls, *state.tally, why);
    // The caption comes back last: once it reads "开始制作" the run has said everything.
    controls.set_text(ctl::kStart, start_caption());
    return PassEnd::stopped;
}

// What "delivering.txt" in bin holds while a finished video is being delivered: enough to
// finish the delivery after an interruption. Fields separated by NUL bytes.
struct Delivery {
    std::string source; // the material clip
    std::int64_t source_size = 0;
    std::int64_t source_ms = 0; // its modification time
    std::string output; // the finished video's name in the output folder
    std::int64_t output_size = 0;
    std::string sha256;
    std::string run;
    std::string title;
    double seconds = 0;
};

const char* const kDeliveryTag = "xq-delivery-1";

std::string delivery_note()
{
    return bin_folder() + "/delivering.txt";
}

std::string to_note(const Delivery& d)
{
    const std::string nul(1, '\0');
    return kDeliveryTag + nul + d.source + nul + std::to_string(d.source_size) + nul
        + std::to_string(d.source_ms) + nul + d.output + nul + std::to_string(d.output_size) + nul + d.sha256
        + nul + d.run + nul + d.title + nul + std::to_string(d.seconds);
}

std::optional<Delivery> from_note(const std::string& bytes)
{
    std::vector<std::string> fields;
    size_t at = 0;
    for (size_t nul; (nul = bytes.find('\0', at)) != std::string::npos; at = nul + 1) {
        fields.push_back(bytes.substr(at, nul - at));
    }
    fields.push_back(bytes.substr(at));
    if (fields.size() != 10 || fields[0] != kDeliveryTag) {
        return std::nullopt;
    }
    try {
        return Delivery { fields[1], std::stoll(fields[2]), std::stoll(fields[3]), fields[4],
            std::stoll(fields[5]), fields[6], fields[7], fields[8], std::stod(fields[9]) };
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::int64_t modified_ms(const FileState& state)
{
    return state.modified.toMSecsSinceEpoch();
}

// Finishes a delivery that an interruption cut short. When its video reached the output
// folder, the clip it was made from is removed (and the pass recorded, unless that was done
// already): the clip counts as made, once. Otherwise the clip is simply still material.
void finish_interrupted_delivery(Controls& controls, RunState& state)
{
    const std::string note = delivery_note();
    std::string bytes;
    if (!file_exists(note) || !read_file(note, bytes)) {
        return;
    }
    if (const std::optional<Delivery> d = from_note(bytes)) {
        const std::optional<FileState> source = file_state(d->source);
        if (file_size_of(d->output) == d->output_size && file_exists(d->output) && source
            && source->size == d->source_size && modified_ms(*source) == d->source_ms) {
            if (state.record && !state.record->video_made_from(d->sha256)) {
                PassRow row { d->run, d->source, d->sha256, d->title, d->output, d->seconds, kResultDone,
                    {} };
                state.record->add_pass(row);
                note_record_problem(controls, state);
            }
            file_remove(d->source);
            sync_folder_of(d->source);
            controls.append_text(ctl::kEcho, gbk("上次中断的成品已交付，素材已删除：") + d->source + "\r\n");
        }
    }
    file_remove(note);
}

// Clips of the material folder, oldest modification first; equal times in name order. Clips
// that vanished since the listing come last (they are reported or passed over).
std::vector<std::pair<std::string, std::optional<FileState>>> oldest_first(
    const std::vector<std::string>& clips)
{
    std::vector<std::pair<std::string, std::optional<FileState>>> out;
    out.reserve(clips.size());
    for (const std::string& clip : clips) {
        out.emplace_back(clip, file_state(clip));
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        if (a.second.has_value() != b.second.has_value()) {
            return a.second.has_value();
        }
        if (a.second && a.second->modified != b.second->modified) {
            return a.second->modified < b.second->modified;
        }
        return a.first < b.first;
    });
    return out;
}

// A clip whose bytes already made a video: it goes to "重复素材" and the pass is recorded.
void skip_duplicate(Controls& controls, RunState& state, const Taken& taken)
{
    remove_work_files(taken.stem);
    const std::string target = move_aside(taken.clip, gbk("重复素材"));
    controls.append_text(ctl::kEcho,
        gbk("重复素材（相同内容已制作过视频），不再制作：") + taken.clip
            + (target.empty() ? gbk("，无法移到“重复素材”目录") : gbk("，已移到：") + target) + "\r\n");
    add_pass(controls, state,
        PassRow { {}, taken.clip, taken.sha256, {}, {}, seconds_since(taken.started), kResultDuplicate,
            gbk("相同内容已制作过视频") });
    ++state.tally->duplicates;
}

// One pass.
PassEnd fission_pass(Controls& controls, RunState& state)
{
    const std::string bin = bin_folder();

    ensure_encoder_for_fission(controls);
    finish_interrupted_delivery(controls, state);
    remove_matching(bin, "linshi*.*");

    std::vector<std::string> clips;
    const int found = list_files(controls.text(ctl::kSaveFolder), "*.mp4", true, clips);
    controls.append_text(ctl::kEcho, gbk("找到素材：") + dec(found) + "\r\n");

    // The oldest clip that can be taken; one that never can is reported once and passed over,
    // one still being written is left for a later pass.
    std::string clip;
    std::optional<FileState> before;
    for (const auto& [candidate, state_now] : oldest_first(clips)) {
        if (state.reported.count(candidate)) {
            continue;
        }
        const std::string reason = untakeable_reason(candidate);
        if (!reason.empty()) {
            state.reported.insert(candidate);
            controls.append_text(
                ctl::kEcho, gbk("无法处理的素材：") + candidate + gbk("，") + reason + "\r\n");
            continue;
        }
        before = state_now;
        if (!before || before->modified.msecsTo(QDateTime::currentDateTime()) < quiet_time().count()) {
            continue;
        }
        clip = candidate;
        break;
    }
    if (clip.empty()) {
        return PassEnd::next;
    }

    Taken taken;
    taken.started = std::chrono::steady_clock::now();
    taken.stem = "linshi" + random_letters(6);
    controls.append_text(ctl::kEcho, gbk("1/6准备素材：") + clip + "\r\n");

    // Taken only when nothing wrote to it during the copy; otherwise it stays for later. The
    // clip itself stays in the material folder until its video is delivered.
    const std::string copy = bin + "/" + taken.stem + ".mp4";
    if (!file_copy_digest(clip, copy, taken.sha256) || !file_exists(copy) || taken.sha256.empty()) {
        file_remove(copy);
        controls.append_text(ctl::kEcho, gbk("复制素材失败：") + clip + "\r\n");
        return fail_pass(controls, state, Step::copy, Taken {}, gbk("复制素材失败"));
    }
    if (file_state(clip) != before || file_size_of(copy) != before->size) {
        file_remove(copy);
        controls.append_text(ctl::kEcho, gbk("素材还在写入，稍后再处理：") + clip + "\r\n");
        return PassEnd::next;
    }
    taken.clip = clip;
    taken.copy = copy;

    if (state.record) {
        const bool made_before = state.record->video_made_from(taken.sha256);
        note_record_problem(controls, state);
        if (made_before) {
            skip_duplicate(controls, state, taken);
            return PassEnd::next;
        }
    }

    const std::string& stem = taken.stem;
    const MediaCheck check = probe_media(stem + ".mp4");
    if (check != MediaCheck::usable && check != MediaCheck::silent) {
        controls.append_text(ctl::kEcho, gbk("素材无法使用：") + media_problem(check) + "\r\n");
        return fail_pass(controls, state, Step::probe, taken, media_problem(check));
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
        return fail_pass(controls, state, Step::encode, taken, gbk("视频编码失败"));
    }
    controls.append_text(ctl::kEcho, gbk("编码片尾完成..."));

    if (!run_encoder("ffmpeg -i " + stem + "b.mp4 -vcodec copy -acodec copy -vbsf h264_mp4toannexb -y " + stem
                + "b.ts",
            bin + "/" + stem + "b.ts")) {
        controls.append_text(ctl::kEcho, gbk("\r\n视频封装失败\r\n"));
        return fail_pass(controls, state, Step::rewrap, taken, gbk("视频封装失败"));
    }

    controls.append_text(ctl::kEcho, gbk("开始合成视频\r\n"));
    // The advert always comes first. "-safe 0": today's ffmpeg refuses "-safe -1", and the
    // builds that accepted it read -1 with an explicit "-f concat" as 0. The list is written
    // without following a link planted under its name.
    const std::string join_list = "file 'a.ts'\r\nfile '" + stem + "b.ts'";
    const bool listed = write_own_file(bin + "/hb.txt", join_list);
    if (!listed
        || !run_encoder(
            "ffmpeg -safe 0 -y -f concat -i hb.txt -c copy " + stem + "c.mp4", bin + "/" + stem + "c.mp4")) {
        controls.append_text(ctl::kEcho, gbk("视频合成失败\r\n"));
        return fail_pass(controls, state, Step::join, taken, gbk("视频合成失败"));
    }
    controls.append_text(ctl::kEcho, gbk("视频合成成功，开始重命名"));

    std::optional<std::string> drawn = draw_title(controls, state);
    if (!drawn) {
        // The clip stays material; the joined file waits in bin for the next clean-up.
        controls.set_text(ctl::kEcho, gbk("标题库已用完，您可以重新开始制作"));
        controls.append_text(ctl::kEcho, "\r\n");
        end_run(controls, *state.tally, gbk("标题库已用完，请补充标题后重新开始制作。"));
        controls.set_text(ctl::kStart, start_caption());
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
        return fail_pass(controls, state, Step::deliver, taken, gbk("成品文件名含有不允许的字符"));
    }

    // Deliver: the note first, then the video, the record, and only then is the clip removed.
    const std::string joined = bin + "/" + stem + "c.mp4";
    const std::optional<FileState> source = file_state(clip);
    Delivery delivery { clip, source ? source->size : 0, source ? modified_ms(*source) : 0, target,
        file_size_of(joined), taken.sha256, state.tally->run, title, 0 };
    const double seconds = seconds_since(taken.started);
    delivery.seconds = seconds;
    // The video is on disk before anything depends on it: the clip is removed only after it.
    if (!source || !sync_file(joined) || !write_own_file(delivery_note(), to_note(delivery))) {
        controls.append_text(ctl::kEcho, gbk("\r\n移动成品失败：") + target + "\r\n");
        return fail_pass(controls, state, Step::deliver, taken, gbk("无法写入交付记录"));
    }
    if (!file_move(joined, target) || !file_exists(target)) {
        file_remove(delivery_note());
        controls.append_text(ctl::kEcho, gbk("\r\n移动成品失败：") + target + "\r\n");
        return fail_pass(controls, state, Step::deliver, taken, gbk("移动成品失败"));
    }
    sync_folder_of(target);
    job_checkpoint();
    add_pass(controls, state, PassRow { {}, clip, taken.sha256, title, target, seconds, kResultDone, {} });
    file_remove(clip);
    sync_folder_of(clip);
    file_remove(delivery_note());
    remove_work_files(stem);
    ++state.tally->made;
    state.tally->made_ms += static_cast<std::int64_t>(seconds * 1000.0);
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
    {
        std::lock_guard lock(g_run_mutex);
        if (!g_run || g_run->ended) {
            g_run = begin_run(); // a run started without the button
        }
        state.tally = g_run;
    }
    ClipRecord record;
    state.record = &record;
    note_record_problem(controls, state);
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
        stop_run(controls, job);
    }
    if (caption == start_caption()) {
        controls.set_text(ctl::kStart, stop_caption());
        controls.set_text(ctl::kEcho, gbk("开始读取标题库\r\n"));
        const int count = load_titles(controls);
        controls.append_text(ctl::kEcho, gbk("读取到标题：") + dec(count) + "\r\n");
        if (count > 1) {
            controls.set_progress(ctl::kProgress, 1);
            controls.append_text(ctl::kEcho, gbk("开始裂变视频。\r\n"));
            {
                std::lock_guard lock(g_run_mutex);
                g_run = begin_run();
            }
            job = start_job([&controls] { fission_worker(controls); });
        } else {
            controls.message_box(gbk("标题库不正常。请重试或修复"));
            controls.set_text(ctl::kStart, start_caption());
        }
    } else if (caption == stop_caption()) {
        controls.set_text(ctl::kStart, start_caption());
    }
}

void end_fission_for_close(Controls& controls, JobHandle& job)
{
    if (controls.text(ctl::kStart) == stop_caption()) {
        stop_run(controls, job);
        controls.set_text(ctl::kStart, start_caption());
    }
}

} // namespace xq
