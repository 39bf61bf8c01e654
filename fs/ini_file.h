#pragma once
// An INI file read and written with the Windows profile rules the settings rely on:
//  - section and key names match with ASCII letter case ignored (by whole GBK characters);
//  - a value read loses its leading and trailing blanks and one pair of enclosing quotes
//    (both " or both ');
//  - the first section of a name and its first key of a name count;
//  - writing replaces an existing key's value in place, adds a missing key after the last
//    entry of its section and a missing section at the end ("[name]\r\n", "key=value\r\n");
//    every other byte of the file stays as it was.
// The text is GBK. A file that begins with the UTF-8 or the UTF-16LE byte-order mark is read
// as UTF-8 or UTF-16LE and written back as GBK without the mark. Values have no length limit.

#include <string>
#include <string_view>
#include <vector>

namespace xq {

class IniFile {
public:
    IniFile() = default;
    // The file's bytes (GBK, or UTF-8 or UTF-16LE after a byte-order mark).
    explicit IniFile(std::string_view bytes);

    // Reads a file (GBK path). A missing file gives an empty INI and true; false when the
    // file exists but cannot be read, or when the name holds no regular file (a folder, a
    // FIFO, a device: never waited on).
    bool load(const std::string& path);
    // Writes the whole text to a temporary file beside the file and renames it over the file
    // (through a symbolic link, to the file it leads to); in place when the folder refuses a
    // temporary file. False, with the file unchanged, when it could not be written whole or
    // is read-only (no write permission bit).
    bool save(const std::string& path) const;

    // The value as the profile reader gives it; empty when the section or key is missing.
    std::string value(std::string_view section, std::string_view key) const;
    bool has_key(std::string_view section, std::string_view key) const;
    // `value` must not hold a line break (the caller escapes them).
    void set_value(std::string_view section, std::string_view key, std::string_view value);

    // The file's bytes in GBK.
    std::string text() const;

private:
    struct Line {
        std::string text; // without its line end
        std::string end; // "\r\n", "\n" or "" for the last line
    };

    // Index range [first, last) of the lines of the first section of that name, or none.
    bool find_section(std::string_view section, size_t& first, size_t& last) const;
    // Line index of the first key of that name in [first, last), or npos.
    size_t find_key(size_t first, size_t last, std::string_view key) const;

    std::vector<Line> m_lines;
};

} // namespace xq
