/*
 * Keeps control values in a map by name and gives workers and the settings store access to them. A
 * worker's call goes through ui_do or on_ui to the UI thread, finds the value, checks that its
 * kind fits, changes it, and for texts, rows and cells passes the change to the watcher. A name
 * that is unknown or of the wrong kind is ignored, or gives an empty result. The settings setters
 * write straight into the same map and do not tell the watcher.
 */
#include "base/value_controls.h"

#include "base/job.h"

#include <QCoreApplication>

namespace xq {
namespace {

// Runs `fn` on the UI thread (see run_on_ui for the stop rules); without an application object
// (a test without one) it runs at once.
void ui_do(const std::function<void()>& fn)
{
    if (QCoreApplication::instance()) {
        run_on_ui(fn);
    } else {
        fn();
    }
}

// `none` is what the caller gets if ui_do returns without having run fn. The lambda refers to
// locals of this call, so fn must be finished once ui_do returns.
template <typename T, typename F> T on_ui(F&& fn, T none = T {})
{
    T result = none;
    ui_do([&] { result = fn(); });
    return result;
}

bool is_edit(ValueControls::Kind kind)
{
    return kind == ValueControls::Kind::edit || kind == ValueControls::Kind::multi_edit;
}

// A multi-line box holds paragraphs: every line break of a text put into it, CR LF, a lone CR
// or a lone LF, reads back as CR LF, as from the window's box.
std::string as_paragraphs(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            // The LF of a CR LF pair is skipped so that the pair gives one break; LF followed by
            // CR still gives two.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
            out += "\r\n";
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

// Names must be unique: adding one again replaces its value but puts the name into the control
// order twice.
void ValueControls::add(std::string name, Kind kind, std::string text)
{
    Value value;
    value.kind = kind;
    value.text = std::move(text);
    m_order.push_back(name);
    m_values[std::move(name)] = std::move(value);
}

ValueControls::Value* ValueControls::find(std::string_view name)
{
    // The map's std::less<> lets a string_view be looked up without building a std::string.
    const auto it = m_values.find(name);
    return it == m_values.end() ? nullptr : &it->second;
}

const ValueControls::Value* ValueControls::find(std::string_view name) const
{
    const auto it = m_values.find(name);
    return it == m_values.end() ? nullptr : &it->second;
}

// Called after the value has changed. The change holds views and a pointer into the caller's data
// or the stored row, so a watcher that keeps anything beyond the call must copy it.
void ValueControls::tell(const Change& change) const
{
    if (m_watcher) {
        m_watcher(change);
    }
}

// Takes effect at once on text already in the box. It does not hop to the UI thread, so it belongs
// in the setup before jobs run.
void ValueControls::set_text_limit(std::string_view name, std::size_t bytes)
{
    if (Value* v = find(name)) {
        v->limit = bytes;
        bound(*v);
    }
}

// With a limit of 1000, a text of 1000 bytes is left alone. One of 1001 is cut at byte 501 and
// then on to just after the next line break, so at most 500 bytes stay. Without a further break
// the cut stays at byte 501.
void ValueControls::bound(Value& value)
{
    if (value.kind != Kind::multi_edit || value.limit == 0 || value.text.size() <= value.limit) {
        return;
    }
    // Half the limit is kept, from the start of a line, so that the box is cut seldom.
    std::size_t cut = value.text.size() - value.limit / 2;
    const std::size_t line = value.text.find('\n', cut);
    cut = line == std::string::npos ? cut : line + 1;
    value.text.erase(0, cut);
}

std::string ValueControls::text(std::string_view name)
{
    return on_ui<std::string>([&]() -> std::string {
        const Value* v = find(name);
        if (!v) {
            return {};
        }
        // A combo box gives its current item's text, or edit_text when no item is current. The
        // index is checked against the items before use.
        if (v->kind == Kind::combo) {
            return v->combo.current >= 0 && v->combo.current < static_cast<int>(v->combo.items.size())
                ? v->combo.items[static_cast<std::size_t>(v->combo.current)].first
                : v->combo.edit_text;
        }
        return v->text;
    });
}

void ValueControls::set_text(std::string_view name, std::string_view text)
{
    ui_do([&] {
        Value* v = find(name);
        if (!v || v->kind == Kind::combo || v->kind == Kind::list || v->kind == Kind::progress
            || v->kind == Kind::check) {
            // Only the caption changes: the on state stays, and the watcher is not told.
            if (v && v->kind == Kind::check) {
                v->text = std::string(text); // a check box's caption
            }
            return;
        }
        // Kept apart from v->text because bound may shorten the stored text, while the watcher
        // gets all that was set.
        const std::string value = v->kind == Kind::multi_edit ? as_paragraphs(text) : std::string(text);
        v->text = value;
        bound(*v);
        tell({ Change::What::text_set, name, value });
    });
}

void ValueControls::append_text(std::string_view name, std::string_view text)
{
    ui_do([&] {
        Value* v = find(name);
        if (!v || !is_edit(v->kind)) {
            return;
        }
        // Only the new piece is converted, since the stored text already has its breaks as CR LF.
        // A CR LF pair has to arrive within one piece: split over two calls, it gives two breaks.
        const std::string value = v->kind == Kind::multi_edit ? as_paragraphs(text) : std::string(text);
        v->text += value;
        bound(*v);
        // The watcher gets the appended piece alone, even when bound has just dropped older lines.
        tell({ Change::What::text_appended, name, value });
    });
}

bool ValueControls::checked(std::string_view name)
{
    return on_ui<bool>([&] {
        const Value* v = find(name);
        return v && v->kind == Kind::check && v->on;
    });
}

void ValueControls::set_checked(std::string_view name, bool on)
{
    ui_do([&] {
        if (Value* v = find(name); v && v->kind == Kind::check) {
            v->on = on;
        }
    });
}

int ValueControls::combo_index(std::string_view name)
{
    return on_ui<int>(
        [&] {
            const Value* v = find(name);
            return v && v->kind == Kind::combo ? v->combo.current : -1;
        },
        -1);
}

std::string ValueControls::combo_text(std::string_view name)
{
    return on_ui<std::string>([&]() -> std::string {
        const Value* v = find(name);
        // Unlike text(), this does not fall back to edit_text: without a current item the result
        // is empty.
        if (!v || v->kind != Kind::combo || v->combo.current < 0
            || v->combo.current >= static_cast<int>(v->combo.items.size())) {
            return {};
        }
        return v->combo.items[static_cast<std::size_t>(v->combo.current)].first;
    });
}

void ValueControls::set_progress(std::string_view name, int position)
{
    ui_do([&] {
        if (Value* v = find(name); v && v->kind == Kind::progress) {
            // Stored as given, with no range check and no word to the watcher.
            v->position = position;
        }
    });
}

int ValueControls::progress(std::string_view name) const
{
    const Value* v = find(name);
    return v ? v->position : 0;
}

int ValueControls::list_add_row(std::string_view name)
{
    // The new row has no cells at all; list_set_cell widens it as cells are written.
    return list_add_row_cells(name, {});
}

void ValueControls::list_set_cell(std::string_view name, int row, int column, std::string_view text)
{
    ui_do([&] {
        Value* v = find(name);
        // A cell can only be set in a row that exists; rows are never created here, but columns
        // are.
        if (!v || v->kind != Kind::list || row < 0 || row >= static_cast<int>(v->rows.size()) || column < 0) {
            return;
        }
        std::vector<std::string>& cells = v->rows[static_cast<std::size_t>(row)];
        // Writing column 3 of a row with one cell makes it four cells wide, with columns 1 and 2
        // empty.
        if (static_cast<std::size_t>(column) >= cells.size()) {
            cells.resize(static_cast<std::size_t>(column) + 1);
        }
        cells[static_cast<std::size_t>(column)] = std::string(text);
        tell({ Change::What::cell_set, name, text, row, column, &cells });
    });
}

int ValueControls::list_row_count(std::string_view name)
{
    return on_ui<int>([&] {
        const Value* v = find(name);
        return v && v->kind == Kind::list ? static_cast<int>(v->rows.size()) : 0;
    });
}

void ValueControls::list_clear(std::string_view name)
{
    ui_do([&] {
        if (Value* v = find(name); v && v->kind == Kind::list) {
            v->rows.clear();
            tell({ Change::What::rows_cleared, name, {} });
        }
    });
}

int ValueControls::list_add_row_cells(std::string_view name, const std::vector<std::string>& cells)
{
    return on_ui<int>(
        [&] {
            Value* v = find(name);
            if (!v || v->kind != Kind::list) {
                return -1;
            }
            v->rows.push_back(cells);
            // The index is taken after the row is added, so the third row returns 2.
            const int row = static_cast<int>(v->rows.size()) - 1;
            tell({ Change::What::row_added, name, {}, row, -1, &v->rows.back() });
            return row;
        },
        -1);
}

void ValueControls::list_delete_row(std::string_view name, int row)
{
    ui_do([&] {
        Value* v = find(name);
        if (v && v->kind == Kind::list && row >= 0 && row < static_cast<int>(v->rows.size())) {
            // Later rows move up by one, so a row index a caller kept from before may now mean
            // another row. The watcher is not told.
            v->rows.erase(v->rows.begin() + row);
        }
    });
}

void ValueControls::set_clipboard_text(std::string_view)
{
    // There is no clipboard without a display; the workers only offer text to it.
}

void ValueControls::message_box(std::string_view text)
{
    // Nothing is stored: the text goes to the watcher alone, and without one it is dropped. The
    // call does not wait for an answer.
    ui_do([&] { tell({ Change::What::message, {}, text }); });
}

std::vector<std::string> ValueControls::names_of_kind(ControlKind kind)
{
    std::vector<std::string> names;
    for (const std::string& name : m_order) {
        // at() relies on add filling both containers and on no entry ever being removed.
        const Kind k = m_values.at(name).kind;
        const bool match = (kind == ControlKind::check_box && k == Kind::check)
            || (kind == ControlKind::edit_box && is_edit(k))
            || (kind == ControlKind::combo_box && k == Kind::combo);
        if (match) {
            names.push_back(name);
        }
    }
    return names;
}

bool ValueControls::check_state(const std::string& name)
{
    return checked(name);
}

void ValueControls::set_check_state(const std::string& name, bool on)
{
    set_checked(name, on);
}

std::string ValueControls::edit_text(const std::string& name)
{
    return text(name);
}

void ValueControls::set_edit_text(const std::string& name, const std::string& text)
{
    // As the window's boxes: a single-line box takes the text as it is, a multi-line box as
    // paragraphs.
    if (Value* v = find(name); v && is_edit(v->kind)) {
        v->text = v->kind == Kind::multi_edit ? as_paragraphs(text) : text;
        // A text loaded from settings is held to the limit too, so a long saved one is cut on
        // loading.
        bound(*v);
    }
}

ComboState ValueControls::combo_state(const std::string& name)
{
    ComboState state;
    if (const Value* v = find(name); v && v->kind == Kind::combo) {
        state = v->combo;
        // The text is worked out from the current item, so the state handed out carries what the
        // box shows even though edit_text is kept empty by set_combo_state.
        state.edit_text = text(name);
    }
    return state;
}

void ValueControls::set_combo_state(const std::string& name, const ComboState& state)
{
    Value* v = find(name);
    if (!v || v->kind != Kind::combo) {
        return;
    }
    v->combo.items = state.items;
    // An index outside the new items becomes -1: with three items, 0 to 2 are kept and 3 means no
    // current item.
    v->combo.current
        = state.current >= 0 && state.current < static_cast<int>(state.items.size()) ? state.current : -1;
    // The window's combo box is not editable: its text is its current item's.
    v->combo.edit_text.clear();
}

} // namespace xq
