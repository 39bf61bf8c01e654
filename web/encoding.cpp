/*
 * Converts text between GBK, UTF-8 and UTF-16LE, and makes Base64 and MD5 hex text of raw bytes.
 * Wide text travels as a std::string with two bytes per unit, low byte first. The charset
 * conversions all end in convert(), which opens its own iconv descriptor per call, so no call
 * leaves state for the next. Functions that pass through wide text stop at the first zero
 * character, while the direct GBK and UTF-8 pair converts the whole input, zeros included.
 * Characters that cannot be converted are replaced rather than reported.
 */
#include "web/encoding.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

#include <cerrno>
#include <iconv.h>

namespace xq {
namespace {

// A number other than the UTF-8 page and 1200 falls back to CP936, so an unknown code page is
// handled as GBK instead of being refused.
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

// One conversion with iconv. Bytes the source charset does not accept are replaced by
// `bad_input` (already in the target charset), characters the target cannot hold by
// `unmappable`. Returns false when iconv does not know a charset.
bool convert(std::string_view in, const char* from, const char* to, std::string_view bad_input,
             std::string_view unmappable, std::string& out)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return false;
    }
    out.clear();
    // Half as much again covers GBK to UTF-8, where a two-byte character usually becomes three
    // bytes: 100 bytes of such text need 150. Larger growth only costs a reallocation.
    out.reserve(in.size() + in.size() / 2 + 16);
    // Convert through a small buffer appended to the result: no zero-filled oversized result.
    char chunk[64 * 1024];
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    while (true) {
        char* dst = chunk;
        size_t dst_left = sizeof chunk;
        const size_t r = iconv(cd, src_left ? &src : nullptr, &src_left, &dst, &dst_left);
        // The append below may allocate and change errno, so the reason of a failure is saved
        // first.
        const int err = errno;
        out.append(chunk, sizeof chunk - dst_left);
        if (r != static_cast<size_t>(-1)) {
            if (src_left == 0) {
                // Flush any shift state.
                dst = chunk;
                dst_left = sizeof chunk;
                iconv(cd, nullptr, nullptr, &dst, &dst_left);
                out.append(chunk, sizeof chunk - dst_left);
                break;
            }
            continue;
        }
        // The full chunk is already saved and iconv has moved src and src_left past what it
        // converted, so the next round goes on from there.
        if (err == E2BIG) {
            continue;
        }
        // EILSEQ: glibc reports both invalid input and unmappable characters this way. Tell
        // them apart by converting the next character to UTF-32: if that works, the target
        // could not hold it.
        std::string_view replacement = bad_input;
        // A bad UTF-16 unit is two bytes; skipping one would misalign the rest of the input.
        size_t skip = std::min<size_t>(std::string_view(from) == "UTF-16LE" ? 2 : 1, src_left);
        if (err == EILSEQ) {
            iconv_t probe = iconv_open("UTF-32LE", from);
            if (probe != reinterpret_cast<iconv_t>(-1)) {
                // Longer and longer prefixes are tried until one is a whole character; four output
                // bytes hold exactly one in UTF-32. The UTF-8 bytes F0 9F 98 80 fail at lengths 1
                // to 3 and succeed at 4, so they are skipped together and give one replacement,
                // not four.
                for (size_t len = 1; len <= std::min<size_t>(src_left, 6); ++len) {
                    char buf[8];
                    char* ps = src;
                    size_t pl = len;
                    char* pd = buf;
                    size_t pdl = 4;
                    if (iconv(probe, &ps, &pl, &pd, &pdl) != static_cast<size_t>(-1) && pl == 0) {
                        replacement = unmappable;
                        skip = len;
                        break;
                    }
                    // A partial character may leave state in the descriptor, which would spoil the
                    // next, longer try.
                    iconv(probe, nullptr, nullptr, nullptr, nullptr);
                }
                iconv_close(probe);
            }
        } else if (err == EINVAL) {
            // Incomplete sequence at the end of the input.
            skip = src_left;
        }
        out.append(replacement);
        src += skip;
        src_left -= skip;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (src_left == 0) {
            break;
        }
    }
    iconv_close(cd);
    return true;
}

std::string_view before_zero(std::string_view s)
{
    size_t z = s.find('\0');
    return z == std::string_view::npos ? s : s.substr(0, z);
}

// Compares whole units, since two zero bytes in a row may belong to different ones: 41 00 00 4E is
// U+0041 and U+4E00, with no terminator. When no zero unit is found, an odd last byte is dropped.
std::string_view before_zero_unit(std::string_view wide)
{
    for (size_t i = 0; i + 1 < wide.size(); i += 2) {
        if (wide[i] == 0 && wide[i + 1] == 0) {
            return wide.substr(0, i);
        }
    }
    return wide.substr(0, wide.size() & ~size_t{1});
}

const std::string kUtf16Replacement("\xFD\xFF", 2); // U+FFFD in UTF-16LE
// The length is explicit because the text holds a zero byte, where a plain C string would end.
const std::string kUtf16Question("?\0", 2);

} // namespace

// A non-empty result ends in a zero unit, so "AB" gives six bytes. Empty input, or a zero as its
// first byte, gives an empty string without a terminator.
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

// A text that is empty before its first zero stays empty even when a terminator is asked for.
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

std::string wide_to_local(std::string_view wide) { return wide_to_codepage(wide, kCodePageGbk); }

std::string utf8_to_local(std::string_view utf8)
{
    return wide_to_local(codepage_to_wide(utf8, kCodePageUtf8));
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
    return QCryptographicHash::hash(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                    QCryptographicHash::Md5)
        .toHex()
        .toStdString();
}

std::string gbk_to_utf8(std::string_view gbk_text)
{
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

// False means that iconv does not know the charset; out then keeps its old content, because
// convert() clears it only after opening the descriptor.
bool charset_to_gbk(std::string_view bytes, const std::string& charset, std::string& out)
{
    return convert(bytes, charset.c_str(), "CP936", "?", "?", out);
}

QString to_qstring(std::string_view gbk_text)
{
    const std::string utf8 = gbk_to_utf8(gbk_text);
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

// Characters outside GBK become question marks, so a text may not survive the trip here and back
// through to_qstring().
std::string from_qstring(const QString& text) { return utf8_to_gbk(text.toStdString()); }

} // namespace xq
