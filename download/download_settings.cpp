/*
 * Gathers the download controls' values into one plain DownloadSettings, converting and checking
 * nothing.
 */
#include "download/download_settings.h"

#include "base/control_names.h"

namespace xq {

DownloadSettings download_settings_from(Controls& controls)
{
    DownloadSettings s;
    s.category = controls.combo_text(ctl::kCategory);
    s.save_folder = controls.text(ctl::kSaveFolder);
    // Stays text: folder_quota parses it at each check, and an empty box counts as 0.
    s.limit = controls.text(ctl::kLimit);
    s.high_quality = controls.checked(ctl::kHighQuality);
    s.name_from_titles = controls.checked(ctl::kNameFromTitles);
    s.titles = controls.text(ctl::kTitles);
    return s;
}

} // namespace xq
