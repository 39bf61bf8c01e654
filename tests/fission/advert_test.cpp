#include "fission/fission.h"
#include "tests/fission/fission_fixture.h"

namespace xq::test {
namespace {

using Advert = FissionWindow;

TEST_F(Advert, BuildsTheAdvertStreamOrReportsFailure)
{
    struct Case {
        const char* name; // advert file name (UTF-8), made from the test sources
        bool make; // whether the file exists
        bool works;
    };
    const std::vector<Case> cases = {
        { "我的 广告.mp4", true, true }, // blanks and Chinese in the path: quoted
        { "引\"号.mp4", true, false }, // a double quote breaks the command line
        { "不存在.mp4", false, false },
    };
    const std::string started
        = gbk("广告编码开始，请等待编码完成，如果不更换裂变的视频，只需要运行一次。成功后会提示。");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier advert is removed first, even when the new one then fails.
        write_bytes(gbk_to_utf8(bin) + "/a.ts", std::string(4096, 'x'));
        write_bytes(gbk_to_utf8(bin) + "/a.mp4", std::string(4096, 'x'));
        const std::string path = m_root.path(gbk(c.name));
        if (c.make) {
            make_clip(path, 0.5, "smptebars");
        }
        controls().set_text(ctl::kAdvert, path);
        controls().set_text(ctl::kEcho, "");
        press(ctl::kPrepareAdvert);
        const std::string end
            = c.works ? gbk("\r\n广告编码完成，可以开始生成视频了。") : gbk("\r\n广告编码失败。");
        ASSERT_TRUE(wait_until([&] { return echo() == started + end; }, 60s)) << gbk_to_utf8(echo());
        const std::string ts = gbk_to_utf8(bin) + "/a.ts";
        if (c.works) {
            EXPECT_NEAR(probe_duration(bin + "/a.ts"), 0.5, 0.15);
            EXPECT_EQ(probe_frame_sizes(bin + "/a.mp4").front(), "320x240"); // not scaled
        } else {
            EXPECT_FALSE(fs::exists(ts));
        }
    }
}

} // namespace
} // namespace xq::test
