// The download job and the fission job on one material folder at the same time: the fission
// job only ever takes whole clips, because clips appear under a "*.mp4" name only when complete.
#include "tests/download/content_platform.h"

#include <gtest/gtest.h>

#include <set>

namespace xq::test {
namespace {

using namespace std::chrono_literals;

class DownloadAndFission : public FissionWindow {
protected:
    void SetUp() override
    {
        FissionWindow::SetUp();
        cert = make_test_certificate(m_root);
        set_test_ca_file(cert.cert_file);
        controls().set_text(ctl::kLimit, "100");
        controls().set_checked(ctl::kNameFromTitles, false);
    }
    void TearDown() override
    {
        stop_job(window->download_job());
        FissionWindow::TearDown();
        set_test_ca_file("");
    }
    TestCertificate cert;
};

TEST_F(DownloadAndFission, FissionNeverTakesAPartialClip)
{
    const ClipFiles& clips = clip_files();
    // Clips trickle in slowly, so a clip written under its final name would be seen half-done.
    httplib::Server slow;
    // A third clip of its own bytes: the download job keeps no address or clip twice.
    const std::string c = distinct(clips.a, 1);
    slow.Get(R"(/clips/(a|b|c)\.mp4)", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string body = req.matches[1] == "a" ? clips.a : req.matches[1] == "b" ? clips.b : c;
        res.set_content_provider(body.size(), "video/mp4", [body](size_t offset, size_t length, httplib::DataSink& sink) {
            std::this_thread::sleep_for(30ms);
            sink.write(body.data() + offset, std::min<size_t>(length, 4096));
            return true;
        });
    });
    const int port = slow.bind_to_any_port("127.0.0.1");
    std::thread listener([&] { slow.listen_after_bind(); });
    while (!slow.is_running()) {
        std::this_thread::sleep_for(1ms);
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/clips/";

    prepare_advert_clip();
    controls().set_text(ctl::kTitles, gbk("甲\r\n乙\r\n丙\r\n丁\r\n戊"));
    {
        ContentPlatform platform(&cert);
        platform.queue_page(feed_page({{"c1", base + "a.mp4", 9000000}, {"c2", base + "b.mp4", 9000000},
            {"c3", base + "c.mp4", 9000000}}));
        press(ctl::kStart);
        QTest::mouseClick(button(ctl::kDownloadButton), Qt::LeftButton);
        ASSERT_EQ(controls().text(ctl::kDownloadButton), gbk("停止下载"));
        ASSERT_TRUE(wait_until([&] { return file_names(output).size() >= 3; }, 180s))
            << gbk_to_utf8(echo()) << " outputs " << file_names(output).size();
        QTest::mouseClick(button(ctl::kDownloadButton), Qt::LeftButton);
        press(ctl::kStart);
    }
    slow.stop();
    listener.join();

    // What the fission job took: its copies "linshiXXXXXX.mp4" in bin and in the Trash.
    const std::set<std::string> served {sha256(clips.a), sha256(clips.b), sha256(c)};
    int taken = 0;
    for (const std::string& folder : {bin, m_root.path("xdg/Trash/files")}) {
        for (const auto& name : file_names(folder)) {
            if (name.starts_with("linshi") && name.size() == 16 && name.ends_with(".mp4")) {
                ++taken;
                EXPECT_TRUE(served.count(sha256(read_bytes(gbk_to_utf8(folder) + "/" + name)))) << name;
            }
        }
    }
    EXPECT_GE(taken, 3);
    EXPECT_FALSE(echo_has_shown(gbk("视频编码失败")));
}

} // namespace
} // namespace xq::test
