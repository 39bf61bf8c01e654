#pragma once
// The update job: after the splash it asks the update server for the latest release, offers
// it, downloads it with two threads to a temporary name, checks it against the signed
// manifest, puts it under its name beside the program and lets the user start it.
//
// Threads: check_for_update runs on its own job; the download reports from the downloader's
// threads (progress from its workers, the final report from its coordinator, serialised by the
// downloader); open_new_version runs on the UI thread. All of them reach the panel only
// through UpdatePanel, whose operations are carried out on the UI thread.

#include "update/self_update.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace xq {

// The update panel's operations (local texts), callable from any thread and complete when they
// return, like the control operations of the windows. Server texts are shown as plain text.
class UpdatePanel {
public:
    virtual ~UpdatePanel() = default;
    // `状态条1`, first part.
    virtual void set_version_field(std::string_view text) = 0;
    // `透明标签_更新`.
    virtual void set_update_text(std::string_view text) = 0;
    virtual void set_update_text_visible(bool visible) = 0;
    // The offer box with OK and Cancel, owned by the panel's window; true on OK.
    virtual bool confirm_offer(std::string_view title, std::string_view text) = 0;
    // `超级按钮_打开`: caption, tag and visibility.
    virtual void set_open_button(std::string_view caption, std::string_view tag) = 0;
    virtual std::string open_button_tag() = 0;
    virtual void set_open_button_visible(bool visible) = 0;
    // Shows (raises) or hides the window that holds the panel.
    virtual void show_panel_window() = 0;
    virtual void hide_panel_window() = 0;
};

// What the job needs from outside; tests give loopback servers and a test key behind them.
struct UpdateServices {
    // Fetches the manifest at `url` and its signature at url + ".sig" and checks the signature
    // against the release key; true with the manifest's exact bytes.
    std::function<bool(const std::string& url, std::string& manifest)> load_signed_manifest;
    // Called with (kind, total, received): kind 1 progress, 0 finished (after the file is
    // closed), -1 failed with 0, 0.
    using Progress = std::function<void(int kind, std::int64_t total, std::int64_t received)>;
    // Starts downloading `url` into `path` with `threads` workers and returns at once; a start
    // that fails reports kind -1.
    std::function<void(const std::string& url, const std::string& path, int threads, Progress progress)>
        start_download;
    std::string base_url; // update_base_url, ending in "/"
    std::string run_folder; // local text
    std::string own_file_name; // the running program's file name (UTF-8)
    std::string running_version; // app_info.version
    std::string internal_name; // app_info.internal_name
    std::string product_title; // local text: name of the desktop entry
    // Ends the program (exit code 0) once the new version has started.
    std::function<void(int)> exit_program;
};

// The panel of a program without windows: the version field and every text it would show go to
// `say` (local text, a line each, a text once even when shown again); every offer is said with
// its text and declined ("否"), and the panel says so. Nothing is downloaded unasked.
std::shared_ptr<UpdatePanel> declining_update_panel(std::function<void(std::string_view line)> say);

// The services of the shipped program: the update base URL found at start-up, the manifest
// signed by the built-in release key, the segmented downloader, the run folder, the running
// program's name and version, and ending through the application's event loop.
UpdateServices program_update_services();

// The full path of the release being downloaded (run folder + "/" + its file name), "" until
// an offer was accepted. Written by the update job before the download starts.
std::string update_file_path();

// The body of the update job: version field, manifest, offer, download start, drive advice.
// Returns once the download has started (or nothing was offered); the download goes on on the
// downloader's threads and reports to the panel.
void check_for_update(const std::shared_ptr<UpdatePanel>& panel, const UpdateServices& services);

// The click on `超级按钮_打开`: with the tag "升级", starts the new version; when it started,
// hides the window, waits 3 s and ends the program with 0. A start that fails shows the
// failure text and the program keeps running.
void open_new_version(UpdatePanel& panel, const UpdateServices& services);

} // namespace xq
