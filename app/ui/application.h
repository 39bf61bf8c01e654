#pragma once

#include <string>

namespace xq {

// Program start: global objects, relocation, splash, start-up checks, main window, event loop.
int run_application(int argc, char** argv);

// True when the run folder (UTF-8 path) can be held in local text; otherwise tells the user
// to move the program and gives false: the program must then end without writing anything.
bool check_run_folder(const std::string& folder_utf8);

// Takes the run folder's lock (fs/run_folder_lock.h). When another program holds it, or the
// lock file cannot be had, says so in a box (and on standard error) and gives false: the program
// must then end at once.
bool check_one_program_per_folder();

// True when both settings files (data/liebian.ini and the notification settings' login.ini)
// are regular files or not there yet; otherwise says which is not in a box (and on standard
// error) and gives false: the program must then end at once.
bool check_settings_files();

// Loads Qt's own Chinese translations (qtbase_zh_CN from Qt's translations folder), so the
// standard buttons read 是/否/确定. False when they are not installed.
bool install_qt_translations();

// The crash log: the data folder + "/crash.log" (native path).
std::string crash_log_path();

} // namespace xq
