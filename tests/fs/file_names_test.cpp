#include "fs/file_names.h"

#include "base/encoding.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace xq {
namespace {

TEST(FileNames, ForbiddenCharactersAreFoundByWholeCharacters)
{
    const struct {
        std::string name;
        bool forbidden;
    } cases[] = {
        { "plain.mp4", false },
        { gbk("标题.mp4"), false },
        { gbk("乗嘰亅"), false }, // trail bytes 0x5C and 0x7C belong to their characters
        { "a/b", true },
        { "a\\b", true },
        { "a|b", true },
        { "a?b", true },
        { "a:b", true },
        { "a*b", true },
        { "a\"b", true },
        { "a<b", true },
        { "a>b", true },
        { "tab\there", true },
        { std::string("nul\0x", 5), true },
        { "\x7F", true },
        { gbk("乗") + "/", true },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(has_forbidden_character(c.name), c.forbidden) << gbk_to_utf8(c.name);
    }
}

TEST(FileNames, TitlesBecomeSafeStems)
{
    const struct {
        std::string title;
        std::string stem;
    } cases[] = {
        { "a/b?c", "a_b_c" },
        { gbk("乗嘰亅"), gbk("乗嘰亅") },
        { gbk("猫\\狗|鱼"), gbk("猫_狗_鱼") },
        { std::string("x\0y", 3), "x_y" },
        { "../../etc/passwd", ".._.._etc_passwd" },
        { "", "" },
        { ".", "" },
        { "..", "" },
        { "...", "..." },
        { "\r\n", "__" },
    };
    for (const auto& c : cases) {
        const std::string stem = file_stem_from_title(c.title, ".mp4");
        EXPECT_EQ(stem, c.stem) << gbk_to_utf8(c.title);
        EXPECT_FALSE(has_forbidden_character(stem));
    }
}

// A long Chinese title is cut at a whole character so that the UTF-8 name with its extension
// fits 255 bytes.
TEST(FileNames, LongTitlesAreCutAtWholeCharacters)
{
    std::string title;
    for (int i = 0; i < 200; ++i) {
        title += gbk("标");
    }
    const std::string stem = file_stem_from_title(title, ".mp4");
    const std::string utf8 = gbk_to_utf8(stem) + ".mp4";
    EXPECT_LE(utf8.size(), kMaxFileNameBytes);
    EXPECT_GT(utf8.size(), kMaxFileNameBytes - 3);
    EXPECT_EQ(stem.size() % 2, 0u);
    EXPECT_EQ(gbk_to_utf8(stem).find("\xEF\xBF\xBD"), std::string::npos); // no broken character
    const std::string ascii(300, 'a');
    EXPECT_EQ(file_stem_from_title(ascii, ".mp4").size(), kMaxFileNameBytes - 4);
}

// Bytes that are no GBK character convert differently inside a name than alone (a lead byte
// followed by a bad trail becomes one substitution character, and the trail starts the next
// character), so the cut is made on the name as the file system gets it. The first title was
// found by fuzzing: cut character by character it gave a 256-byte name.
TEST(FileNames, NamesWithBadBytesFitTheFileSystem)
{
    std::vector<std::string> titles = {
        "\xFC\xE9\xA7\xA7" + std::string(82, '\xFF'),
        std::string(120, '\xFF'),
        std::string(200, '\x81'),
        "\xA7" + std::string(150, '\xE9'),
    };
    std::mt19937 random(17); // NOLINT(cert-msc51-cpp): a fixed seed gives every run the same inputs
    for (int i = 0; i < 300; ++i) {
        std::string title;
        const size_t length = 100 + random() % 200;
        while (title.size() < length) {
            const unsigned r = random() % 4;
            title += r == 0 ? std::string(1, static_cast<char>(0x80 + random() % 0x80))
                : r == 1    ? gbk("标")
                : r == 2    ? std::string("a")
                            : std::string("\xFF");
        }
        titles.push_back(title);
    }
    for (const std::string& title : titles) {
        const std::string stem = file_stem_from_title(title, ".mp4");
        const std::string name = gbk_to_utf8(stem + ".mp4");
        EXPECT_LE(name.size(), kMaxFileNameBytes) << name;
        if (gbk_to_utf8(title).size() + 4 > kMaxFileNameBytes) {
            EXPECT_GT(name.size(), kMaxFileNameBytes - 8) << name; // cut where it must, not earlier
        }
        EXPECT_TRUE(title.starts_with(stem));
    }
}

// The name of a finished video: prefix + title (+ "（n）") + ".mp4", with every character that
// file names cannot carry as "_" and the title cut at a whole character so that the whole UTF-8
// name, number included, fits 255 bytes.
TEST(FileNames, VideoNamesKeepPrefixAndNumberWithinTheLimit)
{
    const std::string prefix = gbk("前缀_");
    const auto chinese = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i) {
            text += gbk("标");
        }
        return text;
    };
    struct Case {
        std::string name;
        std::string title;
        int n;
        std::string expected; // "" when only the limit and the cut are checked
    };
    std::vector<Case> cases;
    for (const char c : std::string_view("\\/:*?\"<>|")) {
        cases.push_back(
            { std::string("forbidden ") + c, gbk("甲") + c + gbk("乙"), 0, prefix + gbk("甲_乙.mp4") });
    }
    cases.push_back(
        { "only forbidden characters", "\\/:*?\"<>|", 2, prefix + "_________" + gbk("（2）") + ".mp4" });
    cases.push_back({ "84 Chinese characters", chinese(84), 0, "" });
    cases.push_back({ "84 Chinese characters, numbered", chinese(84), 1, "" });
    cases.push_back({ "300 Chinese characters, numbered", chinese(300), 12, "" });
    cases.push_back({ "a short title", gbk("短标题"), 3, prefix + gbk("短标题（3）.mp4") });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = numbered_file_name(prefix + c.title, c.n, ".mp4");
        const std::string ending
            = c.n > 0 ? gbk("（") + std::to_string(c.n) + gbk("）.mp4") : std::string(".mp4");
        if (!c.expected.empty()) {
            EXPECT_EQ(gbk_to_utf8(name), gbk_to_utf8(c.expected));
        }
        EXPECT_FALSE(has_forbidden_character(name)) << gbk_to_utf8(name);
        const std::string utf8 = gbk_to_utf8(name);
        EXPECT_LE(utf8.size(), kMaxFileNameBytes) << utf8;
        ASSERT_TRUE(name.starts_with(prefix)) << utf8;
        ASSERT_TRUE(name.ends_with(ending)) << utf8;
        const std::string kept = name.substr(prefix.size(), name.size() - prefix.size() - ending.size());
        EXPECT_EQ(utf8.find("\xEF\xBF\xBD"), std::string::npos) << utf8; // no broken character
        if (gbk_to_utf8(prefix + c.title + ending).size() > kMaxFileNameBytes) {
            // Cut where it must, not earlier: one more character would not fit.
            EXPECT_GT(utf8.size() + 3, kMaxFileNameBytes) << utf8;
            EXPECT_EQ(kept.size() % 2, 0u);
            EXPECT_TRUE(c.title.starts_with(kept));
        }
    }
}

} // namespace
} // namespace xq
