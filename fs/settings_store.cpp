/*
 * Moves control states between a window and the INI file, one section per kind of control and one
 * key per control name. A save loads the file, changes the entries in memory through save_kind and
 * writes the whole file back; a restore loads it and hands each stored value to its control
 * through restore_kind. Both directions share section_of and the encode/decode pairs, so a change
 * to one side needs the matching change on the other. Names reach the controls as they are and are
 * turned into GBK for keys.
 */
#include "fs/settings_store.h"

#include "base/app_info.h"
#include "base/encoding.h"
#include "base/text_util.h"
#include "fs/file_ops.h"
#include "fs/ini_file.h"

#include <algorithm>
#include <climits>

namespace xq {
namespace {

// Neither separator occurs inside the other, so splitting a combo value at the item ends cannot
// cut through a field mark.
constexpr std::string_view kItemEnd = "<||>";
constexpr std::string_view kField = "<|>";

// The INI section for a kind. Saving and restoring both ask here; with another text, values in
// existing files would no longer be found. The return after the switch serves combo_box.
const std::string& section_of(ControlKind kind)
{
    static const std::string check = gbk("选择框");
    static const std::string edit = gbk("编辑框");
    static const std::string combo = gbk("组合框");
    switch (kind) {
    case ControlKind::check_box:
        return check;
    case ControlKind::edit_box:
        return edit;
    case ControlKind::combo_box:
        break;
    }
    return combo;
}

// The number at the start of a text, as the program's text-to-integer reading has it:
// leading blanks, a sign, digits; anything else counts as 0.
int to_int(std::string_view s)
{
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
        ++i;
    }
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
        negative = s[i] == '-';
        ++i;
    }
    long long n = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        n = n * 10 + (s[i] - '0');
        // Capped after each digit, so a digit run of any length cannot overflow n. The cap is one
        // above INT_MAX because INT_MIN has that magnitude: "-99999999999" stops at 2147483648 and
        // becomes -2147483648, while the same digits without the sign are clamped to 2147483647.
        if (n > static_cast<long long>(INT_MAX) + 1) {
            n = static_cast<long long>(INT_MAX) + 1;
        }
    }
    n = negative ? -n : n;
    return static_cast<int>(std::clamp<long long>(n, INT_MIN, INT_MAX));
}

// Empty pieces are dropped, so "a||b|" excludes just a and b, and an empty list excludes nothing.
std::vector<std::string> excluded_names(const std::string& excluded)
{
    std::vector<std::string> names;
    for (std::string& name : gbk_split(excluded, "|")) {
        if (!name.empty()) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

// Changes only the INI data in memory; the caller writes the file. The result counts every control
// of the kind, the excluded ones too.
int save_kind(IniFile& ini, PersistentControls& w, ControlKind kind, const std::string& excluded)
{
    const std::vector<std::string> skip = excluded_names(excluded);
    const std::vector<std::string> names = w.names_of_kind(kind);
    for (const std::string& name : names) {
        // The excluded list is local text, so the comparison uses the converted key and not the
        // control's own name.
        const std::string key = utf8_to_gbk(name);
        if (std::find(skip.begin(), skip.end(), key) != skip.end()) {
            continue;
        }
        std::string value;
        switch (kind) {
        case ControlKind::check_box:
            value = gbk(w.check_state(name) ? "真" : "假");
            break;
        case ControlKind::edit_box:
            value = encode_edit_value(w.edit_text(name));
            break;
        case ControlKind::combo_box:
            value = encode_combo_value(w.combo_state(name));
            break;
        }
        ini.set_value(section_of(kind), key, value);
    }
    return static_cast<int>(names.size());
}

// The result is the number of controls of the kind, whether or not the file had a value for them.
int restore_kind(const IniFile& ini, PersistentControls& w, ControlKind kind)
{
    static const std::string kOff = gbk("假");
    const std::vector<std::string> names = w.names_of_kind(kind);
    for (const std::string& name : names) {
        const std::string value = ini.value(section_of(kind), utf8_to_gbk(name));
        if (value.empty()) {
            continue; // nothing stored: the control keeps what it shows
        }
        switch (kind) {
        case ControlKind::check_box:
            // Any stored text other than the "off" word checks the box.
            w.set_check_state(name, value != kOff);
            break;
        case ControlKind::edit_box:
            w.set_edit_text(name, decode_edit_value(value));
            break;
        case ControlKind::combo_box:
            w.set_combo_state(name, decode_combo_value(value));
            break;
        }
    }
    return static_cast<int>(names.size());
}

std::string file_or_default(const std::string& path)
{
    return path.empty() ? default_settings_path() : path;
}

int save_one_kind(
    PersistentControls& w, const std::string& path, const std::string& excluded, ControlKind kind)
{
    const std::string file = file_or_default(path);
    // Loading first keeps what this save does not touch: the sections of the other kinds and the
    // old entries of excluded controls.
    IniFile ini;
    if (!ini.load(file)) {
        return -1; // an unreadable file is not overwritten with a part of its content
    }
    const int count = save_kind(ini, w, kind, excluded);
    return ini.save(file) ? count : -1;
}

int restore_one_kind(PersistentControls& w, const std::string& path, ControlKind kind)
{
    IniFile ini;
    // A failed load does not end the restore: a control for which no value is found keeps what it
    // shows, and the count is returned as usual.
    ini.load(file_or_default(path));
    return restore_kind(ini, w, kind);
}

} // namespace

std::string encode_edit_value(std::string_view text)
{
    // CR LF has to go first. After the single replacements it would have become "><cr><><lf><",
    // two breaks instead of one "><br><".
    std::string s = replace_all(std::string(text), "\r\n", "><br><");
    s = replace_all(std::move(s), "\r", "><cr><");
    s = replace_all(std::move(s), "\n", "><lf><");
    return replace_all(std::move(s), "\"", quote_placeholder());
}

std::string decode_edit_value(std::string_view stored)
{
    std::string s = replace_all(std::string(stored), quote_placeholder(), "\"");
    s = replace_all(std::move(s), "><lf><", "\n");
    s = replace_all(std::move(s), "><cr><", "\r");
    return replace_all(std::move(s), "><br><", "\r\n");
}

// Items ("A", 1) and ("B", 2) with current 1 and edit text "B" give "A<|>1<||>B<|>2<||>1<|>B".
// Every item closes with "<||>", the last one too, so the current index and edit text are what
// follows the final one. The escaping runs once over the joined value.
std::string encode_combo_value(const ComboState& state)
{
    std::string value;
    for (const auto& [text, number] : state.items) {
        value += text;
        value += kField;
        value += dec(number);
        value += kItemEnd;
    }
    value += dec(state.current);
    value += kField;
    value += state.edit_text;
    return encode_edit_value(value);
}

ComboState decode_combo_value(std::string_view stored)
{
    ComboState state;
    // Unescaped as a whole before the split, the mirror of encode_combo_value, which escapes after
    // joining.
    const std::vector<std::string> parts = gbk_split(decode_edit_value(stored), kItemEnd);
    // Stops before the last part, which is the tail and no item; a value without "<||>" therefore
    // has no items.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string& part = parts[i];
        const size_t first = gbk_find(part, kField);
        if (first == std::string::npos) {
            // A damaged item still takes its place in the list, so the items after it keep the
            // positions that the stored index counts.
            state.items.emplace_back(std::string(), 0);
            continue;
        }
        const size_t last = part.rfind(kField); // "<" is never a GBK trail byte
        // Text ends at the first mark and the number starts after the last: "a<|>b<|>7" gives "a"
        // and 7.
        state.items.emplace_back(
            part.substr(0, first), to_int(std::string_view(part).substr(last + kField.size())));
    }
    // The last part: current index before the first "<|>", edit text after the last one. A
    // part without "<|>" has empty text on both sides.
    const std::string& tail = parts.back();
    const size_t first = gbk_find(tail, kField);
    if (first == std::string::npos) {
        state.current = 0;
    } else {
        state.current = to_int(std::string_view(tail).substr(0, first));
        state.edit_text = tail.substr(tail.rfind(kField) + kField.size());
    }
    // An index that fits no item becomes -1, meaning no selection: 5 with two items, or the 0 set
    // above when the list is empty.
    if (state.current < 0 || state.current >= static_cast<int>(state.items.size())) {
        state.current = -1;
    }
    return state;
}

int save_check_boxes(PersistentControls& w, const std::string& path, const std::string& excluded)
{
    return save_one_kind(w, path, excluded, ControlKind::check_box);
}

int save_edit_boxes(PersistentControls& w, const std::string& path, const std::string& excluded)
{
    return save_one_kind(w, path, excluded, ControlKind::edit_box);
}

int save_combo_boxes(PersistentControls& w, const std::string& path, const std::string& excluded)
{
    return save_one_kind(w, path, excluded, ControlKind::combo_box);
}

int restore_check_boxes(PersistentControls& w, const std::string& path)
{
    return restore_one_kind(w, path, ControlKind::check_box);
}

int restore_edit_boxes(PersistentControls& w, const std::string& path)
{
    return restore_one_kind(w, path, ControlKind::edit_box);
}

int restore_combo_boxes(PersistentControls& w, const std::string& path)
{
    return restore_one_kind(w, path, ControlKind::combo_box);
}

// The three kinds go into one IniFile, so the disk sees a single write with all of them, or none
// if the load fails.
bool save_control_states(PersistentControls& w, const std::string& path, const std::string& excluded)
{
    const std::string file = file_or_default(path);
    IniFile ini;
    if (!ini.load(file)) {
        return false;
    }
    save_kind(ini, w, ControlKind::check_box, excluded);
    save_kind(ini, w, ControlKind::edit_box, excluded);
    save_kind(ini, w, ControlKind::combo_box, excluded);
    return ini.save(file);
}

void restore_control_states(PersistentControls& w, const std::string& path)
{
    IniFile ini;
    ini.load(file_or_default(path));
    restore_kind(ini, w, ControlKind::check_box);
    restore_kind(ini, w, ControlKind::edit_box);
    restore_kind(ini, w, ControlKind::combo_box);
}

// Uses the same load that decides whether a save may go on. An empty path is not replaced by the
// default here.
std::string settings_file_problem(const std::string& path)
{
    IniFile ini;
    if (ini.load(path)) {
        return {};
    }
    return gbk("设置文件不是可以读取的普通文件（例如是一个FIFO或文件夹），请删除或改名后重新运行：") + path;
}

std::string default_settings_path()
{
    const std::string folder = data_folder();
    // Asking for the path can create the folder, so even a restore with an empty path may do so.
    if (!folder_exists(folder)) {
        make_folders(folder);
    }
    return folder + "/setsoft.ini";
}

} // namespace xq
