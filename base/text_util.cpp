/*
 * Helpers for GBK byte strings, where a character takes one or two bytes. gbk_char_len decides
 * where a character ends; searching, splitting, trimming and cutting step by it, so they do not
 * start or stop inside a pair. replace_all is the exception and compares plain bytes. The
 * functions keep no state beyond constants built on first use.
 */
#include "base/text_util.h"

#include "base/encoding.h"

namespace xq {

size_t gbk_char_len(std::string_view text, size_t i)
{
    const auto lead = static_cast<unsigned char>(text[i]);
    // A lead byte at the very end counts as one byte, so a walk over a truncated text still ends
    // exactly at its size.
    if (lead >= 0x81 && lead <= 0xFE && i + 1 < text.size()) {
        const auto trail = static_cast<unsigned char>(text[i + 1]);
        if (trail >= 0x40 && trail <= 0xFE && trail != 0x7F) {
            return 2;
        }
    }
    return 1;
}

size_t gbk_find(std::string_view text, std::string_view needle, size_t from)
{
    if (needle.empty()) {
        return from <= text.size() ? from : std::string_view::npos;
    }
    // `from` is a character boundary (the start, or the end of an earlier match), so the
    // scan starts there and a split stays linear.
    for (size_t i = from; i + needle.size() <= text.size(); i += gbk_char_len(text, i)) {
        if (text.compare(i, needle.size(), needle) == 0) {
            return i;
        }
    }
    return std::string_view::npos;
}

std::vector<std::string> gbk_split(std::string_view text, std::string_view sep)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t at = gbk_find(text, sep, start);
        // An empty `sep` is found at `start` itself and would never advance the loop, so the whole
        // text becomes one part. "a,b," split at "," gives "a", "b" and "".
        if (at == std::string_view::npos || sep.empty()) {
            parts.emplace_back(text.substr(start));
            return parts;
        }
        parts.emplace_back(text.substr(start, at - start));
        start = at + sep.size();
    }
}

std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    if (from.empty()) {
        return text;
    }
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (true) {
        size_t at = text.find(from, pos);
        if (at == std::string::npos) {
            out.append(text, pos, std::string::npos);
            return out;
        }
        out.append(text, pos, at - pos);
        out.append(to);
        // The search resumes behind the match in the source, so inserted text is not searched
        // again: "aaa" with "aa" to "a" gives "aa".
        pos = at + from.size();
    }
}

std::string trim_blanks(std::string_view text)
{
    static const std::string_view kFullWidth("\xA1\xA1", 2);
    // Walk by characters so that the A1 A1 pair is only taken on a character boundary.
    size_t begin = 0;
    while (begin < text.size()) {
        if (text[begin] == ' ') {
            ++begin;
        } else if (text.substr(begin, 2) == kFullWidth) {
            begin += 2;
        } else {
            break;
        }
    }
    // The end is found by walking forward, because from the back an A1 could equally be the second
    // byte of another character.
    size_t end = begin; // one past the last character that is not a blank
    for (size_t i = begin; i < text.size();) {
        const size_t len = gbk_char_len(text, i);
        const std::string_view ch = text.substr(i, len);
        i += len;
        if (ch != " " && ch != kFullWidth) {
            end = i;
        }
    }
    return std::string(text.substr(begin, end - begin));
}

const std::string& quote_placeholder()
{
    static const std::string placeholder = gbk("#引号");
    return placeholder;
}

std::string dec(long long n)
{
    return std::to_string(n);
}

std::string bounded_text(std::string_view text, size_t max_bytes)
{
    if (text.size() <= max_bytes) {
        return std::string(text);
    }
    static const std::string mark = gbk("…（已截断）");
    const size_t room = max_bytes > mark.size() ? max_bytes - mark.size() : 0;
    size_t end = 0;
    while (end < text.size()) {
        const size_t next = end + gbk_char_len(text, end);
        // With 4 bytes of room, a one-byte character and then pairs end at 1, 3 and 5, so 3 bytes
        // are kept.
        if (next > room) {
            break;
        }
        end = next;
    }
    return std::string(text.substr(0, end)) + mark;
}

std::string datetime_text(const std::tm& t)
{
    // tm_year counts from 1900 and tm_mon from 0: 124 and 4 give 2024 and 5.
    std::string s
        = dec(t.tm_year + 1900) + gbk("年") + dec(t.tm_mon + 1) + gbk("月") + dec(t.tm_mday) + gbk("日");
    if (t.tm_hour == 0 && t.tm_min == 0 && t.tm_sec == 0) {
        return s;
    }
    s += dec(t.tm_hour) + gbk("时");
    // Only trailing zeros go: 7:00:09 still shows its 0 minutes.
    if (t.tm_min == 0 && t.tm_sec == 0) {
        return s;
    }
    s += dec(t.tm_min) + gbk("分");
    if (t.tm_sec == 0) {
        return s;
    }
    return s + dec(t.tm_sec) + gbk("秒");
}

} // namespace xq
