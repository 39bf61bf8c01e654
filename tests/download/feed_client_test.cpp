#include "download/feed_client.h"

#include "tests/download/content_platform.h"

#include <gtest/gtest.h>

namespace xq::test {
namespace {

TEST(FeedClient, ItemsOfAPage)
{
    EXPECT_TRUE(parse_feed_items(feed_page({})).empty());
    EXPECT_TRUE(parse_feed_items("").empty());
    EXPECT_TRUE(parse_feed_items("<html>502 Bad Gateway</html>").empty());
    EXPECT_TRUE(parse_feed_items(R"({"data":{"data":{"0":{}}}})").empty());

    std::vector<Clip> ten;
    for (int i = 0; i < 10; ++i) {
        ten.push_back(
            { "t" + std::to_string(i), "http://127.0.0.1/" + std::to_string(i) + ".mp4", 8190000 + i });
    }
    const auto items = parse_feed_items(gbk(feed_page(ten)));
    ASSERT_EQ(items.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(items[i].title, "t" + std::to_string(i));
        EXPECT_EQ(items[i].url, "http://127.0.0.1/" + std::to_string(i) + ".mp4");
        EXPECT_EQ(items[i].size, 8190000 + i);
    }
}

TEST(FeedClient, MissingFieldsAndOddTypes)
{
    Clip no_title { "", "u", 8190000 };
    no_title.has_title = false;
    Clip no_url { "t", "", 8190000 };
    no_url.has_url = false;
    const struct {
        Clip clip;
        std::string title;
        std::string url;
        long long size;
    } cases[] = {
        { no_title, "", "u", 8190000 },
        { no_url, "t", "", 8190000 },
        { { "t", "u", nullptr }, "t", "u", 0 },
        { { "t", "u", "8190000" }, "t", "u", 8190000 },
        { { "t", "u", "abc" }, "t", "u", 0 },
        { { "t", "u", true }, "t", "u", 0 },
        { { "t", "u", 8189999.9 }, "t", "u", 8189999 },
        { { "t", "u", 1e300 }, "t", "u", std::numeric_limits<long long>::max() },
        { { "t", "u", nlohmann::json::object() }, "t", "u", 0 },
        { { "t", "u", nlohmann::json::array({ 8190000 }) }, "t", "u", 8190000 },
        { { "  \xE3\x80\x80 both ends \xE3\x80\x80 ", "u", 1 }, gbk("both ends"), "u", 1 },
        { { "in  side", "u", 1 }, "in  side", "u", 1 },
    };
    for (const auto& c : cases) {
        const auto items = parse_feed_items(gbk(feed_page({ c.clip })));
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].title, c.title);
        EXPECT_EQ(items[0].url, c.url);
        EXPECT_EQ(items[0].size, c.size) << feed_page({ c.clip });
    }
    // A title that is a number or an object reads as the script writes it.
    const auto odd
        = parse_feed_items(R"({"data":{"data":[{"title":12},{"title":{"a":1}},{"title":[1,null,2]}]}})");
    ASSERT_EQ(odd.size(), 3u);
    EXPECT_EQ(odd[0].title, "12");
    EXPECT_EQ(odd[1].title, "[object Object]");
    EXPECT_EQ(odd[2].title, "1,,2");
}

TEST(FeedClient, OneDocumentServesEveryPage)
{
    JsonDocument document;
    EXPECT_EQ(parse_feed_items(document, feed_page({ { "a", "u", 1 }, { "b", "u", 2 } })).size(), 2u);
    EXPECT_EQ(parse_feed_items(document, "not json").size(), 0u);
    EXPECT_EQ(parse_feed_items(document, feed_page({ { "c", "u", 3 } })).at(0).title, "c");
}

// The request line carries the category's token byte for byte; the page comes back as local
// text from the reply's bytes, whatever a meta tag says and past a NUL; a leading byte-order
// mark is dropped.
TEST(FeedClient, FetchesThePageOfACategory)
{
    TempDir dir;
    const TestCertificate cert = make_test_certificate(dir);
    set_test_ca_file(cert.cert_file);
    const std::string page = "\xEF\xBB\xBF"
        + feed_page({ { "<meta charset=\"big5\">\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80", "u", 1 } })
        + std::string("\0tail", 5);
    {
        ContentPlatform platform(&cert);
        platform.queue_page(page);
        const std::string url = category_request_url(gbk("美食"));
        const std::string text = fetch_feed_text(url);
        ASSERT_EQ(platform.targets().size(), 1u);
        EXPECT_EQ(platform.targets()[0], url.substr(url.find("/content/")));
        EXPECT_EQ(text, utf8_to_gbk(std::string_view(page).substr(3)));
        EXPECT_NE(text.find(std::string("\0tail", 5)), std::string::npos);
        JsonDocument document;
        // The NUL after the JSON is not JSON: the page as sent does not parse...
        EXPECT_TRUE(parse_feed_items(document, text).empty());
        // ...and without it the title is the UTF-8 text as local text, not read as big5.
        const auto items = parse_feed_items(document, text.substr(0, text.find('\0')));
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].title, gbk("<meta charset=\"big5\">中文 ?"));

        platform.queue_page("\xEF\xBB\xBF" + feed_page({ { "bom", "u", 1 } }));
        EXPECT_EQ(parse_feed_items(fetch_feed_text(url)).at(0).title, "bom");
    }
    // 娱乐 stays on plain http.
    {
        ContentPlatform platform(nullptr);
        platform.queue_page(feed_page({ { "plain", "u", 1 } }));
        const std::string url = category_request_url(gbk("娱乐"));
        ASSERT_EQ(url.rfind("http://", 0), 0u);
        EXPECT_EQ(parse_feed_items(fetch_feed_text(url)).at(0).title, "plain");
        EXPECT_EQ(platform.targets().at(0), url.substr(url.find("/content/")));
    }
    // No server: an empty text.
    EXPECT_EQ(fetch_feed_text(category_request_url(gbk("美食"))), "");
    set_test_ca_file("");
}

// Why the platform gave no page: the transfer's failure, or the status of an error reply; none
// when it answered, whatever the page holds.
TEST(FeedClient, SaysWhyThereIsNoPage)
{
    const std::string url = category_request_url(gbk("娱乐")); // plain http
    std::string why = "left over";
    EXPECT_EQ(fetch_feed_text(url, &why), "");
    EXPECT_NE(why.find(gbk("失败")), std::string::npos) << gbk_to_utf8(why); // nothing listens
    {
        ContentPlatform platform(nullptr);
        platform.queue_page("not json");
        fetch_feed_text(url, &why);
        EXPECT_EQ(why, "");
    }
    HttplibServer busy;
    busy->Get("/busy", [](const httplib::Request&, httplib::Response& res) {
        res.status = 503;
        res.set_content("busy", "text/plain");
    });
    busy.start();
    fetch_feed_text(busy.url("/busy"), &why);
    EXPECT_EQ(why, "HTTP 503 Service Unavailable");
}

} // namespace
} // namespace xq::test
