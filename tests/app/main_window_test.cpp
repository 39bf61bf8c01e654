/*
 * Checks the main window from the outside: through its named controls, the settings file it writes
 * and the text it puts in its echo box. The fixture points the program at a fresh temporary
 * folder, and a test that needs stored state writes it there before it makes a window, because the
 * window reads it while starting. A started window also runs jobs that write to the echo box, so
 * tests that depend on that text either stop the jobs or wait for the text to arrive. Control
 * texts are GBK bytes with CRLF line ends, while the literals here are UTF-8, so non-ASCII
 * expectations go through gbk() first.
 */
#include "app/ui/application.h"
#include "app/ui/main_window.h"
#include "app/headless.h"
#include "base/value_controls.h"
#include "fs/settings_store.h"
#include "app/ui/tab_control.h"
#include "base/app_info.h"
#include "base/control_names.h"
#include "base/encoding.h"
#include "base/job.h"
#include "base/ui/echo_box.h"
#include "fs/clip_record.h"
#include "fs/file_ops.h"
#include "platform/crash.h"
#include "tests/support/message_boxes.h"
#include "tests/support/test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sqlite3.h>
#include <sys/stat.h>

namespace xq {
namespace {

// The order around a test matters: the run folder is set before a window exists, and TearDown runs
// before the members are destroyed, so the jobs are stopped while their folder is still there.
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_time_scale(0.01);
        set_run_folder(dir.path());
    }
    void TearDown() override
    {
        stop_all_jobs(std::chrono::seconds(5));
        // The scale is kept outside the fixture, so it has to be put back for whatever test runs
        // next in this process.
        set_time_scale(1);
    }
    // Constructing and initializing are two steps, and both are done here. Files that a window
    // should find at its start must therefore be written before this call.
    std::unique_ptr<MainWindow> make_window()
    {
        auto w = std::make_unique<MainWindow>();
        w->initialize();
        return w;
    }
    // Built from the UTF-8 form of the folder, for file access by the test. dir.path() is the form
    // handed to the program and compared with control texts.
    std::string ini_path() const { return dir.utf8() + "/data/liebian.ini"; }

    test::TempDir dir;
};

// Gives one plain function per widget class, so that a table row can hold the class check as a
// function pointer. The cast also accepts subclasses, and a null widget gives false.
template <typename T> bool is(QWidget* w)
{
    return qobject_cast<T*>(w) != nullptr;
}

// Walks a table of expected controls and then checks the parts that do not fit in it: tabs,
// window, list columns, progress bar, category box and folders. No settings file exists in the
// fresh folder, so the texts are the initial ones.
TEST_F(MainWindowTest, EveryControlHasItsKindPlaceAndInitialText)
{
    auto w = make_window();
    struct Row {
        const char* name;
        bool (*kind)(QWidget*);
        const char* parent; // tab control or group box the place is relative to
        QRect place;
        // A null text skips the comparison, for controls whose text is checked elsewhere or not at
        // all; an empty string demands that the control is empty.
        const char* text;
    };
    const Row rows[] = {
        { "标签3", is<QLabel>, "选择夹1", { 336, 32, 64, 16 }, "采集类目：" },
        { "组合框1", is<QComboBox>, "选择夹1", { 400, 32, 168, 20 }, "美食" },
        { "按钮1", is<QPushButton>, "选择夹1", { 728, 32, 72, 40 }, "重启软件" },
        { "标签1", is<QLabel>, "选择夹1", { 544, 56, 152, 32 }, "标签" },
        { "趣头条下载", is<QPushButton>, "选择夹1", { 352, 80, 96, 40 }, "开始下载" },
        { "标签_显示", is<QLabel>, "选择夹1", { 472, 88, 344, 40 }, "下载的质量大多都不高" },
        { "标签4", is<QLabel>, "选择夹1", { 352, 152, 64, 32 }, "保存目录：" },
        { "编辑框_保存目录", is<QLineEdit>, "选择夹1", { 423, 152, 360, 32 }, nullptr },
        { "标签2", is<QLabel>, "选择夹1", { 360, 192, 104, 32 }, "文件夹内视频上限" },
        { "编辑框_视频上限", is<QLineEdit>, "选择夹1", { 472, 192, 80, 32 }, "10" },
        { "选择框_自动下载", is<QCheckBox>, "选择夹1", { 352, 232, 96, 40 }, "启动自动下载" },
        { "按钮_设置开机启动", is<QPushButton>, "选择夹1", { 472, 232, 128, 40 }, "设置开机启动" },
        { "按钮_保存配置", is<QPushButton>, "选择夹1", { 616, 232, 144, 40 }, "保存配置" },
        { "按钮_生产记录", is<QPushButton>, "选择夹1", { 472, 280, 128, 40 }, "生产记录" },
        { "选择框_超清", is<QCheckBox>, "选择夹1", { 344, 288, 112, 24 }, "下载最高清晰度" },
        { "选择框_标题库命名", is<QCheckBox>, "选择夹1", { 544, 328, 208, 48 },
            "自动使用标题库命名下载的视频" },
        { "选择框_超清转码", is<QCheckBox>, "选择夹1", { 344, 336, 176, 32 }, "下载后的视频进行超清转码" },
        { "超级列表框1", is<QTreeWidget>, "选择夹1", { 5, 31, 320, 376 }, "" },
        { "分组框1", is<QGroupBox>, "选择夹1", { 8, 32, 480, 72 }, "广告视频内容：文件的绝对路径" },
        { "编辑框_广告", is<QLineEdit>, "分组框1", { 8, 24, 368, 32 }, "" },
        { "按钮5", is<QPushButton>, "分组框1", { 384, 24, 80, 40 }, "浏览" },
        { "按钮2", is<QPushButton>, "选择夹1", { 504, 40, 160, 48 }, "2、广告视频首次使用编码" },
        { "选择框_gpu", is<QCheckBox>, "选择夹1", { 688, 40, 72, 40 }, "GPU加速" },
        { "按钮_开始", is<QPushButton>, "选择夹1", { 504, 104, 176, 40 }, "开始制作" },
        { "分组框_长尾词", is<QGroupBox>, "选择夹1", { 8, 112, 448, 208 }, "长尾词，一行一个" },
        { "编辑框_长尾词库", is<QPlainTextEdit>, "分组框_长尾词", { 18, 21, 414, 171 },
            "示例标题1\r\n示例标题2" },
        { "编辑框_回显", is<QPlainTextEdit>, "选择夹1", { 480, 160, 336, 144 }, nullptr },
        { "标签6", is<QLabel>, "选择夹1", { 464, 312, 72, 32 }, "标题前添加" },
        { "编辑框_标题前", is<QLineEdit>, "选择夹1", { 536, 312, 240, 40 }, "" },
        { "分组框3", is<QGroupBox>, "选择夹1", { 8, 324, 456, 72 }, "成品视频保存目录：" },
        { "编辑框_成品", is<QLineEdit>, "分组框3", { 8, 24, 432, 32 }, "" },
        { "进度条1", is<QProgressBar>, "选择夹1", { 480, 384, 328, 24 }, nullptr },
    };
    ControlSet& c = w->controls();
    for (const auto& row : rows) {
        // Adds the control's name to a failure message, which otherwise would point at the same
        // source line for every row.
        SCOPED_TRACE(row.name);
        QWidget* control = c.find(row.name);
        ASSERT_NE(control, nullptr);
        EXPECT_TRUE(row.kind(control));
        QWidget* parent = c.find(row.parent);
        ASSERT_NE(parent, nullptr);
        // mapTo adds up the offsets of all widgets between the control and the named parent, so
        // the parent must be an ancestor. For example, 编辑框_广告 is expected at (8, 24) within 分组框1,
        // itself at (8, 32) within 选择夹1, which puts it at (16, 56) in the tab control.
        EXPECT_EQ(QRect(control->mapTo(parent, QPoint(0, 0)), control->size()), row.place);
        if (row.text) {
            EXPECT_EQ(c.text(row.name), gbk(row.text));
        }
    }
    // The tab control and its two tabs; the window itself.
    auto* tabs = qobject_cast<TabControl*>(c.find(ctl::kTabs));
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(tabs->geometry(), QRect(8, 8, 824, 424));
    EXPECT_EQ(tabs->bar()->tabText(0), QString::fromUtf8("素材下载"));
    EXPECT_EQ(tabs->bar()->tabText(1), QString::fromUtf8("视频拼接"));
    EXPECT_EQ(w->size(), QSize(841, 465));
    EXPECT_EQ(w->pos(), QPoint(50, 50));
    EXPECT_EQ(w->windowTitle(), QString::fromUtf8("星屿剪辑 v 5.8"));
    // With nothing stored, the save folder starts as the run folder set by the fixture.
    EXPECT_EQ(c.text(ctl::kSaveFolder), dir.path());
    auto* list = qobject_cast<QTreeWidget*>(c.find(ctl::kDownloadList));
    const char* headers[] = { "序号", "标题", "地址", "下载" };
    const int widths[] = { 50, 130, 50, 80 };
    ASSERT_EQ(list->columnCount(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(list->headerItem()->text(i), QString::fromUtf8(headers[i]));
        EXPECT_EQ(list->columnWidth(i), widths[i]);
    }
    EXPECT_EQ(qobject_cast<QProgressBar*>(c.find(ctl::kProgress))->value(), 0);
    auto* combo = qobject_cast<QComboBox*>(c.find(ctl::kCategory));
    EXPECT_EQ(combo->count(), 22);
    EXPECT_EQ(combo->currentIndex(), 0);
    // Both working folders exist after creation.
    EXPECT_TRUE(std::filesystem::is_directory(dir.utf8() + "/data"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.utf8() + "/bin"));
}

// Pins the settings format down to section order, key order and line ends. Every control whose
// initial text could vary is set first, so that the whole file can be compared; the video limit is
// left alone and is saved as its initial 10.
TEST_F(MainWindowTest, SavedFileIsByteExact)
{
    auto w = make_window();
    ControlSet& c = w->controls();
    c.set_checked(ctl::kGpu, true);
    // The quotes are here to show the escaping: each one is stored as #引号, so the value becomes
    // 前缀#引号A#引号.
    c.set_text(ctl::kPrefix, gbk("前缀\"A\""));
    // A line break inside a value would end its line in the file, so CRLF is stored as ><br><.
    c.set_text(ctl::kTitles, gbk("标题一\r\n标题二"));
    c.set_text(ctl::kOutput, "/out");
    c.set_text(ctl::kEcho, "");
    c.set_text(ctl::kAdvert, "/ad.mp4");
    c.set_text(ctl::kSaveFolder, "/save");
    auto* combo = qobject_cast<QComboBox*>(c.find(ctl::kCategory));
    // Replaces the initial categories with two known ones. Each is saved as text<|>data, entries
    // are joined by <||>, and the selection follows as index<|>text, hence the ending 1<|>音乐 for
    // index 1.
    combo->clear();
    combo->addItem(QString::fromUtf8("美食"), 0);
    combo->addItem(QString::fromUtf8("音乐"), 0);
    combo->setCurrentIndex(1);
    ASSERT_TRUE(w->save_settings());
    EXPECT_EQ(c.text(ctl::kStatus), gbk("配置保存成功"));
    const std::string expected = gbk("[选择框]\r\n"
                                     "选择框_标题库命名=假\r\n"
                                     "选择框_超清转码=假\r\n"
                                     "选择框_超清=假\r\n"
                                     "选择框_gpu=真\r\n"
                                     "选择框_自动下载=假\r\n"
                                     "[编辑框]\r\n"
                                     "编辑框_标题前=前缀#引号A#引号\r\n"
                                     "编辑框_视频上限=10\r\n"
                                     "编辑框_长尾词库=标题一><br><标题二\r\n"
                                     "编辑框_成品=/out\r\n"
                                     "编辑框_回显=\r\n"
                                     "编辑框_广告=/ad.mp4\r\n"
                                     "编辑框_保存目录=/save\r\n"
                                     "[组合框]\r\n"
                                     "组合框1=美食<|>0<||>音乐<|>0<||>1<|>音乐\r\n");
    EXPECT_EQ(test::read_bytes(ini_path()), expected);
}

// Reads a file that differs from what a save writes: a comment line, 1 in place of 真, blanks
// around values, an empty value and missing keys.
TEST_F(MainWindowTest, HandWrittenGbkFileRestoresIntoTheControls)
{
    // No window has run yet in this test, so the data folder has to be made by hand.
    std::filesystem::create_directories(dir.utf8() + "/data");
    test::write_bytes(ini_path(),
        gbk("; written by hand\r\n"
            "[选择框]\r\n"
            "选择框_gpu=1\r\n"
            "选择框_超清= 真 \r\n"
            "[编辑框]\r\n"
            "编辑框_视频上限=\r\n"
            "编辑框_长尾词库=甲><br><乙><br><#引号丙#引号\r\n"
            "编辑框_保存目录=  /素材  \r\n"
            "[组合框]\r\n"
            "组合框1=科技<|>3<||>旅行<|>0<||>0<|>科技\r\n"));
    auto w = make_window();
    ControlSet& c = w->controls();
    EXPECT_TRUE(c.checked(ctl::kGpu));
    EXPECT_TRUE(c.checked(ctl::kHighQuality));
    // This check box has no key in the file and keeps its initial unchecked state.
    EXPECT_FALSE(c.checked(ctl::kTranscode));
    EXPECT_EQ(c.text(ctl::kLimit), "10"); // empty stored value keeps the initial text
    // The reverse of the save: the two ><br>< become CRLF and the two #引号 become quotes, which
    // gives three lines with the last one in quotes.
    EXPECT_EQ(c.text(ctl::kTitles), gbk("甲\r\n乙\r\n\"丙\""));
    EXPECT_EQ(c.text(ctl::kSaveFolder), gbk("/素材"));
    // A stored item list is used as it is; the catalogue is not consulted.
    auto* combo = qobject_cast<QComboBox*>(c.find(ctl::kCategory));
    ASSERT_EQ(combo->count(), 2);
    // The number after <|> comes back as the entry's item data, here 3 for 科技.
    EXPECT_EQ(combo->itemData(0).toInt(), 3);
    EXPECT_EQ(c.combo_text(ctl::kCategory), gbk("科技"));
}

// The program without windows reads the same file into values of the same controls: every
// saved control reads as in the window, and saving the values writes the window's bytes.
TEST_F(MainWindowTest, TheValuesWithoutWidgetsRestoreAndSaveAsTheWindow)
{
    // The file is written before the window is made, so that the window and the plain values both
    // restore from the same bytes.
    std::filesystem::create_directories(dir.utf8() + "/data");
    test::write_bytes(ini_path(),
        gbk("[选择框]\r\n"
            "选择框_gpu=1\r\n"
            "选择框_超清=假\r\n"
            "[编辑框]\r\n"
            "编辑框_长尾词库=甲><br><乙><cr><丙><lf><#引号丁#引号\r\n"
            "编辑框_回显=上次><br><\r\n"
            "编辑框_保存目录=/素材\r\n"
            "编辑框_成品=/成品><br><\r\n"
            "[组合框]\r\n"
            "组合框1=科技<|>3<||>旅行<|>0<||>1<|>旅行\r\n"));
    auto w = make_window();
    w->jobs().stop_jobs(std::chrono::seconds(5)); // the encoder check replaces the echo box
    ValueControls values;
    add_main_controls(values);
    // The save folder gets its run-folder default here, before the restore, so that a stored value
    // can replace it, as /素材 does in this file.
    values.set_text(ctl::kSaveFolder, run_folder());
    restore_control_states(values, ini_path());
    ControlSet& c = w->controls();
    // Puts back what the file holds for the echo box, 上次 followed by one break, since the encoder
    // check may already have written over it.
    c.set_text(ctl::kEcho, gbk("上次\r\n"));
    for (const ControlKind kind : { ControlKind::check_box, ControlKind::edit_box, ControlKind::combo_box }) {
        // The loops below take their names from the window only. Without this check, a control
        // present only in the values would go unnoticed.
        ASSERT_EQ(values.names_of_kind(kind), c.names_of_kind(kind));
    }
    for (const std::string& name : c.names_of_kind(ControlKind::check_box)) {
        EXPECT_EQ(values.checked(name), c.checked(name)) << name;
    }
    for (const std::string& name : c.names_of_kind(ControlKind::edit_box)) {
        // Compared as UTF-8 so that a failure prints readable text.
        EXPECT_EQ(gbk_to_utf8(values.text(name)), gbk_to_utf8(c.text(name))) << name;
    }
    EXPECT_EQ(values.combo_text(ctl::kCategory), c.combo_text(ctl::kCategory));
    EXPECT_EQ(values.combo_index(ctl::kCategory), c.combo_index(ctl::kCategory));
    ASSERT_TRUE(w->save_settings());
    // Both saves go to the same path, so the window's bytes must be read before the second save
    // replaces them.
    const std::string window_bytes = test::read_bytes(ini_path());
    ASSERT_TRUE(save_control_states(values, ini_path(), ""));
    EXPECT_EQ(test::read_bytes(ini_path()), window_bytes);
}

TEST_F(MainWindowTest, ClosingSavesAndAFailedSaveSaysSo)
{
    {
        auto w = make_window();
        w->controls().set_text(ctl::kPrefix, "P");
        w->show();
        w->close();
    }
    // The prefix was set to P, so its line ends in =P. Finding it shows that close() alone wrote
    // the file, as save_settings() is not called in this block.
    EXPECT_NE(test::read_bytes(ini_path()).find("=P\r\n"), std::string::npos);

    // A data folder that cannot hold the file: a regular file in its place.
    std::filesystem::remove_all(dir.utf8() + "/data");
    test::write_bytes(dir.utf8() + "/data", "not a folder");
    // This window starts with the data folder already blocked, so it also shows that initialize()
    // gets through without a usable folder.
    auto w = make_window();
    EXPECT_FALSE(w->save_settings());
    EXPECT_EQ(w->controls().text(ctl::kStatus), gbk("配置保存失败"));
}

TEST_F(MainWindowTest, ReadOnlySettingsFileSaysTheSaveFailed)
{
    auto w = make_window();
    // Written after the window is made, because starting it creates the data folder that this file
    // goes into.
    test::write_bytes(ini_path(), "[x]\r\n");
    // Only the file is made read-only; its folder is not changed. The last check shows that the
    // failed save left the old content as it was.
    ASSERT_EQ(chmod(ini_path().c_str(), 0444), 0);
    EXPECT_FALSE(w->save_settings());
    EXPECT_EQ(w->controls().text(ctl::kStatus), gbk("配置保存失败"));
    EXPECT_EQ(test::read_bytes(ini_path()), "[x]\r\n");
}

// The window starts with a working data folder, which is then replaced by a regular file, so that
// the save made by close() fails.
TEST_F(MainWindowTest, FailedSaveOnClosingAsksWhetherToCloseWithoutSaving)
{
    auto w = make_window();
    std::filesystem::remove_all(dir.utf8() + "/data");
    test::write_bytes(dir.utf8() + "/data", "not a folder");
    w->show();
    struct Case {
        QMessageBox::StandardButton answer;
        bool stays_open;
    };
    // No has to come first: both cases use the same window, and it must still be open for the
    // second close().
    for (const Case c : { Case { QMessageBox::No, true }, Case { QMessageBox::Yes, false } }) {
        SCOPED_TRACE(c.answer);
        // Must exist before close(), which asks its question in a message box and needs an answer
        // before the visibility can be checked.
        test::BoxAnswerer answer(c.answer);
        w->close();
        const QString asked = answer.text();
        EXPECT_TRUE(asked.contains(QString::fromUtf8("配置保存失败"))) << asked.toStdString();
        EXPECT_EQ(w->isVisible(), c.stays_open);
    }
}

// Closing a window stops the jobs it started and leaves another window's jobs running, also
// when the closed window goes.
TEST_F(MainWindowTest, ClosingAWindowStopsItsOwnJobsOnly)
{
    // The loop has no exit of its own, so a job running it can end only from within the delay
    // call, once the job is stopped.
    const auto endless = [] {
        while (true) {
            delay_with_events(1, 1);
        }
    };
    auto closing = make_window();
    auto other = make_window();
    // The handles are kept apart from the windows, so that a job's state can still be read after
    // its window is destroyed.
    JobHandle own = closing->jobs().start(endless);
    JobHandle others = other->jobs().start(endless);
    closing->show();
    closing->close();
    // The stop request must be there as soon as close() returns, while the job's end may take a
    // little longer and is waited for.
    EXPECT_TRUE(own->stopped());
    EXPECT_TRUE(own->wait_finished(std::chrono::seconds(5)));
    // Destroying the closed window is a second chance to stop too much, so the other window's job
    // is checked only after it.
    closing.reset();
    EXPECT_FALSE(others->stopped());
    other.reset();
    // Checked without waiting: destroying a window must not return before its jobs have finished,
    // even when it was never closed.
    EXPECT_TRUE(others->finished());
}

// The echo box wraps its lines, so long advice is read whole; the title list keeps one title
// a line.
TEST_F(MainWindowTest, TheEchoBoxWrapsLongLines)
{
    auto w = make_window();
    auto* echo = qobject_cast<QPlainTextEdit*>(w->controls().find(ctl::kEcho));
    ASSERT_NE(echo, nullptr);
    EXPECT_EQ(echo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    // Breaks between words where possible, and inside a long run without blanks, such as a path,
    // where it is not.
    EXPECT_EQ(echo->wordWrapMode(), QTextOption::WrapAtWordBoundaryOrAnywhere);
    auto* titles = qobject_cast<QPlainTextEdit*>(w->controls().find(ctl::kTitles));
    ASSERT_NE(titles, nullptr);
    EXPECT_EQ(titles->lineWrapMode(), QPlainTextEdit::NoWrap);
}

// Qt's own texts speak Chinese: the standard buttons of every message box.
TEST(Translations, StandardButtonsReadChinese)
{
    // Installed before the box is built, so that its buttons are created with the translated
    // texts.
    ASSERT_TRUE(install_qt_translations());
    QMessageBox box(QMessageBox::Question, QString(), QString(),
        QMessageBox::Yes | QMessageBox::No | QMessageBox::Ok | QMessageBox::Cancel);
    struct Case {
        QMessageBox::StandardButton button;
        const char* text;
    };
    for (const Case c : { Case { QMessageBox::Yes, "是" }, Case { QMessageBox::No, "否" },
             Case { QMessageBox::Ok, "确定" }, Case { QMessageBox::Cancel, "取消" } }) {
        QString text = box.button(c.button)->text();
        // A button text can carry a shortcut mark, as in 是(&Y). The mark is removed and only the
        // start is compared, so a trailing (Y) does no harm.
        text.remove(QLatin1Char('&'));
        EXPECT_TRUE(text.startsWith(QString::fromUtf8(c.text))) << text.toStdString();
    }
}

TEST_F(MainWindowTest, ACrashReportIsAnnouncedOnceAtTheNextStart)
{
    // No window has made the data folder yet, and the report has to be in place before the first
    // start.
    make_folder(data_folder());
    const std::string log = dir.utf8() + "/data/crash.log";
    test::write_bytes(log,
        std::string("\n") + platform::kCrashReportMark + "\nreason: SIGABRT (abort)\n"
            + platform::kCrashReportEnd + "\n");
    EXPECT_EQ(crash_log_path(), log);
    // Building the notice must leave the report unannounced, since the window made below still has
    // to show it.
    const std::string notice = MainWindow::crash_notice();
    EXPECT_NE(notice.find(gbk("上次运行时程序意外结束")), std::string::npos);
    {
        auto w = make_window();
        // The notice reaches the echo box some time after the window is made, so the test polls
        // for it for up to 30 seconds.
        EXPECT_TRUE(
            test::wait_until([&] { return w->controls().text(ctl::kEcho).find(notice) != std::string::npos; },
                std::chrono::seconds(30)))
            << w->controls().text(ctl::kEcho);
        // The encoder check's text stays before it.
        EXPECT_NE(w->controls().text(ctl::kEcho).find(notice), 0u);
    }
    // The report stays where it is, marked as announced: the next start says nothing.
    EXPECT_EQ(test::read_bytes(log).rfind(std::string("\n") + platform::kCrashReportMark, 0), 0u);
    // The window's start has already taken the report, so there is nothing left to take, although
    // the text is still in the file.
    EXPECT_FALSE(platform::take_unannounced_crash(log));
}

// A run that a kill cut short left its marker: the next start says what it made, from the
// record, once; every start says what today's passes made (yesterday's do not count). A
// marker that is a link is not followed.
TEST_F(MainWindowTest, AStartSaysWhatAnInterruptedRunAndTodayMade)
{
    make_folder(data_folder());
    {
        // The inner block closes the record before the same database is opened directly below.
        ClipRecord record;
        const struct {
            const char* run;
            const char* sha;
            const char* result;
            double seconds;
        } rows[] = { { "r1", "a", kResultDone, 10 }, { "r1", "b", kResultDone, 20 },
            { "r1", "c", kResultFailed, 3 }, { "r0", "old", kResultDone, 99 },
            { "r2", "d", kResultDuplicate, 0 } };
        // Run r1 has two finished passes of 10 and 20 seconds and one failed pass; r2 adds one
        // duplicate. The average counts finished passes only: (10 + 20) / 2 = 15.0, whereas
        // including the failed one would give 33 / 3 = 11.0. The 99 seconds of r0 are moved to
        // yesterday below, so they would show up in today's line if the date were ignored.
        for (const auto& r : rows) {
            record.add_pass(PassRow { r.run, "/m/a.mp4", r.sha, "", "", r.seconds, r.result, "" });
        }
    }
    const std::string yesterday
        = QDate::currentDate().addDays(-1).toString(QStringLiteral("yyyy-MM-dd")).toStdString();
    sqlite3* db = nullptr;
    // record_path() is GBK, while SQLite expects a UTF-8 file name.
    ASSERT_EQ(sqlite3_open(gbk_to_utf8(record_path()).c_str(), &db), SQLITE_OK);
    // The row handed to add_pass() carries no time, so the pass is moved to yesterday directly in
    // the table.
    const std::string sql = "UPDATE passes SET time = '" + yesterday + " 12:00:00' WHERE sha256 = 'old'";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    const std::string marker = dir.utf8() + "/data/current_run.txt";
    // The second line names the run, r1, and selects the rows that the interruption message sums
    // up.
    test::write_bytes(marker, "xq-run-1\nr1\n2024-05-06 08:00:00\n");
    const std::string today = gbk("\r\n今日：制作视频2个，失败1个，跳过重复素材1个，平均每个视频用时15.0秒");
    // Starts a window and returns its echo text once today's line is at the end. That line comes
    // last, so an interruption message, if there is one, is already in the text by then. The text
    // is copied out before the window is destroyed.
    auto start_echo = [&] {
        auto w = make_window();
        EXPECT_TRUE(test::wait_until(
            [&] { return w->controls().text(ctl::kEcho).ends_with(today); }, std::chrono::seconds(30)))
            << gbk_to_utf8(w->controls().text(ctl::kEcho));
        return w->controls().text(ctl::kEcho);
    };
    const std::string first = start_echo();
    // Counts r1 alone: 2 made, 1 failed and 0 duplicates, because the duplicate belongs to r2.
    // Today's line covers both runs and so has 1 duplicate.
    EXPECT_TRUE(first.ends_with(
        gbk("\r\n上次运行被中断：制作视频2个，失败1个，跳过重复素材0个，平均每个视频用时15.0秒") + today))
        << gbk_to_utf8(first);
    EXPECT_NE(first.find(gbk("上次运行被中断")), 0u); // after the encoder check's text
    // The marker is removed once reported, which is why the next start does not repeat the
    // message.
    EXPECT_FALSE(std::filesystem::exists(marker));

    // Said once.
    EXPECT_EQ(start_echo().find(gbk("上次运行被中断")), std::string::npos);

    // A link in the marker's place leads nowhere and goes.
    const std::string elsewhere = dir.utf8() + "/elsewhere.txt";
    // The target holds a marker for the same run r1, so following the link would bring the message
    // back and fail the check below.
    test::write_bytes(elsewhere, "xq-run-1\nr1\n");
    std::filesystem::create_symlink(elsewhere, marker);
    EXPECT_EQ(start_echo().find(gbk("上次运行被中断")), std::string::npos);
    EXPECT_FALSE(std::filesystem::is_symlink(marker));
    // Only the link is removed; the file it points to keeps its content.
    EXPECT_EQ(test::read_bytes(elsewhere), "xq-run-1\nr1\n");
}

// The echo box does not grow without bound: a repeated line becomes a count on that line (which
// still ends as the worker wrote it), and only the last lines stay, in the box and in the file.
TEST_F(MainWindowTest, TheEchoBoxCountsRepeatsAndKeepsItsLastLines)
{
    auto w = make_window();
    stop_all_jobs(std::chrono::seconds(5)); // the encoder check writes here too
    ControlSet& c = w->controls();
    struct Case {
        std::vector<const char*> appends;
        const char* shown;
    };
    // Repeats are counted per line, not per append. In the second case the three B come from two
    // appends and become one line, while the A after them stays separate from the first A because
    // only neighbouring lines are merged. In the last case the third X has no line end yet, so the
    // count stops at 2 and the X stands alone.
    const Case cases[] = {
        { { "找到素材：0\r\n", "找到素材：0\r\n", "找到素材：0\r\n" }, "（共3次）找到素材：0\r\n" },
        { { "A\r\nB\r\n", "B\r\nB\r\nA", "\r\n" }, "A\r\n（共3次）B\r\nA\r\n" },
        // A line written in pieces counts once it is whole; blank lines are not counted.
        { { "开始编码片尾...", "编码片尾完成...\r\n", "开始编码片尾...", "编码片尾完成...", "\r\n\r\n\r\n" },
            "（共2次）开始编码片尾...编码片尾完成...\r\n\r\n\r\n" },
        { { "\r\nX", "\r\nX", "\r\nX" }, "\r\n（共2次）X\r\nX" },
    };
    for (const auto& k : cases) {
        c.set_text(ctl::kEcho, "");
        for (const char* a : k.appends) {
            c.append_text(ctl::kEcho, gbk(a));
        }
        EXPECT_EQ(gbk_to_utf8(c.text(ctl::kEcho)), k.shown);
    }

    c.set_text(ctl::kEcho, "");
    for (int i = 0; i < 500; ++i) {
        c.append_text(ctl::kEcho, gbk("找到素材：0\r\n"));
    }
    // The count is rewritten in place, so 500 equal lines take up one line and never reach the
    // line limit.
    EXPECT_EQ(c.text(ctl::kEcho), gbk("（共500次）找到素材：0\r\n"));

    c.set_text(ctl::kEcho, "");
    for (int i = 0; i < 10000; ++i) {
        // The number makes each line different, so nothing is merged and only the limit can
        // shorten the text.
        c.append_text(ctl::kEcho, "line " + std::to_string(i) + "\r\n");
    }
    const std::string kept = c.text(ctl::kEcho);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), kEchoLineLimit);
    // With a limit of L, the kept lines run from 10000 - L to 9999, which is exactly L lines: the
    // oldest are dropped first.
    EXPECT_TRUE(kept.starts_with("line " + std::to_string(10000 - kEchoLineLimit) + "\r\n"));
    EXPECT_TRUE(kept.ends_with("line 9999\r\n"));
    // The settings file holds as much, and an older, longer text comes back cut to the limit.
    ASSERT_TRUE(w->save_settings());
    const std::string saved = test::read_bytes(ini_path());
    const std::string key = gbk("编辑框_回显=");
    const size_t from = saved.find(key);
    ASSERT_NE(from, std::string::npos);
    // Breaks inside the value are stored as ><br><, so the first real newline after the key ends
    // this entry.
    const std::string value = saved.substr(from, saved.find('\n', from) - from);
    size_t breaks = 0;
    for (size_t at = value.find("><br><"); at != std::string::npos; at = value.find("><br><", at + 1)) {
        ++breaks;
    }
    // Each kept line ends in one break, so the number of stored breaks equals the number of lines.
    EXPECT_EQ(breaks, static_cast<size_t>(kEchoLineLimit));
    std::string longer;
    for (int i = 0; i < 10000; ++i) {
        longer += "old " + std::to_string(i) + "\r\n";
    }
    // The limit also holds when the whole text is set at once, not only when it grows by
    // appending.
    c.set_text(ctl::kEcho, longer);
    const std::string cut = c.text(ctl::kEcho);
    EXPECT_EQ(std::count(cut.begin(), cut.end(), '\n'), kEchoLineLimit);
    EXPECT_TRUE(cut.ends_with("old 9999\r\n"));
}

// The download list keeps the row being fetched in view, unless the user scrolled away.
TEST_F(MainWindowTest, TheDownloadListFollowsTheRowBeingFetched)
{
    auto w = make_window();
    // The list needs a real size and viewport for the scroll positions below to mean anything.
    w->show();
    ControlSet& c = w->controls();
    auto* list = qobject_cast<QTreeWidget*>(c.find(ctl::kDownloadList));
    ASSERT_NE(list, nullptr);
    // The whole height of the row is in view.
    auto shown = [&](int row) {
        // Pending layout and scrolling are carried out first; otherwise the rectangle could
        // describe the state before the list moved.
        QApplication::processEvents();
        const QRect r = list->visualItemRect(list->topLevelItem(row));
        return r.isValid() && r.top() >= 0 && r.bottom() < list->viewport()->height();
    };
    // Acts like a download: it adds a row, lets the events run, then writes progress into column
    // 3, 下载. It returns the new row's index.
    auto fetch = [&](int n) {
        const int row = c.list_add_row_cells(ctl::kDownloadList, { std::to_string(n + 1), "t", "u" });
        QApplication::processEvents();
        c.list_set_cell(ctl::kDownloadList, row, 3, "50%");
        return row;
    };
    // The check runs after every row, so it covers both the time before the list is full and the
    // time when it has to scroll.
    for (int n = 0; n < 60; ++n) {
        const int row = fetch(n);
        ASSERT_TRUE(shown(row)) << row;
    }
    // The user scrolls up to read: the list stays there while rows come and change.
    list->verticalScrollBar()->setValue(0);
    for (int n = 60; n < 70; ++n) {
        fetch(n);
    }
    // The list started empty, so the 70 rows added so far have indexes 0 to 69 and this is the
    // last one. Finishing a row must not move the list either.
    c.list_set_cell(ctl::kDownloadList, 69, 3, gbk("完成"));
    QApplication::processEvents();
    EXPECT_EQ(list->verticalScrollBar()->value(), 0);
    EXPECT_TRUE(shown(0));
    // Back at the bottom, it follows again.
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
    EXPECT_TRUE(shown(fetch(70)));
    EXPECT_TRUE(shown(fetch(71)));
}

} // namespace
} // namespace xq
