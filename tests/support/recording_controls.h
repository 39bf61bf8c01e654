#pragma once
// A Controls with no window behind it, for workers run by tests and benchmarks: it records
// every text and colour set, in order, and answers every question with an empty value.
// Used from one thread at a time.

#include "base/controls.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace xq::test {

class RecordingControls : public Controls {
public:
    struct Op {
        std::string what; // "text" or "color"
        std::string text; // UTF-8
        std::uint32_t color = 0;
        bool operator==(const Op&) const = default;
    };
    // `check_name`, when given, sees the control name of every text and colour set.
    explicit RecordingControls(std::function<void(std::string_view)> check_name = {});

    std::vector<Op> ops;

    // The last text set (UTF-8), "" when none; the last colour, 0xffffffff when none.
    std::string last_text() const;
    std::uint32_t last_color() const;

    std::string text(std::string_view) override { return {}; }
    void set_text(std::string_view name, std::string_view text) override;
    void set_text_color(std::string_view name, std::uint32_t color) override;
    void append_text(std::string_view, std::string_view) override { }
    bool checked(std::string_view) override { return false; }
    void set_checked(std::string_view, bool) override { }
    int combo_index(std::string_view) override { return -1; }
    std::string combo_text(std::string_view) override { return {}; }
    void set_progress(std::string_view, int) override { }
    int list_add_row(std::string_view) override { return 0; }
    void list_set_cell(std::string_view, int, int, std::string_view) override { }
    int list_row_count(std::string_view) override { return 0; }
    void list_clear(std::string_view) override { }
    int list_add_row_cells(std::string_view, const std::vector<std::string>&) override { return 0; }
    void list_delete_row(std::string_view, int) override { }
    void set_clipboard_text(std::string_view) override { }
    void message_box(std::string_view) override { }

private:
    std::function<void(std::string_view)> m_check_name;
};

} // namespace xq::test
