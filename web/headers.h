#pragma once
// Text operations on header blocks and cookie texts, shared by both web clients.
//
// A header block is local text of lines separated by CR LF, each "Name: value". A cookie text
// is a list of name=value items separated by "; ". All functions are pure and re-entrant; empty
// input gives empty output.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xq {

// Rewrites the block with every header name capitalised piece by piece ("x-requested-with"
// becomes "X-Requested-With"; only the first letter of each piece changes). Lines without ":"
// are dropped; the result has no CR LF at its end.
std::string normalize_headers_block(std::string_view block);

// Value of the first line that begins with `name` (case-sensitive): the text after the last
// "name: " of that line, or empty when there is no such line or the colon is not followed by
// a space.
std::string header_value(std::string_view block, std::string_view name);

// Name (before the first ":") and value (after it), both trimmed; empty and empty when the
// line has no ":".
std::pair<std::string, std::string> split_header_line(std::string_view line);

// The leading name=value of every "Set-Cookie" line of a raw response header block, joined by
// "; " in the order of the lines. The header name is matched exactly.
std::string collect_set_cookies(std::string_view raw_block);

// Newer cookies first, then the older ones whose names the newer text does not carry; items
// ending in "=deleted" are removed, and so are exact duplicates.
std::string merge_cookies(std::string_view older, std::string_view newer);

// The lines of a block, split at every CR LF (which never occurs inside a GBK character).
std::vector<std::string> split_header_lines(std::string_view block);

// The text with every occurrence of `needle` (ASCII, without regard to case) removed.
std::string remove_all_nocase(std::string_view text, std::string_view needle);

// Position of `needle` (ASCII, compared without regard to case) in local text at or after
// `from`, starting only on character boundaries; npos when absent.
size_t find_nocase(std::string_view text, std::string_view needle, size_t from = 0);
inline bool contains_nocase(std::string_view text, std::string_view needle)
{
    return find_nocase(text, needle) != std::string_view::npos;
}
// Equal texts, ASCII letters compared without regard to case (header names, charset names).
bool equal_nocase(std::string_view a, std::string_view b);

} // namespace xq
