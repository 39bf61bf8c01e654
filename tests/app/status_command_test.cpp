// The command line of the real program: the status of a run folder read from the record that
// the program's ClipRecord wrote, while another program holds the folder; help, version and
// options it does not know. The status needs no display: the children are given none. The same
// status as a local page.
#include "base/encoding.h"
#include "base/app_info.h"
#include "fs/clip_record.h"
#include "app/status_page.h"
#include "fs/file_ops.h"
#include "tests/support/child_program.h"
#include "tests/support/record_rows.h"
#include "tests/support/test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <unistd.h>

namespace xq {
namespace {

using namespace std::chrono_literals;

class StatusCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        exe = dir.utf8() + "/xq_mv";
        ASSERT_TRUE(QFile::copy(QString::fromStdString(test::built_program()), QString::fromStdString(exe)));
    }
    // No display at all: a start that needed one would fail.
    std::vector<std::string> no_display() const
    {
        return { "QT_QPA_PLATFORM=xcb", "DISPLAY=", "WAYLAND_DISPLAY=", "HOME=" + dir.utf8(),
            "XDG_CONFIG_HOME=" + dir.utf8() + "/config", "XDG_DATA_HOME=" + dir.utf8() + "/xdg" };
    }
    struct Answer {
        int status;
        std::string output;
    };
    Answer run(const std::vector<std::string>& args, test::ChildProgram::Output output)
    {
        std::vector<std::string> argv { exe };
        argv.insert(argv.end(), args.begin(), args.end());
        test::ChildProgram child(argv, no_display(), output);
        const int status = child.wait(60s);
        return { status, child.output() };
    }
    // The record of a short run, as the program writes it (times are now).
    void write_record()
    {
        ClipRecord record(gbk_path(dir.utf8()) + "/data/record.db");
        ASSERT_TRUE(record.usable());
        const auto pass = [](const char* result, double seconds, const char* reason) {
            PassRow row;
            row.run = "run-7";
            row.source = gbk("/素材/片段.mp4");
            row.sha256 = std::string(64, 'a') + std::to_string(seconds);
            row.title = gbk("标题，带\"引号\"");
            row.seconds = seconds;
            row.result = result;
            row.reason = reason ? gbk(reason) : std::string();
            return row;
        };
        record.add_pass(pass(kResultDone, 10, nullptr));
        record.add_pass(pass(kResultDone, 20, nullptr));
        record.add_pass(pass(kResultDuplicate, 1, "重复素材"));
        record.add_pass(pass(kResultFailed, 3, "编码失败"));
        DownloadRow download;
        download.address = "http://127.0.0.1:1/v.mp4";
        download.result = kResultDone;
        download.sha256 = std::string(64, 'b');
        record.add_download(download);
        EXPECT_FALSE(record.take_problem());
    }

    test::TempDir dir;
    std::string exe;
};

TEST_F(StatusCommandTest, SaysWhatTheRecordHoldsWhileAnotherProgramRunsTheFolder)
{
    write_record();
    // Another program holds the run folder (it waits for the lock, so the test's glance at the
    // lock never turns it away); then its run is marked as going on.
    const std::string lock = dir.utf8() + "/data/run.lock";
    // The program says what a run cut short left when its window opens, and removes that run's
    // marker: once it has gone, the window is up and the marker of the run going on stays.
    const std::string marker = dir.utf8() + "/data/current_run.txt";
    test::write_bytes(marker, "xq-run-1\nrun-6\n2026-11-30 08:00:00\n");
    test::ChildProgram first({ exe },
        { "QT_QPA_PLATFORM=offscreen", "HOME=" + dir.utf8(), "XDG_CONFIG_HOME=" + dir.utf8() + "/config",
            "XDG_DATA_HOME=" + dir.utf8() + "/xdg", "XQ_MV_WAIT_FOR_RUN_LOCK=1" },
        test::ChildProgram::Output::merged);
    ASSERT_TRUE(test::wait_until([&] { return test::lock_is_held(lock); }, 60s)) << first.output();
    ASSERT_TRUE(test::wait_until([&] { return !QFile::exists(QString::fromStdString(marker)); }, 60s))
        << first.output();
    test::write_bytes(marker, "xq-run-1\nrun-7\n2026-12-01 08:00:00\n");

    const Answer text = run({ "--status" }, test::ChildProgram::Output::merged);
    ASSERT_EQ(text.status, 0) << text.output;
    for (const char* line : {
             "正在制作：是，自2026-12-01 08:00:00起（运行run-7）",
             "制作视频2个，失败1个，跳过重复素材1个，平均每个视频用时15.0秒",
             "上次运行（run-7，",
             "最近失败：",
             "/素材/片段.mp4，原因：编码失败",
             "最近24小时每小时制作视频数：",
         }) {
        EXPECT_NE(text.output.find(line), std::string::npos) << line << "\n" << text.output;
    }

    const Answer json = run({ "--status", "--json" }, test::ChildProgram::Output::captured_quiet);
    ASSERT_EQ(json.status, 0) << json.output;
    const auto status = nlohmann::json::parse(json.output, nullptr, false);
    ASSERT_TRUE(status.is_object()) << json.output;
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["program_running"], true);
    EXPECT_EQ(status["running_since"], "2026-12-01 08:00:00");
    EXPECT_EQ(status["run"], "run-7");
    EXPECT_EQ(status["today"]["made"], 2);
    EXPECT_EQ(status["today"]["failed"], 1);
    EXPECT_EQ(status["today"]["duplicates"], 1);
    EXPECT_EQ(status["today"]["average_seconds"], 15.0);
    EXPECT_EQ(status["last_run"]["run"], "run-7");
    EXPECT_EQ(status["last_run"]["made"], 2);
    EXPECT_EQ(status["last_failure"]["source"], "/素材/片段.mp4");
    EXPECT_EQ(status["last_failure"]["reason"], "编码失败");
    ASSERT_EQ(status["hours"].size(), 24U);
    int made = 0;
    for (const auto& hour : status["hours"]) {
        made += hour["made"].get<int>();
    }
    EXPECT_EQ(made, 2);

    // The other program goes on holding its folder.
    EXPECT_EQ(first.wait(200ms), -1) << first.output();
    EXPECT_TRUE(test::lock_is_held(lock));
}

// One value of a query over the record, read the plain way (every row scanned): what the status
// must agree with whatever indexes it searches.
std::string plain_answer(sqlite3* db, const std::string& sql)
{
    sqlite3_stmt* query = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &query, nullptr) == SQLITE_OK
        && sqlite3_step(query) == SQLITE_ROW && sqlite3_column_text(query, 0)) {
        value = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
    }
    sqlite3_finalize(query);
    return value;
}

// A record of a million rows (eleven days and a half, one row a second up to now): every figure of
// the status is the figure of the rows themselves.
TEST_F(StatusCommandTest, TheFiguresOfAMillionRowsAreThoseOfTheRows)
{
    const std::string path = dir.utf8() + "/data/record.db";
    QDir().mkpath(QString::fromStdString(dir.utf8() + "/data"));
    test::add_generated_rows(path, 1000000, QDateTime::currentDateTime());
    // Times of today that no hour of the day holds: a form another program may have written, and
    // an hour past the last of the day.
    const std::string day_now = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")).toStdString();
    {
        sqlite3* writer = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
        for (const std::string& time : { day_now + " 7:05:00", day_now + " 24:00:00", day_now + " x" }) {
            const std::string sql
                = "INSERT INTO passes (run, time, source, sha256, title, output, seconds, result, "
                  "reason) VALUES ('odd', '"
                + time + "', '/m/odd.mp4', 'x', 't', '/o/odd.mp4', 7, 'done', '')";
            EXPECT_EQ(sqlite3_exec(writer, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        }
        sqlite3_close(writer);
    }
    const Answer answer = run({ "--status", "--json" }, test::ChildProgram::Output::captured_quiet);
    ASSERT_EQ(answer.status, 0) << answer.output;
    const auto status = nlohmann::json::parse(answer.output, nullptr, false);
    ASSERT_TRUE(status.is_object()) << answer.output;

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    const auto count = [&](const std::string& where) {
        return std::stoi(plain_answer(db, "SELECT count(*) FROM passes WHERE " + where));
    };
    const std::string day = status["today"]["day"];
    ASSERT_EQ(day, day_now) << "the day changed during the test";
    const std::string today = "substr(time, 1, 10) = '" + day + "'";
    EXPECT_EQ(status["today"]["made"], count(today + " AND result = 'done'"));
    EXPECT_EQ(status["today"]["failed"], count(today + " AND result = 'failed'"));
    EXPECT_EQ(status["today"]["duplicates"], count(today + " AND result = 'duplicate'"));
    EXPECT_NEAR(status["today"]["average_seconds"].get<double>(),
        std::stod(
            plain_answer(db, "SELECT avg(seconds) FROM passes WHERE " + today + " AND result = 'done'")),
        0.05);
    ASSERT_EQ(status["hours"].size(), 24U);
    for (const auto& hour : status["hours"]) {
        const std::string in_hour = "substr(time, 1, 13) = '" + hour["hour"].get<std::string>() + "'";
        EXPECT_EQ(hour["made"], count(in_hour + " AND result = 'done'")) << hour["hour"];
        EXPECT_EQ(hour["failed"], count(in_hour + " AND result = 'failed'")) << hour["hour"];
        EXPECT_EQ(hour["duplicates"], count(in_hour + " AND result = 'duplicate'")) << hour["hour"];
    }
    const std::string newest_run = plain_answer(db, "SELECT run FROM passes ORDER BY time DESC LIMIT 1");
    EXPECT_EQ(status["last_run"]["run"], newest_run);
    EXPECT_EQ(status["last_run"]["made"], count("run = '" + newest_run + "' AND result = 'done'"));
    EXPECT_EQ(status["last_run"]["failed"], count("run = '" + newest_run + "' AND result = 'failed'"));
    const std::string newest_failure = plain_answer(db,
        "SELECT max(time) FROM (SELECT time FROM passes WHERE result = 'failed'"
        " UNION ALL SELECT time FROM downloads WHERE result = 'failed')");
    EXPECT_EQ(status["last_failure"]["time"], newest_failure);
    sqlite3_close(db);
}

TEST_F(StatusCommandTest, ARecordNotYetThereIsZerosAndADamagedOneAnError)
{
    const Answer none = run({ "--status", "--json" }, test::ChildProgram::Output::captured_quiet);
    ASSERT_EQ(none.status, 0) << none.output;
    const auto status = nlohmann::json::parse(none.output, nullptr, false);
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["today"]["made"], 0);
    EXPECT_TRUE(status["last_run"].is_null());
    EXPECT_FALSE(QFile::exists(QString::fromStdString(dir.utf8() + "/data/record.db")));
    // A marker without a program holding the folder is a run that was cut short.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir.utf8() + "/data")));
    test::write_bytes(dir.utf8() + "/data/current_run.txt", "xq-run-1\nrun-3\n2026-12-01 08:00:00\n");
    const Answer cut = run({ "--status" }, test::ChildProgram::Output::merged);
    EXPECT_EQ(cut.status, 0);
    EXPECT_NE(cut.output.find("正在制作：否（运行run-3被中断，自2026-12-01 08:00:00起）"), std::string::npos)
        << cut.output;
    // The object gives the start of the interrupted run as the text does.
    const Answer cut_json = run({ "--status", "--json" }, test::ChildProgram::Output::captured_quiet);
    ASSERT_EQ(cut_json.status, 0);
    const auto cut_status = nlohmann::json::parse(cut_json.output, nullptr, false);
    EXPECT_EQ(cut_status["running"], false);
    EXPECT_EQ(cut_status["interrupted"], true);
    EXPECT_EQ(cut_status["run"], "run-3");
    EXPECT_EQ(cut_status["running_since"], "2026-12-01 08:00:00") << cut_json.output;

    test::write_bytes(dir.utf8() + "/data/record.db", std::string(8192, '\x5a'));
    for (const bool json : { false, true }) {
        const Answer damaged = run(json ? std::vector<std::string> { "--status", "--json" }
                                        : std::vector<std::string> { "--status" },
            test::ChildProgram::Output::merged);
        EXPECT_EQ(damaged.status, 1) << damaged.output;
        EXPECT_NE(damaged.output.find("记录文件已损坏"), std::string::npos) << damaged.output;
    }
}

// The names in the data folder, sorted, with their sizes and times of change.
std::vector<std::string> folder_listing(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        struct stat st { };
        ::lstat(entry.path().c_str(), &st);
        names.push_back(entry.path().filename().string() + " " + std::to_string(st.st_size) + " "
            + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The status of a good record that the program closed: in a folder its user may not write, it
// is read (and no "damaged" said); beside another program holding the rollback journal's lock,
// it says the record is locked; and it leaves the folder's files as they were, in either case
// and beside a record it can read.
TEST_F(StatusCommandTest, ReadsWithoutWritingAndSaysWhyItCannot)
{
    write_record();
    const std::string data = dir.utf8() + "/data";
    ASSERT_EQ(folder_listing(data).size(), 1U); // record.db, closed: no log beside it

    // As a user who may read the folder and not write it. Root may write any folder, so under
    // root the status runs as "nobody" (setpriv), its folder and files left readable to all;
    // any other user of the test is such a user itself.
    {
        ::chmod(dir.utf8().c_str(), 0755);
        ::chmod(data.c_str(), 0555);
        const std::vector<std::string> before = folder_listing(data);
        std::vector<std::string> argv { exe, "--status" };
        if (::geteuid() == 0) {
            argv.insert(argv.begin(), { "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups" });
        }
        test::ChildProgram child(argv, no_display(), test::ChildProgram::Output::merged);
        const int status = child.wait(60s);
        ::chmod(data.c_str(), 0755);
        EXPECT_EQ(status, 0) << child.output();
        EXPECT_NE(child.output().find("制作视频2个"), std::string::npos) << child.output();
        EXPECT_EQ(child.output().find("损坏"), std::string::npos) << child.output();
        EXPECT_EQ(folder_listing(data), before);
    }

    // As the program's own user, in a folder it may write.
    {
        const std::vector<std::string> before = folder_listing(data);
        const Answer answer = run({ "--status" }, test::ChildProgram::Output::merged);
        EXPECT_EQ(answer.status, 0) << answer.output;
        EXPECT_NE(answer.output.find("制作视频2个"), std::string::npos) << answer.output;
        EXPECT_EQ(folder_listing(data), before);
    }

    // Beside another program writing the record in the rollback journal's mode, holding its lock.
    {
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open((data + "/record.db").c_str(), &other), SQLITE_OK);
        ASSERT_EQ(
            sqlite3_exec(other, "PRAGMA journal_mode=DELETE; BEGIN EXCLUSIVE", nullptr, nullptr, nullptr),
            SQLITE_OK)
            << sqlite3_errmsg(other);
        const std::vector<std::string> before = folder_listing(data);
        const Answer answer = run({ "--status" }, test::ChildProgram::Output::merged);
        EXPECT_EQ(answer.status, 1) << answer.output;
        EXPECT_NE(answer.output.find("记录文件正被其他程序锁定"), std::string::npos) << answer.output;
        EXPECT_EQ(answer.output.find("损坏"), std::string::npos) << answer.output;
        EXPECT_EQ(folder_listing(data), before);
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(other);
    }
    const Answer after = run({ "--status" }, test::ChildProgram::Output::merged);
    EXPECT_EQ(after.status, 0) << after.output;
    EXPECT_NE(after.output.find("制作视频2个"), std::string::npos) << after.output;
}

TEST_F(StatusCommandTest, HelpVersionAndOptionsItDoesNotKnow)
{
    const struct {
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        { { "--help" }, 0, "--status --json" },
        { { "-h" }, 0, "--status --json" },
        { { "--download", "--fission" }, 2, "--download 与 --fission 只能选一个" },
        { { "--headless", "--headless" }, 2, "--headless 只写一次" },
        { { "--version" }, 0, std::string("xq_mv ") + XQ_VERSION + "\n" },
        { { "--stat" }, 2, "无法识别的选项：--stat" },
        { { "-platform", "offscreen", "--frobnicate" }, 2, "无法识别的选项：--frobnicate" },
        { { "--json" }, 2, "--json 只与 --status 一起使用" },
        { { "--platform", "offscreen", "--version" }, 0, XQ_VERSION },
        { { "--status-port", "8080" }, 2, "--status-port 只与 --headless" },
        { { "--headless", "--status-port", "port" }, 2, "--status-port 需要0到65535之间的端口号：port" },
        { { "--headless", "--status-port", "70000" }, 2, "需要0到65535之间的端口号" },
        { { "--headless", "--status-port" }, 2, "--status-port 后面缺少值" },
        { { "--headless", "--status-address", "127.0.0.1" }, 2, "--status-address 还需要" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const Answer answer = run(c.args, test::ChildProgram::Output::merged);
        EXPECT_EQ(answer.status, c.status) << answer.output;
        EXPECT_NE(answer.output.find(c.says), std::string::npos) << answer.output;
    }
    EXPECT_FALSE(QFile::exists(QString::fromStdString(dir.utf8() + "/data")));
}

// "--headless --download" is "--download", "--headless --fission" is "--fission", in either order:
// the settings check says what keeps that job alone from working (here a material folder that
// is not there, and for the video job no output folder).
TEST_F(StatusCommandTest, TheHeadlessOptionTakesTheJobNamedBesideIt)
{
    std::filesystem::create_directories(dir.utf8() + "/data");
    test::write_bytes(dir.utf8() + "/data/liebian.ini",
        gbk("[编辑框]\r\n编辑框_保存目录=") + gbk_path(dir.utf8() + "/none") + "\r\n");
    const struct {
        std::vector<std::string> args;
        bool fission; // the video job's check
    } cases[] = {
        { { "--headless", "--download" }, false },
        { { "--download", "--headless" }, false },
        { { "--headless", "--fission" }, true },
        { { "--fission", "--headless" }, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        const Answer answer = run(c.args, test::ChildProgram::Output::merged);
        EXPECT_EQ(answer.status, 2) << answer.output;
        EXPECT_NE(answer.output.find("素材文件夹（保存目录）不存在："), std::string::npos) << answer.output;
        EXPECT_EQ(answer.output.find("成品视频保存目录不存在：") != std::string::npos, c.fission)
            << answer.output;
        EXPECT_EQ(answer.output.find("只能选一个"), std::string::npos) << answer.output;
    }
}

// The page of the run folder's status: the counts and the chart, nothing secret (a failed
// download's signed address is shown without its token), the same figures as the command's
// JSON, and nothing but GET answered.
TEST_F(StatusCommandTest, TheStatusPageShowsTheCountsAndTheChartAndOnlyAnswersGet)
{
    write_record();
    // The newest failure: a download whose address is signed.
    test::RecordRow failed;
    failed.pass = false;
    failed.time = QDateTime::currentDateTime()
                      .addSecs(30)
                      .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                      .toStdString();
    failed.result = "failed";
    failed.source = "http://127.0.0.1:1/play/?video_id=9&token=SECRETTOKEN";
    failed.reason = "连接失败";
    test::add_record_rows(dir.utf8() + "/data/record.db", { failed });
    set_run_folder(gbk_path(dir.utf8()));
    StatusPage page;
    std::string problem;
    ASSERT_TRUE(page.start("", 0, problem)) << problem;
    httplib::Client client("127.0.0.1", page.port());
    const auto got = client.Get("/");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->get_header_value("Content-Type"), "text/html; charset=utf-8");
    const std::string& html = got->body;
    EXPECT_NE(html.find("<h1>星屿剪辑 生产状态</h1>"), std::string::npos) << html;
    EXPECT_NE(html.find("<svg"), std::string::npos);
    EXPECT_NE(html.find("制作视频2个，失败1个，跳过重复素材1个"), std::string::npos) << html;
    EXPECT_NE(html.find("class=\"made\" "), std::string::npos); // this hour's bar
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find("SECRETTOKEN"), std::string::npos);
    EXPECT_NE(html.find("video_id=9"), std::string::npos);

    const auto json = client.Get("/status.json");
    ASSERT_TRUE(json);
    EXPECT_EQ(json->status, 200);
    const Answer command = run({ "--status", "--json" }, test::ChildProgram::Output::captured_quiet);
    ASSERT_EQ(command.status, 0);
    auto figures = [](const std::string& text) {
        nlohmann::json j = nlohmann::json::parse(text);
        j.erase("program_running"); // this test process is no program of the folder
        return j;
    };
    EXPECT_EQ(figures(json->body), figures(command.output));
    EXPECT_EQ(json->body.find("SECRETTOKEN"), std::string::npos);

    for (const char* method : { "POST", "PUT", "DELETE" }) {
        httplib::Request request;
        request.method = method;
        request.path = "/";
        request.body = "x";
        const auto refused = client.send(request);
        ASSERT_TRUE(refused) << method;
        EXPECT_EQ(refused->status, 405) << method;
    }
    page.stop();
    EXPECT_FALSE(httplib::Client("127.0.0.1", page.port() == 0 ? 1 : page.port()).Get("/"));
    set_run_folder("");
}

} // namespace
} // namespace xq
