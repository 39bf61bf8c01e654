/*
 * Both operations work on detached sets of control values: each set is filled from its settings
 * file, then turned into plain settings or changed and written back. Loading and saving share the
 * same two restore helpers, so a save starts from what the files hold at that moment and not from
 * an earlier load. Nothing is kept between calls.
 */
#include "app/settings_model.h"

#include "app/headless.h"
#include "base/app_info.h"
#include "base/control_names.h"
#include "base/value_controls.h"
#include "download/category_catalogue.h"
#include "fs/settings_store.h"
#include "notify/notify_controls.h"

namespace xq {
namespace {

// The main window's controls with the stored values, as the window restores them.
void restore_main(ValueControls& main)
{
    add_main_controls(main);
    main.set_text(ctl::kSaveFolder, run_folder());
    restore_control_states(main, settings_file());
    // The catalogue's names are used only when the restored list is empty; a stored list without a
    // selection is left as it is.
    if (main.combo_index(ctl::kCategory) < 0 && main.combo_state(ctl::kCategory).items.empty()) {
        ComboState categories;
        for (const std::string& name : category_names()) {
            categories.items.emplace_back(name, 0);
        }
        // An empty catalogue gives -1, since there is no item 0 to select.
        categories.current = categories.items.empty() ? -1 : 0;
        main.set_combo_state(ctl::kCategory, categories);
    }
}

// The notification window's controls with the stored values, as that window restores them.
void restore_panel(ValueControls& panel)
{
    add_notification_controls(panel);
    restore_edit_boxes(panel, notification_settings_path());
    restore_check_boxes(panel, notification_settings_path());
}

// Selects the first item with this name, or appends the name and selects it: with items A and B,
// the name C becomes item 2. An empty name that the list does not hold leaves the selection alone.
void set_category(ValueControls& main, const std::string& name)
{
    ComboState state = main.combo_state(ctl::kCategory);
    for (std::size_t i = 0; i < state.items.size(); ++i) {
        if (state.items[i].first == name) {
            state.current = static_cast<int>(i);
            main.set_combo_state(ctl::kCategory, state);
            return;
        }
    }
    if (!name.empty()) {
        state.items.emplace_back(name, 0);
        state.current = static_cast<int>(state.items.size()) - 1;
        main.set_combo_state(ctl::kCategory, state);
    }
}

} // namespace

ProductionSettings load_production_settings()
{
    ValueControls main;
    restore_main(main);
    ValueControls panel;
    restore_panel(panel);
    return { download_settings_from(main), fission_settings_from(main), notify_settings_from(panel) };
}

bool save_production_settings(const ProductionSettings& settings)
{
    ValueControls main;
    restore_main(main);
    // Taken before anything is set, because the comparisons below need the file's values.
    const DownloadSettings stored = download_settings_from(main);
    // Only what differs from the stored values is set. The save folder and the titles are one
    // value each that both jobs read: the download settings' copy wins when it changed.
    const DownloadSettings& d = settings.download;
    const FissionSettings& f = settings.fission;
    if (d.category != stored.category) {
        set_category(main, d.category);
    }
    // With A stored, download A and fission B give B; download C gives C whatever fission holds.
    const std::string save_folder = d.save_folder != stored.save_folder ? d.save_folder : f.material;
    const std::string titles = d.titles != stored.titles ? d.titles : f.titles;
    const auto set_edit = [&main](const char* name, const std::string& value) {
        if (main.text(name) != value) {
            main.set_text(name, value);
        }
    };
    const auto set_check = [&main](const char* name, bool value) {
        if (main.checked(name) != value) {
            main.set_checked(name, value);
        }
    };
    set_edit(ctl::kSaveFolder, save_folder);
    set_edit(ctl::kLimit, d.limit);
    set_check(ctl::kHighQuality, d.high_quality);
    set_check(ctl::kNameFromTitles, d.name_from_titles);
    set_edit(ctl::kTitles, titles);
    set_edit(ctl::kOutput, f.output);
    set_edit(ctl::kPrefix, f.prefix);
    set_edit(ctl::kAdvert, f.advert);
    set_check(ctl::kGpu, f.gpu);
    const bool main_saved = save_control_states(main, settings_file(), "");

    ValueControls panel;
    restore_panel(panel);
    put_notify_settings(panel, settings.notify);
    // A negative result means failure, and the check boxes are then not written after failed edit
    // boxes. The panel is saved even when the main file failed, so a false result can leave one
    // file updated.
    const bool panel_saved = save_edit_boxes(panel, notification_settings_path(), "") >= 0
        && save_check_boxes(panel, notification_settings_path(), "") >= 0;
    return main_saved && panel_saved;
}

} // namespace xq
