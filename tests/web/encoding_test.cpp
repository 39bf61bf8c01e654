// Text encodings: GBK local text, UTF-16LE wide buffers, UTF-8, Base64 and MD5.
#include "base/encoding.h"

#include <QString>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {
// Converters opened in this executable (the program's own code calls iconv_open through the
// definition below, which hands on to the C library).
std::atomic<long> g_converters_opened { 0 };
} // namespace

extern "C" iconv_t iconv_open(const char* to, const char* from)
{
    ++g_converters_opened;
    using Real = iconv_t (*)(const char*, const char*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "iconv_open"));
    return real ? real(to, from) : reinterpret_cast<iconv_t>(-1);
}

namespace xq {
namespace {

using namespace std::string_literals;

std::string hex(std::string_view bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) {
            out += ' ';
        }
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(Encoding, LocalToWide)
{
    struct Case {
        std::string local;
        bool drop_terminator;
        const char* want; // hex
    };
    const Case cases[] = {
        { "", false, "" },
        { "", true, "" },
        { "A", false, "41 00 00 00" },
        { "A", true, "41 00" },
        { "\xD6\xD0", false, "2d 4e 00 00" }, // 中
        { "ab\0cd"s, false, "61 00 62 00 00 00" }, // the text ends at its first zero byte
        { "\0abc"s, false, "" }, // nothing before the zero byte
        { "\x80", false, "ac 20 00 00" }, // the euro sign of code page 936
        { "\x81 a", false, "fd ff 20 00 61 00 00 00" }, // invalid GBK becomes U+FFFD
        { "\xFF", true, "fd ff" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hex(local_to_wide(c.local, c.drop_terminator)), c.want) << hex(c.local);
    }
    EXPECT_EQ(hex(codepage_to_wide("\xE4\xB8\xAD", kCodePageUtf8)), "2d 4e 00 00");
    EXPECT_EQ(hex(codepage_to_wide("", kCodePageUtf8)), "");
}

TEST(Encoding, CutWideAtZero)
{
    struct Case {
        std::string wide;
        bool append_terminator;
        std::string want;
    };
    const Case cases[] = {
        { "", true, "" }, { "a", true, "" }, { "\0\0a\0"s, false, "" },
        { "\0\0a\0"s, true, "" }, // starts with a zero unit: empty even with the terminator
        { "a\0b\0\0\0c\0"s, false, "a\0b\0"s }, { "a\0b\0\0\0c\0"s, true, "a\0b\0\0\0"s },
        { "a\0b\0"s, false, "a\0b\0"s }, // no zero unit at all
        { "\0a\0\0"s, false, "\0a"s }, // zero bytes count only as a whole unit
        { "a\0b"s, true, "a\0\0\0"s }, // an odd last byte is no unit
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hex(cut_wide_at_zero(c.wide, c.append_terminator)), hex(c.want)) << hex(c.wide);
    }
}

TEST(Encoding, WideToCodePage)
{
    struct Case {
        std::string wide;
        int code_page;
        std::string want;
    };
    const Case cases[] = {
        { "", kCodePageGbk, "" },
        { "\0\0a\0"s, kCodePageGbk, "" },
        { "a\0b\0\0\0c\0d\0"s, kCodePageGbk, "ab" },
        { "-N"s, kCodePageGbk, "\xD6\xD0" }, // 中
        { "-N"s, kCodePageUtf8, "\xE4\xB8\xAD" },
        { "a\0=\xD8\0\xDE"
          "b\0"s,
            kCodePageGbk, "a?b" }, // an emoji GBK cannot hold
        { "a\0=\xD8\0\xDE"
          "b\0"s,
            kCodePageUtf8,
            "a\xF0\x9F\x98\x80"
            "b" },
        { "\0\xD8"
          "a\0b\0"s,
            kCodePageGbk, "?ab" }, // a lone surrogate is one bad unit
        { "\xAC\x20"s, kCodePageGbk, "\x80" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hex(wide_to_codepage(c.wide, c.code_page)), hex(c.want)) << hex(c.wide);
    }
    EXPECT_EQ(wide_to_local("a\0b\0"s), "ab");
}

TEST(Encoding, GbkRoundTripsThroughWide)
{
    const std::string local
        = "\xD6\xD0\xCE\xC4 ABC \xB1\xEA\xCC\xE2\xA3\xAC\xA1\xA3\xA3\xA1\x80"; // 中文 ABC 标题，。！€
    const std::string wide = local_to_wide(local);
    EXPECT_EQ(wide.size(), 2u * (2 + 5 + 2 + 3 + 1) + 2); // one unit per character, plus terminator
    EXPECT_EQ(wide_to_local(wide), local);
    EXPECT_EQ(local_to_utf8(local), "中文 ABC 标题，。！€");
    EXPECT_EQ(utf8_to_local("中文 ABC 标题，。！€"), local);
}

TEST(Encoding, Utf8ToLocalAndBack)
{
    struct Case {
        std::string utf8;
        std::string local;
    };
    const Case cases[] = {
        { "", "" }, { "\xE8\xA7\x86\xE9\xA2\x91", "\xCA\xD3\xC6\xB5" }, // 视频
        { "a\xF0\x9F\x98\x80"
          "b",
            "a?b" }, // an emoji becomes "?"
        { "ab\0cd"s, "ab" },
        { "\xC3", "?" }, // invalid UTF-8: the substitution character, which GBK shows as "?"
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hex(utf8_to_local(c.utf8)), hex(c.local)) << hex(c.utf8);
    }
    EXPECT_EQ(local_to_utf8(""), "");
    EXPECT_EQ(local_to_utf8("\xCA\xD3\xC6\xB5"), "\xE8\xA7\x86\xE9\xA2\x91");
    EXPECT_EQ(local_to_utf8("x\0y"s), "x");
}

// Every byte that starts no well-formed UTF-8 sequence becomes one substitution character (a
// sequence cut off by the end of the input one in all); the text around converts as usual.
TEST(Encoding, InvalidUtf8BytesAreSteppedOver)
{
    struct Case {
        std::string utf8;
        std::string local;
    };
    const Case cases[] = {
        { "\xFF\xFE", "??" }, { "a\xE8\xA7", "a?" }, // a sequence cut off by the end of the input: one
        { "a\xF0\x9F", "a?" },
        { "\xE8\xA7"
          "b\xE8\xA7\x86",
            "??b\xCA\xD3" }, // cut off before more text
        { "\xC0\xAF", "??" }, // overlong
        { "\xED\xA0\x80x", "???x" }, // a surrogate
        { "\xF4\x90\x80\x80", "????" }, // beyond U+10FFFF
        { "\x80\xBF", "??" }, // lone continuation bytes
        { "\xF0\x9F\x98\x80\xFF", "??" }, // an emoji GBK cannot hold, then a bad byte
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hex(utf8_to_gbk(c.utf8)), hex(c.local)) << hex(c.utf8);
        std::string decoded;
        EXPECT_TRUE(charset_to_gbk(c.utf8, "utf-8", decoded));
        EXPECT_EQ(hex(decoded), hex(c.local)) << hex(c.utf8);
    }
    EXPECT_EQ(hex(codepage_to_wide("\xFF"
                                   "a\xE8",
                  kCodePageUtf8)),
        "fd ff 61 00 fd ff 00 00");
}

// One conversion opens one converter (and at most one more to tell bad input from characters
// the target cannot hold), however many bad bytes the input holds.
TEST(Encoding, OneConverterPerConversion)
{
    const std::string bad(100000, '\xFF');
    struct Case {
        const char* name;
        std::function<std::string()> convert;
        std::string expected_start;
    };
    const std::vector<Case> cases = {
        { "utf8_to_gbk", [&] { return utf8_to_gbk(bad); }, "??" },
        { "declared utf-8",
            [&] {
                std::string out;
                charset_to_gbk(bad, "utf-8", out);
                return out;
            },
            "??" },
        { "utf8_to_local", [&] { return utf8_to_local(bad); }, "??" },
        { "gbk_to_utf8", [&] { return gbk_to_utf8(bad); }, "\xEF\xBF\xBD\xEF\xBF\xBD" },
        { "declared big5",
            [&] {
                std::string out;
                charset_to_gbk(bad, "big5", out);
                return out;
            },
            "??" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const long before = g_converters_opened;
        const std::string out = c.convert();
        EXPECT_LE(g_converters_opened - before, 4); // utf8_to_local converts twice
        EXPECT_TRUE(out.starts_with(c.expected_start));
    }
}

// `bytes` read as GBK by iconv itself into `to`: each byte where iconv stops becomes `bad` and the
// reading resumes after it; a character cut off by the end of the text becomes one `bad`.
std::string iconv_from_gbk(const char* to, std::string_view bytes, std::string_view bad)
{
    const iconv_t cd = iconv_open(to, "CP936");
    std::string out;
    char buf[256];
    while (!bytes.empty()) {
        char* src = const_cast<char*>(bytes.data());
        size_t src_left = bytes.size();
        char* dst = buf;
        size_t dst_left = sizeof buf;
        const bool all = iconv(cd, &src, &src_left, &dst, &dst_left) != static_cast<size_t>(-1);
        const int err = errno;
        out.append(buf, sizeof buf - dst_left);
        bytes.remove_prefix(bytes.size() - src_left);
        if (all || bytes.empty() || err == E2BIG) {
            continue;
        }
        out.append(bad);
        bytes.remove_prefix(err == EINVAL ? bytes.size() : 1);
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    iconv_close(cd);
    return out;
}

// GBK is read through a table taken from iconv; every byte alone, every pair of bytes (followed by
// a lead byte the end cuts off) and seeded texts read exactly as iconv reads them, bad input as
// U+FFFD, into UTF-8 and into wide buffers.
TEST(Encoding, GbkReadsAsIconvReadsIt)
{
    const std::string utf8_bad = "\xEF\xBF\xBD", wide_bad("\xFD\xFF", 2);
    const auto check = [&](const std::string& bytes) {
        ASSERT_EQ(hex(gbk_to_utf8(bytes)), hex(iconv_from_gbk("UTF-8", bytes, utf8_bad))) << hex(bytes);
        const std::string before_zero = bytes.substr(0, bytes.find('\0'));
        const std::string wide = iconv_from_gbk("UTF-16LE", before_zero, wide_bad);
        ASSERT_EQ(hex(local_to_wide(bytes)), hex(wide.empty() ? wide : wide + "\0\0"s)) << hex(bytes);
    };
    for (int lead = 0x80; lead < 0x100; ++lead) {
        check(std::string(1, static_cast<char>(lead)));
        for (int trail = 0; trail < 0x100; ++trail) {
            check({ static_cast<char>(lead), static_cast<char>(trail), static_cast<char>(lead) });
        }
    }
    std::mt19937 random(20260301); // NOLINT(cert-msc51-cpp): a fixed seed gives every run the same inputs
    for (int round = 0; round < 2000; ++round) {
        std::string bytes(1 + random() % 40, ' ');
        for (char& c : bytes) {
            c = static_cast<char>(random() % 3 == 0 ? random() % 0x80 : 0x80 + random() % 0x80);
        }
        check(bytes);
    }
}

// Reading GBK opens no converter once the characters it holds have been read before, so a
// conversion costs the same whatever came before it and carries nothing into the next one.
TEST(Encoding, ReadingGbkOpensNoConverter)
{
    const std::string text = "\xB5\xDA"
                             "12\xB8\xF6\xCA\xD3\xC6\xB5\xB5\xC4\xB1\xEA\xCC\xE2\x81 \xFF";
    const std::string utf8 = gbk_to_utf8(text);
    const std::string wide = local_to_wide(text);
    const long before = g_converters_opened;
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(gbk_to_utf8(text), utf8);
        EXPECT_EQ(local_to_wide(text), wide);
        EXPECT_EQ(local_char_length(text.data(), text.data() + text.size()), 2u);
    }
    EXPECT_EQ(g_converters_opened - before, 0);
    EXPECT_EQ(utf8, "第12个视频的标题\xEF\xBF\xBD \xEF\xBF\xBD");
}

TEST(Encoding, WholeBufferConversionsKeepZeroBytes)
{
    EXPECT_EQ(gbk_to_utf8("\xCA\xD3\0\xC6\xB5"s), "\xE8\xA7\x86\0\xE9\xA2\x91"s);
    EXPECT_EQ(utf8_to_gbk("\xE8\xA7\x86\0\xE9\xA2\x91"s), "\xCA\xD3\0\xC6\xB5"s);
    EXPECT_EQ(gbk_to_utf8("\x81 ok\xFF"), "\xEF\xBF\xBD ok\xEF\xBF\xBD");
    EXPECT_EQ(utf8_to_gbk("\xF0\x9F\x98\x80\xC3"), "??");
    EXPECT_EQ(gbk("视频"), "\xCA\xD3\xC6\xB5");
    EXPECT_EQ(from_qstring(to_qstring("\xCA\xD3 a")), "\xCA\xD3 a");
    EXPECT_EQ(to_qstring("\xCA\xD3\xC6\xB5"), QString::fromUtf8("视频"));

    std::string out;
    EXPECT_TRUE(charset_to_gbk("\xE8\xA7\x86", "UTF-8", out));
    EXPECT_EQ(out, "\xCA\xD3");
    EXPECT_FALSE(charset_to_gbk("x", "no-such-charset", out));
}

// One thread converting from many charsets, each twice, gets every conversion right (no state of
// one conversion is carried into the next), and a conversion while the thread ends still works.
TEST(Encoding, ManyCharsetsInOneThreadAndAConversionAsItEnds)
{
    const std::string utf8 = "岚序视频";
    // The text in `charset`, by iconv itself.
    const auto encoded = [&](const char* charset) {
        const iconv_t cd = iconv_open(charset, "UTF-8");
        char buf[64];
        char* src = const_cast<char*>(utf8.data());
        size_t src_left = utf8.size();
        char* dst = buf;
        size_t dst_left = sizeof buf;
        iconv(cd, &src, &src_left, &dst, &dst_left);
        iconv(cd, nullptr, nullptr, &dst, &dst_left);
        iconv_close(cd);
        return std::string(buf, sizeof buf - dst_left);
    };
    std::string at_end;
    std::vector<std::string> wrong;
    std::thread([&] {
        struct AtEnd {
            std::string* out;
            ~AtEnd() { *out = gbk_to_utf8("\xCA\xD3\xC6\xB5"); }
        };
        thread_local AtEnd end_of_thread { &at_end };
        (void)end_of_thread;
        for (int round = 0; round < 2; ++round) {
            for (const char* charset : { "UTF-16LE", "UTF-16BE", "UTF-32LE", "UTF-32BE", "GB18030", "UTF-7",
                     "UCS-2LE", "UCS-2BE", "UCS-4LE", "UCS-4BE", "UTF-32", "UTF-16", "UTF-8" }) {
                std::string out;
                if (!charset_to_gbk(encoded(charset), charset, out) || out != gbk(utf8)) {
                    wrong.push_back(charset);
                }
            }
        }
    }).join();
    EXPECT_TRUE(wrong.empty()) << wrong.front();
    EXPECT_EQ(at_end, "视频");
}

// Seeded inputs of every kind (ASCII, BMP characters, characters beyond it, bad bytes, lone
// surrogates) and every character one after another, through every conversion. The digests were
// recorded with the converter that handed whole blocks to iconv and stepped over each character
// it stopped at; the conversions give the same bytes, however they get there.
TEST(Encoding, ConversionsGiveTheRecordedBytes)
{
    std::mt19937 random(20261215); // NOLINT(cert-msc51-cpp): a fixed seed gives every run the same inputs
    const auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    const auto utf8_of = [](uint32_t cp, std::string& out) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    };
    const auto unit = [](uint32_t u, std::string& out) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    };
    const auto utf16_of = [&](uint32_t cp, std::string& out) {
        if (cp < 0x10000) {
            unit(cp, out);
        } else {
            unit(0xD800 + ((cp - 0x10000) >> 10), out);
            unit(0xDC00 + ((cp - 0x10000) & 0x3FF), out);
        }
    };
    const auto character = [&]() -> uint32_t {
        switch (below(6)) {
        case 0:
            return below(0x80);
        case 1:
            return 0x4E00 + below(0x5200); // CJK
        case 2:
            return 0x1F300 + below(0x400); // emoji
        case 3:
            return 0x10000 + below(0x100000);
        default: {
            const uint32_t cp = below(0x10000);
            return cp >= 0xD800 && cp < 0xE000 ? cp + 0x800 : cp;
        }
        }
    };
    std::string digest_input;
    const auto record
        = [&](const std::string& out) { digest_input += std::to_string(out.size()) + ":" + out; };
    for (int round = 0; round < 300; ++round) {
        const uint32_t length = 1 + below(round % 10 == 0 ? 3000 : 40);
        std::string utf8, wide, bytes;
        for (uint32_t i = 0; i < length; ++i) {
            const uint32_t kind = below(10);
            if (kind == 0) {
                utf8 += static_cast<char>(0x80 + below(0x80)); // a byte no sequence starts with
                unit(0xD800 + below(0x800), wide); // a lone surrogate
            } else {
                const uint32_t cp = character();
                utf8_of(cp, utf8);
                utf16_of(cp, wide);
            }
            bytes += static_cast<char>(below(3) == 0 ? below(0x80) : 0x80 + below(0x80));
        }
        record(utf8_to_gbk(utf8));
        record(utf8_to_local(utf8));
        record(codepage_to_wide(utf8, kCodePageUtf8));
        record(wide_to_codepage(wide, kCodePageGbk));
        record(wide_to_codepage(wide, kCodePageUtf8));
        record(gbk_to_utf8(bytes));
        record(local_to_wide(bytes));
        record(local_to_utf8(bytes));
        std::string out;
        for (const char* charset : { "UTF-8", "UTF-16LE", "BIG5", "ISO-8859-1", "SHIFT_JIS" }) {
            charset_to_gbk(bytes, charset, out);
            record(out);
            charset_to_gbk(utf8, charset, out);
            record(out);
        }
    }
    EXPECT_EQ(md5_hex(digest_input), "f8abafd146ae275910e4147b2c612404");

    // Every Unicode scalar value, each followed by a space.
    std::string utf8, wide;
    for (uint32_t cp = 1; cp < 0x110000; ++cp) {
        if (cp < 0xD800 || cp >= 0xE000) {
            utf8_of(cp, utf8);
            utf8 += ' ';
            utf16_of(cp, wide);
            unit(' ', wide);
        }
    }
    EXPECT_EQ(md5_hex(utf8_to_gbk(utf8)), "181b07c9d35f94bbff40e57647c585f4");
    EXPECT_EQ(md5_hex(wide_to_local(wide)), "181b07c9d35f94bbff40e57647c585f4");
    // Every pair of bytes as GBK.
    std::string pairs;
    for (int lead = 0x80; lead < 0x100; ++lead) {
        for (int trail = 0; trail < 0x100; ++trail) {
            pairs += static_cast<char>(lead);
            pairs += static_cast<char>(trail == 0 ? ' ' : trail);
            pairs += ' ';
        }
    }
    EXPECT_EQ(md5_hex(gbk_to_utf8(pairs)), "b3e0d783c937700ca815cecb5ae92e32");
}

TEST(Encoding, Base64)
{
    struct Case {
        std::string bytes;
        const char* want;
    };
    const Case cases[] = {
        { "", "" },
        { "a", "YQ==" },
        { "ab", "YWI=" },
        { "abc", "YWJj" },
        { "\0\xFF\x10"s, "AP8Q" },
        { "hello world", "aGVsbG8gd29ybGQ=" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.want) << hex(c.bytes);
    }
    std::string hundred;
    for (int i = 0; i < 100; ++i) {
        hundred += static_cast<char>(i);
    }
    EXPECT_EQ(base64_encode(hundred),
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4"
        "OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiYw=="); // one line
}

TEST(Encoding, Md5Hex)
{
    struct Case {
        std::string bytes;
        const char* want;
    };
    const Case cases[] = {
        { "", "d41d8cd98f00b204e9800998ecf8427e" },
        { "abc", "900150983cd24fb0d6963f7d28e17f72" },
        { "a\0b"s, "70350f6027bce3713f6b76473084309b" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(md5_hex(c.bytes), c.want) << hex(c.bytes);
    }
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all += static_cast<char>(i);
    }
    EXPECT_EQ(md5_hex(all), "e2c865db4162bed963bfaa9ef6ac18f0");
}

} // namespace
} // namespace xq
