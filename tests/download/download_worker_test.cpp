#include "download/download_internal.h"
#include "fission/title_library.h"
#include "fs/clip_record.h"

#include "tests/download/download_jobs.h"
#include "tests/notify/important_event_robot.h"
#include "tests/support/child_program.h"

#include <QCoreApplication>
#include <QDir>

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern char** environ;

namespace xq::test {
namespace {

using namespace std::chrono_literals;

const char* const kDone = "完成";
const char* const kFailed = "失败";

// An empty save folder: the press says so, chooses the default folder in its place and starts
// nothing; the next press (the window has put the chosen folder in its box by then) starts the
// run. A folder emptied during the run: the message and the choice again, and the run goes on.
TEST_F(DownloadJobs, EmptySaveFolderGetsTheDefaultThenStarts)
{
    const std::string message = gbk("您未设置视频保存目录，已帮您设置默认目录，请再次运行");
    change([](DownloadSettings& s) { s.save_folder.clear(); });
    press_download();
    EXPECT_EQ(host.messages(), std::vector<std::string> { message });
    EXPECT_EQ(host.chosen_save_folder(), run + gbk("美食"));
    EXPECT_TRUE(run_states().empty());
    EXPECT_FALSE(download.going);
    EXPECT_FALSE(download.job);

    ContentPlatform platform(&cert);
    change([&](DownloadSettings& s) { s.save_folder = host.chosen_save_folder(); });
    press_download();
    EXPECT_EQ(run_states(), std::vector<bool> { true });
    EXPECT_TRUE(download.going);
    EXPECT_TRUE(fs::is_directory(u8path(run + gbk("美食"))));
    EXPECT_TRUE(wait_until([&] { return platform.requests() >= 1; }, 10s));

    change([](DownloadSettings& s) { s.save_folder.clear(); });
    press_download();
    EXPECT_EQ(host.messages(), (std::vector<std::string> { message, message }));
    EXPECT_EQ(run_states(), std::vector<bool> { true });
    EXPECT_TRUE(download.going);
    ASSERT_TRUE(download.job);
    EXPECT_FALSE(download.job->finished());
    // The default folder again, which the window puts in its box; the next press stops the run.
    EXPECT_EQ(host.chosen_save_folder(), run + gbk("美食"));
    change([&](DownloadSettings& s) { s.save_folder = host.chosen_save_folder(); });
    press_download();
    EXPECT_EQ(run_states(), (std::vector<bool> { true, false }));
    EXPECT_FALSE(download.going);
}

// A title as long as a file name can be: the second clip of it takes "（1）", and its stem is cut
// shorter (at a whole character) so that the numbered name still fits the 255 bytes of a name.
TEST_F(DownloadJobs, ANumberedNameOfALongTitleStillFitsTheFileSystem)
{
    const ClipFiles& clips = clip_files();
    ClipServer server;
    server.put("first.mp4", distinct(clips.a, 3));
    server.put("second.mp4", distinct(clips.b, 4));
    ContentPlatform platform(&cert);
    std::string title;
    for (int i = 0; i < 84; ++i) {
        title += "长";
    }
    platform.queue_page(feed_page({
        { title, server.url("/clips/first.mp4"), 9000000 },
        { title, server.url("/clips/second.mp4"), 9000000 },
    }));
    press_download();
    ASSERT_TRUE(wait_rows_marked(2)) << rows().size();
    press_download();

    const auto r = rows();
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r[0][3], kDone);
    EXPECT_EQ(r[1][3], kDone);
    std::string first; // 83 characters: 249 bytes and ".mp4"
    std::string second; // 81 characters: 243 bytes, "（1）" and ".mp4"
    for (int i = 0; i < 83; ++i) {
        first += "长";
        if (i < 81) {
            second += "长";
        }
    }
    first += ".mp4";
    second += "（1）.mp4";
    EXPECT_EQ(second.size(), 254u);
    EXPECT_EQ(saved(), (std::vector<std::string> { first, second }));
    EXPECT_EQ(sha256(saved_bytes(second)), sha256(distinct(clips.b, 4)));
}

// The road of a page: large-enough clips land under their titles, the rows say what happened,
// the page goes to the host (the window's clipboard).
TEST_F(DownloadJobs, DownloadsThePageUnderItsTitles)
{
    const ClipFiles& clips = clip_files();
    ClipServer server;
    server.put("a.mp4", clips.a);
    server.put("b-hd.mp4", clips.b);
    server.put("first.mp4", distinct(clips.a, 1));
    server.put("second.mp4", distinct(clips.b, 2));
    ContentPlatform platform(&cert);
    const std::string page = feed_page({
        { "  猫/狗?  ", server.url("/clips/a.mp4"), 8190000 },
        { "too small", server.url("/clips/a.mp4"), 8189999 },
        { "高清", server.url("/clips/b-ld.mp4"), 9000000 },
        { "", server.url("/clips/untitled.mp4"), 9000000 },
        { "twice", server.url("/clips/first.mp4"), 9000000 },
        { "twice", server.url("/clips/second.mp4"), 9000000 },
    });
    platform.queue_page(page);
    press_download();
    ASSERT_TRUE(wait_rows_marked(4)) << rows().size();
    press_download();

    const auto r = rows();
    ASSERT_GE(r.size(), 4u);
    const std::vector<std::vector<std::string>> expected = {
        { "1", "猫/狗?", server.url("/clips/a.mp4"), kDone },
        { "2", "高清", server.url("/clips/b-hd.mp4"), kDone },
        { "3", "twice", server.url("/clips/first.mp4"), kDone },
        { "4", "twice（1）", server.url("/clips/second.mp4"), kDone },
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(r[i], expected[i]) << i;
    }
    EXPECT_EQ(
        saved(), (std::vector<std::string> { "twice.mp4", "twice（1）.mp4", "猫_狗_.mp4", "高清.mp4" }));
    EXPECT_EQ(sha256(saved_bytes("猫_狗_.mp4")), sha256(clips.a));
    EXPECT_EQ(sha256(saved_bytes("高清.mp4")), sha256(clips.b));
    // A second clip of one title takes the next free name; the first stays.
    EXPECT_EQ(sha256(saved_bytes("twice.mp4")), sha256(distinct(clips.a, 1)));
    EXPECT_EQ(sha256(saved_bytes("twice（1）.mp4")), sha256(distinct(clips.b, 2)));
    EXPECT_GE(host.feed_texts(), 1);
    EXPECT_EQ(feed_page_shown(), page);
    // The small clip was never asked for; "ld.mp4" was fetched as "hd.mp4".
    for (const auto& p : server.paths()) {
        EXPECT_NE(p, "/clips/b-ld.mp4");
    }
}

TEST_F(DownloadJobs, HighestQualityKeepsTheAddress)
{
    ClipServer server;
    server.put("b-ld.mp4", clip_files().b);
    ContentPlatform platform(&cert);
    platform.queue_page(feed_page({ { "ld", server.url("/clips/b-ld.mp4"), 9000000 } }));
    change([](DownloadSettings& s) { s.high_quality = true; });
    press_download();
    ASSERT_TRUE(wait_rows_marked(1));
    EXPECT_EQ(rows()[0][3], kDone);
    EXPECT_EQ(saved(), std::vector<std::string> { "ld.mp4" });
}

// Error pages and cut-off bodies are not clips: no file, no temporary file, and the row says so.
TEST_F(DownloadJobs, ClipFaultsLeaveNoFile)
{
    ClipServer server;
    server.put("good.mp4", clip_files().a);
    ClipServer tls_server(&cert);
    RawServer faults([&](RawServer::Connection& c, const RawRequest& req) {
        const std::string target = req.request_line().substr(4, req.request_line().rfind(' ') - 4);
        if (target == "/404") {
            c.send(http_response("404 Not Found", "<html>missing</html>", "Content-Type: text/html\r\n"));
        } else if (target == "/500") {
            c.send(http_response(
                "500 Internal Server Error", "<html>boom</html>", "Content-Type: text/html\r\n"));
        } else if (target == "/short") {
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + clip_files().a.substr(0, 5000));
            c.close_after();
        } else if (target == "/stall") {
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + clip_files().a.substr(0, 5000));
            c.stay_silent();
        } else if (target == "/empty") {
            c.send(http_response("200 OK", ""));
        } else if (target == "/loop") {
            c.send(http_response("302 Found", "", "Location: /loop\r\n"));
        } else if (target == "/other-host-error") {
            c.send(http_response("302 Found", "", "Location: " + server.url("/clips/none.mp4") + "\r\n"));
        } else if (target == "/creds") {
            c.send(http_response("200 OK", clip_files().b));
        } else if (target == "/cookie2") {
            c.send(http_response("200 OK", distinct(clip_files().b, 1)));
        } else if (target == "/cookie") {
            c.send(http_response("302 Found", "", "Set-Cookie: s=1; Path=/\r\nLocation: /cookie2\r\n"));
        } else if (target == "/other-host-good") {
            c.send(http_response("302 Found", "", "Location: " + server.url("/clips/good.mp4") + "\r\n"));
        }
    });
    tls_server.redirect("down", server.url("/clips/good.mp4"));
    TempDir other_dir;
    const TestCertificate untrusted = make_test_certificate(other_dir);
    ClipServer untrusted_server(&untrusted);
    untrusted_server.put("good.mp4", clip_files().a);
    std::string with_credentials = faults.url("/creds");
    with_credentials.replace(with_credentials.find("127.0.0.1"), 9, "user:secret@127.0.0.1");
    const struct {
        const char* title;
        std::string url;
        const char* mark;
    } cases[] = {
        { "404", faults.url("/404"), kFailed },
        { "500", faults.url("/500"), kFailed },
        { "short", faults.url("/short"), kFailed },
        { "stall", faults.url("/stall"), kFailed },
        { "empty", faults.url("/empty"), kFailed },
        { "loop", faults.url("/loop"), kFailed },
        { "other host error", faults.url("/other-host-error"), kFailed },
        { "https to http", tls_server.url("/redirect/down"), kFailed },
        { "ftp", "ftp://127.0.0.1/x.mp4", kFailed },
        { "untrusted certificate", untrusted_server.url("/clips/good.mp4"), kFailed },
        { "credentials", with_credentials, kDone },
        { "cookie", faults.url("/cookie"), kDone },
        { "other host good", faults.url("/other-host-good"), kFailed },
    };
    std::vector<Clip> page;
    for (const auto& c : cases) {
        page.push_back({ c.title, c.url, 9000000 });
    }
    ContentPlatform platform(&cert);
    platform.queue_page(feed_page(page));
    press_download();
    ASSERT_TRUE(wait_rows_marked(static_cast<int>(std::size(cases)), 120s)) << rows().size();
    press_download();
    const auto r = rows();
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(r[i][1], cases[i].title);
        EXPECT_EQ(r[i][3], cases[i].mark) << cases[i].title;
    }
    EXPECT_EQ(saved(), (std::vector<std::string> { "cookie.mp4", "credentials.mp4" }));
    EXPECT_FALSE(has_temporary());
    // A redirect to another site ends the fetch before anything is asked of that site.
    EXPECT_TRUE(server.paths().empty()) << server.paths().size();
    // No credentials from the address and no cookies from a redirect travel with a clip request.
    for (const RawRequest& req : faults.requests()) {
        EXPECT_EQ(req.header("Authorization"), "(none)") << req.request_line();
        EXPECT_EQ(req.header("Cookie"), "(none)") << req.request_line();
    }
}

// Three titles and five qualifying clips after a skipped one: the skipped item uses up the first
// title, the next two files take the rest, the others keep their feed titles.
TEST_F(DownloadJobs, TitleLibraryNaming)
{
    ClipServer server;
    ContentPlatform platform(&cert);
    std::vector<Clip> page { { "small", server.url("/clips/a0.mp4"), 1 } };
    for (int i = 1; i <= 4; ++i) {
        const std::string name = "a" + std::to_string(i) + ".mp4";
        server.put(name, distinct(clip_files().a, i));
        page.push_back({ "feed" + std::to_string(i), server.url("/clips/" + name), 9000000 });
    }
    platform.queue_page(feed_page(page));
    change([](DownloadSettings& s) { s.titles = gbk("库一\r\n库二\r\n库/三"); });
    change([](DownloadSettings& s) { s.name_from_titles = true; });
    press_download();
    ASSERT_TRUE(wait_rows_marked(4));
    press_download();
    EXPECT_EQ(saved(), (std::vector<std::string> { "feed3.mp4", "feed4.mp4", "库_三.mp4", "库二.mp4" }));
    EXPECT_EQ(rows()[1][1], "库/三");
}

// The folder quota: with the limit reached after a download the job waits with its message and
// goes on once the fission job has taken clips out of the folder.
TEST_F(DownloadJobs, FolderQuotaWaitsUntilClipsAreTaken)
{
    ClipServer server;
    server.put("a.mp4", clip_files().a);
    server.put("b.mp4", clip_files().b);
    ContentPlatform platform(&cert);
    platform.queue_page(feed_page(
        { { "one", server.url("/clips/a.mp4"), 9000000 }, { "two", server.url("/clips/b.mp4"), 9000000 } }));
    write_bytes(gbk_to_utf8(save) + "/old.MP4", "x");
    change([](DownloadSettings& s) { s.limit = "2"; });
    press_download();
    const std::string message = "素材目录内文件已达2个，等用完后再下载，30秒后继续检测";
    ASSERT_TRUE(wait_until([&] { return status() == message; }, 20s)) << status();
    // Held at the quota: the second clip is not fetched.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(rows().size(), 1u);
    fs::remove(u8path(save) / "old.MP4");
    fs::remove(u8path(save) / "one.mp4");
    ASSERT_TRUE(wait_rows_marked(2));
    EXPECT_EQ(rows()[1][1], "two");
}

// A limit of 0 or one that is not a number keeps the job waiting.
TEST_F(DownloadJobs, LimitThatIsNotANumberKeepsWaiting)
{
    ClipServer server;
    server.put("a.mp4", clip_files().a);
    server.put("b.mp4", clip_files().b);
    ContentPlatform platform(&cert);
    platform.queue_page(feed_page(
        { { "one", server.url("/clips/a.mp4"), 9000000 }, { "two", server.url("/clips/b.mp4"), 9000000 } }));
    change([](DownloadSettings& s) { s.limit = "abc"; });
    press_download();
    ASSERT_TRUE(wait_until(
        [&] { return status() == "素材目录内文件已达abc个，等用完后再下载，30秒后继续检测"; }, 20s));
    fs::remove(u8path(save) / "one.mp4");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(rows().size(), 1u);
    change([](DownloadSettings& s) { s.limit = "10"; });
    ASSERT_TRUE(wait_rows_marked(2));
}

// More than 300 rows after a page: the list is emptied and numbering starts again at 1.
TEST_F(DownloadJobs, ListViewIsClearedAbove300Rows)
{
    ClipServer server;
    server.put("a.mp4", clip_files().a);
    ContentPlatform platform(&cert);
    for (int i = 0; i < 300; ++i) {
        host.list_add_row({ std::to_string(i + 1), "old", "u", gbk("完成") });
    }
    server.put("b.mp4", clip_files().b);
    platform.queue_page(feed_page({ { "new", server.url("/clips/a.mp4"), 9000000 } }));
    platform.queue_page(feed_page({ { "next", server.url("/clips/b.mp4"), 9000000 } }));
    press_download();
    ASSERT_TRUE(wait_until(
        [&] {
            // One reading of the rows: the job may empty the list between two.
            const auto r = rows();
            return !r.empty() && r[0][1] == "next";
        },
        30s));
    ASSERT_TRUE(wait_rows_marked(1));
    EXPECT_EQ(rows()[0][0], "1");
}

// An emptied save folder box never makes the worker write into the root or the current
// folder: the item writes nothing and its row says so.
TEST_F(DownloadJobs, EmptiedSaveFolderWritesNothing)
{
    ClipServer server;
    server.put("a.mp4", clip_files().a);
    ContentPlatform platform(&cert);
    platform.queue_page(feed_page({ { "nowhere", server.url("/clips/a.mp4"), 9000000 } }));
    platform.hold(true);
    const QString cwd = QDir::currentPath();
    QDir::setCurrent(QString::fromStdString(gbk_to_utf8(run)));
    press_download();
    ASSERT_TRUE(wait_until([&] { return platform.requests() >= 1; }, 10s));
    change([](DownloadSettings& s) { s.save_folder.clear(); });
    platform.hold(false);
    ASSERT_TRUE(wait_rows_marked(1));
    QDir::setCurrent(cwd);
    EXPECT_EQ(rows()[0][3], kFailed);
    EXPECT_TRUE(file_names(run).empty());
    EXPECT_FALSE(fs::exists("/nowhere.mp4"));
    EXPECT_TRUE(server.paths().empty());
}

const char* const kDuplicate = "重复";

// The downloads the record holds, in order: title, output (UTF-8), sha256, result, reason
// (UTF-8). Read once the stopped job's thread has ended and closed its record.
std::vector<std::vector<std::string>> recorded_downloads(const std::string& run_folder)
{
    stop_all_jobs(std::chrono::seconds(10));
    std::vector<std::vector<std::string>> out;
    sqlite3* db = nullptr;
    const std::string path = gbk_to_utf8(run_folder) + "/data/record.db";
    EXPECT_TRUE(fs::exists(path)) << path;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* q = nullptr;
        if (sqlite3_prepare_v2(db,
                "SELECT title, output, sha256, result, reason, seconds, time FROM downloads ORDER BY id", -1,
                &q, nullptr)
            == SQLITE_OK) {
            while (sqlite3_step(q) == SQLITE_ROW) {
                std::vector<std::string> row;
                for (int c = 0; c < 5; ++c) {
                    row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, c)));
                }
                EXPECT_GE(sqlite3_column_double(q, 5), 0.0);
                EXPECT_FALSE(std::string(reinterpret_cast<const char*>(sqlite3_column_text(q, 6))).empty());
                out.push_back(row);
            }
        }
        sqlite3_finalize(q);
    }
    EXPECT_EQ(sqlite3_errcode(db), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
    return out;
}

// An address fetched before is not fetched again, whatever token its query carries: on the
// same page and on a later one. Such an item draws no library title; its row shows the
// feed's title.
TEST_F(DownloadJobs, AnAddressIsFetchedOnce)
{
    ClipServer server;
    server.put("a.mp4", clip_files().a);
    server.put("b.mp4", clip_files().b);
    ContentPlatform platform(&cert);
    const std::string a = server.url("/clips/a.mp4");
    platform.queue_page(
        feed_page({ { "one", a + "?token=1", 9000000 }, { "again", a + "?token=2", 9000000 } }));
    platform.queue_page(feed_page(
        { { "later", a + "?token=3&t=9", 9000000 }, { "other", server.url("/clips/b.mp4"), 9000000 } }));
    change([](DownloadSettings& s) { s.titles = gbk("库一\r\n库二"); });
    change([](DownloadSettings& s) { s.name_from_titles = true; });
    press_download();
    ASSERT_TRUE(wait_rows_marked(4)) << rows().size();
    press_download();
    const auto r = rows();
    const std::vector<std::vector<std::string>> expected = {
        { "1", "库一", a + "?token=1", kDone },
        { "2", "again", a + "?token=2", kDuplicate },
        { "3", "later", a + "?token=3&t=9", kDuplicate },
        { "4", "库二", server.url("/clips/b.mp4"), kDone },
    };
    ASSERT_GE(r.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(r[i], expected[i]) << i;
    }
    EXPECT_EQ(saved(), (std::vector<std::string> { "库一.mp4", "库二.mp4" }));
    EXPECT_EQ(server.paths(), (std::vector<std::string> { "/clips/a.mp4", "/clips/b.mp4" }));
    // A repeated address is recorded once per job, however often the feed lists it again.
    const auto record = recorded_downloads(run);
    ASSERT_EQ(record.size(), 3u);
    EXPECT_EQ(record[1][0], "again");
    EXPECT_EQ(record[1][3], "duplicate");
    EXPECT_EQ(record[2][3], "done");
}

// The same bytes at a second address: they never get a name, the row says so, and the
// record holds every download with its outcome.
TEST_F(DownloadJobs, TheSameBytesAreKeptOnce)
{
    ClipServer server;
    server.put("a.mp4", clip_files().a);
    server.put("copy.mp4", clip_files().a);
    server.put("b.mp4", clip_files().b);
    ContentPlatform platform(&cert);
    platform.queue_page(feed_page({ { "first", server.url("/clips/a.mp4"), 9000000 },
        { "copy", server.url("/clips/copy.mp4"), 9000000 },
        { "missing", server.url("/clips/none.mp4"), 9000000 },
        { "other", server.url("/clips/b.mp4"), 9000000 } }));
    press_download();
    ASSERT_TRUE(wait_rows_marked(4)) << rows().size();
    press_download();
    const auto r = rows();
    EXPECT_EQ(r[0][3], kDone);
    EXPECT_EQ(r[1][3], kDuplicate);
    EXPECT_EQ(r[2][3], kFailed);
    EXPECT_EQ(r[3][3], kDone);
    EXPECT_EQ(saved(), (std::vector<std::string> { "first.mp4", "other.mp4" }));
    const std::string folder = gbk_to_utf8(save);
    const std::vector<std::vector<std::string>> expected = {
        { "first", folder + "/first.mp4", sha256(clip_files().a), "done", "" },
        { "copy", "", sha256(clip_files().a), "duplicate", "内容与已下载的素材相同" },
        { "missing", "", "", "failed", "服务器答复404" },
        { "other", folder + "/other.mp4", sha256(clip_files().b), "done", "" },
    };
    EXPECT_EQ(recorded_downloads(run), expected);
}

// A clip never takes a name that anything has: a file, a folder, a link (one that points
// nowhere too). Two clips of one title keep their own bytes under the next free names, the
// rows and the record show the names used, and nothing is written through a link.
class NameInTheWay : public DownloadJobs, public ::testing::WithParamInterface<const char*> { };

TEST_P(NameInTheWay, ClipsTakeTheNextFreeNames)
{
    const std::string what = GetParam();
    const fs::path in_the_way = u8path(save + "/" + gbk("同名.mp4"));
    const std::string outside = m_root.utf8() + "/outside.txt";
    std::vector<std::string> names { "同名.mp4", "同名（1）.mp4" };
    std::vector<std::string> titles { "同名", "同名（1）" };
    if (what == "folder") {
        fs::create_directory(in_the_way);
    } else if (what == "dangling link") {
        fs::create_symlink(m_root.utf8() + "/nowhere.mp4", in_the_way);
    } else if (what == "link to a file") {
        write_bytes(outside, "precious");
        fs::create_symlink(outside, in_the_way);
    }
    if (what != "nothing") {
        names = { "同名（1）.mp4", "同名（2）.mp4" };
        titles = { "同名（1）", "同名（2）" };
    }
    ClipServer server;
    server.put("first.mp4", distinct(clip_files().a, 1));
    server.put("second.mp4", distinct(clip_files().a, 2));
    ContentPlatform platform(&cert);
    platform.queue_page(feed_page({ { "同名", server.url("/clips/first.mp4"), 9000000 },
        { "同名", server.url("/clips/second.mp4"), 9000000 } }));
    press_download();
    ASSERT_TRUE(wait_rows_marked(2)) << rows().size();
    press_download();
    const auto r = rows();
    EXPECT_EQ(r[0], (std::vector<std::string> { "1", titles[0], server.url("/clips/first.mp4"), kDone }));
    EXPECT_EQ(r[1], (std::vector<std::string> { "2", titles[1], server.url("/clips/second.mp4"), kDone }));
    EXPECT_EQ(sha256(saved_bytes(names[0])), sha256(distinct(clip_files().a, 1)));
    EXPECT_EQ(sha256(saved_bytes(names[1])), sha256(distinct(clip_files().a, 2)));
    const auto record = recorded_downloads(run);
    ASSERT_EQ(record.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(record[i][0], titles[i]);
        EXPECT_EQ(record[i][1], gbk_to_utf8(save) + "/" + names[i]);
    }
    // What was in the way is still there, as it was.
    if (what == "folder") {
        EXPECT_TRUE(fs::is_directory(in_the_way));
    } else if (what != "nothing") {
        EXPECT_TRUE(fs::is_symlink(in_the_way));
        EXPECT_FALSE(fs::exists(m_root.utf8() + "/nowhere.mp4"));
    }
    if (what == "link to a file") {
        EXPECT_EQ(read_bytes(outside), "precious");
    }
    EXPECT_FALSE(has_temporary());
}

INSTANTIATE_TEST_SUITE_P(Download, NameInTheWay,
    ::testing::Values("nothing", "folder", "dangling link", "link to a file"), [](const auto& info) {
        std::string name = info.param;
        std::erase(name, ' ');
        return name;
    });

// A record that cannot be used is said once on the status line; the downloads go on and the
// file is left as it is.
class UnusableRecord : public DownloadJobs, public ::testing::WithParamInterface<const char*> { };

TEST_P(UnusableRecord, IsSaidOnceAndDownloadsGoOn)
{
    const std::string data = gbk_to_utf8(run) + "/data";
    fs::create_directories(data);
    const std::string file = data + "/record.db";
    if (std::string(GetParam()) == "not a database") {
        write_bytes(file, std::string(8192, 'x'));
    } else {
        {
            const ClipRecord made(run + "/data/record.db"); // a whole record file, closed again
        }
        fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
    const std::string before = read_bytes(file);
    ClipServer server;
    server.put("a.mp4", clip_files().a);
    server.put("b.mp4", clip_files().b);
    ContentPlatform platform(&cert);
    platform.queue_page(feed_page({ { "one", server.url("/clips/a.mp4"), 9000000 } }));
    platform.queue_page(feed_page({ { "two", server.url("/clips/b.mp4"), 9000000 } }));
    press_download();
    ASSERT_TRUE(wait_until([&] { return status().starts_with("记录数据库不可用"); }, 20s)) << status();
    EXPECT_NE(status().find("record.db"), std::string::npos) << status();
    set_status("x");
    ASSERT_TRUE(wait_rows_marked(2)) << rows().size();
    press_download();
    EXPECT_EQ(rows()[0][3], kDone);
    EXPECT_EQ(rows()[1][3], kDone);
    EXPECT_EQ(saved(), (std::vector<std::string> { "one.mp4", "two.mp4" }));
    EXPECT_EQ(status(), "x");
    EXPECT_EQ(read_bytes(file), before);
}

INSTANTIATE_TEST_SUITE_P(Record, UnusableRecord, ::testing::Values("not a database"),
    [](const auto&) { return std::string("NotADatabase"); });

// A record file without write permission is said once, its rows still keep an address from
// being fetched again, and it is left as it is.
TEST_F(DownloadJobs, ReadOnlyRecordStillFindsRepeats)
{
    ClipServer server;
    server.put("a.mp4", clip_files().a);
    server.put("b.mp4", clip_files().b);
    const std::string file = gbk_to_utf8(run) + "/data/record.db";
    {
        ClipRecord made(run + "/data/record.db");
        made.add_download(
            { server.url("/clips/a.mp4?token=1"), "a", "", sha256(clip_files().a), 1, kResultDone, "" });
    }
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::string before = read_bytes(file);
    ContentPlatform platform(&cert);
    const std::string page = feed_page({ { "again", server.url("/clips/a.mp4?token=2"), 9000000 },
        { "two", server.url("/clips/b.mp4"), 9000000 } });
    platform.queue_page(page);
    platform.queue_page(page);
    press_download();
    ASSERT_TRUE(wait_until([&] { return status().starts_with("记录文件只读"); }, 20s)) << status();
    EXPECT_NE(status().find("record.db"), std::string::npos) << status();
    set_status("x");
    ASSERT_TRUE(wait_rows_marked(4)) << rows().size();
    press_download();
    const auto r = rows();
    EXPECT_EQ(r[0][3], kDuplicate);
    EXPECT_EQ(r[1][3], kDone);
    EXPECT_EQ(r[2][3], kDuplicate);
    EXPECT_EQ(r[3][3], kDuplicate); // known from this run's rows, which stay in memory
    EXPECT_EQ(saved(), std::vector<std::string> { "two.mp4" });
    EXPECT_EQ(server.paths(), std::vector<std::string> { "/clips/b.mp4" });
    EXPECT_EQ(status(), "x");
    EXPECT_EQ(read_bytes(file), before);
}

// Clips told apart by their query are each fetched once: a fresh token (in any order of the
// parameters) is the same clip, another video_id another clip.
TEST_F(DownloadJobs, ClipsNamedByTheirQueryAreEachFetchedOnce)
{
    ClipServer server;
    ContentPlatform platform(&cert);
    std::vector<Clip> first, second;
    for (int id = 1; id <= 4; ++id) {
        const std::string n = std::to_string(id);
        server.put("play/" + n, distinct(clip_files().a, id));
        first.push_back({ "v" + n, server.url("/play/?video_id=" + n + "&token=A" + n), 9000000 });
        second.push_back({ "w" + n, server.url("/play/?token=B" + n + "&video_id=" + n), 9000000 });
    }
    platform.queue_page(feed_page(first));
    platform.queue_page(feed_page(second));
    press_download();
    ASSERT_TRUE(wait_rows_marked(8)) << rows().size();
    press_download();
    const auto r = rows();
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(r[i][3], i < 4 ? kDone : kDuplicate) << r[i][1];
    }
    EXPECT_EQ(saved(), (std::vector<std::string> { "v1.mp4", "v2.mp4", "v3.mp4", "v4.mp4" }));
    EXPECT_EQ(sha256(saved_bytes("v3.mp4")), sha256(distinct(clip_files().a, 3)));
    EXPECT_EQ(server.paths(),
        (std::vector<std::string> {
            "/play/?video_id=1", "/play/?video_id=2", "/play/?video_id=3", "/play/?video_id=4" }));
}

// Another program holds the record's write lock longer than the busy wait: the job says once
// that the record waits, still fetches each clip once (the checks see the rows kept in
// memory), and writes those rows when the lock is free.
TEST_F(DownloadJobs, RecordLockedPastTheBusyWait)
{
    const std::string file = gbk_to_utf8(run) + "/data/record.db";
    {
        const ClipRecord made(run + "/data/record.db");
    }
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    ClipServer server;
    ContentPlatform platform(&cert);
    std::vector<Clip> page;
    for (int id = 1; id <= 3; ++id) {
        const std::string n = std::to_string(id);
        server.put(n + ".mp4", distinct(clip_files().b, id));
        page.push_back({ "c" + n, server.url("/clips/" + n + ".mp4"), 9000000 });
    }
    for (int i = 0; i < 3; ++i) {
        platform.queue_page(feed_page(page));
    }
    press_download();
    // Three pages handled while the lock is held, the first write waiting only a moment.
    const bool waited = wait_until([&] { return status().find("稍后写入") != std::string::npos; }, 60s);
    const bool handled = wait_rows_marked(9, 120s);
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    ASSERT_TRUE(waited) << status();
    ASSERT_TRUE(handled) << rows().size();
    // The next page's checks write the waiting rows.
    platform.queue_page(feed_page(page));
    ASSERT_TRUE(wait_until([&] { return status().find("已写入") != std::string::npos; }, 60s)) << status();
    ASSERT_TRUE(wait_rows_marked(12)) << rows().size();
    press_download();
    const auto r = rows();
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(r[i][3], i < 3 ? kDone : kDuplicate) << i;
    }
    EXPECT_EQ(saved(), (std::vector<std::string> { "c1.mp4", "c2.mp4", "c3.mp4" }));
    EXPECT_EQ(server.paths(), (std::vector<std::string> { "/clips/1.mp4", "/clips/2.mp4", "/clips/3.mp4" }));
    // Every row reached the file: three downloads, then each repeat once.
    const auto record = recorded_downloads(run);
    ASSERT_EQ(record.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(record[i][0], "c" + std::to_string(i % 3 + 1));
        EXPECT_EQ(record[i][3], i < 3 ? "done" : "duplicate");
    }
}

// The "下载" cell follows the body as it arrives: half the clip shows "50%", then "完成".
TEST_F(DownloadJobs, ProgressShowsTheShareReceived)
{
    const std::string body = clip_files().a;
    const size_t half = (body.size() + 1) / 2;
    std::atomic<bool> seen_half { false };
    RawServer slow([&](RawServer::Connection& c, const RawRequest&) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"
            + body.substr(0, half));
        while (!seen_half.load() && !c.stopping()) {
            std::this_thread::sleep_for(5ms);
        }
        c.send(body.substr(half));
    });
    ContentPlatform platform(&cert);
    platform.queue_page(feed_page({ { "slow", slow.url("/slow.mp4"), 9000000 } }));
    press_download();
    ASSERT_TRUE(wait_until(
        [&] {
            const auto r = rows();
            return r.size() == 1 && r[0][3] == "50%";
        },
        20s))
        << (rows().empty() ? "no row" : rows()[0][3]);
    seen_half = true;
    ASSERT_TRUE(wait_until([&] { return rows()[0][3] == kDone; }, 20s)) << rows()[0][3];
    EXPECT_EQ(sha256(saved_bytes("slow.mp4")), sha256(body));
}

// A clip gets the permissions the umask gives any new file: 0644 under umask 022.
TEST_F(DownloadJobs, ClipsGetTheModeOfTheUmask)
{
    ClipServer server;
    server.put("a.mp4", clip_files().a);
    ContentPlatform platform(&cert);
    platform.queue_page(feed_page({ { "mode", server.url("/clips/a.mp4"), 9000000 } }));
    const mode_t previous = ::umask(022);
    press_download();
    const bool marked = wait_rows_marked(1);
    ::umask(previous);
    ASSERT_TRUE(marked);
    EXPECT_EQ(rows()[0][3], kDone);
    EXPECT_EQ(fs::status(u8path(save) / "mode.mp4").permissions(),
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// What a stopped job leaves: nothing changes afterwards, and no temporary file remains.
class DownloadStop : public DownloadJobs {
protected:
    struct State {
        size_t requests, clip_requests;
        std::vector<std::string> files;
        std::vector<std::vector<std::string>> rows;
        std::vector<std::string> statuses, messages;
        int feed_texts;
        std::string feed_page;
        std::vector<bool> run_states;
        bool operator==(const State&) const = default;
    };
    State state(const ContentPlatform& platform, size_t clip_requests)
    {
        return { platform.requests(), clip_requests, saved(), rows(), host.statuses(), host.messages(),
            host.feed_texts(), feed_page_shown(), run_states() };
    }
    // Stops the job by a press and checks that nothing changes any more.
    void stop_and_check(const ContentPlatform& platform, const std::function<size_t()>& clip_requests)
    {
        press_download();
        const State at_stop = state(platform, clip_requests());
        ASSERT_FALSE(download.going);
        ASSERT_FALSE(download.job);
        ASSERT_EQ(run_states(), (std::vector<bool> { true, false }));
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        QCoreApplication::processEvents();
        EXPECT_TRUE(state(platform, clip_requests()) == at_stop);
        EXPECT_FALSE(has_temporary());
    }
};

TEST_F(DownloadStop, DuringTheFeedFetch)
{
    ContentPlatform platform(&cert);
    platform.queue_page(feed_page({ { "x", "http://127.0.0.1:1/x.mp4", 9000000 } }));
    platform.hold(true);
    press_download();
    ASSERT_TRUE(wait_until([&] { return platform.requests() >= 1; }, 10s));
    stop_and_check(platform, [] { return size_t { 0 }; });
    EXPECT_EQ(host.feed_texts(), 0);
    EXPECT_TRUE(rows().empty());
}

TEST_F(DownloadStop, DuringAClipBody)
{
    std::atomic<int> clip_requests { 0 };
    RawServer slow([&](RawServer::Connection& c, const RawRequest&) {
        ++clip_requests;
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n" + std::string(100000, 'x'));
        c.stay_silent();
    });
    ContentPlatform platform(&cert);
    platform.queue_page(feed_page({ { "slow", slow.url("/slow.mp4"), 9000000 } }));
    press_download();
    // The body is streaming into the temporary file: 1% has arrived.
    ASSERT_TRUE(wait_until(
        [&] {
            const auto r = rows();
            return r.size() == 1 && r[0][3] == "1%";
        },
        10s));
    stop_and_check(platform, [&] { return static_cast<size_t>(clip_requests.load()); });
    EXPECT_EQ(saved(), std::vector<std::string> {});
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0][3], "1%");
}

TEST_F(DownloadStop, DuringTheWaitAfterWriting)
{
    set_time_scale(0.3); // the six-second wait lasts 1.8 s
    ClipServer server;
    server.put("a.mp4", clip_files().a);
    ContentPlatform platform(&cert);
    platform.queue_page(feed_page({ { "kept", server.url("/clips/a.mp4"), 9000000 } }));
    press_download();
    ASSERT_TRUE(wait_until(
        [&] {
            const auto r = rows();
            return saved() == std::vector<std::string> { "kept.mp4" } && r.size() == 1 && r[0][3] == "100%";
        },
        30s));
    stop_and_check(platform, [&] { return server.paths().size(); });
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0][3], "100%");
    EXPECT_EQ(sha256(saved_bytes("kept.mp4")), sha256(clip_files().a));
}

TEST_F(DownloadStop, DuringTheQuotaWait)
{
    ClipServer server;
    server.put("a.mp4", clip_files().a);
    server.put("b.mp4", clip_files().b);
    ContentPlatform platform(&cert);
    platform.queue_page(feed_page(
        { { "one", server.url("/clips/a.mp4"), 9000000 }, { "two", server.url("/clips/b.mp4"), 9000000 } }));
    change([](DownloadSettings& s) { s.limit = "0"; });
    press_download();
    ASSERT_TRUE(wait_until([&] { return status().starts_with("素材目录内文件已达0个"); }, 20s));
    set_status("x");
    stop_and_check(platform, [&] { return server.paths().size(); });
    EXPECT_EQ(status(), "x");
}

// The disk guard on a real small file system: a tmpfs of exactly 888 MB in a mount namespace of
// a child run of this test program. Skipped where the namespace or the mount is refused.
TEST(DiskGuard, OnASmallFileSystem)
{
    if (run_program({ "unshare", "-m", "--propagation", "private", "true" }) != 0) {
        GTEST_SKIP() << "no mount namespace here";
    }
    TempDir mount_point;
    const std::string self = QCoreApplication::applicationFilePath().toStdString();
    // The child runs only the case that needs the small file system. Its exit status alone
    // tells how it went (a failure is never read from its output); a refused mount has a
    // status of its own, which no test program gives.
    constexpr int kMountRefused = 90;
    const std::string script = "mount -t tmpfs -o size=909312k xq_mv_test \"$1\" || exit "
        + std::to_string(kMountRefused)
        + "; XQ_TEST_TMPFS=\"$1\" exec \"$2\" --gtest_filter='DiskGuardChild.*'";
    const std::string dir = mount_point.utf8();
    pid_t pid = -1;
    const char* argv[] = { "unshare", "-m", "--propagation", "private", "sh", "-c", script.c_str(), "sh",
        dir.c_str(), self.c_str(), nullptr };
    ASSERT_EQ(posix_spawnp(&pid, "unshare", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kMountRefused) {
        GTEST_SKIP() << "tmpfs mount refused";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

class DiskGuardChild : public DownloadJobs {
protected:
    void SetUp() override
    {
        if (!std::getenv("XQ_TEST_TMPFS")) {
            GTEST_SKIP() << "runs only inside the tmpfs child";
        }
        DownloadJobs::SetUp();
        save = gbk(std::getenv("XQ_TEST_TMPFS"));
        change([&](DownloadSettings& s) { s.save_folder = save; });
    }
};

TEST_F(DiskGuardChild, ExactlyEnoughProceedsThenWaits)
{
    ClipServer server;
    server.put("a.mp4", clip_files().a);
    server.put("b.mp4", clip_files().b);
    ContentPlatform platform(&cert);
    platform.queue_page(feed_page(
        { { "one", server.url("/clips/a.mp4"), 9000000 }, { "two", server.url("/clips/b.mp4"), 9000000 } }));
    ASSERT_EQ(free_kb_for(save), 909312);
    press_download();
    // 888 MB exactly: the page is fetched and the first clip downloaded.
    ASSERT_TRUE(wait_rows_marked(1));
    EXPECT_EQ(rows()[0][3], kDone);
    // Now less than 888 MB: the guard before the next item waits and says so with the time.
    ASSERT_TRUE(wait_until([&] { return status().starts_with("磁盘空间不足888M"); }, 20s)) << status();
    const std::string when = status().substr(std::string("磁盘空间不足888M").size());
    EXPECT_NE(when.find("年"), std::string::npos);
    EXPECT_NE(when.find("日"), std::string::npos);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rows().size(), 1u);
    // A stop in the guard: nothing changes afterwards.
    set_status("");
    press_download();
    EXPECT_FALSE(download.going);
    const std::vector<std::string> after = host.statuses();
    std::this_thread::sleep_for(500ms);
    QCoreApplication::processEvents();
    EXPECT_EQ(host.statuses(), after);
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_FALSE(has_temporary());
}

// A content platform that does not answer is said once per stretch of failed readings, with the
// reason and the pause; a stretch of ten minutes goes to the group chat, and the platform's
// return is said (and told to the chat after such a stretch). A later stretch is said again.
TEST_F(DownloadJobs, UnreachablePlatformIsSaidOnceAndItsReturnToo)
{
    set_time_scale(0.002); // ten minutes take 1.2 s, a pause between readings 20 ms
    ImportantEventRobot important;
    FakeRobots& robots = important.robots;
    // The robots' certificate and the content platform's are both trusted.
    const std::string both = m_root.utf8() + "/both.pem";
    write_bytes(both, read_bytes(robot_certificate().cert_file) + read_bytes(cert.cert_file));
    set_test_ca_file(both);
    const auto said = [this](const char* utf8_head) {
        int n = 0;
        for (const std::string& line : host.statuses()) {
            n += gbk_to_utf8(line).starts_with(utf8_head) ? 1 : 0;
        }
        return n;
    };
    press_download(); // nothing listens on the content port yet
    ASSERT_TRUE(wait_until([&] { return said("素材平台无法访问：") == 1; }, 30s)) << status();
    EXPECT_TRUE(status().ends_with("，10秒后重试")) << status();
    EXPECT_GT(status().size(), std::string("素材平台无法访问：，10秒后重试").size()) << status(); // a reason
    ASSERT_TRUE(wait_until([&] { return robots.count() >= 1; }, 30s));
    EXPECT_NE(robots.requests()[0].body.find("素材平台已超过10分钟无法访问"), std::string::npos)
        << robots.requests()[0].body;
    const int readings = host.feed_texts();
    ASSERT_TRUE(wait_until([&] { return host.feed_texts() >= readings + 5; }, 30s));
    EXPECT_EQ(said("素材平台无法访问："), 1);
    EXPECT_EQ(robots.count(), 1);
    {
        ContentPlatform platform(&cert);
        ASSERT_TRUE(wait_until([&] { return status() == "素材平台恢复访问"; }, 30s)) << status();
        ASSERT_TRUE(wait_until([&] { return robots.count() >= 2; }, 30s));
        EXPECT_NE(robots.requests()[1].body.find("素材平台恢复访问"), std::string::npos);
        const size_t asked = platform.requests();
        ASSERT_TRUE(wait_until([&] { return platform.requests() >= asked + 3; }, 30s));
        EXPECT_EQ(said("素材平台恢复访问"), 1);
    }
    // Down again: a new stretch, said once more.
    ASSERT_TRUE(wait_until([&] { return said("素材平台无法访问：") == 2; }, 30s)) << status();
    press_download();
}

} // namespace
} // namespace xq::test
