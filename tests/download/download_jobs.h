#pragma once
// The download job without a window: its settings in a settings cell, its reports kept by a
// recording host, its run in a JobRun, in a temporary run folder with the feed API (https, test
// certificate) of the fake content platform. The folders and the starting values are those of
// the main window's fixture (tests/download/ui/download_window.h); a press is the press the
// download button makes (toggle_download on the UI thread), and a setting changed during a run
// is changed in the cell, as the window changes it when one of its boxes changes.

#include "base/app_info.h"
#include "base/encoding.h"
#include "base/job.h"
#include "base/job_host.h"
#include "download/category_catalogue.h"
#include "download/download.h"
#include "download/download_settings.h"
#include "tests/download/content_platform.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_support.h"
#include "web/curl_transfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace xq::test {

class DownloadJobs : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_time_scale(0.01);
        cert = make_test_certificate(m_root);
        set_test_ca_file(cert.cert_file);
        run = m_root.path("run");
        save = m_root.path(gbk("素材 库"));
        fs::create_directories(u8path(run));
        fs::create_directories(u8path(save));
        set_run_folder(run);
        // The window makes the data folder when it starts; the record lives there.
        fs::create_directories(u8path(data_folder()));
        DownloadSettings s;
        const std::vector<std::string> categories = category_names();
        s.category = categories.empty() ? std::string() : categories.front(); // the box's first
        s.save_folder = save;
        s.limit = "100";
        s.high_quality = false;
        s.name_from_titles = false;
        settings.set(s);
    }

    void TearDown() override
    {
        stop_job(download.job);
        stop_all_jobs(std::chrono::seconds(5));
        set_test_ca_file("");
    }

    // The download button's press.
    void press_download()
    {
        JobOwner::Scope scope(m_jobs);
        toggle_download(settings, host, download);
    }
    // Changes the settings as the window does when a box changes (also during a run).
    void change(const std::function<void(DownloadSettings&)>& edit)
    {
        DownloadSettings s = settings.get();
        edit(s);
        settings.set(s);
    }
    void choose_category(const char* utf8_name)
    {
        change([&](DownloadSettings& s) { s.category = gbk(utf8_name); });
    }
    // The states the download run has reported, in order (true: began, false: ended).
    std::vector<bool> run_states() const
    {
        std::vector<bool> out;
        for (const auto& [job, running] : host.run_states()) {
            if (job == JobKind::download) {
                out.push_back(running);
            }
        }
        return out;
    }
    // Cells of every row, UTF-8.
    std::vector<std::vector<std::string>> rows() const
    {
        std::vector<std::vector<std::string>> out;
        for (const auto& row : host.rows()) {
            std::vector<std::string> cells;
            for (const std::string& cell : row) {
                cells.push_back(gbk_to_utf8(cell));
            }
            out.push_back(cells);
        }
        return out;
    }
    // Waits until at least `n` rows exist and the n-th has its final mark (not a percentage).
    bool wait_rows_marked(int n, std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        return wait_until(
            [&] {
                const auto r = host.rows();
                if (static_cast<int>(r.size()) < n) {
                    return false;
                }
                const std::string& mark = r[static_cast<size_t>(n) - 1][3];
                return !mark.empty() && !mark.ends_with('%');
            },
            timeout);
    }
    // The status line (the latest status, UTF-8), and a status line the test writes itself, as
    // the user's eye would mark the line: a later status replaces it.
    std::string status() const { return gbk_to_utf8(host.last_status()); }
    void set_status(const std::string& utf8_text) { host.status(gbk(utf8_text)); }
    // The text of the latest feed page (UTF-8), the one the window puts on the clipboard.
    std::string feed_page_shown() const { return gbk_to_utf8(host.last_feed_text()); }
    // Names (UTF-8) of the files in the save folder, hidden ones included.
    std::vector<std::string> saved() const { return file_names(save); }
    std::string saved_bytes(const std::string& utf8_name) const
    {
        return read_bytes(gbk_to_utf8(save) + "/" + utf8_name);
    }
    bool has_temporary() const
    {
        for (const auto& n : saved()) {
            if (n.find(".part") != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    TempDir m_root;
    TestCertificate cert;
    std::string run, save;
    DownloadSettingsCell settings;
    RecordingHost host;
    JobRun download;

private:
    JobOwner m_jobs; // the jobs the presses start, as the window owns its own
};

} // namespace xq::test
