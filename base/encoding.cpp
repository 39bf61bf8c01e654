#include "base/encoding.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <iconv.h>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace xq {
namespace {

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1); // what iconv_open gives on failure

constexpr const char* iconv_name(int code_page)
{
    switch (code_page) {
    case kCodePageUtf8:
        return "UTF-8";
    case 1200:
        return "UTF-16LE";
    default:
        return "CP936";
    }
}

bool equal_nocase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

bool is_utf8_name(std::string_view name)
{
    return equal_nocase(name, "UTF-8") || equal_nocase(name, "UTF8");
}

// Targets that write ASCII as itself, so ASCII input needs no converter.
bool ascii_target(std::string_view name)
{
    return equal_nocase(name, "CP936") || is_utf8_name(name);
}

// The length of the well-formed UTF-8 sequence at `p` (1 to 4), or 0 when the byte there
// starts none. `cut_off` tells whether the bytes up to the end of the input are the beginning
// of a well-formed sequence.
size_t utf8_sequence(const unsigned char* p, size_t left, bool& cut_off)
{
    cut_off = false;
    const unsigned char c = p[0];
    if (c < 0x80) {
        return 1;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        lo = c == 0xE0 ? 0xA0 : 0x80;
        hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        lo = c == 0xF0 ? 0x90 : 0x80;
        hi = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    for (size_t i = 1; i < len; ++i) {
        if (i >= left) {
            cut_off = true;
            return 0;
        }
        const unsigned char b = p[i];
        if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) {
            return 0;
        }
    }
    return len;
}

// Converts the bytes of one character alone through `cd` into `out` and resets `cd` for the
// next; the number of bytes written, or nullopt when iconv did not take all of the input.
std::optional<size_t> convert_alone(iconv_t cd, std::string_view in, char* out, size_t out_size)
{
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    char* dst = out;
    size_t dst_left = out_size;
    const bool all = iconv(cd, &src, &src_left, &dst, &dst_left) != static_cast<size_t>(-1) && src_left == 0;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (!all) {
        return std::nullopt;
    }
    return out_size - dst_left;
}

// Unicode to GBK, one entry per code point: the GBK bytes iconv gives for that character alone
// (one byte below 0x100, else lead and trail byte), kUnmapped, or kDropped for the characters
// iconv leaves out without a word (the tag characters U+E0000 to U+E007F). GBK is stateless, so a
// character converts the same alone as inside a text, and a table lookup per character costs
// the same whatever the text holds; iconv, by contrast, converts a whole buffer again up to
// each character it cannot map. Pages of 256 code points are filled on first use, one at a
// time through one converter kept open (opening one loads and unloads iconv's GBK module each
// time), and then kept for the life of the process; readers take a published page without a
// lock.
class GbkTable {
public:
    static constexpr std::uint16_t kUnmapped = 0xFFFF;
    static constexpr std::uint16_t kDropped = 0xFFFE; // no GBK code: FF is no lead byte

    static GbkTable& instance()
    {
        static GbkTable* table = new GbkTable; // never freed: conversions may run during exit
        return *table;
    }

    // The entry of a Unicode scalar value (below 0x110000).
    std::uint16_t at(std::uint32_t cp)
    {
        const std::uint16_t* page = m_pages[cp >> 8].load(std::memory_order_acquire);
        if (!page) {
            page = fill(cp >> 8);
        }
        return page[cp & 0xFF];
    }

    // Writes the GBK bytes of `cp`, or "?" when GBK cannot hold it; returns the end.
    char* put(std::uint32_t cp, char* d)
    {
        const std::uint16_t v = at(cp);
        if (v == kUnmapped) {
            *d++ = '?';
        } else if (v == kDropped) {
        } else if (v < 0x100) {
            *d++ = static_cast<char>(v);
        } else {
            *d++ = static_cast<char>(v >> 8);
            *d++ = static_cast<char>(v & 0xFF);
        }
        return d;
    }

private:
    GbkTable() = default;

    const std::uint16_t* fill(std::uint32_t page_index)
    {
        const std::lock_guard<std::mutex> lock(m_fill_mutex);
        if (const std::uint16_t* done = m_pages[page_index].load(std::memory_order_acquire)) {
            return done; // filled by another thread meanwhile
        }
        auto* page = new std::uint16_t[256];
        std::fill(page, page + 256, kUnmapped);
        if (m_cd == kNoConverter) {
            m_cd = iconv_open("CP936", "UTF-8");
        }
        const iconv_t cd = m_cd;
        if (cd != kNoConverter) {
            for (std::uint32_t low = 0; low < 256; ++low) {
                const std::uint32_t cp = page_index << 8 | low;
                if (cp >= 0xD800 && cp < 0xE000) {
                    continue; // no character
                }
                char in[4];
                size_t in_len = 0;
                if (cp < 0x80) {
                    in[in_len++] = static_cast<char>(cp);
                } else if (cp < 0x800) {
                    in[in_len++] = static_cast<char>(0xC0 | (cp >> 6));
                    in[in_len++] = static_cast<char>(0x80 | (cp & 0x3F));
                } else if (cp < 0x10000) {
                    in[in_len++] = static_cast<char>(0xE0 | (cp >> 12));
                    in[in_len++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    in[in_len++] = static_cast<char>(0x80 | (cp & 0x3F));
                } else {
                    in[in_len++] = static_cast<char>(0xF0 | (cp >> 18));
                    in[in_len++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                    in[in_len++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    in[in_len++] = static_cast<char>(0x80 | (cp & 0x3F));
                }
                char buf[8];
                const std::optional<size_t> produced = convert_alone(cd, { in, in_len }, buf, sizeof buf);
                if (produced == 0u) {
                    page[low] = kDropped;
                } else if (produced == 1u) {
                    page[low] = static_cast<unsigned char>(buf[0]);
                } else if (produced == 2u) {
                    page[low] = static_cast<std::uint16_t>(
                        static_cast<unsigned char>(buf[0]) << 8 | static_cast<unsigned char>(buf[1]));
                }
            }
        }
        m_pages[page_index].store(page, std::memory_order_release);
        return page;
    }

    std::array<std::atomic<const std::uint16_t*>, 0x1100> m_pages {}; // written under m_fill_mutex
    std::mutex m_fill_mutex; // guards m_cd and the filling of pages
    iconv_t m_cd = kNoConverter;
};

// GBK to Unicode: for each byte from 0x80 up, the character iconv reads from that byte alone,
// and for each byte pair it starts, the character iconv reads from the pair (kInvalid where
// iconv reads none). A byte below 0x80 is ASCII. GBK is stateless, so a character reads the
// same alone as inside a text; iconv, by contrast, costs the opening of a converter (loading
// and unloading its GBK module) for every text, which dwarfs the conversion of a short one.
// Rows (one lead byte each) are filled on first use through one converter kept open and then
// kept for the life of the process; readers take a published row without a lock.
class GbkDecodeTable {
public:
    static constexpr std::uint32_t kInvalid = 0xFFFFFFFF;

    static GbkDecodeTable& instance()
    {
        static GbkDecodeTable* table = new GbkDecodeTable; // never freed: conversions may run during exit
        return *table;
    }

    // The character at `p` (before `end`) as iconv reads it: its code point and its length in
    // bytes, or kInvalid and 1 where iconv stops at the byte (bad input, or a lead byte cut off
    // by the end of the text).
    std::uint32_t read(const unsigned char* p, const unsigned char* end, size_t& length)
    {
        length = 1;
        if (p[0] < 0x80) {
            return p[0];
        }
        const Row& row = this->row(p[0]);
        if (row.alone != kInvalid) {
            return row.alone;
        }
        if (end - p < 2 || row.pair[p[1]] == kInvalid) {
            return kInvalid;
        }
        length = 2;
        return row.pair[p[1]];
    }

private:
    struct Row {
        std::uint32_t alone = kInvalid;
        std::array<std::uint32_t, 256> pair {};
    };

    GbkDecodeTable() = default;

    const Row& row(unsigned char lead)
    {
        const Row* row = m_rows[lead - 0x80].load(std::memory_order_acquire);
        return row ? *row : fill(lead);
    }

    // The character iconv reads from all of `bytes` (exactly one), or kInvalid.
    static std::uint32_t character(iconv_t cd, std::string_view bytes)
    {
        unsigned char buf[8];
        if (convert_alone(cd, bytes, reinterpret_cast<char*>(buf), sizeof buf) != 4u) {
            return kInvalid;
        }
        return buf[0] | static_cast<std::uint32_t>(buf[1]) << 8 | static_cast<std::uint32_t>(buf[2]) << 16
            | static_cast<std::uint32_t>(buf[3]) << 24;
    }

    const Row& fill(unsigned char lead)
    {
        const std::lock_guard<std::mutex> lock(m_fill_mutex);
        if (const Row* done = m_rows[lead - 0x80].load(std::memory_order_acquire)) {
            return *done; // filled by another thread meanwhile
        }
        auto* row = new Row;
        row->pair.fill(kInvalid);
        if (m_cd == kNoConverter) {
            m_cd = iconv_open("UTF-32LE", "CP936");
        }
        if (m_cd != kNoConverter) {
            const char alone = static_cast<char>(lead);
            row->alone = character(m_cd, { &alone, 1 });
            if (row->alone == kInvalid) { // a byte of its own is never the start of a pair
                for (int trail = 0; trail < 0x100; ++trail) {
                    const char pair[2] = { static_cast<char>(lead), static_cast<char>(trail) };
                    row->pair[static_cast<size_t>(trail)] = character(m_cd, { pair, 2 });
                }
            }
        }
        m_rows[lead - 0x80].store(row, std::memory_order_release);
        return *row;
    }

    std::array<std::atomic<const Row*>, 0x80> m_rows {}; // written under m_fill_mutex
    std::mutex m_fill_mutex; // guards m_cd and the filling of rows
    iconv_t m_cd = kNoConverter;
};

// GBK to UTF-8 or UTF-16LE (`Utf16`) through the table: each byte where iconv stops becomes one
// U+FFFD, and the conversion resumes at the next byte, as the general converter below does.
// Written through a small buffer, so a long text is never sized for its worst case.
template <bool Utf16> void gbk_to_unicode_table(std::string_view in, std::string& out)
{
    GbkDecodeTable& table = GbkDecodeTable::instance();
    out.clear();
    out.reserve(Utf16 ? in.size() * 2 : in.size() + in.size() / 2 + 16);
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const auto* const end = p + in.size();
    char buf[1024];
    size_t used = 0;
    const auto unit = [&](std::uint32_t u) {
        buf[used++] = static_cast<char>(u & 0xFF);
        buf[used++] = static_cast<char>(u >> 8);
    };
    while (p != end) {
        if (used > sizeof buf - 8) {
            out.append(buf, used);
            used = 0;
        }
        size_t length = 1;
        std::uint32_t cp = table.read(p, end, length);
        p += length;
        if (cp == GbkDecodeTable::kInvalid) {
            cp = 0xFFFD;
        }
        if constexpr (Utf16) {
            if (cp < 0x10000) {
                unit(cp);
            } else {
                unit(0xD800 + ((cp - 0x10000) >> 10));
                unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
            }
        } else if (cp < 0x80) {
            buf[used++] = static_cast<char>(cp);
        } else if (cp < 0x800) {
            buf[used++] = static_cast<char>(0xC0 | (cp >> 6));
            buf[used++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            buf[used++] = static_cast<char>(0xE0 | (cp >> 12));
            buf[used++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            buf[used++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            buf[used++] = static_cast<char>(0xF0 | (cp >> 18));
            buf[used++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            buf[used++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            buf[used++] = static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    out.append(buf, used);
}

// Continuation bytes, C0, C1 and F5 to FF never start a UTF-8 sequence.
bool never_starts(unsigned char c)
{
    return c >= 0x80 && (c < 0xC2 || c > 0xF4);
}

// UTF-8 to GBK through the table. Every byte that starts no well-formed sequence becomes one
// "?", a bad lead byte (or a sequence cut off by the end of the input) one "?" in all, like the
// substitution of the general converter below. GBK needs at most as many bytes as UTF-8 for
// every character, so the result fits the input's size.
void utf8_to_gbk_table(std::string_view in, std::string& out)
{
    GbkTable& table = GbkTable::instance();
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const size_t n = in.size();
    out.resize(n);
    char* const begin = out.data();
    char* d = begin;
    size_t pos = 0;
    while (pos < n) {
        const unsigned char c = p[pos];
        if (c < 0x80) {
            *d++ = static_cast<char>(c);
            ++pos;
            continue;
        }
        bool cut_off = false;
        const size_t len = utf8_sequence(p + pos, n - pos, cut_off);
        if (len == 2) {
            d = table.put((c & 0x1Fu) << 6 | (p[pos + 1] & 0x3Fu), d);
        } else if (len == 3) {
            d = table.put((c & 0x0Fu) << 12 | (p[pos + 1] & 0x3Fu) << 6 | (p[pos + 2] & 0x3Fu), d);
        } else if (len == 4) {
            d = table.put((c & 0x07u) << 18 | (p[pos + 1] & 0x3Fu) << 12 | (p[pos + 2] & 0x3Fu) << 6
                    | (p[pos + 3] & 0x3Fu),
                d);
        } else {
            *d++ = '?';
            pos = cut_off ? n : pos + 1;
            continue;
        }
        pos += len;
    }
    out.resize(static_cast<size_t>(d - begin));
}

// UTF-16LE units to GBK through the table: a surrogate pair is one character, a lone surrogate
// one "?", and a unit cut off by the end of the input (an odd last byte, with a high surrogate
// before it when there is one) one "?" in all. Two bytes of input give at most two of output.
void utf16_to_gbk_table(std::string_view in, std::string& out)
{
    GbkTable& table = GbkTable::instance();
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const size_t n = in.size() & ~size_t { 1 };
    bool cut_off = in.size() != n;
    out.resize(in.size());
    char* const begin = out.data();
    char* d = begin;
    for (size_t pos = 0; pos < n; pos += 2) {
        const std::uint32_t u = p[pos] | static_cast<std::uint32_t>(p[pos + 1]) << 8;
        if (u < 0x80) {
            *d++ = static_cast<char>(u);
        } else if (u < 0xD800 || u >= 0xE000) {
            d = table.put(u, d);
        } else if (u < 0xDC00 && pos + 3 < n) {
            const std::uint32_t low = p[pos + 2] | static_cast<std::uint32_t>(p[pos + 3]) << 8;
            if (low >= 0xDC00 && low < 0xE000) {
                d = table.put(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), d);
                pos += 2;
            } else {
                *d++ = '?';
            }
        } else {
            *d++ = '?';
            cut_off = cut_off && u >= 0xDC00; // a high surrogate at the end takes the odd byte with it
        }
    }
    if (cut_off) {
        *d++ = '?';
    }
    out.resize(static_cast<size_t>(d - begin));
}

// The converter of one conversion, closed with it. Invalid (kNoConverter) when iconv knows no
// such pair. Each conversion opens its own: a converter shared by conversions would carry one
// conversion's state into another.
class Converter {
public:
    Converter(const char* to, const char* from)
        : m_cd(iconv_open(to, from))
    {
    }
    ~Converter()
    {
        if (m_cd != kNoConverter) {
            iconv_close(m_cd);
        }
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    iconv_t get() const { return m_cd; }

private:
    const iconv_t m_cd;
};

// One conversion: one converter for the text and, taken only when input turns out bad, one
// more to tell bad input from characters the target cannot hold. Bytes the source charset
// does not accept are replaced by `bad_input` (already in the target charset), characters the
// target cannot hold by `unmappable`.
class Conversion {
public:
    Conversion(const char* from, const char* to, std::string_view bad_input, std::string_view unmappable)
        : m_from(from)
        , m_to(to)
        , m_bad_input(bad_input)
        , m_unmappable(unmappable)
        , m_converter(to, from)
        , m_cd(m_converter.get())
    {
    }
    Conversion(const Conversion&) = delete;
    Conversion& operator=(const Conversion&) = delete;

    bool ok() const { return m_cd != kNoConverter; }

    void run(std::string_view in, std::string& out)
    {
        out.clear();
        out.reserve(in.size() + in.size() / 2 + 16);
        if (is_utf8_name(m_from)) {
            run_utf8(in, out);
        } else {
            run_any(in, out);
        }
        // Flush any shift state.
        char chunk[64];
        char* dst = chunk;
        size_t dst_left = sizeof chunk;
        iconv(m_cd, nullptr, nullptr, &dst, &dst_left);
        out.append(chunk, sizeof chunk - dst_left);
    }

private:
    // Converts as much of `in` as iconv takes; returns the bytes consumed and sets `err` to
    // iconv's error (0 when everything was converted).
    size_t feed(std::string_view in, std::string& out, int& err)
    {
        char chunk[64 * 1024];
        char* src = const_cast<char*>(in.data());
        size_t left = in.size();
        err = 0;
        while (left > 0) {
            char* dst = chunk;
            size_t dst_left = sizeof chunk;
            const size_t r = iconv(m_cd, &src, &left, &dst, &dst_left);
            const int e = errno;
            out.append(chunk, sizeof chunk - dst_left);
            if (r == static_cast<size_t>(-1) && e != E2BIG) {
                err = e;
                break;
            }
        }
        return in.size() - left;
    }

    // UTF-8 input is checked here: every bad byte becomes the substitution character written in
    // UTF-8 (when it has such a form), and the cleaned text goes to iconv in blocks of 64 KiB,
    // so bad input costs no extra iconv calls. Blocks of plain ASCII skip iconv altogether
    // when the target writes ASCII as itself.
    void run_utf8(std::string_view in, std::string& out)
    {
        constexpr size_t kBlock = 64 * 1024;
        const auto* p = reinterpret_cast<const unsigned char*>(in.data());
        const size_t n = in.size();
        const bool ascii_as_is = ascii_target(m_to);
        const std::string_view bad = bad_input_as_utf8();
        std::string block;
        block.reserve(kBlock + 64);
        bool block_ascii = true;
        auto flush = [&] {
            if (block_ascii && ascii_as_is) {
                out.append(block);
            } else {
                convert_valid_utf8(block, out);
            }
            block.clear();
            block_ascii = true;
        };
        // Plain ASCII (and "?") goes straight to the result while no converted text waits.
        const auto direct = [&] { return block.empty() && ascii_as_is; };
        auto substitute = [&](size_t count) {
            if (bad.empty()) {
                flush();
                for (size_t i = 0; i < count; ++i) {
                    out.append(m_bad_input);
                }
                return;
            }
            if (bad.size() == 1) {
                (direct() ? out : block).append(count, bad[0]);
                return;
            }
            block_ascii = false;
            for (size_t i = 0; i < count; ++i) {
                block.append(bad);
            }
        };
        size_t pos = 0;
        while (pos < n) {
            if (block.size() >= kBlock) {
                flush();
            }
            const size_t start = pos;
            const size_t stop = std::min(n, pos + kBlock);
            // A run of well-formed text, taken whole.
            bool non_ascii = false;
            while (pos < stop) {
                if (p[pos] < 0x80) {
                    ++pos;
                    continue;
                }
                bool cut_off = false;
                const size_t len = utf8_sequence(p + pos, n - pos, cut_off);
                if (len == 0) {
                    break;
                }
                non_ascii = true;
                pos += len;
            }
            if (pos > start) {
                const std::string_view run = in.substr(start, pos - start);
                if (!non_ascii && direct()) {
                    out.append(run);
                } else {
                    block.append(run);
                    block_ascii = block_ascii && !non_ascii;
                }
                continue;
            }
            if (never_starts(p[pos])) {
                while (pos < stop && never_starts(p[pos])) {
                    ++pos;
                }
                substitute(pos - start);
                continue;
            }
            // A bad lead byte, or a sequence cut off by the end (one substitution in all).
            bool cut_off = false;
            utf8_sequence(p + pos, n - pos, cut_off);
            substitute(1);
            pos = cut_off ? n : pos + 1;
        }
        flush();
    }

    // The substitution for bad input as UTF-8 text that converts to exactly `m_bad_input`
    // ("?" or U+FFFD in UTF-16LE), or empty when it has no such form here.
    std::string_view bad_input_as_utf8() const
    {
        if (m_bad_input == "?") {
            return "?";
        }
        if (m_bad_input == std::string_view("\xFD\xFF", 2) && std::string_view(m_to) == "UTF-16LE") {
            return "\xEF\xBF\xBD";
        }
        if (m_bad_input == "\xEF\xBF\xBD" && is_utf8_name(m_to)) {
            return "\xEF\xBF\xBD";
        }
        return {};
    }

    // Well-formed UTF-8: iconv stops only at characters the target cannot hold (or that it
    // refuses itself), each replaced as one character.
    void convert_valid_utf8(std::string_view run, std::string& out)
    {
        while (!run.empty()) {
            int err = 0;
            const size_t used = feed(run, out, err);
            run.remove_prefix(used);
            if (err == 0 || run.empty()) {
                return;
            }
            bool cut_off = false;
            const size_t len = std::max<size_t>(
                utf8_sequence(reinterpret_cast<const unsigned char*>(run.data()), run.size(), cut_off), 1);
            out.append(m_unmappable);
            run.remove_prefix(std::min(len, run.size()));
            iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        }
    }

    // Any other source charset: iconv finds the bad input; the probe converter (to UTF-32)
    // tells whether the next character is valid, so only the target could not hold it. iconv
    // converts its whole buffer again up to each place where it stops, so after a stop the
    // input goes to it in a small window, which doubles with every window converted whole:
    // each stop costs a few bytes of work, and clean text still goes in blocks of 64 KiB.
    void run_any(std::string_view in, std::string& out)
    {
        constexpr size_t kSmallWindow = 16;
        constexpr size_t kLargeWindow = 64 * 1024;
        // A bad UTF-16 unit is two bytes; skipping one would misalign the rest of the input.
        const size_t unit = std::string_view(m_from) == "UTF-16LE" ? 2 : 1;
        size_t window = kLargeWindow;
        while (!in.empty()) {
            const bool whole = window >= in.size();
            int err = 0;
            in.remove_prefix(feed(in.substr(0, std::min(window, in.size())), out, err));
            if (err == 0) {
                window = std::min(window * 2, kLargeWindow);
                continue;
            }
            if (err == EINVAL && !whole) {
                // A character runs past the window: a larger one takes it whole.
                window *= 2;
                continue;
            }
            window = kSmallWindow;
            std::string_view replacement = m_bad_input;
            size_t skip = std::min(unit, in.size());
            if (err == EILSEQ) {
                if (const size_t len = valid_character(in)) {
                    replacement = m_unmappable;
                    skip = len;
                }
            } else if (err == EINVAL) {
                // Incomplete sequence at the end of the input.
                skip = in.size();
            }
            out.append(replacement);
            in.remove_prefix(skip);
            iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        }
    }

    // The length of a valid character of the source charset at the start of `in`, or 0.
    size_t valid_character(std::string_view in)
    {
        if (!m_probe) {
            m_probe.emplace("UTF-32LE", m_from);
        }
        if (m_probe->get() == kNoConverter) {
            return 0;
        }
        for (size_t len = 1; len <= std::min<size_t>(in.size(), 6); ++len) {
            char buf[8];
            if (convert_alone(m_probe->get(), in.substr(0, len), buf, 4)) {
                return len;
            }
        }
        return 0;
    }

    const char* m_from;
    const char* m_to;
    std::string_view m_bad_input;
    std::string_view m_unmappable;
    Converter m_converter;
    iconv_t m_cd;
    std::optional<Converter> m_probe; // opened at the first bad input
};

// One conversion with iconv; false when iconv does not know a charset.
bool convert(std::string_view in, const char* from, const char* to, std::string_view bad_input,
    std::string_view unmappable, std::string& out)
{
    // Every character GBK reads is one Unicode holds, so only the substitution for bad input
    // matters: U+FFFD.
    if (equal_nocase(from, "CP936")) {
        if (is_utf8_name(to) && bad_input == "\xEF\xBF\xBD") {
            gbk_to_unicode_table<false>(in, out);
            return true;
        }
        if (std::string_view(to) == "UTF-16LE" && bad_input == std::string_view("\xFD\xFF", 2)) {
            gbk_to_unicode_table<true>(in, out);
            return true;
        }
    }
    if (equal_nocase(to, "CP936") && bad_input == "?" && unmappable == "?") {
        if (is_utf8_name(from)) {
            utf8_to_gbk_table(in, out);
            return true;
        }
        if (std::string_view(from) == "UTF-16LE") {
            utf16_to_gbk_table(in, out);
            return true;
        }
    }
    Conversion conversion(from, to, bad_input, unmappable);
    if (!conversion.ok()) {
        return false;
    }
    conversion.run(in, out);
    return true;
}

std::string_view before_zero(std::string_view s)
{
    size_t z = s.find('\0');
    return z == std::string_view::npos ? s : s.substr(0, z);
}

std::string_view before_zero_unit(std::string_view wide)
{
    for (size_t i = 0; i + 1 < wide.size(); i += 2) {
        if (wide[i] == 0 && wide[i + 1] == 0) {
            return wide.substr(0, i);
        }
    }
    return wide.substr(0, wide.size() & ~size_t { 1 });
}

const std::string kUtf16Replacement("\xFD\xFF", 2); // U+FFFD in UTF-16LE
const std::string kUtf16Question("?\0", 2);

} // namespace

bool is_utf8(std::string_view bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t pos = 0; pos < bytes.size();) {
        bool cut_off = false;
        const size_t len = utf8_sequence(p + pos, bytes.size() - pos, cut_off);
        if (len == 0) {
            return false;
        }
        pos += len;
    }
    return true;
}

std::string codepage_to_wide(std::string_view bytes, int code_page)
{
    std::string_view text = before_zero(bytes);
    if (text.empty()) {
        return {};
    }
    std::string out;
    convert(text, iconv_name(code_page), "UTF-16LE", kUtf16Replacement, kUtf16Question, out);
    out.append(2, '\0');
    return out;
}

std::string local_to_wide(std::string_view local, bool drop_terminator)
{
    std::string wide = codepage_to_wide(local, kCodePageGbk);
    return drop_terminator ? cut_wide_at_zero(wide, false) : wide;
}

std::string cut_wide_at_zero(std::string_view wide, bool append_terminator)
{
    if (wide.size() < 2) {
        return {};
    }
    std::string_view units = before_zero_unit(wide);
    if (units.empty()) {
        return {};
    }
    std::string out(units);
    if (append_terminator) {
        out.append(2, '\0');
    }
    return out;
}

std::string wide_to_codepage(std::string_view wide, int code_page)
{
    std::string_view units = before_zero_unit(wide);
    if (units.empty()) {
        return {};
    }
    std::string out;
    const std::string_view bad = code_page == kCodePageUtf8 ? std::string_view("\xEF\xBF\xBD") : "?";
    convert(units, "UTF-16LE", iconv_name(code_page), bad, "?", out);
    return out;
}

std::string wide_to_local(std::string_view wide)
{
    return wide_to_codepage(wide, kCodePageGbk);
}

// The same bytes as through a wide buffer (bad input becomes U+FFFD there, which GBK shows as
// "?"), without the buffer twice the size of the text.
std::string utf8_to_local(std::string_view utf8)
{
    std::string out;
    utf8_to_gbk_table(before_zero(utf8), out);
    return out;
}

std::string local_to_utf8(std::string_view local)
{
    return wide_to_codepage(local_to_wide(local), kCodePageUtf8);
}

std::string base64_encode(std::string_view bytes)
{
    if (bytes.empty()) {
        return {};
    }
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64().toStdString();
}

std::string md5_hex(std::string_view bytes)
{
    return QCryptographicHash::hash(
        QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())), QCryptographicHash::Md5)
        .toHex()
        .toStdString();
}

size_t local_char_length(const char* p, const char* end)
{
    if (static_cast<unsigned char>(p[0]) < 0x80) {
        return 1;
    }
    size_t length = 1;
    GbkDecodeTable::instance().read(
        reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end), length);
    return length;
}

std::string gbk_to_utf8(std::string_view gbk_text)
{
    if (std::all_of(
            gbk_text.begin(), gbk_text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return std::string(gbk_text); // GBK writes ASCII as itself
    }
    std::string out;
    convert(gbk_text, "CP936", "UTF-8", "\xEF\xBF\xBD", "?", out);
    return out;
}

std::string utf8_to_gbk(std::string_view utf8)
{
    std::string out;
    convert(utf8, "UTF-8", "CP936", "?", "?", out);
    return out;
}

bool charset_to_gbk(std::string_view bytes, const std::string& charset, std::string& out)
{
    return convert(bytes, charset.c_str(), "CP936", "?", "?", out);
}

QString to_qstring(std::string_view gbk_text)
{
    const std::string utf8 = gbk_to_utf8(gbk_text);
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::string from_qstring(const QString& text)
{
    return utf8_to_gbk(text.toStdString());
}

} // namespace xq
