#pragma once
// A real main window in a temporary run folder for the tests that drive the real download
// button and the window's boxes, with the fake content platform of tests/download.

#include "app/ui/main_window.h"
#include "base/app_info.h"
#include "base/control_names.h"
#include "base/encoding.h"
#include "base/job.h"
#include "tests/download/content_platform.h"
#include "tests/fission/ui/fission_fixture.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QTreeWidget>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace xq::test {

// A real main window in a temporary run folder, with the feed API (https, test certificate)
// and a plain clip server.
class DownloadWindow : public ::testing::Test {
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
        window = std::make_unique<MainWindow>();
        window->initialize();
        controls().set_text(ctl::kSaveFolder, save);
        controls().set_text(ctl::kLimit, "100");
        controls().set_checked(ctl::kHighQuality, false);
        controls().set_checked(ctl::kNameFromTitles, false);
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    }

    void TearDown() override
    {
        if (!window) {
            return; // skipped in SetUp
        }
        // Stopped directly: the button would show a box while the save folder box is empty.
        stop_job(window->download_job());
        stop_all_jobs(std::chrono::seconds(5));
        window.reset();
        set_test_ca_file("");
    }

    Controls& controls() { return window->controls(); }
    void press_download()
    {
        QTest::mouseClick(
            window->findChild<QAbstractButton*>(QString::fromUtf8(ctl::kDownloadButton)), Qt::LeftButton);
    }
    void choose_category(const char* utf8_name)
    {
        auto* combo = window->findChild<QComboBox*>(QString::fromUtf8(ctl::kCategory));
        combo->setCurrentIndex(combo->findText(QString::fromUtf8(utf8_name)));
    }
    QTreeWidget* list() { return window->findChild<QTreeWidget*>(QString::fromUtf8(ctl::kDownloadList)); }
    // Cells of every row, UTF-8.
    std::vector<std::vector<std::string>> rows()
    {
        std::vector<std::vector<std::string>> out;
        for (int i = 0; i < list()->topLevelItemCount(); ++i) {
            std::vector<std::string> cells;
            for (int c = 0; c < 4; ++c) {
                cells.push_back(list()->topLevelItem(i)->text(c).toStdString());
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
                if (list()->topLevelItemCount() < n) {
                    return false;
                }
                const QString mark = list()->topLevelItem(n - 1)->text(3);
                return !mark.isEmpty() && !mark.endsWith(QLatin1Char('%'));
            },
            timeout);
    }
    std::string status() { return gbk_to_utf8(controls().text(ctl::kStatus)); }
    std::string clipboard() { return QGuiApplication::clipboard()->text().toStdString(); }
    // Names (UTF-8) of the files in the save folder, hidden ones included.
    std::vector<std::string> saved() { return file_names(save); }
    std::string saved_bytes(const std::string& utf8_name)
    {
        return read_bytes(gbk_to_utf8(save) + "/" + utf8_name);
    }
    bool has_temporary()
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
    std::unique_ptr<MainWindow> window;
};

} // namespace xq::test
