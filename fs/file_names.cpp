#include "fs/file_names.h"

#include "base/encoding.h"
#include "base/text_util.h"

#include <algorithm>
#include <vector>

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
    // A byte that is no GBK character converts differently inside the name than alone (a lead
    // byte before a bad trail is one substitution character, and the trail starts the next
    // character), so each cut is measured as the whole name the file system gets. Every GBK
    // byte gives at least one byte of the UTF-8 name, so no cut beyond that budget can fit;
    // from there the cut moves back one whole character at a time.
    const auto fits = [&](size_t stem_bytes) {
        std::string name = stem.substr(0, stem_bytes);
        name.append(extension);
        return fs_bytes(name) <= kMaxFileNameBytes;
    };
    if (!fits(stem.size())) {
        std::vector<size_t> cuts; // whole-character ends within the budget, shortest first
        cuts.push_back(0);
        for (size_t i = 0; i < stem.size();) {
            i += gbk_char_len(stem, i);
            if (i + extension.size() > kMaxFileNameBytes) {
                break;
            }
            cuts.push_back(i);
        }
        while (cuts.size() > 1 && !fits(cuts.back())) {
            cuts.pop_back();
        }
        stem.resize(cuts.back());
    }
    if (stem.empty() || stem == "." || stem == "..") {
        return {};
    }
    return stem;
}

std::string numbered_file_name(std::string_view text, int n, std::string_view extension)
{
    std::string ending = n > 0 ? gbk("（") + dec(n) + gbk("）") : std::string();
    ending.append(extension);
    const std::string stem = file_stem_from_title(text, ending);
    return stem.empty() ? std::string() : stem + ending;
}

} // namespace xq
