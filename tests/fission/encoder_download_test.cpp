// Fetching the encoder when none is installed: the signed manifest first, then the download of
// a build it lists from a loopback update server, the check of the finished file, a real
// fission pass with the fetched encoder, and the pauses and notices of failing attempts.
#include "base/deployment.h"
#include "fission/fission.h"
#include "fission/fission_internal.h"
#include "notify/notify_names.h"
#include "tests/fission/fission_jobs.h"
#include "tests/notify/important_event_robot.h"
#include "tests/notify/fake_robots.h"
#include "tests/support/servers.h"
#include "tests/update/signed_release.h"
#include "update/discovery.h"
#include "web/segmented_downloader.h"

#include <sys/stat.h>

#include <cstdio>
#include <map>

namespace xq::test {
namespace {

const std::string kFailed = gbk("组件下载失败，30秒后重试\r\n");
const std::string kRejected = gbk("组件校验失败，已删除，30秒后重试\r\n");

// Serves the files of a folder (read at each request) with byte ranges, optionally slowly.
struct UpdateServer {
    explicit UpdateServer(std::string folder, bool slow = false)
        : root(std::move(folder))
        , server([this, slow](RawServer::Connection& c, const RawRequest& req) { serve(c, req, slow); })
    {
    }
    std::string base() const { return server.url("/"); }
    // Requests for `target` without a Range line (the length requests), or with one.
    int length_requests(const std::string& target) const { return count(target, false); }
    int range_requests(const std::string& target) const { return count(target, true); }
    int count(const std::string& target, bool ranged) const
    {
        int n = 0;
        for (const RawRequest& r : server.requests()) {
            if (r.request_line() == "GET " + target + " HTTP/1.1"
                && (r.header("Range") != "(none)") == ranged) {
                ++n;
            }
        }
        return n;
    }
    // Position of the first request for `target` (-1 when none came).
    int first_request(const std::string& target) const
    {
        const auto all = server.requests();
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].request_line() == "GET " + target + " HTTP/1.1") {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    void serve(RawServer::Connection& c, const RawRequest& req, bool slow)
    {
        const std::string line = req.request_line();
        const std::string target = line.substr(4, line.rfind(' ') - 4);
        std::error_code ec;
        if (!fs::is_regular_file(root + target, ec)) {
            c.send(http_response("404 Not Found", "none"));
            return;
        }
        send_ranged(c, req, read_bytes(root + target), slow ? 20ms : 0ms);
    }

    std::string root;
    RawServer server;
};

class EncoderDownload : public FissionJobs {
protected:
    void SetUp() override
    {
        FissionJobs::SetUp();
        fs::create_directories(site() + "/tool");
        system_ffmpeg = fs::canonical(platform::find_in_path("ffmpeg")).string();
        fs::copy_file(system_ffmpeg, site() + "/tool/ffmpeg");
        saved_path = std::getenv("PATH");
        hide_system_encoder();
        // The suite's time scale would make the idle time-out a few hundred milliseconds,
        // too short on a loaded machine.
        set_download_idle_timeout(30s);
    }
    void TearDown() override
    {
        setenv("PATH", saved_path.c_str(), 1);
        // The download callbacks report to the host: they end before it goes.
        if (job_run.going) {
            press_start();
        }
        stop_all_jobs(5s);
        stop_all_downloads();
        set_download_idle_timeout(0ms);
        FissionJobs::TearDown();
    }
    // No encoder in bin and none on PATH from here on.
    void hide_system_encoder()
    {
        fs::remove(encoder());
        setenv("PATH", (m_root.utf8() + "/xdg").c_str(), 1);
    }
    // An encoder in place ends a stretch of failures: the next failure pauses 30 s again.
    void end_failure_stretch()
    {
        setenv("PATH", saved_path.c_str(), 1);
        check_encoder_at_startup(host);
        hide_system_encoder();
    }
    std::string site() const { return m_keys.utf8() + "/site"; }
    std::string encoder() const { return gbk_to_utf8(bin) + "/ffmpeg"; }
    std::string temp() const { return gbk_to_utf8(bin) + "/ffmpeg.temp"; }
    void point_update_server_at(const UpdateServer& server)
    {
        set_update_base_url(server.base());
        deployment::set_update_fallback_base_url(server.base().c_str());
    }

    TempDir m_keys;
    SigningKey key = make_signing_key(m_keys);
    std::string system_ffmpeg;
    std::string saved_path;
};

TEST_F(EncoderDownload, FetchedVerifiedAndUsedByARealPass)
{
    setenv("PATH", saved_path.c_str(), 1);
    prepare_advert_clip();
    set_titles(gbk("甲\r\n乙"));
    make_clip(material + "/" + gbk("片一.mp4"), 0.6);
    hide_system_encoder(); // advert preparation made the link again
    publish(site() + "/tool", key);
    TrustedKey trust(key);
    UpdateServer server(site());
    point_update_server_at(server);

    press_start();
    ASSERT_TRUE(wait_until([&] { return file_names(output).size() == 1; }, 120s)) << gbk_to_utf8(echo());
    setenv("PATH", saved_path.c_str(), 1); // for ffprobe
    EXPECT_NEAR(probe_duration(output + "/" + utf8_to_gbk(file_names(output).front())), 0.5 + 0.6, 0.3);

    struct stat st { };
    ASSERT_EQ(::lstat(encoder().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)); // the fetched file, not a link to the system's
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(read_bytes(encoder()), read_bytes(system_ffmpeg));
    EXPECT_FALSE(fs::exists(temp()));
    EXPECT_TRUE(echo_has_shown(gbk("组件缺失，正在下载\r\n等待组件下载完成")));
    EXPECT_TRUE(echo_has_shown(gbk("正在下载必须组件，进度：")));
    EXPECT_TRUE(echo_has_shown(gbk("组件下载完成")));
    EXPECT_EQ(server.length_requests("/tool/ffmpeg"), 1) << gbk_to_utf8(echo());
    // The signed manifest came first.
    EXPECT_GE(server.first_request("/tool/index.json"), 0);
    EXPECT_LT(server.first_request("/tool/index.json"), server.first_request("/tool/ffmpeg"));
}

TEST_F(EncoderDownload, NothingUnverifiedIsInstalled)
{
    const SigningKey foreign = make_signing_key(m_keys, "foreign");
    // What is requested of the build: nothing, the length only, or the whole build.
    enum class Fetched { nothing, length, blocks };
    struct Case {
        const char* name;
        std::function<void()> spoil; // after publishing
        std::string shown;
        Fetched fetched;
    };
    const std::string tool = site() + "/tool";
    const std::vector<Case> cases = {
        { "bad digest",
            [&] {
                std::string b = read_bytes(tool + "/ffmpeg");
                b[b.size() / 2] ^= 1;
                write_bytes(tool + "/ffmpeg", b);
            },
            kRejected, Fetched::blocks },
        { "other size", [&] { write_bytes(tool + "/ffmpeg", read_bytes(tool + "/ffmpeg") + "x"); }, kFailed,
            Fetched::length },
        { "bad signature",
            [&] {
                std::string s = read_bytes(tool + "/index.json.sig");
                s[5] ^= 1;
                write_bytes(tool + "/index.json.sig", s);
            },
            kFailed, Fetched::nothing },
        { "foreign key", [&] { publish(tool, foreign); }, kFailed, Fetched::nothing },
        { "no signature", [&] { fs::remove(tool + "/index.json.sig"); }, kFailed, Fetched::nothing },
        { "no manifest", [&] { fs::remove(tool + "/index.json"); }, kFailed, Fetched::nothing },
        { "build not listed",
            [&] {
                fs::rename(tool + "/ffmpeg", site() + "/unlisted");
                publish(tool, key);
                fs::rename(site() + "/unlisted", tool + "/ffmpeg");
            },
            kFailed, Fetched::nothing },
        { "build missing on the server", [&] { fs::remove(tool + "/ffmpeg"); }, kFailed, Fetched::length },
    };
    TrustedKey trust(key);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        end_failure_stretch();
        fs::remove_all(tool);
        fs::create_directories(tool);
        fs::copy_file(system_ffmpeg, tool + "/ffmpeg");
        publish(tool, key);
        c.spoil();
        UpdateServer server(site());
        point_update_server_at(server);
        clear_echo();
        JobHandle job = start_job([this] { check_encoder_at_startup(host); });
        // Each case begins a stretch of failures: its first failure names what is missing.
        ASSERT_TRUE(
            wait_until([&] { return echo().ends_with(c.shown + encoder_missing_text() + "\r\n"); }, 60s))
            << gbk_to_utf8(echo());
        EXPECT_TRUE(wait_until([&] { return job->finished(); }, 10s));
        EXPECT_FALSE(fs::exists(encoder()));
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp())));
        EXPECT_EQ(server.length_requests("/tool/ffmpeg"), c.fetched == Fetched::nothing ? 0 : 1);
        EXPECT_EQ(server.range_requests("/tool/ffmpeg") > 0, c.fetched == Fetched::blocks);
        stop_all_downloads();
    }
}

// A link planted at the temporary name is replaced, never written through, and the fetched
// encoder is installed all the same.
TEST_F(EncoderDownload, PlantedLinkIsNeverFollowed)
{
    publish(site() + "/tool", key);
    TrustedKey trust(key);
    UpdateServer server(site());
    point_update_server_at(server);
    const std::string victim = m_keys.utf8() + "/victim";
    write_bytes(victim, "someone else's file");
    fs::create_symlink(victim, temp());
    JobHandle job = start_job([this] { ensure_encoder_for_fission(host); });
    ASSERT_TRUE(wait_until([&] { return job->finished(); }, 60s)) << gbk_to_utf8(echo());
    EXPECT_EQ(read_bytes(victim), "someone else's file");
    EXPECT_EQ(read_bytes(encoder()), read_bytes(system_ffmpeg));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp())));
}

TEST_F(EncoderDownload, TwoPassesShareOneDownload)
{
    // A file of several blocks, served slowly, so the second pass finds the download running.
    std::string big = read_bytes(system_ffmpeg);
    while (big.size() < 3u * 1048576u) {
        big += big;
    }
    write_bytes(site() + "/tool/ffmpeg", big);
    publish(site() + "/tool", key);
    TrustedKey trust(key);
    UpdateServer server(site(), true);
    point_update_server_at(server);

    JobHandle first = start_job([this] { ensure_encoder_for_fission(host); });
    ASSERT_TRUE(wait_until([&] { return server.length_requests("/tool/ffmpeg") == 1; }, 30s));
    JobHandle second = start_job([this] { ensure_encoder_for_fission(host); });
    ASSERT_TRUE(wait_until([&] { return first->finished() && second->finished(); }, 120s))
        << gbk_to_utf8(echo());
    EXPECT_EQ(server.length_requests("/tool/ffmpeg"), 1) << gbk_to_utf8(echo());
    EXPECT_EQ(read_bytes(encoder()), big);
    EXPECT_EQ(::access(encoder().c_str(), X_OK), 0);
}

// The pause after each failed attempt doubles from 30 s up to 10 minutes, the echo box says
// each on a line of its own, and the group chat hears once per stretch of failures.
TEST_F(EncoderDownload, FailingAttemptsPauseLongerAndReportOnce)
{
    setenv("PATH", saved_path.c_str(), 1); // the robots' certificate is made with openssl
    ImportantEventRobot important;
    FakeRobots& robots = important.robots;
    hide_system_encoder();
    publish(site() + "/tool", key);
    TrustedKey trust(key);
    const std::string tool = site() + "/tool";
    fs::rename(tool + "/ffmpeg", site() + "/held");
    UpdateServer server(site());
    point_update_server_at(server);
    // The pauses that the echo box has announced, each on a line of its own, in order.
    const auto pauses = [this] {
        const std::string head = gbk("组件下载失败，");
        const std::string tail = gbk("秒后重试\r\n");
        const std::string text = echo();
        std::vector<int> seen;
        for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
            const size_t digits = at + head.size();
            const size_t end = text.find_first_not_of("0123456789", digits);
            if ((at == 0 || (at >= 2 && text.compare(at - 2, 2, "\r\n") == 0)) && end != std::string::npos
                && end > digits && text.compare(end, tail.size(), tail) == 0) {
                seen.push_back(std::stoi(text.substr(digits, end - digits)));
            }
        }
        return seen;
    };
    clear_echo();
    JobHandle job = start_job([this] { ensure_encoder_for_fission(host); });
    ASSERT_TRUE(wait_until([&] { return pauses().size() >= 1; }, 60s)) << gbk_to_utf8(echo());
    ASSERT_TRUE(wait_until([&] { return robots.count() >= 1; }, 30s));
    EXPECT_NE(robots.requests()[0].body.find("编码组件ffmpeg下载失败"), std::string::npos)
        << robots.requests()[0].body;
    EXPECT_NE(robots.requests()[0].body.find("apt install ffmpeg"), std::string::npos)
        << robots.requests()[0].body;
    // From here ten minutes take 1.2 s.
    set_time_scale(0.002);
    ASSERT_TRUE(wait_until([&] { return pauses().size() >= 7; }, 60s)) << gbk_to_utf8(echo());
    const std::vector<int> seen = pauses();
    const std::vector<int> first_seven(seen.begin(), seen.begin() + 7);
    EXPECT_EQ(first_seven, (std::vector<int> { 30, 60, 120, 240, 480, 600, 600 }));
    EXPECT_TRUE(echo().starts_with(gbk("组件缺失，正在下载\r\n等待组件下载完成"))) << gbk_to_utf8(echo());
    EXPECT_FALSE(job->finished());
    // The first failure names the missing encoder, where it is looked for and how to install
    // it; the later ones of the stretch do not repeat it.
    const std::string hint = gbk("找不到编码组件ffmpeg（先找") + bin + gbk("/ffmpeg，再找PATH）。");
    const std::string shown = echo();
    EXPECT_EQ(shown.find(kFailed + hint), shown.find(kFailed)) << gbk_to_utf8(shown);
    EXPECT_EQ(shown.find(hint, shown.find(hint) + 1), std::string::npos) << gbk_to_utf8(shown);
    EXPECT_NE(shown.find(gbk("sudo apt install ffmpeg")), std::string::npos) << gbk_to_utf8(shown);
    // One notice for the whole stretch.
    EXPECT_FALSE(wait_until([&] { return robots.count() >= 2; }, 1s));

    // Once the server has the build, the next attempt fetches it.
    fs::rename(site() + "/held", tool + "/ffmpeg");
    EXPECT_TRUE(wait_until([&] { return job->finished(); }, 60s)) << gbk_to_utf8(echo());
    EXPECT_EQ(read_bytes(encoder()), read_bytes(system_ffmpeg));
    EXPECT_TRUE(echo_has_shown(gbk("组件下载完成")));
    // Every attempt asked for the manifest once: none was made during a pause.
    EXPECT_EQ(server.count("/tool/index.json", false), server.length_requests("/tool/ffmpeg"));

    // A new stretch starts with 30 s again and is reported again.
    set_time_scale(0.01);
    fs::remove(encoder());
    fs::rename(tool + "/ffmpeg", site() + "/held");
    clear_echo();
    JobHandle again = start_job([this] { ensure_encoder_for_fission(host); });
    ASSERT_TRUE(wait_until([&] { return !pauses().empty(); }, 30s)) << gbk_to_utf8(echo());
    EXPECT_EQ(pauses().front(), 30);
    EXPECT_TRUE(wait_until([&] { return robots.count() >= 2; }, 30s));
    // The stretch ends with the build in place (and the notice's exchange has long ended then).
    fs::rename(site() + "/held", tool + "/ffmpeg");
    EXPECT_TRUE(wait_until([&] { return again->finished(); }, 60s)) << gbk_to_utf8(echo());
}

} // namespace
} // namespace xq::test
