#pragma once
// One job's settings as a value that a window keeps current while the job runs. A job takes a
// copy at the start of its run and reads the few values it reads anew during a run (the
// download limit, the folders) from the cell again. Any thread.

#include <mutex>
#include <utility>

namespace xq {

template <typename Settings> class SettingsCell {
public:
    SettingsCell() = default;
    explicit SettingsCell(Settings settings)
        : m_settings(std::move(settings))
    {
    }
    SettingsCell(const SettingsCell&) = delete;
    SettingsCell& operator=(const SettingsCell&) = delete;

    Settings get() const
    {
        std::lock_guard lock(m_mutex);
        return m_settings;
    }
    void set(Settings settings)
    {
        std::lock_guard lock(m_mutex);
        m_settings = std::move(settings);
    }

private:
    mutable std::mutex m_mutex;
    Settings m_settings;
};

} // namespace xq
