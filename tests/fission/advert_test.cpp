#include "fission/fission.h"
#include "tests/fission/fission_jobs.h"

namespace xq::test {
namespace {

using Advert = FissionJobs;

TEST_F(Advert, BuildsTheAdvertStreamOrReportsFailure)
{
    enum class Make { clip, silent, ten_bit, sound_only, none };
    struct Case {
        const char* name; // advert file name (UTF-8)
        Make make;
        const char* end; // what follows the start text in the echo box
    };
    const std::string done = "\r\n广告编码完成，可以开始生成视频了。";
    const std::string failed = "\r\n广告编码失败。";
    const std::vector<Case> cases = {
        { "我的 广告.mp4", Make::clip, "" }, // blanks and Chinese in the path: quoted
        { "无声.mp4", Make::silent, "\r\n广告视频没有声音，已为它加入静音音轨。" },
        { "十位.mp4", Make::ten_bit, "" },
        { "声音.mp4", Make::sound_only, "\r\n广告视频无法使用：没有可以解码的视频画面（例如只有声音）" },
        { "不存在.mp4", Make::none, "\r\n找不到广告视频：" },
        // Quotes in the name would end the quoted path and pass the rest as options: here
        // they would make the encoder write an extra file from a real clip "广告.mp4".
        { "广告.mp4\" -y \"额外.mp4", Make::clip,
            "\r\n广告视频的路径含有双引号，请给文件或文件夹改名后重试。" },
    };
    const std::string started
        = gbk("广告编码开始，请等待编码完成，如果不更换裂变的视频，只需要运行一次。成功后会提示。");
    make_clip(m_root.path(gbk("广告.mp4")), 0.5, "smptebars");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier advert is removed first, even when the new one then fails.
        write_bytes(gbk_to_utf8(bin) + "/a.ts", std::string(4096, 'x'));
        write_bytes(gbk_to_utf8(bin) + "/a.mp4", std::string(4096, 'x'));
        const std::string path = m_root.path(gbk(c.name));
        switch (c.make) {
        case Make::clip:
            make_clip(path, 0.5, "smptebars");
            break;
        case Make::silent:
            make_clip(path, 0.5, "smptebars", "320x240", 10, false);
            break;
        case Make::ten_bit:
            make_clip(path, 0.5, "smptebars", "320x240", 10, true, "yuv420p10le");
            break;
        case Make::sound_only:
            make_sound_only(path, 0.5);
            break;
        case Make::none:
            break;
        }
        set_advert(path);
        clear_echo();
        start_advert_preparation();
        const bool works = (c.make == Make::clip && std::string(c.end).empty()) || c.make == Make::silent
            || c.make == Make::ten_bit;
        std::string expected = started + gbk(c.end);
        if (c.make == Make::none) {
            expected += path;
        }
        expected += gbk(works ? done : failed);
        ASSERT_TRUE(wait_until([&] { return echo() == expected; }, 60s)) << gbk_to_utf8(echo());
        const std::string ts = gbk_to_utf8(bin) + "/a.ts";
        if (works) {
            EXPECT_NEAR(probe_duration(bin + "/a.ts"), 0.5, 0.15);
            EXPECT_EQ(probe_frame_sizes(bin + "/a.mp4").front(), "1920x1080"); // the clips' own size
            // Sound throughout and a picture every player decodes, whatever the advert had.
            const auto streams = probe_streams(bin + "/a.mp4");
            ASSERT_EQ(streams.size(), 2u);
            EXPECT_EQ(streams[0].kind, "video");
            EXPECT_EQ(streams[0].pix_fmt, "yuv420p");
            EXPECT_EQ(streams[1].kind, "audio");
            EXPECT_NEAR(streams[1].duration, 0.5, 0.15);
        } else {
            EXPECT_FALSE(fs::exists(ts));
        }
        EXPECT_FALSE(fs::exists(gbk_to_utf8(bin) + "/额外.mp4"));
    }
}

// Without an encoder the advert is not called broken: the echo box names ffmpeg, where the
// program looks for it and how to install it.
TEST_F(Advert, MissingEncoderIsNamedNotTheAdvert)
{
    const std::string advert = m_root.path(gbk("广告.mp4"));
    make_clip(advert, 0.5, "smptebars");
    const std::string saved_path = std::getenv("PATH");
    fs::remove(gbk_to_utf8(bin) + "/ffmpeg");
    setenv("PATH", (m_root.utf8() + "/nothing-here").c_str(), 1);
    set_advert(advert);
    clear_echo();
    start_advert_preparation();
    const bool ended = wait_until([&] { return echo().ends_with(gbk("\r\n广告编码失败。")); }, 60s);
    setenv("PATH", saved_path.c_str(), 1);
    ASSERT_TRUE(ended) << gbk_to_utf8(echo());
    const std::string text = gbk_to_utf8(echo());
    EXPECT_NE(
        text.find("找不到编码组件ffmpeg（先找" + gbk_to_utf8(bin) + "/ffmpeg，再找PATH）"), std::string::npos)
        << text;
    EXPECT_NE(text.find("sudo apt install ffmpeg"), std::string::npos) << text;
    EXPECT_EQ(text.find("广告视频无法使用"), std::string::npos) << text;
}

// A failed encoder run says why in the echo box's own (GBK) text: "ffmpeg：" and the encoder's
// error line, not its closing figures. A wrapper in the run folder (searched before bin) puts
// something in the real encoder's way.
TEST_F(Advert, AFailureGivesTheEncodersErrorLineInLocalText)
{
    struct Case {
        const char* name;
        const char* in_the_way; // shell commands run before the real encoder, in bin
        const char* match; // a text of the command line they are run for
        const char* line; // the encoder's error line (UTF-8)
    };
    const std::vector<Case> cases = {
        { "the advert stream's name is taken", ": > a.ts", "h264_mp4toannexb a.ts",
            "File 'a.ts' already exists. Overwrite? [y/N] Not overwriting - exiting" },
        { "the disk is full", "ln -sf /dev/full a.mp4", "/bin/a.mp4",
            "Could not write header for output file #0 (incorrect codec parameters ?): No space left on "
            "device" },
    };
    const std::string started
        = gbk("广告编码开始，请等待编码完成，如果不更换裂变的视频，只需要运行一次。成功后会提示。");
    advert = m_root.path(gbk("我的 广告.mp4"));
    make_clip(advert, 0.5, "smptebars");
    set_advert(advert);
    const std::string wrapper = gbk_to_utf8(run) + "/ffmpeg";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::ofstream w(wrapper);
            w << "#!/bin/sh\ncase \"$*\" in *'" << c.match << "'*) " << c.in_the_way << ";; esac\nexec '"
              << platform::find_in_path("ffmpeg") << "' \"$@\"\n";
        }
        fs::permissions(wrapper, fs::perms::owner_all);
        clear_echo();
        start_advert_preparation();
        const std::string expected = started + gbk("\r\n广告编码失败。\r\nffmpeg：") + utf8_to_gbk(c.line);
        ASSERT_TRUE(wait_until([&] { return echo() == expected; }, 60s)) << gbk_to_utf8(echo());
        fs::remove(gbk_to_utf8(bin) + "/a.ts");
        fs::remove(gbk_to_utf8(bin) + "/a.mp4");
    }
    fs::remove(wrapper);
}

} // namespace
} // namespace xq::test
