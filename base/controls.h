#pragma once
// The operations workers use on a window's controls, addressed by control name (the UTF-8
// object name as it appears in base/control_names.h). Texts are local (GBK) text. Every
// operation may be called from any thread; it is carried out on the UI thread and is complete
// when it returns. Workers depend on this interface only, never on widgets.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace xq {

class Controls {
public:
    virtual ~Controls() = default;

    // Text of an edit box, label, button or group box caption.
    virtual std::string text(std::string_view name) = 0;
    // Replaces the whole text or caption.
    virtual void set_text(std::string_view name, std::string_view text) = 0;
    // Text colour of a label as 0x00BBGGRR (255 is red, 0xff0000 blue). Windows whose
    // controls keep the style's colours ignore it.
    virtual void set_text_color(std::string_view, std::uint32_t) { }
    // Appends to an edit box, with no line break of its own.
    virtual void append_text(std::string_view name, std::string_view text) = 0;
    virtual bool checked(std::string_view name) = 0;
    virtual void set_checked(std::string_view name, bool on) = 0;
    // Current item of a combo box (0-based, -1 when none) and its text ("" when none).
    virtual int combo_index(std::string_view name) = 0;
    virtual std::string combo_text(std::string_view name) = 0;
    virtual void set_progress(std::string_view name, int position) = 0;
    // The text a progress bar shows on itself ("" for its percentage). Controls that show no
    // text on a bar ignore it.
    virtual void set_progress_text(std::string_view, std::string_view) { }
    // List view in report style.
    virtual int list_add_row(std::string_view name) = 0;
    virtual void list_set_cell(std::string_view name, int row, int column, std::string_view text) = 0;
    virtual int list_row_count(std::string_view name) = 0;
    virtual void list_clear(std::string_view name) = 0;
    // Adds a row holding `cells` (from the first column on) in one UI step, so a stop never
    // leaves a half-filled row. Returns the row's index, -1 when there is no such list view.
    virtual int list_add_row_cells(std::string_view name, const std::vector<std::string>& cells) = 0;
    // Deletes one row; later rows move up. Out-of-range rows are ignored.
    virtual void list_delete_row(std::string_view name, int row) = 0;
    // Puts plain text on the system clipboard.
    virtual void set_clipboard_text(std::string_view text) = 0;
    // A modal message box with an OK button, owned by the window.
    virtual void message_box(std::string_view text) = 0;
};

} // namespace xq
