#include "download/feed_client.h"

#include "base/encoding.h"
#include "base/text_util.h"
#include "platform/memory.h"
#include "web/http_request.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace xq {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

} // namespace

std::string fetch_feed_text(const std::string& url, std::string* failure)
{
    platform::give_back_free_memory(); // what the previous page left

    HttpRequest request;
    request.url = url;
    HttpResult result;
    http_request(request, result);
    if (failure) {
        failure->clear();
        if (result.status_code == 0 || result.status_code >= 400) {
            *failure = result.status_code == 0 ? result.status : "HTTP " + result.status;
        }
    }
    if (result.status_code == 0) { // no whole response: status holds a failure text
        return {};
    }
    // The reply's bytes as they came, not a text cut at a NUL or re-decoded by a meta tag.
    std::string_view bytes = result.response_bytes;
    if (bytes.starts_with(kUtf8Bom)) {
        bytes.remove_prefix(kUtf8Bom.size());
    }
    return utf8_to_gbk(bytes);
}

long long integer_of_text(const std::string& text)
{
    const std::string t = trim_blanks(text);
    double value = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size() || std::isnan(value)) {
        return 0;
    }
    if (value >= static_cast<double>(std::numeric_limits<long long>::max())) {
        return std::numeric_limits<long long>::max();
    }
    if (value <= static_cast<double>(std::numeric_limits<long long>::min())) {
        return std::numeric_limits<long long>::min();
    }
    return static_cast<long long>(value);
}

std::vector<FeedItem> parse_feed_items(JsonDocument& document, const std::string& text)
{
    // A page can be tens of megabytes: its clips are read one by one as the text is read,
    // never as the page's whole tree, and the job's document keeps no page afterwards.
    document.initialise();
    std::vector<FeedItem> items;
    const bool ok = JsonDocument::read_elements(
        text, "data", "data",
        [&items](const JsonDocument& clip) {
            FeedItem item;
            item.title = trim_blanks(clip.get_text("title"));
            item.url = clip.get_text("video_info.hd.url");
            item.size = integer_of_text(clip.get_text("video_info.hd.intsize"));
            items.push_back(std::move(item));
        },
        [&items] { items.clear(); });
    if (!ok) {
        items.clear();
    }
    items.shrink_to_fit();
    platform::give_back_free_memory(); // what reading the page left
    return items;
}

std::vector<FeedItem> parse_feed_items(const std::string& text)
{
    JsonDocument document;
    return parse_feed_items(document, text);
}

} // namespace xq
