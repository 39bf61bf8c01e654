/*
 * Splits, searches and rewrites HTTP header blocks and cookie texts held as GBK bytes.
 * split_header_lines cuts a block at CR LF, and the functions that normalize a block, look up a
 * value or collect cookies work on its lines. collect_set_cookies yields "a=1; b=2" text, the form
 * in which merge_cookies takes both its older and its newer cookies. Searches that could hit the
 * second byte of a GBK character step by whole characters. The functions keep no state between
 * calls.
 */
#include "web/headers.h"

#include "base/text_util.h"

#include <algorithm>
#include <vector>

namespace xq {
namespace {

constexpr std::string_view kCrLf = "\r\n";

// Changes ASCII letters only, whatever the locale, so bytes from 0x80 up stay as they are.
char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
char ascii_upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equal_nocase_at(std::string_view text, size_t at, std::string_view needle)
{
    if (at + needle.size() > text.size()) {
        return false;
    }
    for (size_t i = 0; i < needle.size(); ++i) {
        if (ascii_lower(text[at + i]) != ascii_lower(needle[i])) {
            return false;
        }
    }
    return true;
}

// "Name" of a cookie item: the text before the first "=", trimmed (the whole item trimmed
// when it has none).
std::string cookie_name(std::string_view item)
{
    size_t eq = item.find('=');
    return trim_blanks(eq == std::string_view::npos ? item : item.substr(0, eq));
}

// Splits a cookie text at "; "; a final "; " adds no empty item, and neither does an empty text.
std::vector<std::string> cookie_items(std::string_view text)
{
    std::vector<std::string> items;
    if (text.empty()) {
        return items;
    }
    // ";" and " " are below 0x40, so "; " never begins inside a GBK character.
    size_t pos = 0;
    while (true) {
        size_t at = text.find("; ", pos);
        if (at == std::string_view::npos) {
            items.emplace_back(text.substr(pos));
            break;
        }
        items.emplace_back(text.substr(pos, at - pos));
        pos = at + 2;
    }
    // Only the last empty item goes: "a=1; b=2; " gives two items, while an empty one in the
    // middle is kept.
    if (!items.empty() && items.back().empty()) {
        items.pop_back();
    }
    return items;
}

std::string join(const std::vector<std::string>& items, std::string_view sep)
{
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) {
            out.append(sep);
        }
        out.append(items[i]);
    }
    return out;
}

} // namespace

// Returns at least one line, even for an empty block, and a block that ends in CR LF gives an
// empty last line. Callers have to tolerate that line.
std::vector<std::string> split_header_lines(std::string_view block)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (true) {
        size_t at = block.find(kCrLf, pos);
        if (at == std::string_view::npos) {
            lines.emplace_back(block.substr(pos));
            return lines;
        }
        lines.emplace_back(block.substr(pos, at - pos));
        pos = at + kCrLf.size();
    }
}

// Matches are tried at character starts only, so the needle cannot match from the middle of a GBK
// character. The result is not searched again: taking "ab" out of "aabb" leaves "ab".
std::string remove_all_nocase(std::string_view text, std::string_view needle)
{
    // An empty needle would match everywhere without moving i, and the loop would not end.
    if (needle.empty()) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (equal_nocase_at(text, i, needle)) {
            i += needle.size();
            continue;
        }
        const size_t len = gbk_char_len(text, i);
        out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

size_t find_nocase(std::string_view text, std::string_view needle, size_t from)
{
    if (needle.empty()) {
        return from <= text.size() ? from : std::string_view::npos;
    }
    // Character boundaries are known only by walking from the start, so the search cannot jump
    // straight to `from`. If `from` falls inside a two-byte character, the search begins after it.
    size_t i = 0;
    while (i < from && i < text.size()) {
        i += gbk_char_len(text, i);
    }
    for (; i + needle.size() <= text.size(); i += gbk_char_len(text, i)) {
        if (equal_nocase_at(text, i, needle)) {
            return i;
        }
    }
    return std::string_view::npos;
}

bool equal_nocase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && equal_nocase_at(a, 0, b);
}

// Raises the first letter of a name and each letter after "-" and leaves the others alone:
// "content-type: x" becomes "Content-Type: x". Lines without a colon, such as "HTTP/1.1 200 OK"
// and the empty line at the end, are dropped. The result has no final CR LF.
std::string normalize_headers_block(std::string_view block)
{
    if (block.empty()) {
        return {};
    }
    std::string out;
    for (const std::string& line : split_header_lines(block)) {
        // ":" and "-" are below 0x40, so they never occur as the second byte of a GBK character.
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string name = line.substr(0, colon);
        bool piece_start = true;
        for (char& c : name) {
            if (piece_start) {
                c = ascii_upper(c);
            }
            piece_start = c == '-';
        }
        out.append(name);
        out.append(line, colon, std::string::npos);
        out.append(kCrLf);
    }
    if (out.ends_with(kCrLf)) {
        out.resize(out.size() - kCrLf.size());
    }
    return out;
}

// The name is compared with its case, so it must be spelled as in the block. The first line that
// begins with it decides the result, and later lines are not looked at.
std::string header_value(std::string_view block, std::string_view name)
{
    if (block.empty() || name.empty()) {
        return {};
    }
    for (const std::string& line : split_header_lines(block)) {
        if (line.compare(0, name.size(), name) != 0) {
            continue;
        }
        // The value begins after the last "name: " in the line, so "Location: a Location: b" gives
        // "b". It is returned untrimmed.
        const std::string key = std::string(name) + ": ";
        size_t last = std::string::npos;
        for (size_t i = 0; i + key.size() <= line.size(); i += gbk_char_len(line, i)) {
            if (line.compare(i, key.size(), key) == 0) {
                last = i;
            }
        }
        return last == std::string::npos ? std::string() : line.substr(last + key.size());
    }
    return {};
}

// Cuts at the first colon only, so "Host: a:80" gives "Host" and "a:80". Without a colon both
// parts are empty.
std::pair<std::string, std::string> split_header_line(std::string_view line)
{
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        return {};
    }
    return { trim_blanks(line.substr(0, colon)), trim_blanks(line.substr(colon + 1)) };
}

std::string collect_set_cookies(std::string_view raw_block)
{
    static constexpr std::string_view kKey = "Set-Cookie:";
    std::string result;
    if (raw_block.empty()) {
        return result;
    }
    for (const std::string& line : split_header_lines(raw_block)) {
        size_t sep = gbk_find(line, ": ");
        std::string_view name
            = sep == std::string::npos ? std::string_view() : std::string_view(line).substr(0, sep);
        if (name != "Set-Cookie") {
            continue;
        }
        std::string item;
        // With attributes present, only the text up to the first ";" counts: "Set-Cookie: a=1;
        // Path=/" gives "a=1". The key is sure to be found here, since the name before ": " has
        // just been matched.
        if (line.find(';') != std::string::npos) {
            size_t start = gbk_find(line, kKey) + kKey.size();
            size_t end = line.find(';', start);
            item = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
        } else {
            item = remove_all_nocase(line, kKey);
        }
        result.append(trim_blanks(item));
        result.append("; ");
    }
    if (result.ends_with("; ")) {
        result.resize(result.size() - 2);
    }
    return result;
}

// Newer cookies come first and win over older ones of the same name; names are compared with their
// case. Older "a=1; b=2" with newer "a=deleted; c=3" gives "c=3; b=2".
std::string merge_cookies(std::string_view older, std::string_view newer)
{
    auto prepare = [](std::string_view text) {
        std::string t = trim_blanks(text);
        // Trimming may have cut the blank of a final "; ". Putting it back lets cookie_items see
        // the separator, so "a=1;" gives the item "a=1" and not "a=1;".
        if (t.ends_with(';')) {
            t.push_back(' ');
        }
        return cookie_items(t);
    };
    const std::vector<std::string> old_items = prepare(older);
    std::vector<std::string> merged = prepare(newer);
    for (const std::string& item : old_items) {
        const std::string name = cookie_name(item);
        // Older items added so far are in merged too, so of several older cookies with one name
        // the first stays.
        bool known = std::any_of(
            merged.begin(), merged.end(), [&](const std::string& m) { return cookie_name(m) == name; });
        if (!known) {
            merged.push_back(item);
        }
    }
    // This must follow the merge: a "deleted" item first has to keep the older cookie of its name
    // out, and erasing it earlier would bring the old value back.
    std::erase_if(merged, [](const std::string& item) { return item.ends_with("=deleted"); });

    // Drops exact repeats and keeps the first of them in place. Newer items that share a name but
    // differ in value both stay.
    std::vector<std::string> unique;
    for (std::string& item : merged) {
        if (std::find(unique.begin(), unique.end(), item) == unique.end()) {
            unique.push_back(std::move(item));
        }
    }
    return join(unique, "; ");
}

} // namespace xq
