#pragma once
// What the fission job and the advert preparation read: the folders, the name prefix, the advert
// file, the title library's text and the GPU switch. Local (GBK) text. Saved with the main
// window's settings (data/liebian.ini), under the keys of its controls.

#include "base/controls.h"
#include "base/settings_cell.h"

#include <string>

namespace xq {

struct FissionSettings {
    std::string material; // the save folder, where the clips wait
    std::string output; // the finished videos' folder
    std::string prefix; // put before every title of a finished video's name
    std::string advert; // the advert clip, prepared into bin/a.ts
    std::string titles; // the title library, one title a line
    bool gpu = false; // "GPU加速": try the hardware encoders
    bool operator==(const FissionSettings&) const = default;
};

using FissionSettingsCell = SettingsCell<FissionSettings>;

// The values of the main window's controls (or of the same controls held as values).
FissionSettings fission_settings_from(Controls& controls);

} // namespace xq
