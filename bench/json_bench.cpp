// Figures of JsonDocument on a feed page of 1,000 members:
//  1. the feed client's reading of the page (parse_feed_items: the page read as a stream, and
//     title, address and size of every member through get_text on its element), and parse of
//     the whole page alone, against the same statements evaluated by the embedded
//     ECMAScript engine duktape (when the bench was built with it): a fresh engine with the
//     page parsed by JSON.parse, and for every read the path resolution ("data.data[k].title
//     != null", then "da.data.data[k].title != null") followed by the read statement;
//  2. get_text of member 999 against member 0 of the same page.
// Medians of alternating runs.

#include "base/encoding.h"
#include "download/feed_client.h"
#include "script/json_document.h"

#include <nlohmann/json.hpp>

#ifdef XQ_HAVE_DUKTAPE
#include <duktape.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string make_page(int members)
{
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (int i = 0; i < members; ++i) {
        nlohmann::ordered_json m;
        m["id"] = i;
        m["title"] = "  第" + std::to_string(i) + "个视频的标题，内容很精彩 ";
        m["cover"] = "https://img.example.invalid/cover/" + std::to_string(i) + ".jpg";
        m["video_info"]["hd"]["url"] = "https://v.example.invalid/clip/" + std::to_string(i) + "/ld.mp4";
        m["video_info"]["hd"]["intsize"] = 8190000 + i;
        m["video_info"]["ld"]["url"] = "https://v.example.invalid/clip/" + std::to_string(i) + "/sd.mp4";
        m["video_info"]["ld"]["intsize"] = 4000000 + i;
        m["tags"] = nlohmann::ordered_json::array({ "美食", "生活", i });
        list.push_back(m);
    }
    nlohmann::ordered_json page;
    page["code"] = 0;
    page["data"]["data"] = list;
    page["data"]["next"] = "cursor";
    return page.dump();
}

#ifdef XQ_HAVE_DUKTAPE
// The script statements of the feed client on a duktape engine. Returns the number of items.
size_t duktape_feed(const std::string& utf8_page, std::vector<xq::FeedItem>& items)
{
    duk_context* ctx = duk_create_heap_default();
    duk_peval_string_noresult(ctx,
        "var da = {}, str_Code = String.fromCharCode(9216), str_reg = new RegExp(str_Code, 'g');"
        "function get__count(c) { return Object.prototype.toString.call(c) == '[object Array]' ? c.length : "
        "0; }");
    // The page goes in as data and is parsed by JSON.parse, never run.
    duk_push_global_object(ctx);
    duk_get_prop_string(ctx, -1, "JSON");
    duk_get_prop_string(ctx, -1, "parse");
    duk_push_lstring(ctx, utf8_page.data(), utf8_page.size());
    if (duk_pcall(ctx, 1) == 0) {
        duk_put_prop_string(ctx, -3, "da");
    } else {
        duk_pop(ctx);
    }
    duk_pop_2(ctx);
    auto truth = [&](const std::string& expr) {
        bool t = false;
        if (duk_peval_string(ctx, expr.c_str()) == 0) {
            t = duk_to_boolean(ctx, -1);
        }
        duk_pop(ctx);
        return t;
    };
    auto resolve = [&](const std::string& path) {
        if (path.rfind("da", 0) == 0 && truth(path + " != null")) {
            return path;
        }
        std::string p = "da." + path;
        truth(p + " != null");
        return p;
    };
    auto text = [&](const std::string& path) {
        const std::string p = resolve(path);
        std::string out;
        if (duk_peval_string(ctx, (p + ".toString().replace(str_reg, '\\\\')").c_str()) == 0) {
            duk_size_t len = 0;
            const char* s = duk_get_lstring(ctx, -1, &len);
            if (s) {
                out = xq::utf8_to_gbk(std::string_view(s, len));
            }
        }
        duk_pop(ctx);
        return out;
    };
    int n = 0;
    const std::string count_path = resolve("data.data");
    if (duk_peval_string(ctx, ("get__count(" + count_path + ")").c_str()) == 0) {
        n = static_cast<int>(duk_to_number(ctx, -1));
    }
    duk_pop(ctx);
    items.clear();
    for (int k = 0; k < n; ++k) {
        const std::string m = "data.data[" + std::to_string(k) + "]";
        xq::FeedItem item;
        item.title = text(m + ".title");
        item.url = text(m + ".video_info.hd.url");
        item.size = xq::integer_of_text(text(m + ".video_info.hd.intsize"));
        items.push_back(std::move(item));
    }
    duk_destroy_heap(ctx);
    return items.size();
}
#endif

} // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): a failing benchmark ends with the text of what it threw
int main()
{
    const std::string utf8_page = make_page(1000);
    const std::string page = xq::utf8_to_gbk(utf8_page);
    constexpr int kRounds = 7;

    std::vector<double> ours, theirs;
    size_t ours_items = 0;
    [[maybe_unused]] size_t theirs_items = 0;
    xq::JsonDocument document;
    for (int round = 0; round < kRounds; ++round) {
        auto start = Clock::now();
        ours_items = xq::parse_feed_items(document, page).size();
        ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
#ifdef XQ_HAVE_DUKTAPE
        start = Clock::now();
        std::vector<xq::FeedItem> items;
        // The engine receives the page as the wire gives it (UTF-8); the native side converts
        // from local text inside parse.
        theirs_items = duktape_feed(xq::gbk_to_utf8(page), items);
        theirs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
#endif
    }
    std::vector<double> parse_only;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = Clock::now();
        document.parse(page);
        parse_only.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::printf("feed page of 1,000 members (%zu bytes): parse_feed_items (the page read as a stream, 3,000 "
                "get_text on its elements)\n",
        page.size());
    std::printf("  JsonDocument parse alone: %.2f ms\n", median(parse_only) * 1000);
    std::printf("  JsonDocument: %.2f ms (%zu items)\n", median(ours) * 1000, ours_items);
#ifdef XQ_HAVE_DUKTAPE
    std::printf("  duktape:      %.2f ms (%zu items)\n", median(theirs) * 1000, theirs_items);
    std::printf("  ratio duktape / JsonDocument: %.1f\n", median(theirs) / median(ours));
#else
    std::printf("  duktape: not built in (install duktape-dev and rebuild)\n");
#endif

    // 2. One read at the end of the page against one at its start.
    constexpr int kReads = 20000;
    std::vector<double> first, last;
    for (int round = 0; round < kRounds; ++round) {
        for (int which : { 0, 999 }) {
            const std::string path = "data.data[" + std::to_string(which) + "].title";
            size_t total = 0;
            const auto start = Clock::now();
            for (int i = 0; i < kReads; ++i) {
                total += document.get_text(path).size();
            }
            (which == 0 ? first : last)
                .push_back(std::chrono::duration<double>(Clock::now() - start).count());
            if (total == 0) {
                std::printf("  (empty read)\n");
            }
        }
    }
    std::printf("get_text of member 0: %.2f us, of member 999: %.2f us, ratio %.2f\n",
        median(first) / kReads * 1e6, median(last) / kReads * 1e6, median(last) / median(first));
    return 0;
}
