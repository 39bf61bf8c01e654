#include "base/encoding.h"
#include "base/text_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xq {
namespace {

TEST(TextUtil, DatetimeDropsTrailingZeroParts)
{
    struct Case {
        int h, m, s;
        const char* want;
    };
    const Case cases[] = {
        { 7, 8, 9, "2024年5月6日7时8分9秒" },
        { 7, 8, 0, "2024年5月6日7时8分" },
        { 7, 0, 0, "2024年5月6日7时" },
        { 0, 0, 0, "2024年5月6日" },
        { 0, 0, 5, "2024年5月6日0时0分5秒" },
        { 13, 0, 9, "2024年5月6日13时0分9秒" },
    };
    for (const auto& c : cases) {
        std::tm t {};
        t.tm_year = 124;
        t.tm_mon = 4;
        t.tm_mday = 6;
        t.tm_hour = c.h;
        t.tm_min = c.m;
        t.tm_sec = c.s;
        EXPECT_EQ(datetime_text(t), gbk(c.want)) << c.want;
    }
}

TEST(TextUtil, TrimRemovesAsciiAndFullWidthSpacesOnly)
{
    EXPECT_EQ(trim_blanks(gbk("　 标题 a　 ")), gbk("标题 a"));
    EXPECT_EQ(trim_blanks(gbk("\t标题\r\n")), gbk("\t标题\r\n"));
    EXPECT_EQ(trim_blanks(gbk("　 　")), "");
    // A1 A1 straddling two characters is no full-width space: "刊" is B4 A1.
    const std::string straddle = gbk("刊")
        + "\xA1"
          "A";
    EXPECT_EQ(trim_blanks(straddle), straddle);
}

TEST(TextUtil, SplitNeverStartsInsideADoubleByteCharacter)
{
    // The second byte of this character is 0x5C ("\"), like many GBK characters.
    const std::string text = gbk("运") + "\\" + gbk("行");
    EXPECT_EQ(gbk_split(gbk("运"), "\\").size(), 1u);
    EXPECT_EQ(gbk_split(text, "\\").size(), 2u);
}

} // namespace
} // namespace xq

namespace xq {
namespace {

TEST(TextUtil, SplitOfALargeTextIsLinear)
{
    // 5 MB of short lines: a split that re-walked the text for every line would take minutes.
    std::string text;
    for (int i = 0; i < 500000; ++i) {
        text += gbk("标题") + std::to_string(i % 10) + "\r\n";
    }
    const auto parts = gbk_split(text, "\r\n");
    ASSERT_EQ(parts.size(), 500001u);
    EXPECT_EQ(parts[499999], gbk("标题") + "9");
    EXPECT_EQ(parts.back(), "");
}

// A text over its bound keeps its beginning up to a whole character, then the mark; the whole
// stays within the bound. Shorter texts are kept as they are.
TEST(TextUtil, BoundedTextIsCutAtAWholeCharacterAndMarked)
{
    const std::string mark = gbk("…（已截断）");
    std::string ten_mb;
    while (ten_mb.size() < (10u << 20)) {
        ten_mb += gbk("原因") + "x";
    }
    struct Case {
        const char* name;
        std::string text;
        size_t bound;
        std::string expected;
    };
    const std::vector<Case> cases = {
        { "short", gbk("短的原因"), 2048, gbk("短的原因") },
        { "exactly the bound", std::string(2048, 'a'), 2048, std::string(2048, 'a') },
        { "one byte over", std::string(2049, 'a'), 2048, std::string(2048 - mark.size(), 'a') + mark },
        // Room for 9 bytes: "ab" and three characters; the fourth would split.
        { "a character across the cut", "ab" + gbk("一二三四五六七八九十一二三四五六七八九十"),
            9 + mark.size(), "ab" + gbk("一二三") + mark },
        { "a trail byte 0x5C is no cut point", gbk("乗乗乗乗乗乗乗乗乗乗乗乗乗乗乗乗"), 5 + mark.size(),
            gbk("乗乗") + mark },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bounded_text(c.text, c.bound), c.expected);
    }
    const std::string cut = bounded_text(ten_mb);
    EXPECT_LE(cut.size(), kReasonBytes);
    EXPECT_GE(cut.size(), kReasonBytes - 2);
    EXPECT_TRUE(cut.ends_with(mark));
    EXPECT_TRUE(ten_mb.starts_with(cut.substr(0, cut.size() - mark.size())));
}

} // namespace
} // namespace xq
