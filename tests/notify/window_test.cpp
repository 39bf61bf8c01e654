// The notification settings window for real (offscreen): its controls, the private settings
// file, the test button against fake robots, the screenshot timer, the opener on the main
// window and the runtime error report.
#include "tests/notify/fake_robots.h"
#include "tests/support/message_boxes.h"

#include "app/ui/main_window.h"
#include "base/encoding.h"
#include "base/job.h"
#include "base/ui/echo_box.h"
#include "notify/notify.h"
#include "notify/notify_names.h"
#include "notify/ui/error_report.h"
#include "notify/ui/notification_settings_window.h"
#include "notify/ui/screenshot.h"
#include "web/http_request.h"

#include "fs/file_ops.h"

#include <QApplication>
#include <QBuffer>
#include <QScreen>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <condition_variable>
#include <mutex>
#include <iostream>

namespace xq {
namespace {

// The controls hold their texts in GBK while this source is UTF-8, so expected texts go through
// gbk() before they are compared.
const std::string kSuccess = gbk("发送成功，请检查是否收到信息");
const std::string kFailure = gbk("发送失败，请检查webhook地址是否配置正确");

// Gives only the permission bits; the mask drops the file type that st_mode also holds. A file
// that cannot be examined gives -1, which equals no mode, so a missing file fails the comparison.
int mode_of(const std::string& utf8_path)
{
    struct stat st { };
    return ::stat(utf8_path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Each test gets a fresh, unshown window whose settings file lies in a folder of its own, so no
// settings pass from one test to the next. The helpers work the controls by clicks, so the
// window's own handlers run as they do for a user.
class NotifyWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        window = std::make_unique<NotificationSettingsWindow>(nullptr, dir.path("login.ini"));
    }
    // Runs also after a fatal failure, so a test that shortened the time scale cannot leave it
    // short for the tests after it.
    void TearDown() override
    {
        window.reset();
        set_time_scale(1.0);
    }

    ControlSet& c() { return window->controls(); }
    // A click flips the box, so it is made only when the state differs. Setting the state directly
    // could pass by the code that runs on a click, such as the start of the screenshot timer.
    void tick(const char* name, bool on)
    {
        auto* box = qobject_cast<QCheckBox*>(c().find(name));
        if (box->isChecked() != on) {
            box->click();
        }
    }
    void press(const char* name) { qobject_cast<QPushButton*>(c().find(name))->click(); }
    // Presses the test button and waits until its posts have ended.
    void press_test()
    {
        press(ntf::kTest);
        // A failed ASSERT in a helper leaves the helper only; the calling test goes on with its
        // next line.
        ASSERT_TRUE(test::wait_until([this] { return !window->test_running(); }, std::chrono::seconds(60)));
    }
    // Presses a button that opens a message box; closes it and returns its text.
    std::string press_expecting_box(const char* name)
    {
        // The answerer is set up before the click so that it is in place when the box opens.
        test::BoxAnswerer boxes;
        press(name);
        return boxes.local_text();
    }
    // Brings the window to the wanted state from whatever an earlier call left. Ticking the
    // screenshot box starts its timer, so tests that count posts either stop the timer or rely on
    // its normal interval of five minutes being longer than the test.
    void configure(const std::string& address, bool screenshots, bool important)
    {
        tick(ntf::kEnabled, true);
        c().set_text(ntf::kAddress, address);
        tick(ntf::kScreenshots, screenshots);
        tick(ntf::kImportant, important);
    }

    // Members are destroyed in reverse order, so the folder outlives the window that keeps its
    // settings file there.
    test::TempDir dir;
    std::unique_ptr<NotificationSettingsWindow> window;
};

TEST_F(NotifyWindowTest, EveryControlWithItsPlaceAndText)
{
    // A null text means that only the place is compared, as for the link at the end of the table.
    // An empty text is different: it demands an empty control.
    struct Row {
        const char* name;
        QRect place;
        const char* text;
    };
    const Row rows[] = {
        { "透明标签_群提醒", { 426, 13, 70, 24 }, "群提醒功能" },
        { "选择框_启用微信webhook", { 24, 24, 392, 32 },
            "启用webhook群通知（支持企业微信群、钉钉群、飞书群通知）" },
        { "编辑框_webhook地址", { 24, 64, 456, 40 }, "" },
        { "标签6", { 24, 112, 472, 48 },
            "微信示例地址：https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=key\n"
            "钉钉示例地址：https://oapi.dingtalk.com/robot/send?access_token=token\n钉钉关键词设置为：岚序\n"
            "飞书示例地址：https://open.feishu.cn/open-apis/bot/v2/hook/key" },
        { "按钮4", { 400, 176, 88, 32 }, "保存配置" },
        { "选择框_截屏通知", { 32, 193, 312, 24 }, "每隔5分钟截屏通知（微信支持）" },
        { "选择框_重要事件通知", { 32, 225, 320, 24 }, "重要事件通知（发送视频成功、制作成功等）" },
        { "标签_hook返回信息", { 32, 256, 240, 72 },
            "支持主流的3大平台，飞书每分钟最多推送20条，超过的会被忽略。\n\n微信和钉钉限制比较小" },
        { "按钮1", { 392, 296, 88, 40 }, "功能测试" },
        { "编辑框_webhook测试内容", { 304, 344, 192, 104 },
            "所有视频已制作完毕！\r\n【测试通知】\r\n请查看是否收到." },
        { "超级链接框1", { 32, 408, 208, 24 }, nullptr },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QWidget* w = c().find(row.name);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->geometry(), row.place);
        if (row.text) {
            EXPECT_EQ(c().text(row.name), gbk(row.text));
        }
    }
    // A window without a settings file starts with every box clear, so it sends nothing before the
    // user asks for it.
    for (const char* box : { ntf::kEnabled, ntf::kScreenshots, ntf::kImportant }) {
        EXPECT_FALSE(c().checked(box));
    }
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->screenshot_timer().isActive());
}

// Every text can be read whole at the default font: wrapped labels are high enough for their
// lines, one-line controls wide enough; the result label also for every text it may show.
TEST_F(NotifyWindowTest, EveryTextFitsItsControl)
{
    // Wrapped labels are measured by the height their text needs at the given width, other labels
    // and buttons by their size hint. Widgets of other kinds, such as the edit boxes, pass
    // unmeasured because they can scroll.
    auto fits = [](QWidget* w) {
        SCOPED_TRACE(w->objectName().toStdString());
        if (auto* l = qobject_cast<QLabel*>(w); l && l->wordWrap()) {
            EXPECT_LE(l->heightForWidth(l->width()), l->height()) << l->text().toStdString();
            // Nothing (an example address) runs past the right edge either.
            const QRect used = l->fontMetrics().boundingRect(
                QRect(0, 0, l->width(), 10000), Qt::TextWordWrap | Qt::AlignLeft, l->text());
            EXPECT_LE(used.width(), l->width()) << l->text().toStdString();
            EXPECT_LE(used.height(), l->height()) << l->text().toStdString();
        } else if (qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w)) {
            EXPECT_LE(w->sizeHint().width(), w->width());
            EXPECT_LE(w->sizeHint().height(), w->height());
        }
    };
    for (QWidget* w : window->findChildren<QWidget*>()) {
        fits(w);
    }
    // A new result text for the label must be added to this list, or nothing checks that it fits.
    for (const std::string& text :
        { gbk("发送成功，请检查是否收到信息"), gbk("发送失败，请检查webhook地址是否配置正确"),
            gbk("配置保存成功"), gbk("配置保存失败"), undelivered_notice_text() }) {
        c().set_text(ntf::kResult, text);
        fits(c().find(ntf::kResult));
    }
}

TEST_F(NotifyWindowTest, SettingsFileIsPrivateAndRestoredWithTheTimerStopped)
{
    const std::string folder = dir.utf8() + "/made/for/settings";
    const std::string file = folder + "/login.ini";
    test::write_bytes(dir.utf8() + "/keep.txt", "");
    {
        // The folders made/for/settings do not exist yet. Saving has to create them, and they must
        // be as private as the file, because the address in it holds the robot's key.
        NotificationSettingsWindow w(nullptr, folder + "/login.ini");
        w.controls().set_text(
            ntf::kAddress, "https://qyapi.weixin.qq.com.localhost/cgi-bin/webhook/send?key=SECRET");
        // The line end and the quotes would break a format that keeps one value per line, so they
        // are stored as marks: the line end becomes ><br>< and each quote becomes #引号. The reload
        // further down turns them back.
        w.controls().set_text(ntf::kTestText, gbk("行一\r\n\"行二\""));
        w.controls().set_checked(ntf::kEnabled, true);
        w.controls().set_checked(ntf::kScreenshots, true);
        qobject_cast<QPushButton*>(w.controls().find(ntf::kSave))->click();
        EXPECT_EQ(w.controls().text(ntf::kResult), gbk("配置保存成功"));
    }
    // 0600 lets only the owner read and write the file; 0700 keeps others out of the folders.
    EXPECT_EQ(mode_of(file), 0600);
    EXPECT_EQ(mode_of(folder), 0700);
    EXPECT_EQ(mode_of(dir.utf8() + "/made"), 0700);
    // The file is GBK with CR LF line ends, and the boxes are stored as 真 or 假. The comparison is
    // of the whole file, so a change in the order of sections or keys fails here.
    EXPECT_EQ(test::read_bytes(file),
        gbk("[编辑框]\r\n编辑框_webhook地址=https://qyapi.weixin.qq.com.localhost/cgi-bin/webhook/"
            "send?key=SECRET\r\n"
            "编辑框_webhook测试内容=行一><br><#引号行二#引号\r\n[选择框]\r\n选择框_启用微信webhook=真\r\n"
            "选择框_截屏通知=真\r\n选择框_重要事件通知=假\r\n"));
    // A file left readable by others is made private at the next save; foreign sections stay.
    ::chmod(file.c_str(), 0644);
    test::write_bytes(file, test::read_bytes(file) + gbk("[其他]\r\n键=值\r\n"));
    // A second window on the same file stands for the next start of the program.
    NotificationSettingsWindow w(nullptr, folder + "/login.ini");
    EXPECT_EQ(w.controls().text(ntf::kTestText), gbk("行一\r\n\"行二\""));
    EXPECT_TRUE(w.controls().checked(ntf::kScreenshots));
    // The screenshot box comes back ticked but its timer does not run: restoring a setting must
    // not begin to send pictures of the screen.
    EXPECT_FALSE(w.screenshot_timer().isActive());
    EXPECT_TRUE(w.save_settings());
    EXPECT_EQ(mode_of(file), 0600);
    EXPECT_NE(test::read_bytes(file).find(gbk("[其他]\r\n键=值\r\n")), std::string::npos);
}

// The byte order mark makes the file be read as UTF-8 instead of GBK. The sections stand in the
// other order than the window writes them, and 1 counts as ticked just as 真 does.
TEST_F(NotifyWindowTest, Utf8FileWithByteOrderMarkAndMissingKeys)
{
    const std::string file = dir.utf8() + "/bom.ini";
    test::write_bytes(file,
        "\xEF\xBB\xBF[选择框]\r\n选择框_重要事件通知=1\r\n[编辑框]\r\n编辑框_webhook地址=https://"
        "open.feishu.cn.localhost/x\r\n");
    // write_bytes takes the path in UTF-8, the window takes it in GBK, hence the conversion.
    NotificationSettingsWindow w(nullptr, gbk_path(file));
    EXPECT_TRUE(w.controls().checked(ntf::kImportant));
    EXPECT_FALSE(w.controls().checked(ntf::kEnabled));
    EXPECT_EQ(w.controls().text(ntf::kAddress), "https://open.feishu.cn.localhost/x");
    // Missing keys leave the initial text.
    EXPECT_EQ(
        w.controls().text(ntf::kTestText), gbk("所有视频已制作完毕！\r\n【测试通知】\r\n请查看是否收到."));
}

TEST_F(NotifyWindowTest, DefaultFileIsInTheDocumentsFolder)
{
    // HOME points to the temporary folder for the length of one call. XDG_CONFIG_HOME moves with
    // it, because a user-dirs file there could name another documents folder.
    const QByteArray home = qgetenv("HOME");
    const QByteArray config = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", QByteArray::fromStdString(dir.utf8()));
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(dir.utf8() + "/.config"));
    const std::string path = NotificationSettingsWindow::default_settings_path();
    // The environment is put back before the comparison, so a failure cannot leave the rest of the
    // process with a false home.
    qputenv("HOME", home);
    // A null QByteArray means the variable was not set at all. Restoring it as an empty value
    // would not be the same, so it is removed again.
    config.isNull() ? qunsetenv("XDG_CONFIG_HOME") : qputenv("XDG_CONFIG_HOME", config);
    EXPECT_EQ(path, gbk_path(dir.utf8()) + "/Documents/quillora/xq_mv/login.ini");
}

TEST_F(NotifyWindowTest, TestWithTheMasterSwitchOffShowsABoxAndSendsNothing)
{
    test::FakeRobots robots;
    // Everything is ready to send, and then only the master switch is cleared, so the switch alone
    // explains why nothing goes out.
    configure(robots.wechat_url(), true, true);
    tick(ntf::kEnabled, false);
    EXPECT_EQ(press_expecting_box(ntf::kTest), gbk("请企业微信webhook功能"));
    EXPECT_EQ(robots.count(), 0u);
}

TEST_F(NotifyWindowTest, TestButtonPerPlatformReportsWhatTheRobotSaid)
{
    test::FakeRobots robots;
    struct Case {
        const char* name;
        std::string address;
        bool screenshots, important;
        size_t posts;
        bool success;
    };
    // WeChat Work sends caption and picture for the screenshot box and one message for the
    // important-event box, so 2 + 1 = 3 posts with both. DingTalk looks at the important-event box
    // only, Feishu at neither. A press that sends nothing is reported as a failure, as is an
    // address of no known platform.
    const Case cases[] = {
        { "wechat, both boxes", robots.wechat_url(), true, true, 3, true },
        { "wechat, important only", robots.wechat_url(), false, true, 1, true },
        { "wechat, refusing key", robots.wechat_url("bad"), false, true, 1, false },
        { "wechat, nothing to send", robots.wechat_url(), false, false, 0, false },
        { "dingtalk", robots.dingtalk_url(), false, true, 1, true },
        { "dingtalk, refusing token", robots.dingtalk_url("bad"), false, true, 1, false },
        { "dingtalk, box clear", robots.dingtalk_url(), true, false, 0, false },
        { "feishu, boxes clear", robots.feishu_url(), false, false, 1, true },
        { "feishu, refusing key", robots.feishu_url("bad"), false, false, 1, false },
        { "no platform", "https://example.invalid/hook", false, true, 0, false },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        configure(k.address, k.screenshots, k.important);
        // A stale success must not stand for this test's outcome.
        c().set_text(ntf::kResult, k.success ? kFailure : kSuccess);
        // The robots count over all cases, so each case compares the difference.
        const size_t before = robots.count();
        press_test();
        EXPECT_EQ(robots.count() - before, k.posts);
        EXPECT_EQ(c().text(ntf::kResult), k.success ? kSuccess : kFailure);
    }
    // The WeChat Work order: caption, picture, test message.
    const auto r = robots.requests();
    ASSERT_GE(r.size(), 3u);
    EXPECT_NE(r[0].body.find("的桌面截图如下。"), std::string::npos);
    EXPECT_NE(r[1].body.find("\"msgtype\":\"image\""), std::string::npos);
    EXPECT_NE(r[2].body.find("【岚序软件】 账号通知：\\r\\n所有视频已制作完毕！"), std::string::npos);
}

TEST_F(NotifyWindowTest, DingTalkRobotWithAnotherKeywordRefusesTheTest)
{
    test::FakeRobots robots;
    // The window's text holds 岚序 and passes the sender's own keyword check. The one post therefore
    // goes out, and the refusal comes from the robot, which looks for another word.
    robots.set_dingtalk_keyword("别的词");
    configure(robots.dingtalk_url(), false, true);
    press_test();
    EXPECT_EQ(robots.count(), 1u);
    EXPECT_EQ(c().text(ntf::kResult), kFailure);
    // The same message has plain LF line ends for DingTalk where WeChat Work gets CR LF.
    EXPECT_NE(robots.requests()[0].body.find("【岚序软件】 账号通知：\\n所有视频"), std::string::npos);
}

TEST_F(NotifyWindowTest, PressesAndTicksDuringAPostDoNothingAndClosingOnlyHides)
{
    test::FakeRobots robots;
    // Each answer takes 0.8 s, so the three posts of one test leave ample time for the second
    // press and the tick.
    robots.set_override([](const test::RobotRequest&, test::RobotResponse& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        res.body = R"({"errcode":0,"errmsg":"ok"})";
        return true;
    });
    configure(robots.wechat_url(), true, true);
    // The running timer is stopped so that the tick made by hand below is the only one.
    window->screenshot_timer().stop();
    window->show();
    press(ntf::kTest);
    ASSERT_TRUE(window->test_running());
    // Waiting for the first request makes sure that a post is really under way before the window
    // is disturbed.
    ASSERT_TRUE(test::wait_until([&] { return robots.count() >= 1; }, std::chrono::seconds(30)));
    press(ntf::kTest);
    // Both boxes and the master switch are on, so this tick would post if no test were running.
    window->on_timer_tick();
    // Closing hides the window without destroying it; the test goes on and its result is still
    // written to the label.
    window->close();
    ASSERT_TRUE(test::wait_until([this] { return !window->test_running(); }, std::chrono::seconds(60)));
    // Caption, picture and message of the one test; nothing from the second press or the tick.
    EXPECT_EQ(robots.count(), 3u);
    EXPECT_EQ(c().text(ntf::kResult), kSuccess);
    EXPECT_FALSE(window->isVisible());
    window.reset();
    // The save button was not pressed here, yet the address with its key is in the file.
    EXPECT_NE(test::read_bytes(dir.utf8() + "/login.ini").find("key=good"), std::string::npos);
}

TEST_F(NotifyWindowTest, ClosingDuringASlowPostEndsAtOnceAndPostsNothingMore)
{
    // The robot holds the first post until the test lets it go (at most 10 s).
    std::mutex mutex;
    // These locals are declared before the robots because the override uses them by reference: the
    // robots are destroyed first, while the locals still exist.
    std::condition_variable cv;
    bool released = false;
    bool answered = false;
    test::FakeRobots robots;
    robots.set_override([&](const test::RobotRequest&, test::RobotResponse& res) {
        std::unique_lock lock(mutex);
        // The limit of 10 s lets the robot answer on its own, so a window that waits for it makes
        // the test fail instead of hang.
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
        answered = true;
        cv.notify_all();
        res.body = R"({"errcode":0,"errmsg":"ok"})";
        return true;
    });
    configure(robots.wechat_url(), true, true);
    window->screenshot_timer().stop();
    press(ntf::kTest);
    ASSERT_TRUE(test::wait_until([&] { return robots.count() >= 1; }, std::chrono::seconds(30)));
    // The program's end takes the window with it while the robot still holds the post.
    window.reset();
    bool answered_before_end;
    {
        // The flag is read before released is set, under the same lock. Had the destructor waited
        // for the reply, the robot would have run into its 10 s limit and answered would already
        // be true.
        std::unique_lock lock(mutex);
        answered_before_end = answered;
        released = true;
        cv.notify_all();
        // The handler still uses the locals, so the test waits until it has come past them.
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return answered; });
    }
    EXPECT_FALSE(answered_before_end) << "the window waited for the robot's answer";
    // Neither the picture nor the test message went out after the end.
    test::wait_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(robots.count(), 1u);
}

TEST_F(NotifyWindowTest, TimerPostsPicturesWhileTickedAndStopsWhenCleared)
{
    test::FakeRobots robots;
    // The interval of five minutes is 300000 ms; times 0.001 it is 300 ms. The scale has to be set
    // before the box is ticked, because the interval is fixed when the timer starts.
    set_time_scale(0.001); // 300 ms
    configure(robots.wechat_url(), false, false);
    tick(ntf::kScreenshots, true);
    ASSERT_TRUE(window->screenshot_timer().isActive());
    EXPECT_EQ(window->screenshot_timer().interval(), 300);
    // The timer keeps its interval; the posts get their full time limit back (scaled it is 30 ms,
    // which a picture post misses on a loaded machine).
    set_time_scale(1);
    // Each tick sends a caption and a picture, so four requests mean that the timer fired at least
    // twice.
    ASSERT_TRUE(test::wait_until([&] { return robots.count() >= 4; }, std::chrono::seconds(30)));
    tick(ntf::kScreenshots, false);
    EXPECT_FALSE(window->screenshot_timer().isActive());
    // A short pause first lets a post that was already under way arrive. The count is taken after
    // it, and the next pause lasts more than three intervals, so a timer still running would show.
    test::wait_until([] { return false; }, std::chrono::milliseconds(200));
    const size_t after_clear = robots.count();
    test::wait_until([] { return false; }, std::chrono::milliseconds(1000));
    EXPECT_EQ(robots.count(), after_clear);
    const auto r = robots.requests();
    // Requests are looked at in pairs of caption and picture. The condition i + 1 < size also
    // leaves out a caption that has no picture after it.
    for (size_t i = 0; i + 1 < r.size(); i += 2) {
        EXPECT_NE(r[i].body.find("】的桌面截图如下。"), std::string::npos);
        EXPECT_NE(r[i + 1].body.find("\"msgtype\":\"image\""), std::string::npos);
        // Base64 makes four characters of three bytes, so a picture of 2 MiB takes about 2097152 *
        // 4 / 3 = 2796202; the 200 on top are for the JSON around it.
        EXPECT_LE(r[i + 1].body.size(), (size_t { 2 } << 20) * 4 / 3 + 200);
    }
    // A tick that finds the box clear stops the timer and sends nothing.
    window->screenshot_timer().start(300);
    window->on_timer_tick();
    EXPECT_FALSE(window->screenshot_timer().isActive());
    EXPECT_EQ(robots.count(), after_clear);
}

TEST_F(NotifyWindowTest, TicksSendNothingWithTheMasterOffOrToOtherPlatforms)
{
    test::FakeRobots robots;
    set_time_scale(0.001);
    configure(robots.feishu_url(), true, false);
    EXPECT_TRUE(window->screenshot_timer().isActive());
    set_time_scale(1); // the posts below keep their full time limit
    // Pictures go to WeChat Work only: the ticks for the Feishu and DingTalk addresses send
    // nothing although box and switch are on.
    window->on_timer_tick();
    c().set_text(ntf::kAddress, robots.dingtalk_url());
    window->on_timer_tick();
    c().set_text(ntf::kAddress, robots.wechat_url());
    tick(ntf::kEnabled, false);
    window->on_timer_tick();
    EXPECT_EQ(robots.count(), 0u);
    tick(ntf::kEnabled, true);
    window->on_timer_tick();
    // The count is read right after the call without waiting, so a tick has to finish both posts
    // before it returns.
    EXPECT_EQ(robots.count(), 2u);
}

// A stretch is a run of notices that were not taken. Only its first one is shown, so a robot that
// keeps refusing does not fill the echo box; a notice that is taken ends the stretch.
TEST_F(NotifyWindowTest, ANoticeNotTakenIsShownOncePerStretch)
{
    test::FakeRobots robots;
    // The main window has to exist because its echo box is where the notice about a failed
    // delivery appears.
    MainWindow main;
    const std::string& shown = undelivered_notice_text();
    // Lines of the echo box that give the notice; a repeat of the line before is a count on it.
    auto echo_lines = [&] {
        const QString echo = to_qstring(main.controls().text("编辑框_回显"));
        const QString notice_line = to_qstring(shown);
        size_t n = 0;
        for (const QString& line : echo.split(QStringLiteral("\r\n"))) {
            const auto [text, count] = EchoBox::uncounted(line);
            if (text.contains(notice_line)) {
                n += static_cast<size_t>(count);
            }
        }
        return n;
    };
    auto notice = [&](const std::string& address) {
        configure(address, false, true);
        notify_important_event(important_event_text(gbk("测试事件")));
    };
    struct Case {
        const char* name;
        std::string refusing, taking;
    };
    // The last case has an address with qq.com in its path, so it is taken as WeChat Work, but it
    // gets no reply. No answer must count as a refusal.
    const Case cases[] = {
        { "wechat", robots.wechat_url("bad"), robots.wechat_url() },
        { "dingtalk", robots.dingtalk_url("bad"), robots.dingtalk_url() },
        { "feishu", robots.feishu_url("bad"), robots.feishu_url() },
        { "no answer", "https://127.0.0.1:9/qq.com", robots.wechat_url() },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The state of the stretch outlives a case, so a delivered notice is sent first to start
        // from a known point.
        notice(k.taking); // no stretch of refusals before
        c().set_text(ntf::kResult, "");
        const size_t before = echo_lines();
        // Three refusals in a row add one line. After the delivery the next refusal adds another,
        // so the count runs before, before + 1, before + 1, before + 2.
        notice(k.refusing);
        notice(k.refusing);
        notice(k.refusing);
        EXPECT_EQ(echo_lines(), before + 1);
        EXPECT_EQ(c().text(ntf::kResult), shown);
        notice(k.taking); // ends the stretch
        EXPECT_EQ(echo_lines(), before + 1);
        notice(k.refusing);
        EXPECT_EQ(echo_lines(), before + 2);
    }
    // With the important-event box clear nothing is sent and nothing shown.
    const size_t before = echo_lines();
    // The address is a refusing one, so a notice sent by mistake would show in the number of posts
    // and in the echo box.
    configure(robots.wechat_url("bad"), false, false);
    const size_t posts = robots.count();
    notify_important_event(important_event_text(gbk("测试事件")));
    EXPECT_EQ(robots.count(), posts);
    EXPECT_EQ(echo_lines(), before);
}

// The main window is handed no pointer to the fixture's window. Its button has to find the
// settings window that already exists and show that one.
TEST_F(NotifyWindowTest, TheMainWindowOpensTheWindow)
{
    MainWindow main;
    EXPECT_FALSE(window->isVisible());
    main.findChild<QPushButton*>(QString::fromUtf8("按钮_通知设置"))->click();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(main.controls().text("按钮_通知设置"), gbk("通知设置"));
}

// An exception that leaves a job reaches the handler set by install_error_report, which writes to
// stderr, sends a notice to the robot and shows a box.
TEST_F(NotifyWindowTest, AJobThatThrowsIsReportedToTheUsersRobot)
{
    test::FakeRobots robots;
    configure(robots.wechat_url(), false, true);
    install_error_report();
    testing::internal::CaptureStderr();
    JobHandle job = start_job([] { throw std::runtime_error("disk exploded"); });
    ASSERT_TRUE(test::wait_until([&] { return job->finished(); }, std::chrono::seconds(30)));
    const std::string err = testing::internal::GetCapturedStderr();
    // The handler belongs to the whole process, so it is taken out before the checks that could
    // end the test early.
    set_job_error_handler(nullptr);
    EXPECT_NE(err.find("disk exploded"), std::string::npos);
    // The robot's address with its key must not get into the error output.
    EXPECT_EQ(err.find("key="), std::string::npos);
    ASSERT_EQ(robots.count(), 1u);
    EXPECT_NE(robots.requests()[0].body.find("很抱歉，程序运行时出现错误：disk exploded"), std::string::npos);
    QMessageBox* box = nullptr;
    // The box is found by its object name among the top-level widgets. Waiting for it works only
    // because the report shows it without blocking the code that reported.
    test::wait_until(
        [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (w->objectName() == QStringLiteral("apology_box") && w->isVisible()) {
                    box = qobject_cast<QMessageBox*>(w);
                }
            }
            return box != nullptr;
        },
        std::chrono::seconds(10));
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->text().contains(QStringLiteral("disk exploded")));
    // The box is closed so that a later test looking for the same name does not find this one.
    box->accept();
}

// deliver_reporting catches what the handler throws, reports it and returns false. Without an
// exception it passes on the handler's own result, as the call with true shows.
TEST_F(NotifyWindowTest, AnEventHandlerThatThrowsIsReportedAndTheProgramGoesOn)
{
    test::FakeRobots robots;
    configure(robots.dingtalk_url(), false, true);
    testing::internal::CaptureStderr();
    const bool handled = deliver_reporting([]() -> bool { throw std::logic_error("handler broke"); });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(handled);
    EXPECT_NE(err.find("handler broke"), std::string::npos);
    // The notice carries the product name and so the DingTalk keyword.
    ASSERT_EQ(robots.count(), 1u);
    EXPECT_NE(robots.requests()[0].body.find("【岚序软件】"), std::string::npos);
    EXPECT_NE(robots.requests()[0].body.find("handler broke"), std::string::npos);
    EXPECT_TRUE(deliver_reporting([] { return true; }));
    // Closes the apology box, which would otherwise stay open and be found by the next test.
    test::wait_until(
        [] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (w->objectName() == QStringLiteral("apology_box") && w->isVisible()) {
                    qobject_cast<QMessageBox*>(w)->accept();
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(10));
}

// Qt guesses the format of a message box text unless told otherwise, and would treat these tags as
// markup and hide them. The error text may come from anywhere, so it has to be shown as plain
// text.
TEST_F(NotifyWindowTest, TheApologyBoxShowsTheErrorTextAsItStands)
{
    testing::internal::CaptureStderr();
    report_runtime_error("<b>bold</b> & <i>x</i>");
    testing::internal::GetCapturedStderr();
    QMessageBox* box = nullptr;
    ASSERT_TRUE(test::wait_until(
        [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (w->objectName() == QStringLiteral("apology_box") && w->isVisible()) {
                    box = qobject_cast<QMessageBox*>(w);
                }
            }
            return box != nullptr;
        },
        std::chrono::seconds(10)));
    // qt_msgbox_label is the object name Qt itself gives to the label that holds a message box's
    // text.
    auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_TRUE(label->text().contains(QStringLiteral("<b>bold</b> & <i>x</i>")));
    box->accept();
}

TEST(Pictures, ALargeBusyScreenFitsTheRobotsLimit)
{
    // The picture is filled with noise because JPEG compresses noise badly; a plain area of the
    // same size would fit without any work. The fixed seed gives the same picture in every run.
    QImage busy(3840, 2160, QImage::Format_RGB32);
    quint32 seed = 12345;
    for (int y = 0; y < busy.height(); ++y) {
        auto* line = reinterpret_cast<quint32*>(busy.scanLine(y));
        for (int x = 0; x < busy.width(); ++x) {
            seed = seed * 1664525u + 1013904223u;
            // The top byte FF is the opaque alpha of a 32-bit pixel; the upper 24 bits of the
            // running value fill the three colours.
            line[x] = 0xFF000000u | (seed >> 8);
        }
    }
    std::string unfitted;
    {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        busy.save(&buffer, "JPEG");
        unfitted = bytes.toStdString();
    }
    // Proves the premise: a plain save at Qt's default quality is over the limit, so fitted_jpeg
    // really has to reduce something.
    EXPECT_GT(unfitted.size(), kMaxPictureBytes);
    const std::string jpeg = fitted_jpeg(busy);
    ASSERT_FALSE(jpeg.empty());
    EXPECT_LE(jpeg.size(), kMaxPictureBytes);
    EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
    // The image body's digest is of the JPEG bytes, not of the Base64 text.
    const std::string body = wechat_image_body(jpeg);
    EXPECT_NE(body.find("\"md5\":\"" + md5_hex(jpeg) + "\""), std::string::npos);
    // A null image gives an empty string, so callers must check for empty before they build a body
    // from it.
    EXPECT_EQ(fitted_jpeg(QImage()), "");
}

TEST(Pictures, CaptureAndConversion)
{
    const QImage screen = capture_primary_screen();
    ASSERT_FALSE(screen.isNull());
    // The screen's geometry is in logical pixels and the capture in physical ones. With a ratio of
    // 2, a screen of 800 x 600 gives a picture of 1600 x 1200.
    EXPECT_EQ(screen.size(),
        QGuiApplication::primaryScreen()->geometry().size()
            * QGuiApplication::primaryScreen()->devicePixelRatio());
    test::TempDir dir;
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    screen.save(&buffer, "PNG");
    std::string out = "unchanged";
    // The first call fails because the bytes are no picture, the second because of its format
    // number, although the picture is good. A failed conversion leaves the output string as it
    // was.
    EXPECT_FALSE(convert_picture("ab", 2, "", out));
    EXPECT_FALSE(convert_picture(png.toStdString(), 6, "", out));
    EXPECT_EQ(out, "unchanged");
    // An empty path, as in the calls above, is for a conversion to memory. Here the name has no
    // extension and gets .jpg added, and the file holds the same bytes as the output string.
    ASSERT_TRUE(convert_picture(png.toStdString(), 2, dir.path("shot"), out, true));
    EXPECT_EQ(out.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(test::read_bytes(dir.utf8() + "/shot.jpg"), out);
    // The extension is recognised in capitals too, so the name stays SHOT.JPG and no second
    // extension is added.
    ASSERT_TRUE(convert_picture(png.toStdString(), 2, dir.path("SHOT.JPG"), out));
    EXPECT_EQ(test::read_bytes(dir.utf8() + "/SHOT.JPG"), out);
    std::tm t {};
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 4 stand for 2024 and May; the
    // captions have to add both offsets.
    t.tm_year = 124;
    t.tm_mon = 4;
    t.tm_mday = 6;
    t.tm_hour = 8;
    EXPECT_EQ(test_caption(t), gbk("2024年5月6日8时的桌面截图如下。"));
    t.tm_min = 5;
    // The timer's caption adds the minute, without a leading zero, and the computer's name, which
    // tells the pictures of several computers in one group apart.
    EXPECT_EQ(timer_caption(t), gbk("2024年5月6日8时5分【") + short_host_name() + gbk("】的桌面截图如下。"));
}

} // namespace
} // namespace xq
