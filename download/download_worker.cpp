// The download worker: reads the chosen category's feed page again and again, downloads every
// clip of the page that is large enough into the save folder under its title (or the next
// title of the library), logs it in the list view, and pauses while the disk runs low or the
// folder already holds enough clips for the fission job. It keeps a record of what it fetched,
// so that an address fetched before, or a clip whose bytes arrived before, is not kept twice.
#include "download/category_catalogue.h"
#include "download/download.h"
#include "download/download_internal.h"
#include "download/feed_client.h"

#include "base/app_info.h"
#include "base/control_names.h"
#include "base/encoding.h"
#include "base/text_util.h"
#include "fission/title_library.h"
#include "fs/clip_record.h"
#include "fs/file_names.h"
#include "fs/file_ops.h"
#include "notify/notify.h"

#include <chrono>
#include <ctime>
#include <set>
#include <vector>

namespace xq {
namespace {

const std::string& start_caption()
{
    static const std::string text = gbk("开始下载");
    return text;
}

const std::string& stop_caption()
{
    static const std::string text = gbk("停止下载");
    return text;
}

std::string now_text()
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    return datetime_text(local);
}

// Waits while the file system of the save folder has less than 888 MB free, reporting on the
// status line after every 10-second wait. The folder is read again at every check.
void disk_guard(Controls& controls)
{
    // Compared in KB, so that 909,311 KB (a little under 888 MB) already waits.
    bool reported = false;
    while (free_kb_for(controls.text(ctl::kSaveFolder)) < kMinimumFreeMb * 1024) {
        if (!reported) {
            // Once per stretch of waiting, so that a long wait is not a stream of notices.
            reported = true;
            report_important_event(
                gbk("素材下载已暂停：保存目录所在磁盘剩余空间不足888M，请清理磁盘，空间足够后自动继续。"));
        }
        delay_with_events(10, 1);
        controls.set_text(ctl::kStatus, gbk("磁盘空间不足888M") + now_text());
    }
}

// The integer of a box's text: leading blanks, a sign and digits; anything else counts as 0.
long long integer_of_box(const std::string& text)
{
    const std::string t = trim_blanks(text);
    size_t i = 0;
    const bool negative = i < t.size() && (t[i] == '-' || t[i] == '+') && t[i++] == '-';
    long long n = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9' && n < (1LL << 40)) {
        n = n * 10 + (t[i++] - '0');
    }
    return negative ? -n : n;
}

// Waits while the save folder holds at least as many "*.mp4" files as the limit box says.
void folder_quota(Controls& controls)
{
    std::vector<std::string> files;
    long long count = list_files(controls.text(ctl::kSaveFolder), "*.mp4", false, files);
    std::string limit_text = controls.text(ctl::kLimit);
    while (count >= integer_of_box(limit_text)) {
        controls.set_text(
            ctl::kStatus, gbk("素材目录内文件超过") + limit_text + gbk("个，等用完后再下载，30秒后继续检测"));
        delay_with_events(30, 1);
        count = list_files(controls.text(ctl::kSaveFolder), "*.mp4", false, files);
        process_events();
        limit_text = controls.text(ctl::kLimit);
    }
}

// A save folder the worker may write into: an absolute path. An emptied box (or a relative
// path, which would land in whatever the current folder is) writes nothing.
bool usable_save_folder(const std::string& folder)
{
    return !folder.empty() && folder[0] == '/';
}

// What the record has to say (it cannot be used, it is read-only, its writes wait, they have
// been written) goes once on the status line; the downloads go on in every case.
void say_record_problem(Controls& controls, ClipRecord& record)
{
    while (std::optional<std::string> problem = record.take_problem()) {
        controls.set_text(ctl::kStatus, *problem);
    }
}

void record_download(Controls& controls, ClipRecord& record, const DownloadRow& row)
{
    job_act([&] { record.add_download(row); });
    say_record_problem(controls, record);
}

// The text of the "下载" cell for a fetch that has received `percent` of the clip.
std::string percent_text(int percent)
{
    return dec(percent) + "%";
}

// `repeats` holds the addresses whose repeat this job has recorded already: a feed that keeps
// listing the same items (it is read every ten seconds all night) adds one row per address to
// the record, not one per reading.
void download_item(
    Controls& controls, ClipRecord& record, std::set<std::string>& repeats, const FeedItem& item)
{
    disk_guard(controls);

    std::string url = item.url;
    if (!controls.checked(ctl::kHighQuality)) {
        url = replace_all(std::move(url), "ld.mp4", "hd.mp4");
    }
    // An address fetched before (the same key: scheme, host, path and the query without its
    // signature) is not fetched again. It is checked before a library title is drawn, so that
    // a feed repeating its items does not use up the user's titles; its row shows the feed's
    // title. A check may write rows the record kept waiting: under the action lock.
    if (item.size >= kMinimumClipBytes && !url.empty()
        && job_act([&] { return record.address_fetched(url); })) {
        say_record_problem(controls, record);
        controls.list_add_row_cells(ctl::kDownloadList,
            { dec(controls.list_row_count(ctl::kDownloadList) + 1), item.title, url, gbk("重复") });
        if (repeats.insert(ClipRecord::address_key(url)).second) {
            record_download(
                controls, record, { url, item.title, "", "", 0, kResultDuplicate, gbk("地址已下载过") });
        }
        delay_with_events(500);
        return;
    }
    say_record_problem(controls, record);

    // Every item that gets here uses up a library title, also one skipped below.
    std::string name = item.title;
    if (controls.checked(ctl::kNameFromTitles)) {
        if (std::optional<std::string> title = take_first_title()) {
            name = std::move(*title);
        }
    }
    if (item.size < kMinimumClipBytes) {
        delay_with_events(500);
        return;
    }
    const std::string stem = file_stem_from_title(name, ".mp4");
    if (name.empty() || url.empty() || stem.empty()) {
        delay_with_events(500);
        return;
    }

    const int row = controls.list_add_row_cells(
        ctl::kDownloadList, { dec(controls.list_row_count(ctl::kDownloadList) + 1), name, url, "" });

    const std::string folder = controls.text(ctl::kSaveFolder);
    const ClipFetchLimits limits { scaled(std::chrono::seconds(30)), scaled(std::chrono::seconds(30)) };
    ClipFetchHandlers handlers;
    // The transfer holds the job's action lock while it calls this: the cell is written later
    // by the UI thread, in order with the job's other control operations.
    handlers.progress = [&controls, row](int percent) {
        post_to_ui([&controls, row, percent] {
            controls.list_set_cell(ctl::kDownloadList, row, 3, percent_text(percent));
        });
    };
    // The same bytes as an earlier clip: dropped before they get a name.
    handlers.keep = [&record](const std::string& sha256) {
        return !job_act([&] { return record.clip_downloaded(sha256); });
    };

    const auto started = std::chrono::steady_clock::now();
    ClipResult fetched;
    if (usable_save_folder(folder)) {
        fetched = download_clip(url, folder, stem + ".mp4", limits, handlers);
    } else {
        fetched.reason = gbk("保存目录不可用");
    }
    DownloadRow done { url, name, "", fetched.sha256,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), kResultFailed,
        fetched.reason };
    const char* mark = "失败";
    if (fetched.outcome == ClipOutcome::Placed) {
        // A clip whose name was taken got a number: the row and the record show it.
        if (fetched.number > 0) {
            done.title = numbered(name, fetched.number);
            controls.list_set_cell(ctl::kDownloadList, row, 1, done.title);
        }
        done.output = folder + "/" + fetched.file_name;
        done.result = kResultDone;
        mark = "完成";
    } else if (fetched.outcome == ClipOutcome::Declined) {
        done.result = kResultDuplicate;
        done.reason = gbk("内容与已下载的素材相同");
        mark = "重复";
    }
    record_download(controls, record, done);

    delay_with_events(6, 1);
    controls.list_set_cell(ctl::kDownloadList, row, 3, gbk(mark));

    folder_quota(controls);
    process_events();
    delay_with_events(600);
}

} // namespace

void download_worker(Controls& controls)
{
    // The category is fixed for the life of the job.
    const std::string request_url = category_request_url(controls.combo_text(ctl::kCategory));
    JsonDocument document;
    ClipRecord record;
    std::set<std::string> repeats;
    say_record_problem(controls, record);
    while (true) {
        disk_guard(controls);
        const std::string text = fetch_feed_text(request_url);
        controls.set_clipboard_text(text);
        delay_with_events(1, 1);
        for (const FeedItem& item : parse_feed_items(document, text)) {
            download_item(controls, record, repeats, item);
        }
        if (controls.list_row_count(ctl::kDownloadList) > kListViewLimit) {
            controls.list_clear(ctl::kDownloadList);
        }
        delay_with_events(10000);
        process_events();
    }
}

void toggle_download(Controls& controls, JobHandle& job)
{
    const std::string folder = controls.text(ctl::kSaveFolder);
    if (folder.empty()) {
        controls.message_box(gbk("您未设置视频保存目录，已帮您设置默认目录，请再次运行"));
        controls.set_text(ctl::kSaveFolder, run_folder() + controls.combo_text(ctl::kCategory));
        return;
    }
    if (!folder_exists(folder)) {
        make_folders(folder);
    }
    if (controls.checked(ctl::kNameFromTitles)) {
        load_titles(controls);
    }
    const std::string caption = controls.text(ctl::kDownloadButton);
    if (caption == start_caption()) {
        job = start_job([&controls] { download_worker(controls); });
        controls.set_text(ctl::kDownloadButton, stop_caption());
    } else if (caption == stop_caption()) {
        stop_job(job);
        job.reset();
        controls.set_text(ctl::kDownloadButton, start_caption());
    }
}

} // namespace xq
