#pragma once
// What the download job reads: the category, the save folder, the folder's limit of clips, the
// quality switch, and whether clips are named from the title library (and its text). Local (GBK)
// text. Saved with the main window's settings (data/liebian.ini), under the keys of its controls.

#include "base/controls.h"
#include "base/settings_cell.h"

#include <string>

namespace xq {

struct DownloadSettings {
    std::string category; // the category's name, as the box shows it
    std::string save_folder;
    std::string limit; // the limit box's text: the folder holds at most this many clips
    bool high_quality = false; // "超清": keep the feed's own address
    bool name_from_titles = false; // name clips from the title library
    std::string titles; // the title library, one title a line
    bool operator==(const DownloadSettings&) const = default;
};

using DownloadSettingsCell = SettingsCell<DownloadSettings>;

// The values of the main window's controls (or of the same controls held as values).
DownloadSettings download_settings_from(Controls& controls);

} // namespace xq
