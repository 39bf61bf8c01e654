// The download job and the fission job on one material folder at the same time: the fission
// job only ever takes whole clips, because clips appear under a "*.mp4" name only when complete.
#include "tests/download/ui/soak.h"

#include <gtest/gtest.h>

#include <cstdlib>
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
        res.set_content_provider(
            body.size(), "video/mp4", [body](size_t offset, size_t length, httplib::DataSink& sink) {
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

    // What the fission job took, by the digests its passes recorded.
    auto taken_digests = [] {
        std::set<std::string> taken;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(gbk_to_utf8(record_path()).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr)
            == SQLITE_OK) {
            sqlite3_busy_timeout(db, 30000);
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db, "SELECT sha256 FROM passes", -1, &st, nullptr);
            while (st && sqlite3_step(st) == SQLITE_ROW) {
                taken.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
            }
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return taken;
    };

    prepare_advert_clip();
    controls().set_text(ctl::kTitles, gbk("甲\r\n乙\r\n丙\r\n丁\r\n戊"));
    {
        ContentPlatform platform(&cert);
        platform.queue_page(feed_page({ { "c1", base + "a.mp4", 9000000 }, { "c2", base + "b.mp4", 9000000 },
            { "c3", base + "c.mp4", 9000000 } }));
        press(ctl::kStart);
        QTest::mouseClick(button(ctl::kDownloadButton), Qt::LeftButton);
        ASSERT_EQ(controls().text(ctl::kDownloadButton), gbk("停止下载"));
        // A pass is recorded right after its video is delivered: wait for the record, not the video.
        ASSERT_TRUE(wait_until([&] { return taken_digests().size() >= 3; }, 180s))
            << gbk_to_utf8(echo()) << " outputs " << file_names(output).size();
        QTest::mouseClick(button(ctl::kDownloadButton), Qt::LeftButton);
        press(ctl::kStart);
    }
    slow.stop();
    listener.join();

    // Whole served clips only.
    const std::set<std::string> served { sha256(clips.a), sha256(clips.b), sha256(c) };
    const std::set<std::string> taken = taken_digests();
    EXPECT_EQ(taken, served);
    EXPECT_FALSE(echo_has_shown(gbk("视频编码失败")));
}

// The second program of the night below, killed while its fission runs.
TEST(DISABLED_SoakChild, RunsFissionUntilKilled)
{
    if (!run_soak_child()) {
        GTEST_SKIP() << "started by the night test";
    }
}

// A scaled night: about 50 feed items (broken clips, repeated addresses, clips named by their
// query and repeated under another signature, repeated bytes and repeated titles among them)
// arrive while fission runs; the run is stopped five times at random moments, another program
// holds the record's write lock longer than the record waits, and a second program, refused the
// run folder, works the same material and output folders from its own run folder and is killed
// once. Every clip served is accounted for exactly once, none became two videos, and the Trash
// has not grown.
TEST_F(DownloadAndFission, ANightOfStopsAndAKillLosesNoClipAndParksNothing)
{
    prepare_advert_clip();
    SoakPlan plan;
    // A night that went wrong is replayed with the seed it printed: XQ_SOAK_SEED=<seed>.
    const char* replay = std::getenv("XQ_SOAK_SEED");
    plan.seed = replay ? static_cast<unsigned>(std::strtoul(replay, nullptr, 10))
                       : static_cast<unsigned>(std::random_device {}());
    plan.self_exe = QCoreApplication::applicationFilePath().toStdString();
    SCOPED_TRACE("seed " + std::to_string(plan.seed));
    Soak night(*window, run, material, output, m_root.utf8() + "/xdg/Trash", &cert, plan);
    const SoakResult r = night.go();
    EXPECT_EQ(r.problem, "");
    EXPECT_EQ(r.lost, 0);
    EXPECT_EQ(r.made_twice, 0);
    EXPECT_EQ(r.trash_growth, 0u);
    EXPECT_EQ(r.left, 0);
    EXPECT_GT(r.made, 0);
    EXPECT_GT(r.failed, 0); // the broken clips
    EXPECT_GT(r.duplicates, 0); // the repeats
    EXPECT_GT(r.numbered, 0); // a clip whose title's name was taken kept beside it
    EXPECT_EQ(r.made + r.failed + r.left, r.served);
}

} // namespace
} // namespace xq::test
