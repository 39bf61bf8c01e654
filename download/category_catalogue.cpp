/*
 * Joins the feed entries into one text table and answers name and URL lookups by cutting pieces
 * out of it with the same marker search.
 */
#include "download/category_catalogue.h"

#include "base/deployment.h"
#include "base/encoding.h"
#include "base/text_util.h"

namespace xq {

// Built on the first call and kept, so later calls return a reference to the same text.
const std::string& category_table()
{
    static const std::string table = [] {
        std::string t;
        for (const auto& feed : deployment::kCategoryFeeds) {
            t += gbk(feed.name) + "--" + feed.scheme + "://" + deployment::content_api_host()
                + "/content/getListV2?qdata=" + feed.token + "\r\n";
        }
        return t;
    }();
    return table;
}

std::vector<std::string> category_names()
{
    std::vector<std::string> names;
    for (const auto& line : gbk_split(category_table(), "\r\n")) {
        std::string name = text_between(line, "", "--");
        // An empty name, as from a piece without "--", is dropped.
        if (!name.empty()) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

std::string category_request_url(const std::string& name)
{
    // The URL runs up to its line's CR LF, so the last line needs one too.
    return text_between(category_table(), name + "--", "\r\n");
}

std::string text_between(const std::string& text, std::string left, std::string right)
{
    left = replace_all(std::move(left), quote_placeholder(), "\"");
    right = replace_all(std::move(right), quote_placeholder(), "\"");
    if (text.empty()) {
        return {};
    }
    const size_t at = gbk_find(text, left);
    if (at == std::string::npos) {
        return {};
    }
    const size_t start = at + left.size();
    // The right marker is searched from the character after the left marker.
    const size_t end = gbk_find(text, right, start);
    if (end == std::string::npos) {
        return {};
    }
    // For the text "a--b" plus CR LF, with markers "a--" and CR LF, start is 3 and end is 4, which
    // gives "b".
    return text.substr(start, end - start);
}

} // namespace xq
