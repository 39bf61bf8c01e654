// The settings model: the values the jobs read, from and into the files the windows save, under
// the same keys and in the same bytes.
#include "app/headless.h"
#include "app/settings_model.h"
#include "base/app_info.h"
#include "base/control_names.h"
#include "base/encoding.h"
#include "base/value_controls.h"
#include "download/category_catalogue.h"
#include "fs/settings_store.h"
#include "notify/notify_controls.h"
#include "notify/notify_names.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

namespace xq {
namespace {

// Checks that settings saved through the model match, byte for byte, those saved through the
// windows' controls. Each test first writes the main and notification files with
// save_as_the_windows, loads them with load_production_settings, saves them with
// save_production_settings and compares raw bytes. The files live under a temporary folder that
// SetUp makes the home, the config home and the run folder, so they carry over from one save to
// the next within a test. Paths and texts are GBK here, and paths are turned into UTF-8 before the
// file system sees them.
class SettingsModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Copied into a string before setenv, which may invalidate the pointer getenv returned. An
        // unset HOME gives null, which a std::string must not be built from, so it is kept as
        // empty.
        m_old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
        setenv("HOME", m_root.utf8().c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_root.utf8() + "/config").c_str(), 1);
        std::filesystem::create_directories(m_root.utf8() + "/run/data");
        set_run_folder(m_root.path("run"));
    }
    void TearDown() override { setenv("HOME", m_old_home.c_str(), 1); }

    // The files as the windows save them: their controls' values through the settings store,
    // after `change` has set some of them.
    void save_as_the_windows(const std::function<void(ValueControls& main, ValueControls& panel)>& change)
    {
        ValueControls main;
        add_main_controls(main);
        // Set before the restore, so a folder stored in the file can still replace this default.
        // Set afterwards, it would overwrite the stored folder on every save.
        main.set_text(ctl::kSaveFolder, run_folder());
        restore_control_states(main, settings_file());
        if (main.combo_state(ctl::kCategory).items.empty()) {
            // The window lists the categories when the file holds none.
            ComboState categories;
            for (const std::string& name : category_names()) {
                categories.items.emplace_back(name, 0);
            }
            categories.current = 0;
            main.set_combo_state(ctl::kCategory, categories);
        }
        ValueControls panel;
        add_notification_controls(panel);
        // Edit boxes and check boxes are restored by separate calls from the same file, and saved
        // to it separately below.
        restore_edit_boxes(panel, notification_settings_path());
        restore_check_boxes(panel, notification_settings_path());
        // Runs after both restores and before the saves, so a control it leaves alone goes back
        // with the value it was restored with.
        change(main, panel);
        // A failed ASSERT leaves only this function, which must therefore return void; the calling
        // test goes on.
        ASSERT_TRUE(save_control_states(main, settings_file(), ""));
        std::filesystem::create_directories(
            std::filesystem::path(gbk_to_utf8(notification_settings_path())).parent_path());
        // The panel saves report a number, and a negative one counts as failure; zero is accepted.
        ASSERT_GE(save_edit_boxes(panel, notification_settings_path(), ""), 0);
        ASSERT_GE(save_check_boxes(panel, notification_settings_path(), ""), 0);
    }
    std::string main_bytes() { return test::read_bytes(gbk_to_utf8(settings_file())); }
    std::string panel_bytes() { return test::read_bytes(gbk_to_utf8(notification_settings_path())); }

    test::TempDir m_root;
    std::string m_old_home;
};

TEST_F(SettingsModel, ReadsWhatTheWindowsSavedAndSavesTheSameBytes)
{
    save_as_the_windows([](ValueControls& main, ValueControls& panel) {
        main.set_text(ctl::kSaveFolder, gbk("/素材 库"));
        main.set_text(ctl::kLimit, "35");
        main.set_checked(ctl::kHighQuality, true);
        main.set_checked(ctl::kNameFromTitles, true);
        main.set_text(ctl::kTitles, gbk("甲\r\n\"乙\"\r\n丙"));
        main.set_text(ctl::kOutput, gbk("/成品"));
        main.set_text(ctl::kPrefix, gbk("前缀_"));
        main.set_text(ctl::kAdvert, gbk("/广告 片.mp4"));
        main.set_checked(ctl::kGpu, true);
        // ProductionSettings is not checked for this text below; it is here so the byte comparison
        // shows whether a model save keeps it.
        main.set_text(ctl::kEcho, gbk("上次的回显\r\n"));
        ComboState categories;
        categories.items = { { gbk("科技"), 0 }, { gbk("旅行"), 0 } };
        // The index counts from 0, so 1 picks the second item, 旅行, the name the model must load as
        // its category.
        categories.current = 1;
        main.set_combo_state(ctl::kCategory, categories);
        panel.set_checked(ntf::kEnabled, true);
        panel.set_checked(ntf::kImportant, true);
        panel.set_text(ntf::kAddress, "https://127.0.0.1:9/cgi-bin/webhook/send?key=K");
    });
    const std::string main_before = main_bytes();
    const std::string panel_before = panel_bytes();

    const ProductionSettings s = load_production_settings();
    EXPECT_EQ(s.download.category, gbk("旅行"));
    EXPECT_EQ(s.download.save_folder, gbk("/素材 库"));
    EXPECT_EQ(s.download.limit, "35");
    EXPECT_TRUE(s.download.high_quality);
    EXPECT_TRUE(s.download.name_from_titles);
    EXPECT_EQ(s.download.titles, gbk("甲\r\n\"乙\"\r\n丙"));
    // One save folder box feeds both download.save_folder and fission.material, and one titles box
    // feeds both titles fields.
    EXPECT_EQ(s.fission.material, gbk("/素材 库"));
    EXPECT_EQ(s.fission.output, gbk("/成品"));
    EXPECT_EQ(s.fission.prefix, gbk("前缀_"));
    EXPECT_EQ(s.fission.advert, gbk("/广告 片.mp4"));
    EXPECT_EQ(s.fission.titles, s.download.titles);
    EXPECT_TRUE(s.fission.gpu);
    EXPECT_TRUE(s.notify.enabled);
    EXPECT_TRUE(s.notify.important);
    EXPECT_FALSE(s.notify.screenshots);
    EXPECT_EQ(s.notify.address, "https://127.0.0.1:9/cgi-bin/webhook/send?key=K");

    // Saved unchanged: both files keep their bytes, the echo box's stored text included.
    ASSERT_TRUE(save_production_settings(s));
    EXPECT_EQ(main_bytes(), main_before);
    EXPECT_EQ(panel_bytes(), panel_before);
}

// A value changed in the model is saved under its key exactly as the window saves the same change
// made in its control; nothing else in the files moves.
TEST_F(SettingsModel, AChangedValueIsSavedAsTheWindowSavesIt)
{
    // One change made by two routes: in_model edits the loaded settings, in_window edits the
    // controls. Both must leave the same files.
    struct Case {
        const char* what;
        std::function<void(ProductionSettings&)> in_model;
        std::function<void(ValueControls& main, ValueControls& panel)> in_window;
    };
    const std::vector<Case> cases {
        { "limit", [](ProductionSettings& s) { s.download.limit = "7"; },
            [](ValueControls& m, ValueControls&) { m.set_text(ctl::kLimit, "7"); } },
        { "save folder (download)", [](ProductionSettings& s) { s.download.save_folder = gbk("/新 素材"); },
            [](ValueControls& m, ValueControls&) { m.set_text(ctl::kSaveFolder, gbk("/新 素材")); } },
        { "save folder (fission)", [](ProductionSettings& s) { s.fission.material = gbk("/另一个"); },
            [](ValueControls& m, ValueControls&) { m.set_text(ctl::kSaveFolder, gbk("/另一个")); } },
        { "titles", [](ProductionSettings& s) { s.fission.titles = gbk("一\r\n二"); },
            [](ValueControls& m, ValueControls&) { m.set_text(ctl::kTitles, gbk("一\r\n二")); } },
        { "gpu", [](ProductionSettings& s) { s.fission.gpu = true; },
            [](ValueControls& m, ValueControls&) { m.set_checked(ctl::kGpu, true); } },
        { "prefix", [](ProductionSettings& s) { s.fission.prefix = gbk("【新】"); },
            [](ValueControls& m, ValueControls&) { m.set_text(ctl::kPrefix, gbk("【新】")); } },
        { "category", [](ProductionSettings& s) { s.download.category = gbk("科技"); },
            [](ValueControls& m, ValueControls&) {
                ComboState c = m.combo_state(ctl::kCategory);
                // The list comes from category_names() here, so the item is found by name. It must
                // be present and not already chosen, or the case changes nothing and the check for
                // a difference fails.
                for (std::size_t i = 0; i < c.items.size(); ++i) {
                    if (c.items[i].first == gbk("科技")) {
                        c.current = static_cast<int>(i);
                    }
                }
                m.set_combo_state(ctl::kCategory, c);
            } },
        { "screenshots", [](ProductionSettings& s) { s.notify.screenshots = true; },
            [](ValueControls&, ValueControls& p) { p.set_checked(ntf::kScreenshots, true); } },
        { "address", [](ProductionSettings& s) { s.notify.address = "https://127.0.0.1:9/hook?key=NEW"; },
            [](ValueControls&, ValueControls& p) {
                p.set_text(ntf::kAddress, "https://127.0.0.1:9/hook?key=NEW");
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Files carry over between cases, so this resets output and titles each time: the titles
        // case's 一, 二 become 甲, 乙 again. Other values stay as the last case left them.
        save_as_the_windows([](ValueControls& main, ValueControls&) {
            main.set_text(ctl::kOutput, gbk("/成品"));
            main.set_text(ctl::kTitles, gbk("甲\r\n乙"));
        });
        const std::string main_start = main_bytes();
        const std::string panel_start = panel_bytes();
        save_as_the_windows(c.in_window);
        const std::string main_window = main_bytes();
        const std::string panel_window = panel_bytes();
        // Without a difference between start and window bytes, a model that ignored the change
        // would pass too.
        ASSERT_TRUE(main_window != main_start || panel_window != panel_start);

        // Puts back the bytes from before the window's change, so the model starts from the same
        // state as the window did.
        test::write_bytes(gbk_to_utf8(settings_file()), main_start);
        test::write_bytes(gbk_to_utf8(notification_settings_path()), panel_start);
        ProductionSettings s = load_production_settings();
        c.in_model(s);
        ASSERT_TRUE(save_production_settings(s));
        EXPECT_EQ(gbk_to_utf8(main_bytes()), gbk_to_utf8(main_window));
        EXPECT_EQ(panel_bytes(), panel_window);
        const ProductionSettings again = load_production_settings();
        // A case edits only one of two paired fields. In "save folder (fission)", material becomes
        // /另一个 while download.save_folder still holds /新 素材 from the case before; the save must
        // write the changed one, and a reload then gives it to both.
        EXPECT_EQ(again.fission.material, again.download.save_folder);
        EXPECT_EQ(again.fission.titles, again.download.titles);
    }
}

} // namespace
} // namespace xq
