#pragma once
// The controls of one window, registered in control order. Implements the control
// operations (callable from any thread, carried out on the UI thread) and what the settings
// store needs (UI thread only).
//
// Kinds: QCheckBox is a check box; QLineEdit and QPlainTextEdit are edit boxes; QComboBox is
// a combo box; QLabel, QPushButton and QGroupBox have a text; QProgressBar a position;
// QTreeWidget is the report-style list view.

#include "base/controls.h"
#include "base/persistent_controls.h"

#include <QPointer>
#include <QWidget>

#include <string>
#include <vector>

namespace xq {

class ControlSet final : public Controls, public PersistentControls {
public:
    explicit ControlSet(QWidget* owner);

    // Adds a control; its object name is its control name.
    void add(QWidget* control);
    QWidget* find(std::string_view name) const;

    // Controls
    std::string text(std::string_view name) override;
    void set_text(std::string_view name, std::string_view text) override;
    void set_text_color(std::string_view name, std::uint32_t bbggrr) override;
    void append_text(std::string_view name, std::string_view text) override;
    bool checked(std::string_view name) override;
    void set_checked(std::string_view name, bool on) override;
    int combo_index(std::string_view name) override;
    std::string combo_text(std::string_view name) override;
    void set_progress(std::string_view name, int position) override;
    void set_progress_text(std::string_view name, std::string_view text) override;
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

private:
    QPointer<QWidget> m_owner;
    std::vector<QPointer<QWidget>> m_controls; // UI thread only; fixed once the window is built
};

// Edit-box texts keep CR LF line breaks as the program's texts do; QPlainTextEdit holds LF.
QString text_to_widget(std::string_view gbk_text);
std::string text_from_widget(const QString& text, bool multi_line);

} // namespace xq
