#pragma once
// Small helpers on local (GBK) text shared by every subsystem.

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace xq {

// Length in bytes of the GBK character starting at text[i] (1 or 2).
size_t gbk_char_len(std::string_view text, size_t i);
// First occurrence of `needle` at or after `from` that starts on a character boundary.
// `from` must itself be a character boundary.
size_t gbk_find(std::string_view text, std::string_view needle, size_t from = 0);
// Splits at every occurrence of `sep`, scanning by whole GBK characters.
std::vector<std::string> gbk_split(std::string_view text, std::string_view sep);
// Replaces every occurrence (byte-wise, left to right).
std::string replace_all(std::string text, std::string_view from, std::string_view to);
// Removes ASCII spaces and full-width spaces (GBK A1 A1) at both ends.
std::string trim_blanks(std::string_view text);
// The stored placeholder for a double quote inside texts: "#引号" in GBK.
const std::string& quote_placeholder();
// "2024年5月6日7时8分9秒", trailing zero time parts dropped.
std::string datetime_text(const std::tm& local_time);
// Decimal text of a number.
std::string dec(long long n);

// The most bytes of a failure reason (an outside program's words, a reason read from the
// record) that the program keeps, prints, shows or serves.
inline constexpr size_t kReasonBytes = 2048;
// `text` when it holds at most `max_bytes` bytes; otherwise its beginning, cut at a whole GBK
// character, followed by the mark "…（已截断）", all within `max_bytes` (at least 16).
std::string bounded_text(std::string_view text, size_t max_bytes = kReasonBytes);

} // namespace xq
