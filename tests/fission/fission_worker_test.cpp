#include "fission/fission.h"
#include "fission/title_library.h"
#include "tests/fission/fission_fixture.h"

#include "fs/file_ops.h"

#include <QProgressBar>

#include <fstream>
#include <regex>
#include <set>

namespace xq::test {
namespace {

using Fission = FissionWindow;

const std::string kUsedUp = gbk("标题库已用完，您可以重新开始制作");

TEST_F(Fission, TwoTitlesMakeTwoVideosThenTheRunEnds)
{
    prepare_advert_clip();
    controls().set_text(ctl::kTitles, gbk("甲\r\n乙"));
    for (const char* name : { "片一.mp4", "片二.mp4", "片三.mp4" }) {
        make_clip(material + "/" + gbk(name), 0.6);
    }

    press(ctl::kStart);
    EXPECT_EQ(controls().text(ctl::kStart), gbk("停止制作"));
    EXPECT_EQ(controls().text(ctl::kTitleGroup), gbk("本次读取到 2 个长尾词,第一个是：甲"));
    EXPECT_EQ(window->findChild<QProgressBar*>(QString::fromUtf8(ctl::kProgress))->value(), 1);
    ASSERT_TRUE(wait_until(
        [&] { return echo() == kUsedUp && controls().text(ctl::kStart) == gbk("开始制作"); }, 120s))
        << gbk_to_utf8(echo());

    EXPECT_EQ(file_names(output), (std::vector<std::string> { "前缀_乙.mp4", "前缀_甲.mp4" }));
    EXPECT_TRUE(file_names(material).empty());
    // The third clip was joined but found no title: it waits in bin for the next clean-up.
    // Each pass sent the temporaries of the one before to the Trash, so only the last
    // pass's files are left.
    std::set<std::string> stems;
    for (const auto& n : file_names(bin)) {
        if (n.starts_with("linshi")) {
            stems.insert(n.substr(0, 12));
        }
    }
    ASSERT_EQ(stems.size(), 1u);
    const std::string last = *stems.begin();
    EXPECT_TRUE(fs::exists(gbk_to_utf8(bin) + "/" + last + "c.mp4"));
    // Two earlier passes, each with S.mp4, Sb.mp4 and Sb.ts (their joined file was delivered).
    EXPECT_EQ(file_names(m_root.path("xdg/Trash/files")).size(), 2u * 3u);

    for (const char* name : { "前缀_甲.mp4", "前缀_乙.mp4" }) {
        const std::string video = output + "/" + gbk(name);
        EXPECT_NEAR(probe_duration(video), 0.5 + 0.6, 0.3) << name;
        const auto sizes = probe_frame_sizes(video);
        ASSERT_FALSE(sizes.empty()) << name;
        EXPECT_EQ(sizes.front(), "320x240") << name; // the advert comes first, at its own size
        EXPECT_EQ(sizes.back(), "1920x1080") << name;
    }
}

TEST_F(Fission, NameClashesAndBlankTitles)
{
    prepare_advert_clip();
    // Two equal titles, one of blanks only (full-width and half-width), one with blanks
    // around and inside.
    controls().set_text(ctl::kTitles, gbk("同名\r\n同名\r\n　 \r\n 有 空格 "));
    write_bytes(gbk_to_utf8(output + "/" + gbk("前缀_同名.mp4")), "earlier run");
    for (int i = 0; i < 4; ++i) {
        make_clip(material + "/c" + std::to_string(i) + ".mp4", 0.4);
    }
    press(ctl::kStart);
    ASSERT_TRUE(wait_until([&] { return file_names(output).size() == 5; }, 120s));
    ASSERT_TRUE(wait_polling_empty(10s));

    auto names = file_names(output);
    EXPECT_EQ(read_bytes(gbk_to_utf8(output + "/" + gbk("前缀_同名.mp4"))), "earlier run");
    EXPECT_TRUE(std::count(names.begin(), names.end(), "前缀_同名（1）.mp4"));
    EXPECT_TRUE(std::count(names.begin(), names.end(), "前缀_同名（2）.mp4"));
    EXPECT_TRUE(std::count(names.begin(), names.end(), "前缀_ 有 空格 .mp4"));
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                  [](const std::string& n) {
                      return std::regex_match(n, std::regex("前缀_title_[a-z]{8}\\.mp4"));
                  }),
        1);
    EXPECT_EQ(title_count(), 0);
}

TEST_F(Fission, FewerThanTwoTitlesAreRefused)
{
    struct Case {
        const char* titles;
        const char* count;
    };
    for (const Case& c : std::vector<Case> { { "唯一标题", "1" }, { "", "0" } }) {
        controls().set_text(ctl::kTitles, gbk(c.titles));
        EXPECT_EQ(press_expecting_box(ctl::kStart), gbk("标题库不正常。请重试或修复")) << c.titles;
        EXPECT_EQ(controls().text(ctl::kStart), gbk("开始制作"));
        EXPECT_EQ(echo(), gbk("开始读取标题库\r\n读取到标题：") + c.count + "\r\n");
        EXPECT_EQ(window->fission_job(), nullptr);
    }
}

// A wrapper in the run folder (searched before bin) logs every encoder command line and
// runs the real ffmpeg, so the tests see exactly what the program asked for.
TEST_F(Fission, GpuSwitchDecidesTheEncoderOption)
{
    struct Case {
        bool gpu;
        bool works;
    };
    const std::string log = m_root.utf8() + "/commands.log";
    const std::string wrapper = gbk_to_utf8(run) + "/ffmpeg";
    {
        std::ofstream w(wrapper);
        w << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << log << "'\nexec '" << platform::find_in_path("ffmpeg")
          << "' \"$@\"\n";
    }
    fs::permissions(wrapper, fs::perms::owner_all);

    for (const Case& c : { Case { false, true }, Case { true, false } }) {
        SCOPED_TRACE(c.gpu ? "gpu" : "no gpu");
        fs::remove(log);
        echo_log.clear();
        controls().set_checked(ctl::kGpu, c.gpu);
        advert = m_root.path(gbk("我的 广告.mp4"));
        make_clip(advert, 0.5, "smptebars");
        controls().set_text(ctl::kAdvert, advert);
        press(ctl::kPrepareAdvert);
        ASSERT_TRUE(wait_until([&] { return echo_has_shown(gbk("\r\n广告编码")); }, 60s));
        EXPECT_TRUE(echo().ends_with(
            c.works ? gbk("\r\n广告编码完成，可以开始生成视频了。") : gbk("\r\n广告编码失败。")));

        controls().set_text(ctl::kTitles, gbk("甲\r\n乙"));
        make_clip(material + "/clip.mp4", 0.4);
        press(ctl::kStart);
        ASSERT_TRUE(wait_polling_empty(60s));
        press(ctl::kStart);

        std::ifstream in(log);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        const std::string codec = c.gpu ? "-c:v h264_nvenc " : "";
        // The advert's rewrap is skipped when its encode failed.
        ASSERT_EQ(lines.size(), c.works ? 5u : 2u);
        EXPECT_EQ(lines[0],
            "-y -i " + gbk_to_utf8(advert) + " -b:v 4501k -ac 2 -r 25 " + codec
                + "-ar 44100 -b:a 128k -c:a aac -aspect 16:9 -max_muxing_queue_size 1024 " + gbk_to_utf8(bin)
                + "/a.mp4");
        std::smatch stem;
        const std::string& encoded = lines[c.works ? 2 : 1];
        ASSERT_TRUE(std::regex_search(encoded, stem, std::regex("^-y -i (linshi[a-z]{6})\\.mp4 ")))
            << encoded;
        const std::string s = stem[1];
        const std::string encode = "-y -i " + s + ".mp4 -s 1920x1080 -b:v 4501k -ac 2 -r 25 " + codec
            + "-ar 44100 -b:a 128k -c:a aac -vf scale=1920:1080,pad=1920:1080:0:0:black -aspect 16:9 "
              "-max_muxing_queue_size 1024 "
            + s + "b.mp4";
        if (c.works) {
            EXPECT_EQ(lines[1], "-i a.mp4 -vcodec copy -acodec copy -vbsf h264_mp4toannexb a.ts");
            EXPECT_EQ(lines[2], encode);
            EXPECT_EQ(lines[3],
                "-i " + s + "b.mp4 -vcodec copy -acodec copy -vbsf h264_mp4toannexb -y " + s + "b.ts");
            EXPECT_EQ(lines[4], "-safe 0 -y -f concat -i hb.txt -c copy " + s + "c.mp4");
            EXPECT_EQ(read_bytes(gbk_to_utf8(bin) + "/hb.txt"), "file 'a.ts'\r\nfile '" + s + "b.ts'");
            EXPECT_EQ(title_count(), 1);
            EXPECT_EQ(file_names(output).size(), 1u);
        } else {
            // No NVIDIA encoder here: the encode fails, is reported, and uses no title.
            EXPECT_EQ(lines[1], encode);
            EXPECT_TRUE(echo_has_shown(gbk("开始编码片尾...视频编码失败\r\n")));
            EXPECT_FALSE(echo_has_shown(gbk("合成成功")));
            EXPECT_EQ(title_count(), 2);
            EXPECT_EQ(file_names(output).size(), 1u); // only the one of the first case
        }
        EXPECT_TRUE(file_names(material).empty());
    }
}

TEST_F(Fission, BrokenClipIsReportedAndTheNextOneIsMade)
{
    prepare_advert_clip();
    controls().set_text(ctl::kTitles, gbk("甲\r\n乙"));
    std::string noise(4096, '\0');
    for (size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<char>((i * 7919 + 13) % 251);
    }
    write_bytes(gbk_to_utf8(material) + "/broken.mp4", noise);
    make_clip(material + "/good.mp4", 0.4);

    press(ctl::kStart);
    ASSERT_TRUE(
        wait_until([&] { return file_names(output).size() == 1 && file_names(material).empty(); }, 60s));
    ASSERT_TRUE(wait_polling_empty(10s));
    EXPECT_TRUE(echo_has_shown(gbk("开始编码片尾...视频编码失败\r\n")));
    EXPECT_EQ(title_count(), 1); // the failed pass drew no title
}

TEST_F(Fission, TitlesThatAreNoFileNamesAreRefused)
{
    prepare_advert_clip();
    controls().set_text(ctl::kTitles, gbk("../外面\r\n问?号"));
    make_clip(material + "/a.mp4", 0.4);
    make_clip(material + "/b.mp4", 0.4);

    press(ctl::kStart);
    ASSERT_TRUE(wait_until([&] { return file_names(material).empty(); }, 60s));
    ASSERT_TRUE(wait_polling_empty(60s));
    EXPECT_TRUE(echo_has_shown(gbk("成品文件名含有不允许的字符，移动成品失败：前缀_../外面.mp4")));
    EXPECT_TRUE(echo_has_shown(gbk("成品文件名含有不允许的字符，移动成品失败：前缀_问?号.mp4")));
    EXPECT_TRUE(file_names(output).empty());
    EXPECT_FALSE(fs::exists(m_root.utf8() + "/前缀_"));
    EXPECT_FALSE(fs::exists(m_root.utf8() + "/外面.mp4"));
}

TEST_F(Fission, StopDuringAnEncodeEndsEverything)
{
    prepare_advert_clip();
    controls().set_text(ctl::kTitles, gbk("甲\r\n乙"));
    make_clip(material + "/long.mp4", 30); // takes far longer to encode than the test waits

    press(ctl::kStart);
    const std::string bin_utf8 = gbk_to_utf8(bin);
    ASSERT_TRUE(wait_until(
        [&] { return echo().ends_with(gbk("开始编码片尾...")) && !ffmpeg_in(bin_utf8).empty(); }, 30s));
    const size_t seen = echo_log.size();
    press(ctl::kStart);

    EXPECT_EQ(controls().text(ctl::kStart), gbk("开始制作"));
    EXPECT_TRUE(wait_until([&] { return ffmpeg_in(bin_utf8).empty(); }, 5s));
    // Longer than any of the worker's scaled pauses: nothing may follow the press.
    wait_until([] { return false; }, 500ms);
    EXPECT_EQ(echo_log.size(), seen);
    EXPECT_TRUE(file_names(output).empty());
    EXPECT_EQ(title_count(), 2);
    EXPECT_TRUE(file_names(material).empty()); // the clip was taken before the encode
}

} // namespace
} // namespace xq::test
