#pragma once
// What a window offers to the settings store: the states of its check boxes, edit boxes and
// combo boxes by control name.

#include <string>
#include <utility>
#include <vector>

namespace xq {

enum class ControlKind { check_box, edit_box, combo_box };

struct ComboState {
    std::vector<std::pair<std::string, int>> items; // text (GBK), integer value
    int current = -1; // -1 when no item is current
    std::string edit_text; // GBK
};

// What a window offers to the settings store. Names are the controls' UTF-8 object names, in
// the window's control order. Called on the UI thread only.
class PersistentControls {
public:
    virtual ~PersistentControls() = default;
    virtual std::vector<std::string> names_of_kind(ControlKind kind) = 0;
    virtual bool check_state(const std::string& name) = 0;
    virtual void set_check_state(const std::string& name, bool on) = 0;
    virtual std::string edit_text(const std::string& name) = 0;
    virtual void set_edit_text(const std::string& name, const std::string& text) = 0;
    virtual ComboState combo_state(const std::string& name) = 0;
    virtual void set_combo_state(const std::string& name, const ComboState& state) = 0;
};

} // namespace xq
