#pragma once
// The feed client: one page of a category feed fetched and read into clip records.

#include "script/json_document.h"

#include <string>
#include <vector>

namespace xq {

struct FeedItem {
    std::string title; // blanks removed at both ends; empty when the member has none
    std::string url; // download address of the high-definition file; empty when missing
    long long size = 0; // bytes; 0 when missing or not a number
};

// GET of the feed URL with the session client's defaults. The reply's bytes (a leading
// byte-order mark dropped) as local text; "" when the request fails. `failure`, when given,
// receives why the platform gave no page (the transfer's failure text, or the HTTP status of
// an error reply) and is emptied when it answered.
std::string fetch_feed_text(const std::string& url, std::string* failure = nullptr);

// The clips of a page in array order; none when the text is not JSON or has no "data.data"
// array. Each member is read as JsonDocument reads "data.data[k].title" and the others on the
// parsed page, but the page is read as a stream, never held whole as a tree. `document` serves
// every page of a job: each call empties it, so no page stays behind.
std::vector<FeedItem> parse_feed_items(JsonDocument& document, const std::string& text);
std::vector<FeedItem> parse_feed_items(const std::string& text);

// The integer a text stands for: a number in decimal or script notation, truncated; any other
// text gives 0.
long long integer_of_text(const std::string& text);

} // namespace xq
