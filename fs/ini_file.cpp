/*
 * Holds an INI file as a list of lines, each with its own line end, so that an edit touches only
 * the lines concerned and text() returns the rest as loaded. Loading first turns marked UTF-8 or
 * UTF-16LE into GBK, the form in which everything is compared and saved. There is no index: each
 * lookup parses lines afresh, finding the section's range first and then the key within it.
 */
#include "fs/ini_file.h"

#include "base/encoding.h"
#include "base/text_util.h"
#include "fs/file_ops.h"

namespace xq {
namespace {

constexpr std::string_view kUtf8Mark("\xEF\xBB\xBF");
constexpr std::string_view kUtf16LeMark("\xFF\xFE"); // what the Windows editor saves as "Unicode"

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Going byte by byte is sound in GBK, because no trail byte has the value of a blank. The result
// points into the caller's text.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Names compare with ASCII letter case ignored, one GBK character at a time, so that a
// trail byte in the A-Z range is never folded.
bool same_name(std::string_view a, std::string_view b)
{
    // Folding case never changes the length, so names of different sizes cannot match. Equal sizes
    // also keep b[i] within bounds below.
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size();) {
        const size_t len = gbk_char_len(a, i);
        if (len == 1) {
            char x = a[i];
            char y = b[i];
            if (x >= 'A' && x <= 'Z') {
                x = static_cast<char>(x - 'A' + 'a');
            }
            if (y >= 'A' && y <= 'Z') {
                y = static_cast<char>(y - 'A' + 'a');
            }
            if (x != y) {
                return false;
            }
        } else if (a.substr(i, len) != b.substr(i, len)) {
            return false;
        }
        i += len;
    }
    return true;
}

// The views point into the parsed line and are void once that line changes.
struct ParsedLine {
    enum Kind { other, section, entry } kind = other;
    std::string_view name; // section name or key, trimmed
    std::string_view value; // raw text after "=" of an entry
    size_t value_at = 0; // offset of that text in the line
};

ParsedLine parse_line(std::string_view text)
{
    ParsedLine p;
    // Only ";" starts a comment: "#x=1" is an entry with the key "#x".
    const std::string_view s = trim(text);
    if (s.empty() || s.front() == ';') {
        return p;
    }
    if (s.front() == '[') {
        // Searched by whole characters, since "]" can be a GBK trail byte. Text after the bracket
        // is ignored.
        const size_t close = gbk_find(s, "]", 1);
        if (close != std::string_view::npos) {
            p.kind = ParsedLine::section;
            p.name = trim(s.substr(1, close - 1));
        }
        return p; // a "[" without "]" is a line of junk
    }
    // Searched in the untrimmed line, so that value_at is an offset set_value can use directly:
    // "Key = v" has "=" at 4 and value_at 5. A plain search will do, as "=" is never a trail byte.
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
        return p; // junk: a key without "=" holds nothing
    }
    p.kind = ParsedLine::entry;
    p.name = trim(text.substr(0, eq));
    p.value_at = eq + 1;
    p.value = text.substr(eq + 1);
    return p;
}

} // namespace

IniFile::IniFile(std::string_view bytes)
{
    // Declared out here because `bytes` may become a view of it and is read until the end of the
    // loop. If the UTF-16 conversion fails, the bytes are taken as they came, mark included.
    std::string converted;
    if (bytes.substr(0, kUtf8Mark.size()) == kUtf8Mark) {
        converted = utf8_to_gbk(bytes.substr(kUtf8Mark.size()));
        bytes = converted;
    } else if (bytes.substr(0, kUtf16LeMark.size()) == kUtf16LeMark
        && charset_to_gbk(bytes.substr(kUtf16LeMark.size()), "UTF-16LE", converted)) {
        bytes = converted;
    }
    size_t start = 0;
    while (start < bytes.size()) {
        const size_t lf = bytes.find('\n', start);
        if (lf == std::string_view::npos) {
            // A last line without a line feed keeps an empty end, so text() adds none.
            m_lines.push_back({ std::string(bytes.substr(start)), {} });
            break;
        }
        // The comparison with `start` keeps an empty line from looking at the byte before it,
        // which belongs to the previous line or lies before the text.
        const bool crlf = lf > start && bytes[lf - 1] == '\r';
        const size_t end = crlf ? lf - 1 : lf;
        m_lines.push_back({ std::string(bytes.substr(start, end - start)), crlf ? "\r\n" : "\n" });
        start = lf + 1;
    }
}

bool IniFile::load(const std::string& path)
{
    std::string bytes;
    // On false the object keeps its former content. A missing file counts as an empty one and
    // gives true, so settings can be built up and saved for the first time.
    if (!read_file(path, bytes)) {
        // Something that is no readable regular file (a folder, a FIFO) is not an empty file.
        if (!leads_nowhere(path)) {
            return false;
        }
        bytes.clear(); // no file yet
    }
    *this = IniFile(bytes);
    return true;
}

bool IniFile::save(const std::string& path) const
{
    // Written as GBK without a mark, even when the file was loaded as UTF-8 or UTF-16.
    return write_file_whole(path, text());
}

bool IniFile::find_section(std::string_view section, size_t& first, size_t& last) const
{
    for (size_t i = 0; i < m_lines.size(); ++i) {
        const ParsedLine p = parse_line(m_lines[i].text);
        if (p.kind != ParsedLine::section || !same_name(p.name, section)) {
            continue;
        }
        // The range runs from the line after the header up to, but not including, the next header,
        // and may be empty. Only the first section of a given name is found; later ones with the
        // same name are not looked at.
        first = i + 1;
        last = first;
        while (last < m_lines.size() && parse_line(m_lines[last].text).kind != ParsedLine::section) {
            ++last;
        }
        return true;
    }
    return false;
}

size_t IniFile::find_key(size_t first, size_t last, std::string_view key) const
{
    for (size_t i = first; i < last; ++i) {
        const ParsedLine p = parse_line(m_lines[i].text);
        if (p.kind == ParsedLine::entry && same_name(p.name, key)) {
            // The first of several equal keys wins, for reading and for writing.
            return i;
        }
    }
    return std::string::npos;
}

bool IniFile::has_key(std::string_view section, std::string_view key) const
{
    size_t first = 0;
    size_t last = 0;
    return find_section(section, first, last) && find_key(first, last, key) != std::string::npos;
}

// A missing key and an empty value both give ""; has_key tells them apart.
std::string IniFile::value(std::string_view section, std::string_view key) const
{
    size_t first = 0;
    size_t last = 0;
    if (!find_section(section, first, last)) {
        return {};
    }
    const size_t at = find_key(first, last, key);
    if (at == std::string::npos) {
        return {};
    }
    std::string_view v = trim(parse_line(m_lines[at].text).value);
    // One pair of equal quotes is removed, which keeps blanks inside them. The size test leaves a
    // lone quote character as it is.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
    }
    return std::string(v);
}

// Texts go in unchanged and no quotes are added, so a value with blanks at its ends reads back
// trimmed. Callers must keep line breaks out of all three texts and "=" out of the key.
void IniFile::set_value(std::string_view section, std::string_view key, std::string_view value)
{
    size_t first = 0;
    size_t last = 0;
    if (find_section(section, first, last)) {
        const size_t at = find_key(first, last, key);
        if (at != std::string::npos) {
            std::string& text = m_lines[at].text;
            // Replaces everything after "=", blanks and quotes included: setting b turns `Key =
            // "a"` into `Key =b`. The key's spelling and the line end stay.
            text.replace(parse_line(text).value_at, std::string::npos, value);
            return;
        }
        // After the section's last non-blank line, so blank lines before the next section
        // stay where they are.
        size_t insert_at = first;
        // With the lines "[a]", "x=1", "" and "[b]", the range is 1 to 3 and insert_at becomes 2,
        // just before the blank line.
        for (size_t i = first; i < last; ++i) {
            if (!trim(m_lines[i].text).empty()) {
                insert_at = i + 1;
            }
        }
        // The line before may be the file's last and have no line end; without one the new entry
        // would be joined to it.
        if (insert_at > 0 && m_lines[insert_at - 1].end.empty()) {
            m_lines[insert_at - 1].end = "\r\n";
        }
        std::string line(key);
        line += '=';
        line += value;
        m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(insert_at), { std::move(line), "\r\n" });
        return;
    }
    // As above, an unfinished last line must be ended before the new section's header follows.
    if (!m_lines.empty() && m_lines.back().end.empty()) {
        m_lines.back().end = "\r\n";
    }
    std::string header = "[";
    header += section;
    header += ']';
    m_lines.push_back({ std::move(header), "\r\n" });
    std::string line(key);
    line += '=';
    line += value;
    m_lines.push_back({ std::move(line), "\r\n" });
}

std::string IniFile::text() const
{
    size_t size = 0;
    for (const Line& l : m_lines) {
        size += l.text.size() + l.end.size();
    }
    std::string out;
    out.reserve(size);
    for (const Line& l : m_lines) {
        out += l.text;
        out += l.end;
    }
    return out;
}

} // namespace xq
