#include "update/update_job.h"

#include "base/app_info.h"
#include "base/encoding.h"
#include "base/job.h"
#include "fs/file_ops.h"
#include "update/discovery.h"
#include "update/manifest.h"
#include "web/segmented_downloader.h"

#include <QCoreApplication>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace xq {
namespace {

std::mutex g_path_mutex;
std::string g_update_file_path; // guarded by g_path_mutex

// One accepted offer: what the download's reports need. Shared by the job and the download's
// threads (the download outlives the job).
struct AcceptedRelease {
    std::shared_ptr<UpdatePanel> panel;
    ReleaseInfo release;
    std::string final_path;
    std::string temporary_path;
    std::string product_title;
};

void on_download_report(const AcceptedRelease& a, int kind, std::int64_t total, std::int64_t received)
{
    if (kind == -1) {
        ::unlink(fs_path(a.temporary_path).c_str());
        a.panel->set_update_text(gbk(kUpdateFailedText));
        return;
    }
    a.panel->set_update_text(progress_text(total, received));
    // Checking and installing wait for the final report: only then is the file whole and closed.
    if (kind != 0) {
        return;
    }
    if (!download_complete(total, received)) {
        ::unlink(fs_path(a.temporary_path).c_str());
        a.panel->set_update_text(gbk(kUpdateFailedText));
        return;
    }
    a.panel->set_update_text(gbk(kUpdateFinishedText));
    std::this_thread::sleep_for(scaled(std::chrono::seconds(2)));
    if (!install_downloaded_release(a.temporary_path, a.final_path, a.release.size, a.release.sha256)) {
        a.panel->set_update_text(gbk(kUpdateFailedText));
        return;
    }
    // A desktop entry for the new version (never deleting one without making one), then the
    // button.
    create_desktop_shortcut(a.product_title, a.final_path);
    a.panel->set_open_button_visible(true);
    a.panel->set_open_button(gbk(kOpenButtonPrefix) + a.release.file_name, gbk(kUpdateReadyTag));
}

void start_release_download(
    const std::shared_ptr<UpdatePanel>& panel, const UpdateServices& s, const ReleaseInfo& release)
{
    // The panel's window shows the download; the label stays visible through it.
    panel->show_panel_window();
    panel->set_update_text_visible(true);
    panel->set_update_text(gbk(kUpdateStartedText));

    auto accepted = std::make_shared<AcceptedRelease>();
    accepted->panel = panel;
    accepted->release = release;
    accepted->final_path = release_file_path(s.run_folder, release.file_name);
    accepted->temporary_path = release_download_path(accepted->final_path);
    accepted->product_title = s.product_title;
    {
        std::lock_guard lock(g_path_mutex);
        g_update_file_path = accepted->final_path;
    }
    panel->set_open_button(gbk(kOpenButtonPrefix) + release.file_name, gbk(kUpdateReadyTag));
    if (!s.start_download) {
        on_download_report(*accepted, -1, 0, 0);
        return;
    }
    job_act([&] { ::unlink(fs_path(accepted->temporary_path).c_str()); }); // a partial file of an earlier run
    s.start_download(release.download_url, accepted->temporary_path, 2,
        [accepted](int kind, std::int64_t total, std::int64_t received) {
            on_download_report(*accepted, kind, total, received);
        });
}

class DecliningPanel final : public UpdatePanel {
public:
    explicit DecliningPanel(std::function<void(std::string_view)> say)
        : m_say(std::move(say))
    {
    }
    void set_version_field(std::string_view) override { }
    void set_update_text(std::string_view text) override
    {
        std::lock_guard lock(m_mutex);
        if (!text.empty() && text != m_last) {
            m_last = text;
            m_say(text);
        }
    }
    void set_update_text_visible(bool) override { }
    bool confirm_offer(std::string_view title, std::string_view text) override
    {
        std::lock_guard lock(m_mutex);
        m_say(std::string(title) + gbk("：") + std::string(text));
        m_say(gbk("无界面模式不自动更新，已回答“否”。需要更新时请在窗口中运行本程序。"));
        return false;
    }
    void set_open_button(std::string_view, std::string_view) override { }
    std::string open_button_tag() override { return {}; }
    void set_open_button_visible(bool) override { }
    void show_panel_window() override { }
    void hide_panel_window() override { }

private:
    std::mutex m_mutex;
    std::string m_last;
    std::function<void(std::string_view)> m_say;
};

} // namespace

std::shared_ptr<UpdatePanel> declining_update_panel(std::function<void(std::string_view line)> say)
{
    return std::make_shared<DecliningPanel>(std::move(say));
}

std::string update_file_path()
{
    std::lock_guard lock(g_path_mutex);
    return g_update_file_path;
}

void check_for_update(const std::shared_ptr<UpdatePanel>& panel, const UpdateServices& s)
{
    panel->set_version_field(version_field_text(s.running_version));

    // A manifest that is missing, unsigned, badly signed, no UTF-8 JSON or has a field of the
    // wrong form offers nothing.
    std::string manifest;
    ReleaseInfo release;
    const bool have_release = s.load_signed_manifest
        && s.load_signed_manifest(s.base_url + s.internal_name + "/index.json", manifest)
        && read_release(manifest, s.own_file_name, release);
    if (have_release && should_offer(release.version, s.running_version)) {
        panel->set_update_text(release.notes);
        if (panel->confirm_offer(gbk(kOfferTitle), offer_message(release))) {
            start_release_download(panel, s, release);
        }
    }

    // The drive advice: a Linux path never begins with "C".
    if (!s.run_folder.empty() && s.run_folder.front() == 'C') {
        panel->set_update_text_visible(true);
        panel->set_update_text(gbk(kDriveAdviceText));
    }
}

void open_new_version(UpdatePanel& panel, const UpdateServices& s)
{
    if (panel.open_button_tag() != gbk(kUpdateReadyTag)) {
        return;
    }
    // The waits serve events: a second click meanwhile must not start a second copy.
    static std::atomic<bool> opening { false };
    if (opening.exchange(true)) {
        return;
    }
    struct Reset {
        ~Reset() { opening = false; }
    } reset;

    delay_with_events(1, 1);
    const std::string path = update_file_path();
    if (path.empty() || !start_new_version(path)) {
        panel.set_update_text(gbk(kUpdateFailedText));
        return;
    }
    delay_with_events(1, 1);
    panel.hide_panel_window();
    delay_with_events(3, 1);
    if (s.exit_program) {
        s.exit_program(0);
    }
}

UpdateServices program_update_services()
{
    UpdateServices s;
    s.base_url = update_base_url();
    s.run_folder = run_folder();
    s.own_file_name = gbk_to_utf8(executable_name());
    s.running_version = app_info.version;
    s.internal_name = app_info.internal_name;
    s.product_title = gbk(app_info.product_title);
    s.exit_program = [](int code) { QCoreApplication::exit(code); };
    s.load_signed_manifest = [](const std::string& url, std::string& manifest) {
        const auto bytes = fetch_signed(url);
        if (bytes) {
            manifest = *bytes;
        }
        return bytes.has_value();
    };
    s.start_download = [](const std::string& url, const std::string& path, int threads,
                           UpdateServices::Progress progress) {
        // The update's own task list, as long as the program runs (stopped with every other
        // download before the windows go).
        static DownloadTaskList tasks;
        static SegmentedDownloader downloader(tasks);
        static std::mutex start_mutex;
        std::lock_guard lock(start_mutex);
        downloader.start(url, path, threads,
            [progress](int, int kind, int total, int received) { progress(kind, total, received); });
    };
    return s;
}

} // namespace xq
