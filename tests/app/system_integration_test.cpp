#include "app/quotes.h"
#include "app/ui/application.h"
#include "app/ui/file_dialog.h"
#include "app/ui/main_window.h"
#include "app/ui/splash_window.h"
#include "base/app_info.h"
#include "base/control_names.h"
#include "base/encoding.h"
#include "base/text_util.h"
#include "tests/support/child_program.h"
#include "tests/support/message_boxes.h"
#include "tests/support/test_support.h"
#include "update/system_integration.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;

namespace xq {
namespace {

std::string platform_exe_dir()
{
    return fs::read_symlink("/proc/self/exe").parent_path().string();
}

TEST(Relocation, OnlyFromDriveCWithoutDataFolderOrOwnFolder)
{
    struct Case {
        const char* folder;
        bool data_exists;
        bool want;
    };
    const Case cases[] = {
        { "C:\\Users\\me\\tool", false, true },
        { "C:\\Users\\me\\tool", true, false },
        { "D:\\tool", false, false },
        { "c:\\tool", false, false }, // the test is on the letter as written
        { "C:\\quillora\\xq_mv", false, false },
        { "E:\\x\\quillora2\\y", false, false },
        { "C:\\x\\Quillora", false, true }, // letter case counts
        { "/home/me/xq_mv", false, false }, // never on Linux
        { "", false, false },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(relocation_wanted(c.folder, c.data_exists), c.want) << c.folder;
    }
}

class IntegrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_cwd = fs::current_path();
        set_run_folder(dir.path());
        // The user's own autostart folder is the test's too.
        setenv("XDG_CONFIG_HOME", (dir.utf8() + "/config").c_str(), 1);
    }
    void TearDown() override
    {
        fs::current_path(saved_cwd);
        unsetenv("XQ_MV_AUTOSTART_DIR");
        unsetenv("XDG_CONFIG_HOME");
        set_run_folder("");
    }
    fs::path saved_cwd;
    test::TempDir dir;
};

// The autostart button writes the all-users entry, or the user's own where the all-users folder
// cannot be written, says which in its box, and a second press removes whichever is there. A
// folder that cannot be written is a path below a regular file (the tests run as root).
TEST_F(IntegrationTest, AutostartButtonUsesTheUsersFolderWhereAllUsersIsClosed)
{
    set_time_scale(0.01);
    const std::string name = "/" + gbk_to_utf8(executable_name()) + ".desktop";
    const std::string all_users = dir.utf8() + "/all";
    const std::string own = dir.utf8() + "/config/autostart";
    const std::string closed = dir.utf8() + "/plain/autostart";
    test::write_bytes(dir.utf8() + "/plain", "x");
    fs::create_directories(all_users);
    struct Press {
        std::string all_users_folder;
        std::string caption;
        std::string box_start; // UTF-8
        std::string entry; // the entry named by the box and present after the press ("" none)
        std::string gone; // the entry named by the box and gone after it
    };
    const std::vector<Press> presses = {
        { all_users, "取消开机启动", "设置开机启动成功（所有用户）：", all_users + name, "" },
        { all_users, "设置开机启动", "已取消开机启动，删除了：", "", all_users + name },
        { closed, "取消开机启动", "设置开机启动成功（仅本用户，所有用户的启动目录" + closed + "不可写）：",
            own + name, "" },
        { closed, "设置开机启动", "已取消开机启动，删除了：", "", own + name },
    };
    MainWindow w;
    w.initialize();
    auto* button = qobject_cast<QPushButton*>(w.controls().find(ctl::kAutoStart));
    for (const Press& p : presses) {
        SCOPED_TRACE(p.box_start);
        setenv("XQ_MV_AUTOSTART_DIR", p.all_users_folder.c_str(), 1);
        test::BoxAnswerer box;
        button->click();
        EXPECT_EQ(gbk_to_utf8(w.controls().text(ctl::kAutoStart)), p.caption);
        const std::string said = gbk_to_utf8(box.local_text());
        EXPECT_EQ(said, p.box_start + p.entry + p.gone);
        if (!p.entry.empty()) {
            const std::string entry = test::read_bytes(p.entry);
            EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
            EXPECT_NE(entry.find("Exec=\"" + dir.utf8() + "/"), std::string::npos);
        }
        if (!p.gone.empty()) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(p.gone)));
        }
    }
    // Neither folder can be written: the caption and the box say so, with both entries.
    setenv("XQ_MV_AUTOSTART_DIR", closed.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir.utf8() + "/plain/config").c_str(), 1);
    {
        test::BoxAnswerer box;
        button->click();
        EXPECT_EQ(gbk_to_utf8(w.controls().text(ctl::kAutoStart)), "设置开机启动失败");
        EXPECT_EQ(gbk_to_utf8(box.local_text()),
            "设置开机启动失败，无法写入：" + closed + name + "、" + dir.utf8() + "/plain/config/autostart"
                + name);
    }
    // A window that starts with an entry in place offers to remove it.
    setenv("XDG_CONFIG_HOME", (dir.utf8() + "/config").c_str(), 1);
    test::write_bytes(own + name, "[Desktop Entry]\n");
    MainWindow again;
    again.initialize();
    EXPECT_EQ(gbk_to_utf8(again.controls().text(ctl::kAutoStart)), "取消开机启动");
    set_time_scale(1);
}

// An all-users entry that cannot be replaced stays as it was; the user's own entry, which hides
// it, is written instead. Removing takes a planted link away without touching what it leads to.
TEST_F(IntegrationTest, AutostartFallsBackWhenAnOldEntryCannotBeReplaced)
{
    setenv("XQ_MV_AUTOSTART_DIR", dir.utf8().c_str(), 1);
    const std::string name = "/" + gbk_to_utf8(executable_name()) + ".desktop";
    const std::string entry = dir.utf8() + name;
    const std::string own = dir.utf8() + "/config/autostart" + name;
    test::write_bytes(entry, "old");
    fs::permissions(entry, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    AutoStartResult r = set_auto_start();
    EXPECT_EQ(r.done, AutoStartResult::Done::this_user);
    EXPECT_EQ(gbk_to_utf8(r.entry), own);
    EXPECT_EQ(test::read_bytes(entry), "old");
    EXPECT_NE(test::read_bytes(own).find("[Desktop Entry]\n"), std::string::npos);
    fs::permissions(entry, fs::perms::owner_write, fs::perm_options::add);
    r = set_auto_start();
    EXPECT_EQ(r.done, AutoStartResult::Done::all_users);
    EXPECT_NE(test::read_bytes(entry).find("[Desktop Entry]\n"), std::string::npos);

    // Both entries go; a link in place of the user's is removed, its target kept.
    test::write_bytes(dir.utf8() + "/target", "keep");
    fs::remove(own);
    fs::create_symlink(dir.utf8() + "/target", own);
    r = remove_auto_start();
    EXPECT_EQ(r.done, AutoStartResult::Done::removed);
    EXPECT_EQ(gbk_to_utf8(r.entry), entry + "、" + own);
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(own)));
    EXPECT_EQ(test::read_bytes(dir.utf8() + "/target"), "keep");
}

TEST_F(IntegrationTest, RestartScriptWaitsStartsAndDeletesItself)
{
    EXPECT_EQ(restart_script_text("/opt/my tools/it's/xq_mv", 2),
        "#!/bin/sh\nsleep 1\nXQ_MV_WAIT_FOR_RUN_LOCK=1 '/opt/my tools/it'\\''s/xq_mv' &\nrm -f Restart.sh\n");
    EXPECT_NE(restart_script_text("/x", 5).find("sleep 4\n"), std::string::npos);

    // Run the real script: it starts the program, told to wait for the run folder's lock, and
    // deletes itself from the current folder.
    const std::string program = dir.utf8() + "/started";
    test::write_bytes(program,
        "#!/bin/sh\necho \"$XQ_MV_WAIT_FOR_RUN_LOCK\" > '" + dir.utf8() + "/wait'; touch '" + dir.utf8()
            + "/was-started'\n");
    fs::permissions(program, fs::perms::owner_all);
    test::write_bytes(dir.utf8() + "/Restart.sh", restart_script_text(program, 1));
    fs::current_path(dir.utf8());
    ASSERT_EQ(test::run_program({ "/bin/sh", "Restart.sh" }), 0);
    EXPECT_TRUE(
        test::wait_until([&] { return fs::exists(dir.utf8() + "/was-started"); }, std::chrono::seconds(5)));
    EXPECT_EQ(test::read_bytes(dir.utf8() + "/wait"), "1\n");
    EXPECT_FALSE(fs::exists(dir.utf8() + "/Restart.sh"));
}

TEST_F(IntegrationTest, RestartStartsNothingWhenTheScriptCannotBeWritten)
{
    // The test executable stands in the run folder under its own name; the run folder's
    // Restart.sh cannot be written because a folder holds that name.
    const std::string exe = platform_exe_dir();
    set_run_folder(utf8_to_gbk(exe));
    fs::create_directory(exe + "/Restart.sh");
    EXPECT_EQ(launch_restart_script(2), RestartResult::script_not_written);
    fs::remove(exe + "/Restart.sh");
    // No executable of that name in the run folder: nothing happens.
    set_run_folder(dir.path());
    EXPECT_EQ(launch_restart_script(2), RestartResult::no_executable);
    EXPECT_FALSE(fs::exists(dir.utf8() + "/Restart.sh"));
}

// Drives the modal dialog: waits for it, picks `file` (UTF-8) or cancels.
// Answers the next file dialog with `file` (rejects it when empty); `opened_in` (when given)
// receives the folder the dialog opened in.
void answer_dialog(const QString& file, QString* opened_in = nullptr)
{
    QTimer::singleShot(0, [file, opened_in] {
        test::wait_until(
            [] { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()) != nullptr; },
            std::chrono::seconds(5));
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            return;
        }
        if (opened_in) {
            *opened_in = dialog->directory().absolutePath();
        }
        if (file.isEmpty()) {
            dialog->reject();
        } else {
            dialog->selectFile(file);
            static_cast<QDialog*>(dialog)->accept(); // dispatches to the file dialog's own accept
        }
    });
}

TEST_F(IntegrationTest, BrowseFillsTheAdvertPathAndKeepsTheChosenFolder)
{
    set_time_scale(0.01);
    fs::create_directories(dir.utf8() + "/广告 片");
    const std::string clip = dir.utf8() + "/广告 片/ad.mp4";
    test::write_bytes(clip, "x");
    MainWindow w;
    w.initialize();
    w.controls().set_text(ctl::kAdvert, "keep");
    auto* browse = qobject_cast<QPushButton*>(w.controls().find(ctl::kBrowse));
    answer_dialog({});
    browse->click();
    EXPECT_EQ(w.controls().text(ctl::kAdvert), "keep");
    answer_dialog(QString::fromStdString(clip));
    browse->click();
    EXPECT_EQ(w.controls().text(ctl::kAdvert), utf8_to_gbk(clip));
    // The chosen folder is where the next dialog without a folder of its own opens; the
    // program's current folder stays as it was (passes do not depend on it, but nothing else
    // should see it move either). Without the keep-folder flag nothing is remembered.
    const fs::path before = fs::current_path();
    QString opened_in;
    answer_dialog(QString::fromStdString(clip), &opened_in);
    EXPECT_EQ(open_file_dialog(nullptr, "", "", "", false), utf8_to_gbk(clip));
    EXPECT_EQ(opened_in, QString::fromStdString(dir.utf8() + "/广告 片"));
    EXPECT_EQ(fs::current_path(), before);
    test::write_bytes(dir.utf8() + "/x", "x");
    answer_dialog(QString::fromStdString(dir.utf8() + "/x"));
    open_file_dialog(nullptr, dir.path(), "", "", false);
    answer_dialog({}, &opened_in);
    open_file_dialog(nullptr, "", "", "", false);
    EXPECT_EQ(opened_in, QString::fromStdString(dir.utf8() + "/广告 片"));
    EXPECT_EQ(fs::current_path(), before);
    set_time_scale(1);
}

TEST(Splash, QuotesRotateThroughAllTwentyFourBeforeRepeating)
{
    const auto all = gbk_split(quote_text(), "\r\n");
    ASSERT_EQ(all.size(), 24u);
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 24u);
    EXPECT_FALSE(quote_text().ends_with("\r\n"));
    SplashWindow splash;
    EXPECT_EQ(splash.windowTitle(), QString::fromUtf8("正在帮您加载，请稍后"));
    EXPECT_EQ(splash.size(), QSize(610, 530));
    // The first quote is shown at creation.
    std::set<std::string> seen { splash.controls().text(ctl::kSplashQuote) };
    for (int i = 1; i < 24; ++i) {
        splash.rotate_quote();
        seen.insert(splash.controls().text(ctl::kSplashQuote));
    }
    EXPECT_EQ(seen, std::set<std::string>(all.begin(), all.end()));
    EXPECT_EQ(splash.controls().text(ctl::kSplashStatus), gbk("正在加载软件，感谢您的耐心等待……"));
}

TEST(Splash, ClosedByTheWindowSystemDuringTheChecksEndsWithoutReachingIt)
{
    // The UI thread serves no events until the close, so the checks cannot end before it.
    bool done_ran = false;
    QPointer<SplashWindow> splash = new SplashWindow;
    splash->setAttribute(Qt::WA_DeleteOnClose);
    splash->show();
    splash->start_checks([&] {
        done_ran = true;
        if (splash) {
            splash->close();
        }
    });
    // What the title bar's close button delivers.
    QCloseEvent close;
    QCoreApplication::sendEvent(splash->windowHandle(), &close);
    EXPECT_TRUE(test::wait_until([&] { return splash.isNull(); }, std::chrono::seconds(5)));
    test::wait_until([&] { return done_ran; }, std::chrono::milliseconds(500));
    EXPECT_FALSE(done_ran);

    // Checks that end first: the window opens its successor once and goes.
    int runs = 0;
    QPointer<SplashWindow> normal = new SplashWindow;
    normal->setAttribute(Qt::WA_DeleteOnClose);
    normal->show();
    normal->start_checks([&] {
        ++runs;
        normal->close();
    });
    EXPECT_TRUE(test::wait_until([&] { return normal.isNull(); }, std::chrono::seconds(5)));
    EXPECT_EQ(runs, 1);
}

TEST(StartUp, RunFolderThatLocalTextCannotHoldIsRefusedWithAdvice)
{
    struct Case {
        const char* folder;
        bool usable;
    };
    const Case cases[] = {
        { "/home/me/星屿剪辑 v5.8 (新版)", true }, { "/opt/tools/a-b_c.d,e+f", true },
        { "/home/me/视频😀", false }, { "/home/me/เครื่องมือ", false },
        { "/home/me/\xFF\xFE"
          "bad",
            false }, // not even valid UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        test::BoxAnswerer answer;
        EXPECT_EQ(check_run_folder(c.folder), c.usable);
        const QString asked = answer.text();
        if (c.usable) {
            EXPECT_TRUE(asked.isEmpty());
        } else {
            EXPECT_TRUE(
                asked.contains(QString::fromUtf8("移动到名称只含中文、英文字母、数字和常用标点的文件夹")))
                << asked.toStdString();
        }
    }
}

} // namespace
} // namespace xq
