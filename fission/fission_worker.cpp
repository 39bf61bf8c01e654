// The fission worker: every material clip becomes a finished video. Per pass: take the
// oldest clip of the material folder that can be taken and is no longer being written, copy it
// into bin (its SHA-256 is taken during the copy), skip it when its bytes already made a video,
// check it with the encoder, re-encode it to 1920x1080, rewrap it as a transport stream, join
// it after the advert stream a.ts, name it from a random title and move it into the output
// folder.
//
// No clip is lost whatever ends the program: the clip stays in the material folder until its
// finished video is in the output folder, and only then is it removed. A note beside the clip
// (".xq-delivering-….txt", written before the video is moved; "bin/delivering.txt" where the
// material folder takes no file) lets the next pass of any program sharing the material folder
// finish a delivery that was cut short between the move and the removal, so the clip becomes
// neither a second video nor a duplicate. A failed pass moves the clip into "处理失败", a clip whose bytes
// already made a video into "重复素材"; three failed passes in a row end the run. The pass's
// own work files in bin are deleted outright, never parked in the Trash.
#include "fission/fission.h"
#include "fission/fission_internal.h"
#include "fission/title_library.h"

#include "base/app_info.h"
#include "base/job_host.h"
#include "base/encoding.h"
#include "base/job.h"
#include "base/process_control.h"
#include "base/text_util.h"
#include "fs/clip_record.h"
#include "fs/file_names.h"
#include "fs/file_ops.h"
#include "notify/notify.h"
#include "platform/memory.h"
#include "platform/process.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace xq {
namespace {

// The title with every half-width and full-width blank removed.
std::string without_blanks(const std::string& title)
{
    return replace_all(replace_all(title, " ", ""), std::string_view("\xA1\xA1", 2), "");
}

// Where a run reads its settings and whom it reports to; all three outlive the run's worker.
struct RunContext {
    const FissionSettingsCell& settings;
    JobHost& host;
    JobRun& run;
};

// The file name part of an output name: prefix + title (+ "（n）") + ".mp4", by the rule of the
// downloaded clips' names: every character that file names cannot carry becomes "_", and the
// title is cut at a whole character so that the name fits the file system. "" when no usable
// name results.
std::string output_file_name(RunContext& ctx, const std::string& title, int n)
{
    return numbered_file_name(ctx.settings.get().prefix + title, n, ".mp4");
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
    int hardware_failures = 0; // hardware encodes that failed in a row
    bool software_only = false; // the run keeps to the software encoder
    RunProgress progress; // as last reported
    std::deque<std::chrono::steady_clock::time_point> finished; // when the run's latest videos came
    std::uint64_t descriptor_shortages = 0; // platform::descriptor_shortages() when the pass began
};

// The videos of this long a time make the recent rate and the count of the last hour.
std::chrono::milliseconds progress_window()
{
    return scaled(std::chrono::milliseconds(std::chrono::hours(1)));
}

// Reports how far the run has got: its counts now, the titles left, and the expected end from
// the recent rate (the spacing of the last hour's videos; the passes' own time while fewer
// than two came).
void report_progress(RunContext& ctx, RunState& state)
{
    RunProgress& p = state.progress;
    const auto now = std::chrono::steady_clock::now();
    while (!state.finished.empty() && now - state.finished.front() > progress_window()) {
        state.finished.pop_front();
    }
    p.made = state.tally->made;
    p.titles_left = title_count();
    p.last_hour = static_cast<int>(state.finished.size());
    const int left = std::min(p.titles_left, p.waiting);
    p.end_of = p.titles_left <= p.waiting ? RunProgress::EndOf::titles : RunProgress::EndOf::material;
    double seconds_each = 0;
    if (state.finished.size() >= 2) {
        seconds_each = std::chrono::duration<double>(state.finished.back() - state.finished.front()).count()
            / static_cast<double>(state.finished.size() - 1);
    } else if (p.made > 0) {
        seconds_each = static_cast<double>(state.tally->made_ms) / 1000.0 / p.made;
    }
    p.expected_end_ms = left > 0 && seconds_each > 0
        ? QDateTime::currentMSecsSinceEpoch() + static_cast<std::int64_t>(left * seconds_each * 1000.0)
        : 0;
    ctx.host.run_progress(p);
}

// The pass is at `step` of the six.
void report_step(RunContext& ctx, RunState& state, int step, const char* name)
{
    state.progress.step = step;
    state.progress.step_name = gbk(name);
    state.progress.encode_percent = -1;
    report_progress(ctx, state);
}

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
void stop_run(JobHost& host, JobRun& run)
{
    // Ends the worker and the encoder it is running (its own, never another program's).
    stop_job(run.job);
    run.job.reset();
    std::shared_ptr<RunTally> tally;
    {
        std::lock_guard lock(g_run_mutex);
        tally = g_run;
    }
    if (tally && !tally->ended.exchange(true)) {
        const std::string line = run_end_line(*tally);
        append_line(host, line + "\r\n");
        clear_run_mark(tally->run);
        report_important_event(gbk("视频制作已停止：") + line);
    }
}

// The worker ends its run by itself: the run-end line goes into the echo box (unless a stop
// came first, whose press gives it) and, after `why`, into the run-end notice.
void end_run(RunContext& ctx, RunTally& tally, const std::string& why)
{
    const std::string line = run_end_line(tally);
    bool given = false;
    // On the UI thread and under the job's action lock: either this writes the line or the
    // stop press does, never both.
    run_on_ui([&] {
        if (!tally.ended.exchange(true)) {
            append_line(ctx.host, line + "\r\n");
            clear_run_mark(tally.run);
            given = true;
        }
    });
    if (given) {
        report_important_event(gbk("视频制作已结束：") + why + line);
    }
}

// Says once in the echo box that the record cannot be used; the run goes on without it.
void note_record_problem(RunContext& ctx, RunState& state)
{
    if (!state.record) {
        return;
    }
    if (std::optional<std::string> problem = state.record->take_problem()) {
        state.tally->record_ok = false;
        ctx.host.echo_append(*problem + "\r\n");
    }
}

void add_pass(RunContext& ctx, RunState& state, PassRow row)
{
    if (!state.record) {
        return;
    }
    row.run = state.tally->run;
    state.record->add_pass(row);
    note_record_problem(ctx, state);
}

// A random title among those that named the fewest videos in the output folder (read now):
// a library loaded afresh at every start would otherwise hand out the same titles again, and
// their videos would come out as "…（1）.mp4", "…（2）.mp4" while others named one.
std::optional<std::string> draw_title(RunContext& ctx, RunState& state)
{
    std::map<std::string, int> uses;
    if (state.record) {
        uses = state.record->title_uses_in(ctx.settings.get().output);
        note_record_problem(ctx, state);
    }
    return take_random_title(uses);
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
    std::string title; // the title drawn for its video, once drawn: a failed pass records it
    std::chrono::steady_clock::time_point started;
    // Held from the choice to the end of the pass: another program sharing the material
    // folder passes the clip over meanwhile.
    FileClaim claim;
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
    if (info.isSymLink()) {
        // A pass claims and copies the clip itself, never through a link: the file it names
        // may lie anywhere and may change under the pass.
        return gbk("是符号链接，请放入视频文件本身");
    }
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
// not enter, so it is not taken again), under its own name or, when anything has that name
// (a file, a folder, a link), with "（n）" before the extension; the move never replaces what
// a name holds. The subfolder must be a real folder, never a link leading elsewhere. The
// moved file gets ordinary permissions. Returns where it went, "" when it could not be moved.
std::string move_aside(const std::string& clip, const std::string& subfolder)
{
    const size_t slash = clip.find_last_of('/');
    const std::string folder = clip.substr(0, slash) + "/" + subfolder;
    const std::string name = clip.substr(slash + 1);
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    if (!is_real_folder(folder)) {
        make_folder(folder);
        if (!is_real_folder(folder)) {
            return {};
        }
    }
    for (int n = 0; n < 1000; ++n) {
        std::string target = folder + "/" + (n == 0 ? name : stem + gbk("（") + dec(n) + gbk("）") + ext);
        if (name_taken(target)) {
            continue;
        }
        if (file_move(clip, target)) {
            sync_folder_of(target);
            give_ordinary_mode(target);
            return target;
        }
        if (!name_taken(target)) {
            break; // not a name taken meanwhile: the move itself fails
        }
    }
    return {};
}

// Keeps a clip whose pass failed in "处理失败" and says where it went. One that cannot be
// moved stays in the material folder and is passed over for the rest of the run.
void keep_failed_material(RunContext& ctx, RunState& state, const std::string& clip)
{
    const std::string target = move_aside(clip, gbk("处理失败"));
    if (!target.empty()) {
        ctx.host.echo_append(gbk("素材已移到：") + target + "\r\n");
    } else {
        state.reported.insert(clip);
        ctx.host.echo_append(gbk("素材无法移到“处理失败”目录，仍在素材目录：") + clip + "\r\n");
    }
}

// True when the clip of a pass has left the material folder or been replaced since it was
// claimed: another program sharing the folder has delivered it.
bool taken_elsewhere(const Taken& taken)
{
    return taken.claim.held() && !taken.claim.still_there();
}

// Ends a pass whose clip another program took: no failure, no record, no video delivered.
PassEnd pass_taken_elsewhere(RunContext& ctx, const Taken& taken)
{
    if (!taken.stem.empty()) {
        remove_work_files(taken.stem);
    }
    ctx.host.echo_append(gbk("素材已被其他程序处理，本次跳过：") + taken.clip + "\r\n");
    return PassEnd::next;
}

// What the user can do when passes keep failing at `step`.
std::string advice(Step step)
{
    switch (step) {
    case Step::copy:
        return gbk("请检查素材目录和磁盘空间。");
    case Step::probe:
        return gbk("请检查素材是否为正常的视频文件。");
    case Step::encode:
        // A hardware encode that fails is done again in software: the switch is not the cause.
        return gbk("请检查素材和编码组件。");
    case Step::rewrap:
        return gbk("请检查编码组件。");
    case Step::join:
        return gbk("请重新进行广告视频编码后再开始。");
    case Step::deliver:
        return gbk("请检查成品目录和标题库。");
    }
    return {};
}

// True when a pass failed for lack of descriptors: starting a child met their end during the
// pass, none can be opened now, or the encoder says so itself (EMFILE, ENFILE).
bool short_of_descriptors(const RunState& state, const std::string& reason)
{
    return platform::descriptor_shortages() != state.descriptor_shortages || platform::descriptors_short()
        || reason.find("Too many open files") != std::string::npos;
}

// A failed pass: the clip goes to "处理失败" (unless it could not even be copied), and after
// too many failures in a row the run ends. A pass that failed for lack of descriptors (taken
// by other work for a while) is none of its clip's doing: the clip stays material, the failure
// does not count, and a later pass tries the clip again.
PassEnd fail_pass(RunContext& ctx, RunState& state, Step step, const Taken& taken, const std::string& reason)
{
    if (taken_elsewhere(taken)) {
        return pass_taken_elsewhere(ctx, taken);
    }
    if (short_of_descriptors(state, reason)) {
        if (!taken.stem.empty()) {
            remove_work_files(taken.stem);
        }
        ctx.host.echo_append(gbk("系统文件句柄不足，素材留在素材目录，稍后再处理：") + taken.clip + "\r\n");
        return PassEnd::next;
    }
    if (!taken.copy.empty()) {
        remove_work_files(taken.stem);
        keep_failed_material(ctx, state, taken.clip);
        add_pass(ctx, state,
            PassRow { {}, taken.clip, taken.sha256, taken.title, {}, seconds_since(taken.started),
                kResultFailed, reason });
        ++state.tally->failed;
    }
    // Material the probe refuses (a broken download) is set aside without counting: only
    // failures with usable material say that something is wrong with the machine.
    if (step == Step::probe) {
        return PassEnd::next;
    }
    if (++state.failures < kFailuresBeforeStop) {
        return PassEnd::next;
    }
    const std::string why
        = gbk("连续") + dec(kFailuresBeforeStop) + gbk("次处理失败，已停止制作。") + advice(step);
    ctx.host.echo_append(why + "\r\n");
    end_run(ctx, *state.tally, why);
    // The caption comes back last: once it reads "开始制作" the run has said everything.
    end_run_state(ctx.run, ctx.host, JobKind::fission);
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
    std::string sha256; // the clip's bytes
    std::string run;
    std::string title;
    double seconds = 0;
    // The finished video's own bytes; "" in a note of the first form, which did not hold them:
    // such a note never finishes a delivery.
    std::string output_sha256;
};

// The first form of the note (without the video's digest) and the current one.
const char* const kDeliveryTagWithoutVideoDigest = "xq-delivery-1";
const char* const kDeliveryTag = "xq-delivery-2";

std::string delivery_note()
{
    return bin_folder() + "/delivering.txt";
}

std::string to_note(const Delivery& d)
{
    const std::string nul(1, '\0');
    return kDeliveryTag + nul + d.source + nul + std::to_string(d.source_size) + nul
        + std::to_string(d.source_ms) + nul + d.output + nul + std::to_string(d.output_size) + nul + d.sha256
        + nul + d.run + nul + d.title + nul + std::to_string(d.seconds) + nul + d.output_sha256;
}

std::optional<Delivery> from_note(const std::string& bytes)
{
    std::vector<std::string> fields;
    size_t at = 0;
    for (size_t nul; (nul = bytes.find('\0', at)) != std::string::npos; at = nul + 1) {
        fields.push_back(bytes.substr(at, nul - at));
    }
    fields.push_back(bytes.substr(at));
    const bool first_form = fields.size() == 10 && fields[0] == kDeliveryTagWithoutVideoDigest;
    if (!first_form && (fields.size() != 11 || fields[0] != kDeliveryTag || fields[10].empty())) {
        return std::nullopt;
    }
    try {
        return Delivery { fields[1], std::stoll(fields[2]), std::stoll(fields[3]), fields[4],
            std::stoll(fields[5]), fields[6], fields[7], fields[8], std::stod(fields[9]),
            first_form ? std::string() : fields[10] };
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::int64_t modified_ms(const FileState& state)
{
    return state.modified.toMSecsSinceEpoch();
}

// The longest note a delivery writes: two paths, a title and a few numbers.
constexpr size_t kNoteLimit = 16 * 1024;

// A path's folder and file name; the name is "" when the path has no folder part.
std::pair<std::string, std::string> split_path(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return { std::string(), std::string() };
    }
    return { path.substr(0, slash), path.substr(slash + 1) };
}

// `folder` without the separators it may end in.
std::string without_trailing_separator(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

// True when `path` is a plain name directly inside `folder` (an absolute folder): no "..",
// no "." and no deeper folder.
bool directly_in(const std::string& path, const std::string& folder)
{
    const auto [parent, name] = split_path(path);
    const std::string wanted = without_trailing_separator(folder);
    return wanted.starts_with("/") && without_trailing_separator(parent) == wanted && !name.empty()
        && name != "." && name != "..";
}

// A note the program may act on: its source a regular .mp4 directly in the current material
// folder (not a link; it may be gone, when only the note's removal was cut short), its output
// directly in the current output folder, the two different. Anything else (a damaged or
// planted note, one of another folder setting) names files that are none of this program's
// business.
bool note_fits_folders(RunContext& ctx, const Delivery& d)
{
    const std::string name = split_path(d.source).second;
    return directly_in(d.source, ctx.settings.get().material) && name.size() > 4
        && (is_plain_file(d.source) || !name_taken(d.source))
        && QString::fromUtf8(fs_path(name)).endsWith(QStringLiteral(".mp4"), Qt::CaseInsensitive)
        && directly_in(d.output, ctx.settings.get().output) && d.source != d.output;
}

// A folder with every link on its way resolved ("" when it does not exist), to tell whether two
// names lead to one folder.
QString real_folder(const std::string& folder)
{
    return QFileInfo(QString::fromUtf8(fs_path(without_trailing_separator(folder)))).canonicalFilePath();
}

// Where the video that a note names lies, when it is there as it was delivered.
enum class VideoPlace {
    missing, // not there as delivered (or a note of the first form, which cannot tell)
    in_output, // directly in the current output folder
    elsewhere, // elsewhere: the output folder of another program sharing the material folder
};

// The video a note names counts only as a regular .mp4 (not a link, not the clip) of the size
// and the bytes (SHA-256) that the note gives, outside the material folder: a clip of the
// material folder is never a delivered video, whatever a note says.
// Where the video of `d` lies, for the clip `clip`, with these material and output folders.
VideoPlace delivered_video_between(const Delivery& d, const std::string& clip,
    const std::string& material_folder, const std::string& output_folder)
{
    const std::string name = split_path(d.output).second;
    if (d.output_sha256.empty() || !d.output.starts_with("/") || d.output == clip || name.size() <= 4
        || !QString::fromUtf8(fs_path(name)).endsWith(QStringLiteral(".mp4"), Qt::CaseInsensitive)
        || !is_plain_file(d.output) || file_size_of(d.output) != d.output_size) {
        return VideoPlace::missing;
    }
    const QString material = real_folder(material_folder);
    const QString folder = real_folder(split_path(d.output).first);
    if (folder.isEmpty() || folder == material || real_folder(split_path(clip).first) == folder
        || plain_file_sha256(d.output) != d.output_sha256) {
        return VideoPlace::missing;
    }
    return directly_in(d.output, output_folder) ? VideoPlace::in_output : VideoPlace::elsewhere;
}

VideoPlace delivered_video(RunContext& ctx, const Delivery& d, const std::string& clip)
{
    const FissionSettings now = ctx.settings.get();
    return delivered_video_between(d, clip, now.material, now.output);
}

// Finishes a delivery that an interruption cut short. When its video reached the output
// folder, the clip it was made from is removed (and the pass recorded, unless that was done
// already): the clip counts as made, once. Otherwise the clip is simply still material. The
// note is read without following a link and only when small; a note that does not fit the
// current folders is discarded without touching anything it names.
void finish_interrupted_delivery(RunContext& ctx, RunState& state)
{
    const std::string note = delivery_note();
    if (!name_taken(note)) {
        return;
    }
    std::string bytes;
    std::optional<Delivery> d;
    if (read_own_file(note, bytes, kNoteLimit)) {
        d = from_note(bytes);
    }
    if (!d || !note_fits_folders(ctx, *d)) {
        const bool removed = file_remove(note);
        // Said once: a note that cannot even be removed is not reported again this run.
        if (removed || state.reported.insert(note).second) {
            ctx.host.echo_append(gbk("交付记录无效，已忽略：") + note + "\r\n");
        }
        return;
    }
    // The clip itself (never a link) under this program's claim, as a pass would take it.
    const FileClaim claim(d->source);
    const std::optional<FileState> source = file_state(d->source);
    if (claim.held() && claim.still_there() && source && source->size == d->source_size
        && modified_ms(*source) == d->source_ms
        && delivered_video(ctx, *d, d->source) == VideoPlace::in_output) {
        if (state.record && !state.record->video_made_from(d->sha256)) {
            PassRow row { d->run, d->source, d->sha256, d->title, d->output, d->seconds, kResultDone, {} };
            state.record->add_pass(row);
            note_record_problem(ctx, state);
        }
        file_remove(d->source);
        sync_folder_of(d->source);
        ctx.host.echo_append(gbk("上次中断的成品已交付，素材已删除：") + d->source + "\r\n");
    }
    file_remove(note);
}

} // namespace

// The note of a clip's delivery lies beside the clip, in the material folder, so that every
// program sharing that folder sees it: a program with a run folder of its own that is killed
// between its video's move and the clip's removal leaves the delivery to whichever program
// claims the clip next, which then removes the clip instead of making it a second video. Its
// name comes from the clip's name (FNV-1a over the file system's bytes: the same in every
// program and build), hidden and not of the material's pattern.
std::string delivery_note_beside(const std::string& clip)
{
    const auto [folder, name] = split_path(clip);
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : fs_path(name)) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return folder + "/.xq-delivering-" + hex + ".txt";
}

namespace {

// Finishes the delivery of the pass's clip when a pass of this program that was cut short had
// already put its video in place: the note beside the clip names this very clip (its name,
// size, time and bytes), and the video it names lies directly in the output folder with the
// bytes the note gives. The clip is then removed and the pass recorded, once; true is returned.
// When that video lies elsewhere (the output folder of another program sharing the material
// folder, whose delivery it is to finish), the clip and the note stay as they are and the clip
// is passed over for the rest of the run; true as well. A note whose delivery never reached its
// video, or that names other bytes, is removed and the clip is material as any other. Nothing
// the note names is ever removed: only the claimed clip.
bool finish_shared_delivery(RunContext& ctx, RunState& state, const Taken& taken, const FileState& before)
{
    const std::string note = delivery_note_beside(taken.clip);
    if (!name_taken(note)) {
        return false;
    }
    std::string bytes;
    std::optional<Delivery> d;
    if (read_own_file(note, bytes, kNoteLimit)) {
        d = from_note(bytes);
    }
    if (!d) {
        file_remove(note);
        ctx.host.echo_append(gbk("交付记录无效，已忽略：") + note + "\r\n");
        return false;
    }
    if (split_path(d->source).second != split_path(taken.clip).second) {
        return false; // another clip's note under the same name: left to that clip
    }
    const bool this_clip
        = d->source_size == before.size && d->source_ms == modified_ms(before) && d->sha256 == taken.sha256;
    const VideoPlace video = this_clip ? delivered_video(ctx, *d, taken.clip) : VideoPlace::missing;
    if (video == VideoPlace::elsewhere) {
        remove_work_files(taken.stem);
        state.reported.insert(taken.clip);
        ctx.host.echo_append(gbk("素材的成品已交付到成品目录以外：") + d->output
            + gbk("，素材保留，留给交付它的程序：") + taken.clip + "\r\n");
        return true;
    }
    const bool delivered = video == VideoPlace::in_output;
    if (delivered) {
        remove_work_files(taken.stem);
        if (state.record && !state.record->video_made_from(d->sha256)) {
            PassRow row { d->run, taken.clip, d->sha256, d->title, d->output, d->seconds, kResultDone, {} };
            state.record->add_pass(row);
            note_record_problem(ctx, state);
        }
        file_remove(taken.clip);
        sync_folder_of(taken.clip);
        ctx.host.echo_append(gbk("上次中断的成品已交付，素材已删除：") + taken.clip + "\r\n");
    }
    file_remove(note);
    return delivered;
}

} // namespace

UnfinishedDeliveries unfinished_deliveries(
    const std::string& run, const std::string& material, ClipRecord* record)
{
    std::vector<std::string> notes;
    if (!material.empty()) {
        list_files(without_trailing_separator(material), ".xq-delivering-*.txt", true, notes);
    }
    if (name_taken(delivery_note())) {
        notes.push_back(delivery_note());
    }
    UnfinishedDeliveries found;
    for (const std::string& note : notes) {
        std::string bytes;
        std::optional<Delivery> d;
        if (read_own_file(note, bytes, kNoteLimit)) {
            d = from_note(bytes);
        }
        // The video counts wherever it was delivered (only never into the material folder),
        // with the bytes its note gives.
        if (d && d->run == run && delivered_video_between(*d, d->source, material, {}) != VideoPlace::missing
            && !(record && record->video_made_from(d->sha256))) {
            ++found.videos;
            found.seconds += d->seconds;
        }
    }
    return found;
}

namespace {

// Removes the delivery notes of the material folder whose clip is gone (a pass cut short
// between the clip's removal and the note's), once a run. A note whose clip is there stays:
// its delivery may be going on in another program, or be finished by the next pass.
void remove_orphaned_notes(RunContext& ctx)
{
    const std::string folder = without_trailing_separator(ctx.settings.get().material);
    std::vector<std::string> notes;
    list_files(folder, ".xq-delivering-*.txt", true, notes);
    for (const std::string& note : notes) {
        std::string bytes;
        std::optional<Delivery> d;
        if (read_own_file(note, bytes, kNoteLimit)) {
            d = from_note(bytes);
        }
        if (d && !name_taken(folder + "/" + split_path(d->source).second)) {
            file_remove(note);
        }
    }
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

// A clip whose bytes already made a video: it goes to "重复素材" and the pass is recorded. One
// that cannot be moved there stays and is passed over for the rest of the run.
void skip_duplicate(RunContext& ctx, RunState& state, const Taken& taken)
{
    remove_work_files(taken.stem);
    const std::string target = move_aside(taken.clip, gbk("重复素材"));
    if (target.empty()) {
        state.reported.insert(taken.clip); // passed over for the rest of the run, said once
    }
    ctx.host.echo_append(gbk("重复素材（相同内容已制作过视频），不再制作：") + taken.clip
        + (target.empty() ? gbk("，无法移到“重复素材”目录") : gbk("，已移到：") + target) + "\r\n");
    add_pass(ctx, state,
        PassRow { {}, taken.clip, taken.sha256, {}, {}, seconds_since(taken.started), kResultDuplicate,
            gbk("相同内容已制作过视频") });
    ++state.tally->duplicates;
}

// True when an encoder run ended by a signal from outside (the out-of-memory killer, a
// user's kill): the exit code is 128 + the signal, or 255 when ffmpeg caught it.
bool ended_by_signal(int exit_code)
{
    return exit_code == 255 || (exit_code > 128 && exit_code <= 128 + 64);
}

// Runs one encoder command of a pass; a run killed from outside is tried once more before it
// counts as failed. (A stop of the job itself ends the pass at once and is never retried.)
// `reason` receives the last line of the encoder's error output.
bool run_pass_encoder(const std::string& command_line, const std::string& output, std::string& reason,
    const std::function<void(std::string_view)>& on_output = {})
{
    int exit_code = -1;
    if (run_encoder(command_line, output, &exit_code, &reason, on_output)) {
        return true;
    }
    return ended_by_signal(exit_code) && run_encoder(command_line, output, nullptr, &reason, on_output);
}

// A failure's text with the encoder's own words after it, when it said any.
std::string with_reason(const std::string& what, const std::string& reason)
{
    return reason.empty() ? what : what + gbk("：") + reason;
}

// Says the encoder's own words on a line of their own, when it said any.
void say_reason(RunContext& ctx, const std::string& reason)
{
    if (!reason.empty()) {
        ctx.host.echo_append(encoder_says(reason) + "\r\n");
    }
}

constexpr int kHardwareFailuresBeforeSoftware = 3;

// The pass's encode with the run's video encoder. A hardware encode that fails is done again in
// software before the clip counts as failed; after three hardware failures in a row the run
// keeps to software, and says so once.
// The encode's share done is reported as the encoder's own progress report tells it.
bool encode_clip(RunContext& ctx, RunState& state, const std::function<std::string(VideoEncoder)>& command,
    const std::string& output, std::string& reason, double duration)
{
    const VideoEncoder encoder
        = state.software_only ? VideoEncoder::software : video_encoder(ctx.host, ctx.settings.get().gpu);
    std::optional<EncodeProgress> read;
    const auto on_output = [&](std::string_view bytes) {
        if (read->feed(bytes)) {
            state.progress.encode_percent = read->percent();
            ctx.host.run_progress(state.progress);
        }
    };
    const auto encode = [&](VideoEncoder with) {
        read.emplace(duration);
        return run_pass_encoder(command(with), output, reason, on_output);
    };
    if (encode(encoder)) {
        if (encoder != VideoEncoder::software) {
            state.hardware_failures = 0;
        }
        return true;
    }
    if (encoder == VideoEncoder::software) {
        return false;
    }
    ctx.host.echo_append(gbk("硬件编码失败，改用软件编码：") + reason + "\r\n");
    file_remove(output);
    if (++state.hardware_failures >= kHardwareFailuresBeforeSoftware) {
        state.software_only = true;
        const std::string why = gbk("硬件编码（") + encoder_name(encoder) + gbk("）连续")
            + dec(kHardwareFailuresBeforeSoftware) + gbk("次失败，本次运行改用软件编码。");
        ctx.host.echo_append(why + "\r\n");
        ctx.host.encoder_in_use(encoder_caption(VideoEncoder::software));
        report_important_event(why);
    }
    return encode(VideoEncoder::software);
}

// The run ends when the titles are used up.
PassEnd titles_used_up(RunContext& ctx, RunState& state)
{
    ctx.host.echo_set(gbk("标题库已用完，您可以重新开始制作"));
    ctx.host.echo_append("\r\n");
    end_run(ctx, *state.tally, gbk("标题库已用完，请补充标题后重新开始制作。"));
    end_run_state(ctx.run, ctx.host, JobKind::fission);
    return PassEnd::used_up;
}

// One pass.
PassEnd fission_pass(RunContext& ctx, RunState& state)
{
    const std::string bin = bin_folder();
    // Without a title no pass begins: its encode would make a video that no title can name.
    if (title_count() == 0) {
        return titles_used_up(ctx, state);
    }
    state.descriptor_shortages = platform::descriptor_shortages();

    ensure_encoder_for_fission(ctx.host);
    // Folders changed during the run into one: every video would be taken again as material.
    // No clip is taken until they differ again.
    if (const FissionSettings now = ctx.settings.get(); same_folder(now.output, now.material)) {
        ctx.host.echo_append(gbk("成品目录不能与素材目录相同\r\n"));
        return PassEnd::next;
    }
    finish_interrupted_delivery(ctx, state);
    remove_matching(bin, "linshi*.*");

    std::vector<std::string> clips;
    const int found = list_files(ctx.settings.get().material, "*.mp4", true, clips);
    append_line(ctx.host, gbk("找到素材：") + dec(found) + "\r\n");
    state.progress.waiting = std::max(found, 0);

    // The oldest clip that can be taken; one that never can is reported once and passed over,
    // one still being written is left for a later pass.
    std::string clip;
    std::optional<FileState> before;
    FileClaim claim;
    for (const auto& [candidate, state_now] : oldest_first(clips)) {
        if (state.reported.count(candidate)) {
            continue;
        }
        const std::string reason = untakeable_reason(candidate);
        if (!reason.empty()) {
            state.reported.insert(candidate);
            ctx.host.echo_append(gbk("无法处理的素材：") + candidate + gbk("，") + reason + "\r\n");
            continue;
        }
        before = state_now;
        if (!before || before->modified.msecsTo(QDateTime::currentDateTime()) < quiet_time().count()) {
            continue;
        }
        // Another program sharing the material folder may hold it, or have delivered it since
        // the listing.
        claim = FileClaim(candidate);
        if (!claim.held() || !claim.still_there()) {
            claim = FileClaim();
            continue;
        }
        clip = candidate;
        break;
    }
    if (clip.empty()) {
        report_step(ctx, state, 0, "等待素材");
        return PassEnd::next;
    }
    report_step(ctx, state, 1, "准备素材");

    Taken taken;
    taken.started = std::chrono::steady_clock::now();
    taken.stem = "linshi" + random_letters(6);
    taken.clip = clip;
    taken.claim = std::move(claim);
    ctx.host.echo_append(gbk("1/6准备素材：") + clip + "\r\n");

    // Taken only when nothing wrote to it during the copy; otherwise it stays for later. The
    // clip itself stays in the material folder until its video is delivered.
    const std::string copy = bin + "/" + taken.stem + ".mp4";
    if (!file_copy_digest(clip, copy, taken.sha256) || !file_exists(copy) || taken.sha256.empty()) {
        file_remove(copy);
        if (taken_elsewhere(taken)) {
            return pass_taken_elsewhere(ctx, taken);
        }
        ctx.host.echo_append(gbk("复制素材失败：") + clip + "\r\n");
        Taken not_copied;
        not_copied.clip = clip;
        return fail_pass(ctx, state, Step::copy, not_copied, gbk("复制素材失败"));
    }
    if (taken_elsewhere(taken)) {
        file_remove(copy);
        return pass_taken_elsewhere(ctx, taken);
    }
    if (file_state(clip) != before || file_size_of(copy) != before->size) {
        file_remove(copy);
        ctx.host.echo_append(gbk("素材还在写入，稍后再处理：") + clip + "\r\n");
        return PassEnd::next;
    }
    taken.copy = copy;
    if (finish_shared_delivery(ctx, state, taken, *before)) {
        return PassEnd::next;
    }

    if (state.record) {
        const bool made_before = state.record->video_made_from(taken.sha256);
        note_record_problem(ctx, state);
        if (made_before) {
            skip_duplicate(ctx, state, taken);
            return PassEnd::next;
        }
    }

    const std::string& stem = taken.stem;
    report_step(ctx, state, 2, "检查素材");
    double duration = 0;
    const MediaCheck check = probe_media(stem + ".mp4", &duration);
    if (check != MediaCheck::usable && check != MediaCheck::silent) {
        ctx.host.echo_append(gbk("素材无法使用：") + media_problem(check) + "\r\n");
        return fail_pass(ctx, state, Step::probe, taken, media_problem(check));
    }

    // A clip without sound gets a silent track, so the finished video has sound throughout.
    const auto encode = [&](VideoEncoder encoder) {
        return "ffmpeg -y " + progress_report_option() + encoder_input_options(encoder)
            + input_format_option() + "-i " + stem + ".mp4 "
            + (check == MediaCheck::silent ? silent_track_option() : std::string()) + encode_options(encoder)
            + stem + "b.mp4";
    };
    std::string reason;
    ctx.host.echo_append(gbk("开始编码片尾..."));
    report_step(ctx, state, 3, "编码");
    state.progress.encode_percent = 0;
    ctx.host.run_progress(state.progress);
    if (!encode_clip(ctx, state, encode, bin + "/" + stem + "b.mp4", reason, duration)) {
        ctx.host.echo_append(gbk("视频编码失败\r\n"));
        say_reason(ctx, reason);
        return fail_pass(ctx, state, Step::encode, taken, with_reason(gbk("视频编码失败"), reason));
    }
    ctx.host.echo_append(gbk("编码片尾完成..."));
    report_step(ctx, state, 4, "封装");

    if (!run_pass_encoder("ffmpeg -i " + stem + "b.mp4 -vcodec copy -acodec copy -vbsf h264_mp4toannexb -y "
                + stem + "b.ts",
            bin + "/" + stem + "b.ts", reason)) {
        ctx.host.echo_append(gbk("\r\n视频封装失败\r\n"));
        say_reason(ctx, reason);
        return fail_pass(ctx, state, Step::rewrap, taken, with_reason(gbk("视频封装失败"), reason));
    }

    ctx.host.echo_append(gbk("开始合成视频\r\n"));
    report_step(ctx, state, 5, "合成");
    // The advert always comes first. "-safe 0": today's ffmpeg refuses "-safe -1", and the
    // builds that accepted it read -1 with an explicit "-f concat" as 0. The list is written
    // without following a link planted under its name.
    const std::string join_list = "file 'a.ts'\r\nfile '" + stem + "b.ts'";
    const bool listed = write_own_file(bin + "/hb.txt", join_list);
    if (!listed
        || !run_pass_encoder("ffmpeg -safe 0 -y -f concat -i hb.txt -c copy " + stem + "c.mp4",
            bin + "/" + stem + "c.mp4", reason)) {
        ctx.host.echo_append(gbk("视频合成失败\r\n"));
        say_reason(ctx, reason);
        return fail_pass(ctx, state, Step::join, taken, with_reason(gbk("视频合成失败"), reason));
    }
    ctx.host.echo_append(gbk("视频合成成功，开始重命名"));

    // A clip another program delivered meanwhile uses up no title.
    if (taken_elsewhere(taken)) {
        return pass_taken_elsewhere(ctx, taken);
    }
    std::optional<std::string> drawn = draw_title(ctx, state);
    if (!drawn) {
        // Another job took the last title during the pass. The clip stays material; the joined
        // file waits in bin for the next clean-up.
        return titles_used_up(ctx, state);
    }
    std::string title = std::move(*drawn);
    if (without_blanks(title).empty()) {
        title = "title_" + random_letters(8);
    }
    taken.title = title;

    ctx.host.echo_set(gbk("合成成功"));
    report_step(ctx, state, 6, "交付");
    delay_with_events(1, 1);

    // The output folder and the prefix are read again for every candidate name. A name
    // that anything holds (a file, a folder, a link even to nothing) is not free.
    std::string target;
    std::string file_name;
    for (int n = 0;; ++n) {
        file_name = output_file_name(ctx, title, n);
        if (file_name.empty()) { // "." or ".." with no prefix names no file
            title = "title_" + random_letters(8);
            file_name = output_file_name(ctx, title, n);
        }
        target = ctx.settings.get().output + "/" + file_name;
        if (!name_taken(target)) {
            break;
        }
    }
    // Another program may have delivered the clip meanwhile: its video is not delivered twice.
    if (taken_elsewhere(taken)) {
        return pass_taken_elsewhere(ctx, taken);
    }
    // Deliver: the note first, then the video, the record, and only then is the clip removed.
    const std::string joined = bin + "/" + stem + "c.mp4";
    const std::optional<FileState> source = file_state(clip);
    Delivery delivery { clip, source ? source->size : 0, source ? modified_ms(*source) : 0, target,
        file_size_of(joined), taken.sha256, state.tally->run, title, 0, {} };
    const double seconds = seconds_since(taken.started);
    delivery.seconds = seconds;
    // The video is on disk before anything depends on it: the clip is removed only after it.
    // The note goes beside the clip; where the material folder takes no file, into bin.
    std::string note = delivery_note_beside(clip);
    // The note holds the video's own bytes too: a delivery counts as finished only where the
    // video it names has them.
    if (source && sync_file(joined)) {
        delivery.output_sha256 = plain_file_sha256(joined);
    }
    const bool whole = !delivery.output_sha256.empty();
    bool noted = whole && write_own_file(note, to_note(delivery));
    if (!noted && whole) {
        note = delivery_note();
        noted = write_own_file(note, to_note(delivery));
    }
    if (!noted) {
        ctx.host.echo_append(gbk("\r\n移动成品失败：") + target + "\r\n");
        return fail_pass(ctx, state, Step::deliver, taken, gbk("无法写入交付记录"));
    }
    if (!file_move(joined, target) || !file_exists(target)) {
        file_remove(note);
        ctx.host.echo_append(gbk("\r\n移动成品失败：") + target + "\r\n");
        return fail_pass(ctx, state, Step::deliver, taken, gbk("移动成品失败"));
    }
    sync_folder_of(target);
    job_checkpoint();
    add_pass(ctx, state, PassRow { {}, clip, taken.sha256, title, target, seconds, kResultDone, {} });
    file_remove(clip);
    sync_folder_of(clip);
    file_remove(note);
    remove_work_files(stem);
    ++state.tally->made;
    state.tally->made_ms += static_cast<std::int64_t>(seconds * 1000.0);
    state.failures = 0;
    state.finished.push_back(std::chrono::steady_clock::now());
    state.progress.waiting = std::max(state.progress.waiting - 1, 0);
    report_step(ctx, state, 0, "等待下一个素材");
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

void fission_worker(const FissionSettingsCell& settings, JobHost& host, JobRun& run)
{
    RunContext ctx { settings, host, run };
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
    note_record_problem(ctx, state);
    // Copies cut short by a killed program leave their temporary files in bin and the output
    // folder: once a run, not at every pass (the output folder may hold thousands of videos).
    const FissionSettings at_start = settings.get();
    remove_abandoned_temp_files(bin_folder());
    remove_abandoned_temp_files(at_start.output);
    remove_abandoned_temp_files(without_trailing_separator(at_start.material));
    remove_orphaned_notes(ctx);
    // The video encoder is chosen afresh for every run (the machine may have changed).
    video_encoder(host, at_start.gpu, true);
    while (fission_pass(ctx, state) == PassEnd::next) {
        // A pass's texts and lists are freed now; the heap gives their memory back, so a night
        // of passes does not keep the most any pass ever used.
        platform::give_back_free_memory();
        process_events();
        delay_with_events(6, 1);
    }
}

void toggle_fission(const FissionSettingsCell& settings, JobHost& host, JobRun& run)
{
    // Whether the run went on when the press began decides both branches.
    const bool was_going = run.going;
    if (was_going) {
        stop_run(host, run);
        run.going = false;
        host.run_state(JobKind::fission, false);
        return;
    }
    run.going = true;
    host.run_state(JobKind::fission, true);
    host.echo_set(gbk("开始读取标题库\r\n"));
    const int count = load_titles(settings.get().titles, host);
    host.echo_append(gbk("读取到标题：") + dec(count) + "\r\n");
    if (count > 1) {
        host.progress(1);
        host.echo_append(gbk("开始裂变视频。\r\n"));
        {
            std::lock_guard lock(g_run_mutex);
            g_run = begin_run();
        }
        // A run started while the stopped one is still unwinding (its pass may be waiting for
        // the record after moving its video) begins once that one has ended. Until then the old
        // pass still claims its clip: the new run would pass over the delivery note and, once
        // the claim is free, make the clip a second video.
        run.job = start_job([&settings, &host, &run, previous = std::move(run.last)] {
            while (previous && !previous->wait_finished(std::chrono::milliseconds(50))) {
                job_checkpoint();
            }
            fission_worker(settings, host, run);
        });
        run.last = run.job;
    } else {
        host.message(gbk("标题库不正常。请重试或修复"));
        run.going = false;
        host.run_state(JobKind::fission, false);
    }
}

void end_fission_for_close(JobHost& host, JobRun& run)
{
    if (run.going) {
        stop_run(host, run);
        run.going = false;
        host.run_state(JobKind::fission, false);
    }
}

} // namespace xq
