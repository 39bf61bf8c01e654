#pragma once
// Saves the state of every check box, edit box and combo box of a window into an INI file
// keyed by control name, and puts the states back. GBK on disk.

#include "base/persistent_controls.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xq {

// Each returns the number of controls of its kind. An empty path means default_settings_path().
// `excluded` is "|"-separated control names (local text) left out of a save. Saves write the whole file
// to a temporary name and rename it; they return -1 when the file could not be written.
int save_check_boxes(PersistentControls& w, const std::string& path, const std::string& excluded);
int save_edit_boxes(PersistentControls& w, const std::string& path, const std::string& excluded);
int save_combo_boxes(PersistentControls& w, const std::string& path, const std::string& excluded);
int restore_check_boxes(PersistentControls& w, const std::string& path);
int restore_edit_boxes(PersistentControls& w, const std::string& path);
int restore_combo_boxes(PersistentControls& w, const std::string& path);
// All three kinds in one file write; false when the file could not be written.
bool save_control_states(PersistentControls& w, const std::string& path, const std::string& excluded);
void restore_control_states(PersistentControls& w, const std::string& path);
// Empty when the settings file `path` can be read, or is not there yet; otherwise why not, with
// its path (local text): a FIFO, a folder or a device at the name is no settings file.
std::string settings_file_problem(const std::string& path);
// Run folder + "/data/setsoft.ini"; makes the data folder first when it is missing.
std::string default_settings_path();

// The stored forms. An edit box text keeps every line break on its one line of the file:
// CR LF is written "><br><", then a lone CR "><cr><" and a lone LF "><lf><", then every
// double quote "#引号"; decoding undoes the steps in reverse order. A combo value is
// "item<|>value<||>" per item, then "current<|>edit text", escaped the same way.
std::string encode_edit_value(std::string_view text);
std::string decode_edit_value(std::string_view stored);
std::string encode_combo_value(const ComboState& state);
// `stored` is the value as read from the file, escapes still in place.
ComboState decode_combo_value(std::string_view stored);

} // namespace xq
