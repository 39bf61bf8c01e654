#pragma once
// The saved settings of production as plain values: what the download job, the fission job and
// the notices read. They are stored where and as the windows store them, under the keys of the
// windows' controls: the main window's settings in data/liebian.ini, the notification settings
// in login.ini (fs/settings_store.h). So a setting reads the same in the window and in the
// program without windows, and either may save the files the other reads. UI thread only.

#include "download/download_settings.h"
#include "fission/fission_settings.h"
#include "notify/notify.h"

#include <string>

namespace xq {

struct ProductionSettings {
    DownloadSettings download;
    FissionSettings fission;
    NotifySettings notify;
};

// Read as the windows restore them: over the controls' first values, with the run folder as the
// save folder until the file names another, and the first category when the file lists none.
ProductionSettings load_production_settings();

// Writes the values into both files under their keys, over what the files hold: every other
// stored value stays as it is, and files loaded and saved unchanged keep their bytes. A category
// the list does not hold is added to it. False when a file could not be written.
bool save_production_settings(const ProductionSettings& settings);

} // namespace xq
