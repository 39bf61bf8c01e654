#pragma once
// A real main window in a temporary run folder, with the real ffmpeg and clips made from
// ffmpeg's test sources, for the tests of advert preparation and the fission worker.

#include "app/ui/main_window.h"
#include "base/app_info.h"
#include "base/control_names.h"
#include "base/encoding.h"
#include "base/job.h"
#include "platform/process.h"
#include "tests/fission/echo_log_counts.h"
#include "tests/fission/media_tools.h"
#include "tests/support/child_program.h"
#include "tests/support/message_boxes.h"
#include "tests/support/test_support.h"
#include "web/segmented_downloader.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace xq::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The run folder, material folder (a name with a blank and Chinese characters), output
// folder and a private Trash, with a main window created in them.
class FissionWindow : public ::testing::Test {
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
        window = std::make_unique<MainWindow>();
        window->initialize();
        // The start-up check finds the system's ffmpeg and links it into bin.
        ASSERT_TRUE(wait_until([&] { return echo() == gbk("组件正常，请放心使用。"); }, 10s));
        auto* echo_box = window->findChild<QPlainTextEdit*>(QString::fromUtf8(ctl::kEcho));
        ASSERT_NE(echo_box, nullptr);
        QObject::connect(echo_box, &QPlainTextEdit::textChanged, [this] { echo_log.push_back(echo()); });
        controls().set_text(ctl::kSaveFolder, material);
        controls().set_text(ctl::kOutput, output);
        controls().set_text(ctl::kPrefix, gbk("前缀_"));
        controls().set_checked(ctl::kGpu, false);
    }

    void TearDown() override
    {
        if (controls().text(ctl::kStart) == gbk("停止制作")) {
            press(ctl::kStart);
        }
        stop_all_jobs(5s);
        stop_all_downloads(); // encoder download callbacks write into the window
        window.reset();
        QDir::setCurrent(m_old_cwd);
    }

    Controls& controls() { return window->controls(); }
    std::string echo() { return controls().text(ctl::kEcho); }

    QAbstractButton* button(const char* name)
    {
        return window->findChild<QAbstractButton*>(QString::fromUtf8(name));
    }
    void press(const char* name) { QTest::mouseClick(button(name), Qt::LeftButton); }

    // Presses a button that opens a message box; closes the box and returns its text.
    std::string press_expecting_box(const char* name)
    {
        BoxAnswerer boxes;
        press(name);
        return boxes.local_text();
    }

    // True when some echo text seen so far contains `gbk_text`.
    bool echo_has_shown(const std::string& gbk_text) const
    {
        return EchoLogCounts::has_shown(echo_log, gbk_text);
    }
    // Number of passes that ended well (see EchoLogCounts).
    int successful_passes() const { return EchoLogCounts::successful_passes(echo_log); }
    // How often some echo text contained `gbk_text` for the first time.
    int times_shown(const std::string& gbk_text) const
    {
        return EchoLogCounts::times_shown(echo_log, gbk_text);
    }

    std::string failed_folder() const { return material + "/" + gbk("处理失败"); }

    // Waits until the worker, having no material left, polls the empty folder again.
    bool wait_polling_empty(std::chrono::milliseconds timeout)
    {
        return wait_until([&] { return echo().ends_with(gbk("找到素材：0\r\n")); }, timeout);
    }

    // Makes the advert clip and runs advert preparation from its button.
    void prepare_advert_clip()
    {
        advert = m_root.path(gbk("我的 广告.mp4"));
        make_clip(advert, 0.5, "smptebars");
        controls().set_text(ctl::kAdvert, advert);
        press(ctl::kPrepareAdvert);
        ASSERT_TRUE(
            wait_until([&] { return echo().ends_with(gbk("广告编码完成，可以开始生成视频了。")); }, 60s))
            << gbk_to_utf8(echo());
    }

    TempDir m_root;
    QString m_old_cwd;
    std::string run, bin, material, output, advert;
    std::unique_ptr<MainWindow> window;
    std::vector<std::string> echo_log; // every text of the echo box, in order (UI thread)
};

} // namespace xq::test
