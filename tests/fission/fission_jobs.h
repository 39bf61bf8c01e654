#pragma once
// The fission jobs without a window: a temporary run folder, the real ffmpeg and clips made from
// ffmpeg's test sources, the settings in a settings cell and every report in a recording host,
// for the tests of advert preparation, the encoder checks and the fission worker. The presses
// are the window's: toggle_fission on the main (UI) thread, advert preparation as a job.

#include "app/headless.h"
#include "base/app_info.h"
#include "base/encoding.h"
#include "base/job.h"
#include "base/value_controls.h"
#include "fission/fission.h"
#include "fission/fission_settings.h"
#include "fs/file_ops.h"
#include "platform/process.h"
#include "tests/fission/echo_log_counts.h"
#include "tests/fission/media_tools.h"
#include "tests/support/child_program.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_support.h"
#include "web/segmented_downloader.h"

#include <QDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace xq::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The run folder, material folder (a name with a blank and Chinese characters), output folder
// and a private Trash; the fission settings pointing at them, a recording host and the start
// button's run.
class FissionJobs : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_old_cwd = QDir::currentPath();
        set_time_scale(0.01);
        fs::create_directories(m_root.utf8() + "/xdg");
        setenv("XDG_DATA_HOME", (m_root.utf8() + "/xdg").c_str(), 1);
        run = m_root.path("run");
        material = m_root.path(gbk("素材 库"));
        output = m_root.path(gbk("成品"));
        fs::create_directories(u8path(run));
        fs::create_directories(u8path(material));
        fs::create_directories(u8path(output));
        set_run_folder(run);
        bin = bin_folder();
        make_folder(data_folder());
        make_folder(bin);
        // The start-up check finds the system's ffmpeg and links it into bin.
        ASSERT_NO_FATAL_FAILURE(start_up());
        // The settings of a new window (the controls' first texts, the sample titles among them).
        ValueControls first;
        add_main_controls(first);
        FissionSettings s = fission_settings_from(first);
        s.material = material;
        s.output = output;
        s.prefix = gbk("前缀_");
        s.gpu = false;
        settings.set(s);
    }

    void TearDown() override
    {
        if (job_run.going) {
            press_start();
        }
        stop_all_jobs(5s);
        stop_all_downloads(); // encoder download callbacks report to the host
        QDir::setCurrent(m_old_cwd);
    }

    // The start-up encoder check, run as a job as the window runs it once it is up; the log
    // begins after it.
    void start_up()
    {
        host.echo_set("");
        jobs.start([this] { check_encoder_at_startup(host); });
        ASSERT_TRUE(wait_until([&] { return echo() == gbk("组件正常，请放心使用。"); }, 10s))
            << gbk_to_utf8(echo());
        forget_echo_log();
    }

    // The start button's press (on the main thread, with the fixture's jobs as the window's).
    void press_start()
    {
        JobOwner::Scope scope(jobs);
        toggle_fission(settings, host, job_run);
    }

    // The run goes on: the run says so and the host was told last that it began (the window's
    // button reads "停止制作").
    bool running() const
    {
        const auto states = host.run_states();
        return job_run.going && !states.empty() && states.back() == std::pair(JobKind::fission, true);
    }
    // No run goes on and the host was told so (the button reads "开始制作").
    bool idle() const
    {
        const auto states = host.run_states();
        return !job_run.going && (states.empty() || states.back() == std::pair(JobKind::fission, false));
    }

    // Changes the settings as an edit of the window changes them, also during a run.
    void change(const std::function<void(FissionSettings&)>& edit)
    {
        FissionSettings s = settings.get();
        edit(s);
        settings.set(s);
    }
    void set_titles(const std::string& gbk_text)
    {
        change([&](FissionSettings& s) { s.titles = gbk_text; });
    }
    void set_advert(const std::string& gbk_path)
    {
        change([&](FissionSettings& s) { s.advert = gbk_path; });
    }
    void set_gpu(bool on)
    {
        change([&](FissionSettings& s) { s.gpu = on; });
    }

    std::string echo() const { return host.echo(); }
    // Empties the echo (as the user can empty the window's echo box).
    void clear_echo() { host.echo_set(""); }
    // Every echo text since the log was last forgotten, in order.
    std::vector<std::string> echo_log() const
    {
        std::vector<std::string> log = host.echo_log();
        log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(std::min(m_log_from, log.size())));
        return log;
    }
    void forget_echo_log() { m_log_from = host.echo_log().size(); }

    bool echo_has_shown(const std::string& gbk_text) const
    {
        return EchoLogCounts::has_shown(echo_log(), gbk_text);
    }
    int successful_passes() const { return EchoLogCounts::successful_passes(echo_log()); }
    int times_shown(const std::string& gbk_text) const
    {
        return EchoLogCounts::times_shown(echo_log(), gbk_text);
    }

    std::string failed_folder() const { return material + "/" + gbk("处理失败"); }

    // Waits until the worker, having no material left, polls the empty folder again.
    bool wait_polling_empty(std::chrono::milliseconds timeout)
    {
        return wait_until([&] { return echo().ends_with(gbk("找到素材：0\r\n")); }, timeout);
    }

    // Runs advert preparation as a job, as its button does, with the settings as they are.
    JobHandle start_advert_preparation()
    {
        return jobs.start([this] { prepare_advert(settings.get(), host); });
    }
    // Prepares `gbk_path` as the advert and waits until the echo says it is done.
    void prepare_advert_from(const std::string& gbk_path)
    {
        set_advert(gbk_path);
        start_advert_preparation();
        ASSERT_TRUE(
            wait_until([&] { return echo().ends_with(gbk("广告编码完成，可以开始生成视频了。")); }, 60s))
            << gbk_to_utf8(echo());
    }
    // Makes the advert clip and prepares it.
    void prepare_advert_clip()
    {
        advert = m_root.path(gbk("我的 广告.mp4"));
        make_clip(advert, 0.5, "smptebars");
        prepare_advert_from(advert);
    }

    TempDir m_root;
    QString m_old_cwd;
    std::string run, bin, material, output, advert;
    FissionSettingsCell settings;
    RecordingHost host;
    JobRun job_run; // the start button's run
    JobOwner jobs; // after the host and the run: its end stops the jobs before they go

private:
    size_t m_log_from = 0;
};

} // namespace xq::test
