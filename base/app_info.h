#pragma once
// Program identity and the folders it works in. Paths are local (GBK) text without a
// trailing separator.

#include "base/version.h"

#include <string>

namespace xq {

struct AppInfo {
    const char* internal_name; // folder name of the relocation target, update paths
    const char* version;
    const char* product_title; // UTF-8
};

inline constexpr AppInfo app_info { "xq_mv", XQ_VERSION, "星屿剪辑" };

// The folder of the running executable. Tests may point it elsewhere.
std::string run_folder();
void set_run_folder(const std::string& folder);
std::string data_folder(); // run folder + "/data"
std::string bin_folder(); // run folder + "/bin"
std::string settings_file(); // data folder + "/liebian.ini"
// File name of the running executable (with its extension, where it has one).
std::string executable_name();

} // namespace xq
