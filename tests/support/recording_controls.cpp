/*
 * Both setters append to one list, which keeps texts and colours in the order they came; the
 * getters search it from the back, past entries of the other kind.
 */
#include "tests/support/recording_controls.h"

#include "base/encoding.h"

namespace xq::test {

RecordingControls::RecordingControls(std::function<void(std::string_view)> check_name)
    : m_check_name(std::move(check_name))
{
}

void RecordingControls::set_text(std::string_view name, std::string_view text)
{
    // The check comes before the recording, so a name it throws on leaves no entry.
    if (m_check_name) {
        m_check_name(name);
    }
    ops.push_back({ "text", gbk_to_utf8(text), 0 });
}

void RecordingControls::set_text_color(std::string_view name, std::uint32_t color)
{
    if (m_check_name) {
        m_check_name(name);
    }
    ops.push_back({ "color", "", color });
}

std::string RecordingControls::last_text() const
{
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
        if (it->what == "text") {
            return it->text;
        }
    }
    return {};
}

std::uint32_t RecordingControls::last_color() const
{
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
        if (it->what == "color") {
            return it->color;
        }
    }
    return 0xffffffff;
}

} // namespace xq::test
