/*
 * Parses two line-based files of /proc and keeps the KiB numbers of the wanted fields; a file that
 * cannot be opened yields no lines, which leaves -1 or an empty map.
 */
#include "tests/support/process_memory.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace xq::test {

ProcessMemory process_memory(int pid)
{
    ProcessMemory memory;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            memory.rss_kib = std::atol(line.c_str() + 6);
        } else if (line.rfind("VmHWM:", 0) == 0) {
            memory.hwm_kib = std::atol(line.c_str() + 6);
        }
    }
    return memory;
}

std::map<std::string, long> resident_by_mapping(int pid)
{
    std::map<std::string, long> out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string name;
    for (std::string line; std::getline(in, line);) {
        // A mapping's first line: "start-end perms offset dev inode [path]"; its fields follow,
        // one "Name:  value kB" a line.
        const size_t dash = line.find('-');
        // Sixteen hex digits are the longest start address, hence 17. In "7f00-7f10 r-xp 0 08:01
        // 42 /a" the first colon comes after the first space; in a field line it comes before.
        if (dash != std::string::npos && dash < 17 && std::isxdigit(static_cast<unsigned char>(line[0]))
            && line.find(':') > line.find(' ')) {
            std::istringstream fields(line);
            std::string range, perms, offset, dev, inode;
            fields >> range >> perms >> offset >> dev >> inode;
            name.clear();
            // Takes the rest of the line, so a path with spaces stays whole.
            std::getline(fields >> std::ws, name);
            if (name.empty()) {
                name = "anonymous";
            }
        } else if (line.rfind("Rss:", 0) == 0) {
            // One file can have several mappings: 8 and 4 KiB add up to 12.
            out[name] += std::atol(line.c_str() + 4);
        }
    }
    return out;
}

} // namespace xq::test
