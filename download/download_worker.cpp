// The download worker: reads the chosen category's feed page again and again, downloads every
// clip of the page that is large enough into the save folder under its title (or the next
// title of the library), logs it in the list view, and pauses while the disk runs low or the
// folder already holds enough clips for the fission job. It keeps a record of what it fetched,
// so that an address fetched before, or a clip whose bytes arrived before, is not kept twice.
#include "download/category_catalogue.h"
#include "download/download.h"
#include "download/download_internal.h"
#include "download/download_settings.h"
#include "download/feed_client.h"

#include "base/app_info.h"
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

std::string now_text()
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    return datetime_text(local);
}

// Waits while the file system of the save folder has less than 888 MB free, reporting on the
// status line after every 10-second wait. The folder is read again at every check.
void disk_guard(const DownloadSettingsCell& settings, JobHost& host)
{
    // Compared in KB, so that 909,311 KB (a little under 888 MB) already waits.
    bool reported = false;
    while (free_kb_for(settings.get().save_folder) < kMinimumFreeMb * 1024) {
        if (!reported) {
            // Once per stretch of waiting, so that a long wait is not a stream of notices.
            reported = true;
            report_important_event(
                gbk("素材下载已暂停：保存目录所在磁盘剩余空间不足888M，请清理磁盘，空间足够后自动继续。"));
        }
        delay_with_events(10, 1);
        host.status(gbk("磁盘空间不足888M") + now_text());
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

// Waits while the save folder holds at least as many "*.mp4" files as the limit box says. The
// folder and the limit are read anew at every check: the user may change them meanwhile.
void folder_quota(const DownloadSettingsCell& settings, JobHost& host)
{
    std::vector<std::string> files;
    long long count = list_files(settings.get().save_folder, "*.mp4", false, files);
    std::string limit_text = settings.get().limit;
    while (count >= integer_of_box(limit_text)) {
        host.status(gbk("素材目录内文件已达") + limit_text + gbk("个，等用完后再下载，30秒后继续检测"));
        delay_with_events(30, 1);
        count = list_files(settings.get().save_folder, "*.mp4", false, files);
        process_events();
        limit_text = settings.get().limit;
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
void say_record_problem(JobHost& host, ClipRecord& record)
{
    while (std::optional<std::string> problem = record.take_problem()) {
        host.status(*problem);
    }
}

void record_download(JobHost& host, ClipRecord& record, const DownloadRow& row)
{
    job_act([&] { record.add_download(row); });
    say_record_problem(host, record);
}

// The text of the "下载" cell for a fetch that has received `percent` of the clip.
std::string percent_text(int percent)
{
    return dec(percent) + "%";
}

// `repeats` holds the addresses whose repeat this job has recorded already: a feed that keeps
// listing the same items (it is read every ten seconds all night) adds one row per address to
// the record, not one per reading.
void download_item(const DownloadSettingsCell& settings, JobHost& host, ClipRecord& record,
    std::set<std::string>& repeats, const FeedItem& item)
{
    disk_guard(settings, host);

    // The switches and the folder are read anew for every item.
    const DownloadSettings now = settings.get();
    std::string url = item.url;
    if (!now.high_quality) {
        url = replace_all(std::move(url), "ld.mp4", "hd.mp4");
    }
    // An address fetched before (the same key: scheme, host, path and the query without its
    // signature) is not fetched again. It is checked before a library title is drawn, so that
    // a feed repeating its items does not use up the user's titles; its row shows the feed's
    // title. A check may write rows the record kept waiting: under the action lock.
    if (item.size >= kMinimumClipBytes && !url.empty()
        && job_act([&] { return record.address_fetched(url); })) {
        say_record_problem(host, record);
        host.list_add_row({ dec(host.list_row_count() + 1), item.title, url, gbk("重复") });
        if (repeats.insert(ClipRecord::address_key(url)).second) {
            record_download(
                host, record, { url, item.title, "", "", 0, kResultDuplicate, gbk("地址已下载过") });
        }
        delay_with_events(500);
        return;
    }
    say_record_problem(host, record);

    // Every item that gets here uses up a library title, also one skipped below.
    std::string name = item.title;
    if (now.name_from_titles) {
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

    const int row = host.list_add_row({ dec(host.list_row_count() + 1), name, url, "" });

    const std::string& folder = now.save_folder;
    const ClipFetchLimits limits { scaled(std::chrono::seconds(30)), scaled(std::chrono::seconds(30)) };
    ClipFetchHandlers handlers;
    // The transfer holds the job's action lock while it calls this: the cell is written later
    // by the UI thread, in order with the job's other control operations.
    handlers.progress = [&host, row](int percent) {
        post_to_ui([&host, row, percent] { host.list_set_cell(row, 3, percent_text(percent)); });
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
            host.list_set_cell(row, 1, done.title);
        }
        done.output = folder + "/" + fetched.file_name;
        done.result = kResultDone;
        mark = "完成";
    } else if (fetched.outcome == ClipOutcome::Declined) {
        done.result = kResultDuplicate;
        done.reason = gbk("内容与已下载的素材相同");
        mark = "重复";
    }
    record_download(host, record, done);

    delay_with_events(6, 1);
    host.list_set_cell(row, 3, gbk(mark));

    folder_quota(settings, host);
    process_events();
    delay_with_events(600);
}

// Seconds between two readings of the feed.
constexpr int kFeedPauseSeconds = 10;

// A stretch of feed readings that got no page: said on the status line when it begins (not at
// every reading), told to the group chat once it has lasted ten minutes, and its end is said.
class FeedOutage {
public:
    void failed(JobHost& host, const std::string& reason)
    {
        const auto now = std::chrono::steady_clock::now();
        if (!m_failing) {
            m_failing = true;
            m_since = now;
            host.status(
                gbk("素材平台无法访问：") + reason + gbk("，") + dec(kFeedPauseSeconds) + gbk("秒后重试"));
        } else if (!m_told && now - m_since >= scaled(std::chrono::minutes(10))) {
            m_told = true;
            report_important_event(
                gbk("素材平台已超过10分钟无法访问：") + reason + gbk("。素材下载正在自动重试，请检查网络。"));
        }
    }
    void answered(JobHost& host)
    {
        if (!m_failing) {
            return;
        }
        host.status(gbk("素材平台恢复访问"));
        if (m_told) {
            report_important_event(gbk("素材平台恢复访问，素材下载继续。"));
        }
        m_failing = false;
        m_told = false;
    }

private:
    bool m_failing = false; // the last reading got no page
    std::chrono::steady_clock::time_point m_since {}; // the first reading of the stretch
    bool m_told = false; // the group chat has heard of this stretch
};

} // namespace

void download_worker(const DownloadSettingsCell& settings, JobHost& host)
{
    // The category is fixed for the life of the job.
    const std::string request_url = category_request_url(settings.get().category);
    JsonDocument document;
    ClipRecord record;
    std::set<std::string> repeats;
    say_record_problem(host, record);
    FeedOutage outage;
    while (true) {
        disk_guard(settings, host);
        std::string failure;
        const std::string text = fetch_feed_text(request_url, &failure);
        if (failure.empty()) {
            outage.answered(host);
        } else {
            outage.failed(host, failure);
        }
        host.feed_text(text);
        delay_with_events(1, 1);
        for (const FeedItem& item : parse_feed_items(document, text)) {
            download_item(settings, host, record, repeats, item);
        }
        if (host.list_row_count() > kListViewLimit) {
            host.list_clear();
        }
        delay_with_events(kFeedPauseSeconds, 1);
        process_events();
    }
}

void toggle_download(const DownloadSettingsCell& settings, JobHost& host, JobRun& run)
{
    const DownloadSettings now = settings.get();
    if (now.save_folder.empty()) {
        host.message(gbk("您未设置视频保存目录，已帮您设置默认目录，请再次运行"));
        host.save_folder_chosen(run_folder() + now.category);
        return;
    }
    if (!folder_exists(now.save_folder)) {
        make_folders(now.save_folder);
    }
    if (now.name_from_titles) {
        load_titles(now.titles, host);
    }
    if (!run.going) {
        run.job = start_job([&settings, &host] { download_worker(settings, host); });
        run.going = true;
        host.run_state(JobKind::download, true);
    } else {
        stop_job(run.job);
        run.job.reset();
        run.going = false;
        host.run_state(JobKind::download, false);
    }
}

} // namespace xq
