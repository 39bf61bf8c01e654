// The download job as the main window shows it: the message box and the save folder box of an
// empty folder, the button's captions, the clipboard holding the page, and a box changed while
// the job runs reaching the job through the window's settings. What the job does is tested
// without a window (tests/download/download_worker_test.cpp).
#include "tests/download/ui/download_window.h"
#include "tests/support/message_boxes.h"

#include <gtest/gtest.h>

namespace xq::test {
namespace {

using namespace std::chrono_literals;

TEST_F(DownloadWindow, EmptySaveFolderGetsTheDefaultThenStarts)
{
    controls().set_text(ctl::kSaveFolder, "");
    BoxAnswerer boxes;
    press_download();
    EXPECT_EQ(boxes.local_text(), gbk("您未设置视频保存目录，已帮您设置默认目录，请再次运行"));
    EXPECT_EQ(controls().text(ctl::kSaveFolder), run + gbk("美食"));
    EXPECT_EQ(controls().text(ctl::kDownloadButton), gbk("开始下载"));
    EXPECT_FALSE(window->download_job());

    ContentPlatform platform(&cert);
    press_download();
    EXPECT_EQ(controls().text(ctl::kDownloadButton), gbk("停止下载"));
    EXPECT_TRUE(fs::is_directory(u8path(run + gbk("美食"))));
    EXPECT_TRUE(wait_until([&] { return platform.requests() >= 1; }, 10s));

    // Emptying the box while the job runs: the box again, the job keeps running.
    controls().set_text(ctl::kSaveFolder, "");
    boxes.forget();
    press_download();
    EXPECT_FALSE(boxes.local_text().empty());
    EXPECT_EQ(controls().text(ctl::kDownloadButton), gbk("停止下载"));
    EXPECT_FALSE(window->download_job()->finished());
    press_download();
    EXPECT_EQ(controls().text(ctl::kDownloadButton), gbk("开始下载"));
}

// The clipboard keeps what it held until the feed answers, then holds the page as it came. The
// feed gives the same page at every reading, so whichever reading the clipboard shows, it is
// that page.
TEST_F(DownloadWindow, TheClipboardHoldsThePage)
{
    ClipServer server;
    server.put("a.mp4", clip_files().a);
    ContentPlatform platform(&cert);
    const std::string page = feed_page({ { "猫/狗?", server.url("/clips/a.mp4"), 9000000 },
        { "too small", server.url("/clips/a.mp4"), 8189999 } });
    for (int i = 0; i < 50; ++i) {
        platform.queue_page(page);
    }
    platform.hold(true);
    press_download();
    ASSERT_TRUE(wait_until([&] { return platform.requests() >= 1; }, 10s));
    EXPECT_EQ(clipboard(), "before");
    platform.hold(false);
    ASSERT_TRUE(wait_rows_marked(1)) << rows().size();
    EXPECT_EQ(rows()[0][3], "完成");
    EXPECT_EQ(clipboard(), page);
    press_download();
    EXPECT_EQ(controls().text(ctl::kDownloadButton), gbk("开始下载"));
}

// The job waits at the folder's limit; a larger limit typed into the window's box lets it go on
// while the folder still holds its clip: the window keeps the job's settings current.
TEST_F(DownloadWindow, LimitChangedInTheBoxEndsTheQuotaWait)
{
    ClipServer server;
    server.put("a.mp4", clip_files().a);
    server.put("b.mp4", clip_files().b);
    ContentPlatform platform(&cert);
    platform.queue_page(feed_page(
        { { "one", server.url("/clips/a.mp4"), 9000000 }, { "two", server.url("/clips/b.mp4"), 9000000 } }));
    controls().set_text(ctl::kLimit, "1");
    press_download();
    ASSERT_TRUE(
        wait_until([&] { return status() == "素材目录内文件已达1个，等用完后再下载，30秒后继续检测"; }, 20s))
        << status();
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(saved(), std::vector<std::string> { "one.mp4" });
    controls().set_text(ctl::kLimit, "10");
    ASSERT_TRUE(wait_rows_marked(2)) << rows().size();
    EXPECT_EQ(rows()[1][1], "two");
    EXPECT_EQ(rows()[1][3], "完成");
    EXPECT_EQ(saved(), (std::vector<std::string> { "one.mp4", "two.mp4" }));
    EXPECT_EQ(controls().text(ctl::kDownloadButton), gbk("停止下载"));
}

} // namespace
} // namespace xq::test
