#pragma once
// Controls without widgets: every control's value held in memory, for a program that runs the
// workers with no window (app/headless.h). Implements the control operations (callable from
// any thread, carried out on the UI thread like the window's, so a stopped job changes nothing
// here either) and what the settings store needs (UI thread only), so the settings file is read
// into these values exactly as into the window's widgets.
//
// A watcher sees every change of a text, a list cell and every message box, on the UI thread,
// once the value has changed: that is where such a program shows what the workers report.

#include "base/controls.h"
#include "base/persistent_controls.h"

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace xq {

class ValueControls final : public Controls, public PersistentControls {
public:
    // text: a label, button or group box caption; edit / multi_edit: an edit box (saved);
    // check: a check box (saved); combo: a combo box (saved); list: a report-style list view;
    // progress: a progress bar.
    enum class Kind { text, check, edit, multi_edit, combo, list, progress };

    struct Change {
        enum class What { text_set, text_appended, cell_set, row_added, rows_cleared, message } what;
        std::string_view name; // the control ("" for a message box)
        std::string_view text; // the new text, the appended text, the cell's text or the message
        int row = -1;
        int column = -1;
        const std::vector<std::string>* cells = nullptr; // row_added: the row's cells
    };
    using Watcher = std::function<void(const Change&)>;

    // Adds a control with its first text (local text); names are UTF-8, in control order.
    void add(std::string name, Kind kind, std::string text = {});
    // Set before any job uses the controls.
    void set_watcher(Watcher watcher) { m_watcher = std::move(watcher); }
    // The multi-line box `name` keeps at most about this many bytes of its end (whole lines): a
    // night of reports must not grow the echo box without bound. The end, which the workers read
    // back, stays. Other boxes keep all their text.
    void set_text_limit(std::string_view name, std::size_t bytes);

    // Controls
    std::string text(std::string_view name) override;
    void set_text(std::string_view name, std::string_view text) override;
    void append_text(std::string_view name, std::string_view text) override;
    bool checked(std::string_view name) override;
    void set_checked(std::string_view name, bool on) override;
    int combo_index(std::string_view name) override;
    std::string combo_text(std::string_view name) override;
    void set_progress(std::string_view name, int position) override;
    int list_add_row(std::string_view name) override;
    void list_set_cell(std::string_view name, int row, int column, std::string_view text) override;
    int list_row_count(std::string_view name) override;
    void list_clear(std::string_view name) override;
    int list_add_row_cells(std::string_view name, const std::vector<std::string>& cells) override;
    void list_delete_row(std::string_view name, int row) override;
    void set_clipboard_text(std::string_view text) override;
    void message_box(std::string_view text) override;

    // PersistentControls
    std::vector<std::string> names_of_kind(ControlKind kind) override;
    bool check_state(const std::string& name) override;
    void set_check_state(const std::string& name, bool on) override;
    std::string edit_text(const std::string& name) override;
    void set_edit_text(const std::string& name, const std::string& text) override;
    ComboState combo_state(const std::string& name) override;
    void set_combo_state(const std::string& name, const ComboState& state) override;

    // The progress bar's position (UI thread only; for tests).
    int progress(std::string_view name) const;

private:
    struct Value {
        Kind kind = Kind::text;
        std::string text; // text kinds and edit boxes (local text)
        bool on = false;
        ComboState combo;
        int position = 0;
        std::vector<std::vector<std::string>> rows;
        std::size_t limit = 0; // of a multi-line box's text; 0: none
    };
    Value* find(std::string_view name);
    const Value* find(std::string_view name) const;
    void tell(const Change& change) const;
    static void bound(Value& value);

    std::vector<std::string> m_order; // control order
    std::map<std::string, Value, std::less<>> m_values; // UI thread only once jobs run
    Watcher m_watcher;
};

} // namespace xq
