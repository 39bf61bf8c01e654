#pragma once
// File names made from local (GBK) text: the scan for characters that Windows forbids in file
// names and the sanitiser that turns a title into a usable file name. Both go by whole GBK
// characters, so the trail byte of a double-byte character (which may be 0x5C "\" or 0x7C "|")
// is never mistaken for one of them.

#include <string>
#include <string_view>

namespace xq {

// The longest file name, in bytes of the file system's (UTF-8) form, that the file systems the
// program writes to accept.
constexpr size_t kMaxFileNameBytes = 255;

// True when `name` holds \ / : * ? " < > | or a control character (NUL included). A name free
// of these cannot leave the folder it is put in.
bool has_forbidden_character(std::string_view name);

// The title as the stem of a file name that ends in `extension` (".mp4"): every forbidden
// character becomes "_", and the stem is cut at a whole character so that stem + extension fits
// kMaxFileNameBytes in the file system's form. Empty when no usable name results (an empty
// title, ".", "..").
std::string file_stem_from_title(std::string_view title, std::string_view extension);

// The name of a file made from `text` (a title, with its prefix) when the names before it are
// taken: by the rule of file_stem_from_title, the stem, then "（n）" when n > 0, then
// `extension`; the stem is cut so that the whole name, number included, fits kMaxFileNameBytes.
// Empty when no usable name results.
std::string numbered_file_name(std::string_view text, int n, std::string_view extension);

} // namespace xq
