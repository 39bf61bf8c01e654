/*
 * Checks the category catalogue's name order, its request addresses and its marker-based text
 * extraction. Literals here are converted with gbk() before they reach the catalogue, because it
 * compares names and text as GBK bytes. The cases call free functions and share no state.
 */
#include "base/encoding.h"
#include "download/category_catalogue.h"

#include <gtest/gtest.h>

namespace xq {
namespace {

TEST(CategoryCatalogue, NamesAreTheTwentyTwoInTableOrder)
{
    const char* expected[] = { "美食", "音乐", "才艺", "汽车", "宠物", "影视", "娱乐", "生活", "科技", "文史",
        "旅行", "体育", "游戏", "健康", "奇闻", "农趣", "育儿", "广场舞", "军事", "时尚", "情感", "动漫" };
    const auto names = category_names();
    // A fatal check: with unequal sizes the loop below could index past the end of expected.
    ASSERT_EQ(names.size(), std::size(expected));
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(names[i], gbk(expected[i])) << i;
    }
}

TEST(CategoryCatalogue, RequestUrls)
{
    const std::string food = category_request_url(gbk("美食"));
    // rfind with position 0 can match only at the start, so a result of 0 means the address has
    // this prefix.
    EXPECT_EQ(food.rfind("https://", 0), 0u);
    EXPECT_NE(food.find("/content/getListV2?qdata="), std::string::npos);
    const std::string token = food.substr(food.find("qdata=") + 6);
    EXPECT_GE(token.size(), 868u);
    EXPECT_LE(token.size(), 902u);
    EXPECT_EQ(category_request_url(gbk("娱乐")).rfind("http://", 0), 0u);
    // An empty name falls back to the 美食 address, while an unknown name yields an empty string.
    EXPECT_EQ(category_request_url(""), food);
    EXPECT_EQ(category_request_url(gbk("不存在")), "");
    // Every category has its own token.
    EXPECT_NE(category_request_url(gbk("音乐")), food);
}

TEST(CategoryCatalogue, TextBetween)
{
    struct Case {
        std::string text, left, right, want;
    };
    // An empty left marker starts at the beginning of the text, so "--" as right marker gives "a";
    // a missing marker on either side gives an empty result.
    const Case cases[] = {
        { "a--b\r\nc--d\r\n", "c--", "\r\n", "d" }, { "a--b\r\nc--d\r\n", "x--", "\r\n", "" },
        { "a--b\r\nc--d\r\n", "", "--", "a" }, { "", "", "--", "" }, { "abc", "a", "x", "" },
        { "ab", "a", "b", "" }, // right marker right after the left one: empty text
        { "k=\"v\";", "k=#引号", "#引号", "v" }, // placeholders stand for quotes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_between(gbk(c.text), gbk(c.left), gbk(c.right)), gbk(c.want)) << c.text;
    }
    // The left marker never matches inside a double-byte character: "刊" is B4 A1.
    EXPECT_EQ(text_between(gbk("刊") + "\xA1 yz", "\xA1", "z"), " y");
}

} // namespace
} // namespace xq
