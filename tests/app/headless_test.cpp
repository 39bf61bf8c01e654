// The real program without windows (xq_mv --fission) in a run folder of its own, with no display
// and no platform named: it reads the settings the window saved, prepares the advert, makes the
// videos with the real ffmpeg and reports each line with the time and the job; SIGTERM during an
// encode stops it as the stop button does. Its status page, served meanwhile, says what
// --status --json says and shows its chart in a real browser. Settings that cannot work (the
// output folder being the material folder, a settings file that is no regular file), what no
// restart can cure (an advert that is no video, a folder at bin/a.ts) and a second program in
// the folder end it with status 2 before it makes anything. Every stop signal sends the run-end
// notice to a robot before the program ends.
#include "app/headless.h"
#include "app/settings_model.h"
#include "base/control_names.h"
#include "base/encoding.h"
#include "base/value_controls.h"
#include "download/category_catalogue.h"
#include "fs/settings_store.h"
#include "platform/process.h"
#include "notify/notify_names.h"
#include "tests/fission/ui/fission_fixture.h"
#include "tests/notify/fake_robots.h"
#include "tests/support/child_program.h"
#include "tests/support/servers.h"
#include "tests/support/test_support.h"

#include <QCryptographicHash>
#include <QColor>
#include <QFile>
#include <QImage>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <functional>
#include <regex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace xq {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string digest(const std::string& utf8_path)
{
    QFile file(QString::fromStdString(utf8_path));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex().toStdString();
}

// Every line of `output` that does not begin with the local time and the job.
std::vector<std::string> unprefixed_lines(const std::string& output)
{
    static const std::regex prefix(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (fission|download|xq_mv) .+$)");
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < output.size()) {
        const std::size_t end = output.find('\n', start);
        const std::string line = output.substr(start, end - start);
        if (!std::regex_match(line, prefix)) {
            lines.push_back(line);
        }
        start = end == std::string::npos ? output.size() : end + 1;
    }
    return lines;
}

class HeadlessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        run = root.utf8() + "/运行";
        material = root.utf8() + "/素材";
        output = root.utf8() + "/成品";
        advert = root.utf8() + "/广告.mp4";
        fs::create_directories(run + "/data");
        fs::create_directories(material);
        fs::create_directories(output);
        exe = run + "/xq_mv";
        ASSERT_TRUE(QFile::copy(QString::fromStdString(test::built_program()), QString::fromUtf8(exe)));
    }

    // data/liebian.ini as the window saves it: the window's controls, through the settings store.
    void save_settings(const std::string& material_folder, const std::string& advert_file, const char* titles,
        const std::string& output_folder = {})
    {
        ValueControls controls;
        add_main_controls(controls);
        controls.set_text(ctl::kSaveFolder, utf8_to_gbk(material_folder));
        controls.set_text(ctl::kOutput, utf8_to_gbk(output_folder.empty() ? output : output_folder));
        controls.set_text(ctl::kAdvert, utf8_to_gbk(advert_file));
        controls.set_text(ctl::kTitles, gbk(titles));
        ASSERT_TRUE(save_control_states(controls, utf8_to_gbk(run) + "/data/liebian.ini", ""));
    }

    // login.ini as the notification window saves it, with the screenshot notice ticked.
    void save_notification_settings()
    {
        ValueControls panel;
        add_notification_controls(panel);
        panel.set_checked(ntf::kScreenshots, true);
        // A robot's address with its key (notices off, so nothing is sent): shown nowhere.
        panel.set_text(ntf::kAddress, "https://127.0.0.1:9/cgi-bin/webhook/send?key=ROBOTKEY4711");
        fs::create_directories(notification_folder());
        ASSERT_TRUE(save_control_states(panel, utf8_to_gbk(login_ini()), ""));
    }

    // login.ini sending the important-event notices to the robot at `address`.
    void save_notices_to(const std::string& address)
    {
        ValueControls panel;
        add_notification_controls(panel);
        panel.set_checked(ntf::kEnabled, true);
        panel.set_checked(ntf::kImportant, true);
        panel.set_checked(ntf::kScreenshots, false);
        panel.set_text(ntf::kAddress, address);
        fs::create_directories(notification_folder());
        ASSERT_TRUE(save_control_states(panel, utf8_to_gbk(login_ini()), ""));
    }

    std::string notification_folder() const { return root.utf8() + "/Documents/quillora/xq_mv"; }
    std::string login_ini() const { return notification_folder() + "/login.ini"; }

    // Neither a display nor a platform: a start that needed either would fail.
    std::vector<std::string> environment() const
    {
        return { "DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "HOME=" + root.utf8(),
            "XDG_CONFIG_HOME=" + root.utf8() + "/config", "XDG_DATA_HOME=" + root.utf8() + "/xdg",
            "XQ_MV_TIME_SCALE=0.05", "XQ_MV_WAIT_FOR_RUN_LOCK" };
    }

    std::unique_ptr<test::ChildProgram> start(test::ChildProgram::Output how, const char* jobs = "--fission",
        const std::vector<std::string>& more = {}, const std::vector<std::string>& args = {})
    {
        std::vector<std::string> env = environment();
        env.insert(env.end(), more.begin(), more.end());
        std::vector<std::string> argv { exe, jobs };
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<test::ChildProgram>(argv, env, how);
    }

    // Waits for `done`, reading the child's output meanwhile so that it never blocks on it.
    static bool wait_reading(test::ChildProgram& child, const std::function<bool()>& done)
    {
        return test::wait_until(
            [&] {
                child.read_until("\x01", 20ms);
                return done();
            },
            120s);
    }

    static int times(const std::string& text, const std::string& part)
    {
        int n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++n;
        }
        return n;
    }

    test::TempDir root;
    std::string run, material, output, advert, exe;
};

TEST_F(HeadlessTest, MakesTheVideosAndStopsOnSigtermDuringAnEncodeLeavingTheClip)
{
    test::make_clip(utf8_to_gbk(advert), 0.5, "smptebars");
    test::make_clip(utf8_to_gbk(material + "/甲.mp4"), 0.5, "testsrc");
    test::make_clip(utf8_to_gbk(material + "/乙.mp4"), 0.5, "testsrc2");
    save_settings(material, advert, "标题一\r\n标题二\r\n标题三\r\n标题四\r\n标题五");
    save_notification_settings();
    test::install_pausing_encoder(run, root.utf8());

    auto program
        = start(test::ChildProgram::Output::captured_quiet, "--fission", {}, { "--status-port", "0" });
    // Two videos made and delivered (the program looks for material again); then the next
    // clip's encode is held while the program runs it.
    ASSERT_TRUE(wait_reading(*program, [&] {
        return times(program->output(), " fission 合成成功\n") == 2
            && test::file_names(utf8_to_gbk(output)).size() == 2
            && program->output().ends_with(" fission 找到素材：0\n");
    })) << program->output();

    // The status page of the running program: the figures of --status --json, and the chart in
    // a real browser.
    std::smatch said;
    const std::string out_so_far = program->output();
    ASSERT_TRUE(
        std::regex_search(out_so_far, said, std::regex(" xq_mv 状态页：http://127\\.0\\.0\\.1:([0-9]+)/\n")))
        << out_so_far;
    const int port = std::stoi(said[1]);
    httplib::Client client("127.0.0.1", port);
    const auto page_json = client.Get("/status.json");
    ASSERT_TRUE(page_json);
    test::ChildProgram status(
        { exe, "--status", "--json" }, environment(), test::ChildProgram::Output::captured_quiet);
    ASSERT_EQ(status.wait(60s), 0);
    nlohmann::json figures = nlohmann::json::parse(page_json->body);
    // The page adds how far the run has got to what --status --json says.
    ASSERT_TRUE(figures.contains("progress")) << page_json->body;
    const nlohmann::json progress = figures["progress"];
    figures.erase("progress");
    EXPECT_EQ(figures, nlohmann::json::parse(status.output()));
    EXPECT_EQ(progress["made"], 2);
    EXPECT_EQ(progress["titles_left"], 3);
    EXPECT_EQ(progress["waiting"], 0);
    EXPECT_EQ(figures["today"]["made"], 2);
    EXPECT_TRUE(figures["program_running"].get<bool>());
    EXPECT_EQ(client.Post("/", "x", "text/plain")->status, 405);
    const auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("<svg"), std::string::npos);
    EXPECT_NE(page->body.find("<td id=\"progress\">本次已制作2个，待处理素材0个，剩余标题3个，近1小时2个，"),
        std::string::npos)
        << page->body;
    for (const std::string& text : { page->body, page_json->body }) {
        EXPECT_EQ(text.find("ROBOTKEY4711"), std::string::npos);
        EXPECT_EQ(text.find("webhook"), std::string::npos);
    }
    const std::string chromium = platform::find_in_path("chromium");
    if (chromium.empty()) {
        ADD_FAILURE() << "chromium is not installed (scripts/setup installs it)";
    } else {
        // Every address but loopback goes to a proxy that is not there.
        const std::string shot = root.utf8() + "/page.png";
        test::ChildProgram browser(
            { chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--no-first-run",
                "--no-default-browser-check", "--proxy-server=http://127.0.0.1:9",
                "--user-data-dir=" + root.utf8() + "/chromium", "--window-size=1000,700",
                "--screenshot=" + shot, "http://127.0.0.1:" + std::to_string(port) + "/" },
            { "HOME=" + root.utf8() }, test::ChildProgram::Output::captured_quiet);
        ASSERT_EQ(browser.wait(120s), 0) << browser.output();
        QImage image;
        ASSERT_TRUE(image.load(QString::fromStdString(shot)));
        int green = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                green += image.pixelColor(x, y) == QColor(0x2e, 0x7d, 0x32);
            }
        }
        EXPECT_GT(green, 100); // this hour's bar of the two videos made
    }
    const std::string held = material + "/丙.mp4";
    test::make_clip(utf8_to_gbk(root.utf8() + "/丙.mp4"), 0.5, "rgbtestsrc");
    const std::string held_digest = digest(root.utf8() + "/丙.mp4");
    test::write_bytes(root.utf8() + "/hang", "-s 1920x1080");
    fs::rename(root.utf8() + "/丙.mp4", held);
    ASSERT_TRUE(wait_reading(*program, [&] { return fs::exists(root.utf8() + "/hanging"); }))
        << program->output();

    // A second program in the same folder is refused before it does anything.
    {
        auto second = start(test::ChildProgram::Output::merged);
        EXPECT_EQ(second->wait(60s), kExitHeadlessRefused) << second->output();
        EXPECT_NE(second->output().find("中已有一个星屿剪辑在运行"), std::string::npos) << second->output();
    }

    // A second signal while the jobs stop changes nothing.
    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    EXPECT_EQ(program->wait(120s), 0) << program->output();
    const std::string out = program->output();
    EXPECT_EQ(times(out, " xq_mv 收到停止信号"), 1) << out;
    EXPECT_EQ(times(out, " fission 广告编码完成，可以开始生成视频了。\n"), 1) << out;
    EXPECT_EQ(times(out, " fission 本次运行：制作视频2个"), 1) << out;
    // How far the run got, at each video (and every few minutes).
    for (const char* made : { "1", "2" }) {
        EXPECT_GE(times(out, std::string(" fission 本次已制作") + made + "个，"), 1) << out;
    }
    EXPECT_GE(
        times(out, " fission 本次已制作2个，待处理素材0个，剩余标题3个，近1小时2个，素材已用完，等待新素材"),
        1)
        << out;
    EXPECT_EQ(times(out, " xq_mv 截屏通知在无界面模式下关闭"), 1) << out;
    // The update server is looked for as after the window's splash (here none answers).
    EXPECT_EQ(times(out, " xq_mv 检测1号自动更新服务器\n"), 1) << out;
    EXPECT_EQ(unprefixed_lines(out), std::vector<std::string> {}) << out;
    EXPECT_EQ(out.find("ROBOTKEY4711"), std::string::npos);
    // The clip whose encode was cut short is still material, byte for byte.
    EXPECT_EQ(digest(held), held_digest);
    EXPECT_EQ(test::file_names(utf8_to_gbk(output)).size(), 2u);
    EXPECT_TRUE(fs::exists(run + "/bin/a.ts"));
    EXPECT_FALSE(httplib::Client("127.0.0.1", port).Get("/")); // the page ended with the jobs
}

// A feed page of the content platform holding clips (title, address) big enough to be fetched.
std::string feed_page(const std::vector<std::pair<std::string, std::string>>& clips)
{
    nlohmann::json members = nlohmann::json::array();
    for (const auto& [title, url] : clips) {
        members.push_back({ { "title", title },
            { "video_info", { { "hd", { { "url", url }, { "intsize", 9000000 } } } } } });
    }
    return nlohmann::json { { "code", 0 }, { "data", { { "data", members } } } }.dump();
}

TEST_F(HeadlessTest, DownloadsTheFeedsClipsIntoTheMaterialFolder)
{
    test::make_clip(utf8_to_gbk(root.utf8() + "/a.mp4"), 0.5, "testsrc");
    test::make_clip(utf8_to_gbk(root.utf8() + "/b.mp4"), 0.5, "smptebars");
    const std::string a = test::read_bytes(root.utf8() + "/a.mp4");
    const std::string b = test::read_bytes(root.utf8() + "/b.mp4");
    test::make_clip(utf8_to_gbk(root.utf8() + "/c.mp4"), 0.5, "rgbtestsrc");
    const std::string c = test::read_bytes(root.utf8() + "/c.mp4");
    // One server on 127.0.0.1 is the feed API (the first request gets the page) and the clips.
    test::HttplibServer server;
    std::atomic<int> feeds { 0 };
    std::string page;
    server->Get("/content/getListV2", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(feeds++ == 0 ? page : feed_page({}), "application/json; charset=utf-8");
    });
    server->Get(R"(/clips/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.matches[1] == "a.mp4" ? a : req.matches[1] == "b.mp4" ? b : c, "video/mp4");
    });
    server.start();
    // The third title would forge a line of its own and drive the terminal.
    const std::string forged = "鱼\n2026-12-18 05:00:00 fission 合成成功\r\x1b[2J红";
    page = feed_page({ { "猫", server.url("/clips/a.mp4") }, { "狗", server.url("/clips/b.mp4") },
        { forged, server.url("/clips/c.mp4") } });

    // The category "娱乐", whose feed is plain HTTP.
    ValueControls controls;
    add_main_controls(controls);
    ComboState categories;
    for (const std::string& name : category_names()) {
        if (name == gbk("娱乐")) {
            categories.current = static_cast<int>(categories.items.size());
        }
        categories.items.emplace_back(name, 0);
    }
    ASSERT_GE(categories.current, 0);
    controls.set_combo_state(ctl::kCategory, categories);
    controls.set_text(ctl::kSaveFolder, utf8_to_gbk(material));
    controls.set_checked(ctl::kHighQuality, true);
    ASSERT_TRUE(save_control_states(controls, utf8_to_gbk(run) + "/data/liebian.ini", ""));

    auto program = start(test::ChildProgram::Output::captured_quiet, "--download",
        { "XQ_MV_CONTENT_HOST=127.0.0.1:" + std::to_string(server.port()) });
    ASSERT_TRUE(wait_reading(*program, [&] { return times(program->output(), " 完成\n") == 3; }))
        << program->output();
    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    EXPECT_EQ(program->wait(120s), 0) << program->output();
    const std::string out = program->output();
    EXPECT_EQ(times(out, " download 1 猫 完成\n"), 1) << out;
    EXPECT_EQ(times(out, " download 2 狗 完成\n"), 1) << out;
    // The forged title is one line, its control characters blanks.
    EXPECT_EQ(times(out, " download 3 鱼 2026-12-18 05:00:00 fission 合成成功  [2J红 完成\n"), 1) << out;
    EXPECT_EQ(out.find_first_of("\r\x1b"), std::string::npos);
    EXPECT_EQ(times(out, "%"), 0) << out; // the percentages on the way are not printed
    EXPECT_EQ(unprefixed_lines(out), std::vector<std::string> {}) << out;
    EXPECT_EQ(test::read_bytes(material + "/猫.mp4"), a);
    EXPECT_EQ(test::read_bytes(material + "/狗.mp4"), b);
}

TEST_F(HeadlessTest, SettingsThatCannotWorkEndItWithStatusTwoAndMakeNothing)
{
    test::make_clip(utf8_to_gbk(advert), 0.5, "smptebars");
    struct Case {
        const char* what;
        std::string material;
        std::string advert;
        const char* titles;
        const char* message;
    };
    // The material folder named as the output folder, or as a link to it.
    const std::string link = root.utf8() + "/链接";
    fs::create_directory_symlink(output, link);
    const Case cases[] = {
        { "no material folder", root.utf8() + "/无此文件夹", advert, "甲\r\n乙",
            "素材文件夹（保存目录）不存在：" },
        { "no advert", material, root.utf8() + "/无此广告.mp4", "甲\r\n乙", "广告视频不存在：" },
        { "one title", material, advert, "甲", "标题库中的标题少于两个" },
        // Every finished video would be taken again as material.
        { "the output folder is the material folder", output, advert, "甲\r\n乙",
            "成品目录不能与素材目录相同：" },
        { "the output folder is the material folder through a link", link, advert, "甲\r\n乙",
            "成品目录不能与素材目录相同：" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        save_settings(c.material, c.advert, c.titles);
        auto program = start(test::ChildProgram::Output::merged);
        EXPECT_EQ(program->wait(60s), kExitHeadlessRefused) << program->output();
        EXPECT_NE(program->output().find(c.message), std::string::npos) << program->output();
        EXPECT_FALSE(fs::exists(run + "/bin"));
        EXPECT_FALSE(fs::exists(run + "/data/run.lock"));
        EXPECT_TRUE(fs::is_empty(output));
    }
}

// The folders as the settings check sees them: one folder (also through a link, or written
// with a separator at its end) is refused, two folders are not.
TEST_F(HeadlessTest, TheOutputFolderMustNotBeTheMaterialFolder)
{
    test::make_clip(utf8_to_gbk(advert), 0.5, "smptebars");
    const std::string link = root.utf8() + "/链接";
    fs::create_directory_symlink(material, link);
    struct Case {
        const char* what;
        std::string output;
        bool refused;
    };
    const Case cases[] = {
        { "equal", material, true },
        { "equal with a separator at the end", material + "/", true },
        { "equal through a link", link, true },
        { "distinct", output, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProductionSettings settings;
        settings.download.save_folder = utf8_to_gbk(material);
        settings.download.category = gbk("娱乐");
        settings.fission.material = utf8_to_gbk(material);
        settings.fission.output = utf8_to_gbk(c.output);
        settings.fission.advert = utf8_to_gbk(advert);
        settings.fission.titles = gbk("甲\r\n乙");
        for (const HeadlessJobs jobs : { HeadlessJobs::both, HeadlessJobs::fission }) {
            const std::vector<std::string> problems = headless_setting_problems(settings, jobs);
            const std::vector<std::string> expected = c.refused
                ? std::vector<std::string> { gbk("成品目录不能与素材目录相同：") + utf8_to_gbk(c.output) }
                : std::vector<std::string> {};
            EXPECT_EQ(problems, expected);
        }
        // The download job alone has no output folder.
        EXPECT_TRUE(headless_setting_problems(settings, HeadlessJobs::download).empty());
    }
}

// What no new start can cure ends the program with status 2 (a service manager then stops
// starting it again): an advert file that is no video, a folder holding bin/a.ts. Nothing is
// made.
TEST_F(HeadlessTest, WhatNoRestartCanCureEndsItWithStatusTwo)
{
    struct Case {
        const char* what;
        std::function<void()> prepare;
        const char* says;
    };
    const Case cases[] = {
        { "an advert that is no video", [&] { test::write_bytes(advert, std::string(4096, 'x')); },
            " fission 广告视频无法使用：" },
        { "a folder at bin/a.ts",
            [&] {
                test::make_clip(utf8_to_gbk(advert), 0.5, "smptebars");
                fs::create_directories(run + "/bin/a.ts");
                test::write_bytes(run + "/bin/a.ts/kept", "x");
            },
            " fission 广告编码失败。" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(run + "/bin");
        c.prepare();
        save_settings(material, advert, "甲\r\n乙");
        auto program = start(test::ChildProgram::Output::merged);
        EXPECT_EQ(program->wait(120s), kExitHeadlessRefused) << program->output();
        EXPECT_NE(program->output().find("xq_mv: 广告视频准备失败，无法制作视频："), std::string::npos)
            << program->output();
        EXPECT_NE(program->output().find(c.says), std::string::npos) << program->output();
        EXPECT_EQ(program->output().find("开始裂变视频"), std::string::npos) << program->output();
        EXPECT_FALSE(fs::is_regular_file(run + "/bin/a.ts"));
        EXPECT_TRUE(fs::is_empty(output));
    }
}

// A settings file that is no regular file (a FIFO would hold the start forever, before the
// first line and the signal handlers) ends the program with status 2 and the file's name. The
// test waits a bounded time: a start that hangs fails it.
TEST_F(HeadlessTest, ASettingsFileThatIsNoRegularFileEndsItWithStatusTwo)
{
    test::make_clip(utf8_to_gbk(advert), 0.5, "smptebars");
    const std::string liebian = run + "/data/liebian.ini";
    struct Case {
        const char* what;
        std::string path;
        bool fifo; // else a folder
    };
    const Case cases[] = {
        { "a FIFO at data/liebian.ini", liebian, true },
        { "a FIFO at login.ini", login_ini(), true },
        { "a folder at login.ini", login_ini(), false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        save_settings(material, advert, "甲\r\n乙");
        save_notification_settings();
        fs::remove(c.path);
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(c.path.c_str(), 0600), 0);
        } else {
            fs::create_directory(c.path);
        }
        auto program = start(test::ChildProgram::Output::merged);
        EXPECT_EQ(program->wait(60s), kExitHeadlessRefused) << program->output();
        EXPECT_NE(program->output().find("设置文件不是可以读取的普通文件"), std::string::npos)
            << program->output();
        EXPECT_NE(program->output().find(c.path), std::string::npos) << program->output();
        EXPECT_FALSE(fs::exists(run + "/data/run.lock"));
        fs::remove(c.path);
    }
}

// Each stop signal ends the run as the stop button does, and the run-end notice reaches the
// robot before the program ends (the robot answers slowly). SIGHUP is a closed terminal; under
// nohup, which starts the program with SIGHUP ignored, it stays ignored.
TEST_F(HeadlessTest, EveryStopSignalSendsTheRunEndNoticeBeforeTheProgramEnds)
{
    test::make_clip(utf8_to_gbk(advert), 0.5, "smptebars");
    save_settings(material, advert, "甲\r\n乙");
    test::FakeRobots robots(test::FakeRobots::Transport::plain);
    std::atomic<int> answered { 0 };
    robots.set_override([&answered](const test::RobotRequest&, test::RobotResponse&) {
        std::this_thread::sleep_for(300ms);
        ++answered;
        return false;
    });
    save_notices_to(robots.wechat_url());
    struct Case {
        const char* what;
        int signal;
        bool nohup;
    };
    const Case cases[] = {
        { "SIGTERM", SIGTERM, false },
        { "SIGINT", SIGINT, false },
        { "SIGHUP", SIGHUP, false },
        { "SIGHUP under nohup, then SIGTERM", SIGHUP, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = robots.count();
        const int answered_before = answered;
        std::vector<std::string> argv { exe, "--fission" };
        if (c.nohup) {
            argv.insert(argv.begin(), "nohup");
        }
        std::vector<std::string> env = environment();
        test::ChildProgram program(argv, env, test::ChildProgram::Output::captured_quiet);
        ASSERT_TRUE(wait_reading(program, [&] {
            return program.output().find(" fission 找到素材：0\n") != std::string::npos;
        })) << program.output();
        ASSERT_EQ(::kill(program.pid(), c.signal), 0);
        if (c.nohup) {
            EXPECT_EQ(program.wait(1s), -1) << program.output();
            EXPECT_EQ(program.output().find(" xq_mv 收到停止信号"), std::string::npos) << program.output();
            ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
        }
        EXPECT_EQ(program.wait(120s), 0) << program.output();
        const std::string out = program.output();
        EXPECT_EQ(times(out, " xq_mv 收到停止信号"), 1) << out;
        EXPECT_EQ(times(out, " fission 本次运行：制作视频0个"), 1) << out;
        EXPECT_EQ(out.find("重要事件通知未能发到群里"), std::string::npos) << out;
        ASSERT_EQ(robots.count(), before + 1);
        EXPECT_NE(
            robots.requests().back().body.find("视频制作已停止：本次运行：制作视频0个"), std::string::npos)
            << robots.requests().back().body;
        EXPECT_EQ(answered, answered_before + 1);
    }
}

} // namespace
} // namespace xq
