#pragma once

#include <string>

namespace xq {

// Program start: global objects, relocation, splash, start-up checks, main window, event loop.
int run_application(int argc, char** argv);

// True when the run folder (UTF-8 path) can be held in local text; otherwise tells the user
// to move the program and gives false: the program must then end without writing anything.
bool check_run_folder(const std::string& folder_utf8);

// Takes the run folder's lock (fs/run_folder_lock.h). When another program holds it, says so
// in a box (and on standard error) and gives false: the program must then end at once.
bool check_one_program_per_folder();

// Loads Qt's own Chinese translations (qtbase_zh_CN from Qt's translations folder), so the
// standard buttons read 是/否/确定. False when they are not installed.
bool install_qt_translations();

// The crash log: the data folder + "/crash.log" (native path).
std::string crash_log_path();

} // namespace xq
