#include "download/feed_client.h"

#include "app/text_util.h"
#include "web/curl_errors.h"
#include "web/encoding.h"
#include "web/http_request.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace xq {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The session client's numbered failure texts ("711 发送请求失败!"), as opposed to an HTTP status.
bool request_failed(const std::string& status)
{
    if (status.size() < 4 || status[0] != '7' || status[3] != ' ') {
        return status.empty();
    }
    const int code = (status[1] - '0') * 10 + (status[2] - '0');
    return code >= 0 && code <= 13 && status == failure_text(static_cast<HttpFailure>(700 + code));
}

} // namespace

std::string fetch_feed_text(const std::string& url)
{
    HttpRequest request;
    request.url = url;
    HttpResult result;
    http_request(request, result);
    if (request_failed(result.status)) {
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
    std::vector<FeedItem> items;
    document.parse(text);
    const int n = document.count("data.data");
    items.reserve(static_cast<size_t>(std::max(n, 0)));
    for (int k = 0; k < n; ++k) {
        const std::string member = "data.data[" + dec(k) + "]";
        FeedItem item;
        item.title = trim_blanks(document.get_text(member + ".title"));
        item.url = document.get_text(member + ".video_info.hd.url");
        item.size = integer_of_text(document.get_text(member + ".video_info.hd.intsize"));
        items.push_back(std::move(item));
    }
    return items;
}

std::vector<FeedItem> parse_feed_items(const std::string& text)
{
    JsonDocument document;
    return parse_feed_items(document, text);
}

} // namespace xq
