#include "fs/file_names.h"

#include "app/text_util.h"
#include "web/encoding.h"

#include <algorithm>

namespace xq {
namespace {

bool forbidden_byte(unsigned char c)
{
    static constexpr std::string_view kForbidden = "\\/:*?\"<>|";
    return c < 0x20 || c == 0x7F || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

size_t fs_bytes(std::string_view local)
{
    size_t ascii = 0;
    while (ascii < local.size() && static_cast<unsigned char>(local[ascii]) < 0x80) {
        ++ascii;
    }
    return ascii == local.size() ? ascii : ascii + gbk_to_utf8(local.substr(ascii)).size();
}

} // namespace

bool has_forbidden_character(std::string_view name)
{
    for (size_t i = 0; i < name.size();) {
        const size_t len = gbk_char_len(name, i);
        if (len == 1 && forbidden_byte(static_cast<unsigned char>(name[i]))) {
            return true;
        }
        i += len;
    }
    return false;
}

std::string file_stem_from_title(std::string_view title, std::string_view extension)
{
    std::string stem;
    stem.reserve(title.size());
    for (size_t i = 0; i < title.size();) {
        const size_t len = gbk_char_len(title, i);
        if (len == 1 && forbidden_byte(static_cast<unsigned char>(title[i]))) {
            stem.push_back('_');
        } else {
            stem.append(title.substr(i, len));
        }
        i += len;
    }
    const size_t budget = kMaxFileNameBytes - std::min(kMaxFileNameBytes, fs_bytes(extension));
    if (fs_bytes(stem) > budget) {
        std::string cut;
        size_t used = 0;
        for (size_t i = 0; i < stem.size();) {
            const size_t len = gbk_char_len(stem, i);
            const size_t bytes = fs_bytes(std::string_view(stem).substr(i, len));
            if (used + bytes > budget) {
                break;
            }
            cut.append(stem, i, len);
            used += bytes;
            i += len;
        }
        stem = std::move(cut);
    }
    if (stem.empty() || stem == "." || stem == "..") {
        return {};
    }
    return stem;
}

} // namespace xq
