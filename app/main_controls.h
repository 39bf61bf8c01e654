#pragma once
// The controls of the main window: their names, kinds, tab pages, places and first texts, in
// control order. The order of each kind is the order of the settings file's keys: check boxes,
// edit boxes, combo boxes. The window (app/ui) builds its widgets from this table; the program
// without windows (app/headless.h) holds values of the same controls, restored from the same
// file by the same settings store.

#include <span>

namespace xq {

enum class MainControlKind { label, combo, button, edit, multi_edit, check, list, group, progress };

struct MainControlEntry {
    const char* name;
    MainControlKind kind;
    int page; // 0 "素材下载", 1 "视频拼接"
    const char* parent; // group box holding it, or nullptr
    int x, y, w, h; // relative to the tab control, or to the group box that holds the control
    const char* text; // initial text, UTF-8
};

std::span<const MainControlEntry> main_controls();

} // namespace xq
