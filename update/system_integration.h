#pragma once
// Ties the program to the desktop: start with the session, restart itself.

#include <string>
#include <vector>

namespace xq {

// The all-users autostart folder: /etc/xdg/autostart (XQ_MV_AUTOSTART_DIR overrides it in
// tests). Only root may write it on most systems.
std::string autostart_folder();
// The user's own autostart folder: $XDG_CONFIG_HOME/autostart, by default ~/.config/autostart.
// An entry there also hides an all-users entry of the same name.
std::string user_autostart_folder();
// One argument of a desktop entry's Exec= key (UTF-8): double quotes with the reserved
// characters backslash-escaped, then the file format's own escaping (backslashes doubled,
// "%" written "%%").
std::string desktop_exec_quote(const std::string& utf8_argument);
// What the autostart button did. `entry` is the entry written or removed (local text); for a
// failure, the entries that could not be written or removed.
struct AutoStartResult {
    enum class Done { all_users, this_user, removed, failed_set, failed_remove };
    Done done = Done::failed_set;
    std::string entry;
};
// Our autostart entries that exist (local text): the all-users one, then the user's.
std::vector<std::string> auto_start_entries();
// Writes (replacing) the autostart entry for the running executable into the all-users folder,
// or, where that cannot be written, into the user's own. An entry counts only when it was
// written and exists afterwards (an old entry that could not be replaced is a failure).
AutoStartResult set_auto_start();
// Removes our entry from whichever folder holds one (a link is removed, never followed).
AutoStartResult remove_auto_start();
// The press of the autostart button: removes an existing entry, otherwise writes one.
AutoStartResult toggle_auto_start();
// The button's caption after `r`, and the sentence that says what was done and where.
std::string auto_start_caption(const AutoStartResult& r);
std::string auto_start_message(const AutoStartResult& r);
// The restart script's text: wait delay-1 seconds, start the executable (told to wait for the
// run folder's lock), delete the script from the current folder. `executable` is a UTF-8 path.
std::string restart_script_text(const std::string& executable, int delay_seconds);
enum class RestartResult { no_executable, script_not_written, started };
// Writes run folder + "/Restart.sh" and starts it detached from the current folder. The
// caller ends the program when the result is `started`.
RestartResult launch_restart_script(int delay_seconds = 2);
// launch_restart_script, then ends the program at once when it started.
RestartResult restart_program(int delay_seconds = 2);

// True when local (GBK) text can hold the file-system path (UTF-8) exactly. Every path of
// the program is built from the run folder in local text, so a run folder that fails this
// would send every file to a wrong place.
bool path_fits_local_text(const std::string& utf8_path);

// Relocation from drive C: to a folder of our own. The decision alone, for any path form.
bool relocation_wanted(const std::string& run_folder, bool data_folder_exists);
// True when a relocated copy was started and this instance must end.
bool relocate_if_needed();

} // namespace xq
