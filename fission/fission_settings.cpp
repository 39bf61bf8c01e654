/*
 * Gathers the fission controls' current values into one comparable struct, without checking them.
 */
#include "fission/fission_settings.h"

#include "base/control_names.h"

namespace xq {

FissionSettings fission_settings_from(Controls& controls)
{
    FissionSettings s;
    // A trailing slash is not stripped here; the worker does that where it compares folders.
    s.material = controls.text(ctl::kSaveFolder);
    s.output = controls.text(ctl::kOutput);
    s.prefix = controls.text(ctl::kPrefix);
    s.advert = controls.text(ctl::kAdvert);
    s.titles = controls.text(ctl::kTitles);
    s.gpu = controls.checked(ctl::kGpu);
    return s;
}

} // namespace xq
