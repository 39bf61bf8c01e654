#pragma once
// Text encodings. Local text is GBK (code page 936) bytes held in std::string; UTF-16LE
// ("wide buffers", also std::string of bytes) and UTF-8 appear only at the edges.
// All functions are pure and re-entrant. This is the program's one wrapper of iconv.

#include <cstddef>
#include <string>
#include <string_view>

class QString;

namespace xq {

constexpr int kCodePageGbk = 936;
constexpr int kCodePageUtf8 = 65001;

// Wide buffer of the local text, with a terminating zero unit unless drop_terminator.
// The input ends at its first zero byte; an empty text gives an empty buffer.
std::string local_to_wide(std::string_view local, bool drop_terminator = false);
// Wide buffer (with terminator) of bytes in the given code page (936 or 65001).
std::string codepage_to_wide(std::string_view bytes, int code_page);
// The units before the first zero unit, plus one zero unit when append_terminator.
std::string cut_wide_at_zero(std::string_view wide, bool append_terminator);
// Bytes in the code page, without terminator; characters it cannot hold become "?".
std::string wide_to_codepage(std::string_view wide, int code_page = kCodePageGbk);
std::string wide_to_local(std::string_view wide);
std::string utf8_to_local(std::string_view utf8);
std::string local_to_utf8(std::string_view local);
std::string base64_encode(std::string_view bytes);
std::string md5_hex(std::string_view bytes);

// Whole-buffer conversions for the edges (file names, widgets, bulk text). Unlike the
// functions above they do not stop at a zero byte. Unconvertible characters become "?",
// invalid input bytes U+FFFD (which GBK then shows as "?").
std::string gbk_to_utf8(std::string_view gbk);
std::string utf8_to_gbk(std::string_view utf8);
// The length of the character at `p` of local text as gbk_to_utf8 reads it: 2 for a lead byte
// whose pair converts as one character, else 1 (a single byte, or a byte the conversion
// replaces on its own and resumes after). `end` is the end of the text.
size_t local_char_length(const char* p, const char* end);
// Whether the bytes are well-formed UTF-8 (the empty text is).
bool is_utf8(std::string_view bytes);
// Decode bytes of a named charset (as iconv knows it) to GBK; false when the name is unknown.
bool charset_to_gbk(std::string_view bytes, const std::string& charset, std::string& out);

// A GBK constant from a UTF-8 source literal: gbk("开始制作").
inline std::string gbk(std::string_view utf8)
{
    return utf8_to_gbk(utf8);
}

// Qt edge.
QString to_qstring(std::string_view gbk);
std::string from_qstring(const QString& text);

} // namespace xq
