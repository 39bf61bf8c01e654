#include "fission/fission.h"
#include "fission/fission_internal.h"
#include "tests/fission/fission_jobs.h"

#include <unistd.h>

namespace xq::test {
namespace {

using Encoder = FissionJobs;

// Runs `fn` as a job and serves the UI thread until it has ended or `timeout` passed.
JobHandle run_job(std::function<void()> fn, std::chrono::milliseconds timeout)
{
    JobHandle job = start_job(std::move(fn));
    wait_until([&] { return job->finished(); }, timeout);
    return job;
}

TEST_F(Encoder, SystemEncoderIsLinkedIntoBin)
{
    enum class Before { none, dangling_link, program };
    struct Case {
        const char* name;
        Before before;
        bool ffmpeg_on_path;
        bool in_place; // bin/ffmpeg usable afterwards
    };
    const std::vector<Case> cases = {
        { "missing, found on PATH", Before::none, true, true },
        { "dangling link, found on PATH", Before::dangling_link, true, true },
        { "present, not on PATH", Before::program, false, true },
        { "missing, not on PATH", Before::none, false, false },
    };
    const std::string system = platform::find_in_path("ffmpeg");
    ASSERT_FALSE(system.empty());
    const std::string saved_path = std::getenv("PATH");
    const std::string link = gbk_to_utf8(bin) + "/ffmpeg";
    const std::string empty_dir = m_root.utf8();
    const std::string ok = gbk("组件正常，请放心使用。");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove(link, ec);
        if (c.before == Before::dangling_link) {
            fs::create_symlink(m_root.utf8() + "/gone", link);
        } else if (c.before == Before::program) {
            fs::copy_file(system, link);
        }
        setenv("PATH", c.ffmpeg_on_path ? saved_path.c_str() : empty_dir.c_str(), 1);
        clear_echo();
        auto job = run_job([this] { check_encoder_at_startup(host); }, 10s);
        EXPECT_TRUE(job->finished()); // the start-up check never waits
        // Without an encoder the fetch from the unreachable update server fails at once, and the
        // first failure says what is missing (here the case before had the encoder in place).
        EXPECT_EQ(
            echo(), c.in_place ? ok : gbk("组件下载失败，30秒后重试\r\n") + encoder_missing_text() + "\r\n");
        EXPECT_EQ(access(link.c_str(), X_OK) == 0, c.in_place);
        if (c.before != Before::program && c.in_place) {
            EXPECT_EQ(fs::read_symlink(link), fs::path(system));
        }
    }
    setenv("PATH", saved_path.c_str(), 1);
}

TEST_F(Encoder, FissionPassWaitsUntilTheEncoderIsThere)
{
    const std::string saved_path = std::getenv("PATH");
    const std::string link = gbk_to_utf8(bin) + "/ffmpeg";
    fs::remove(link);
    setenv("PATH", m_root.utf8().c_str(), 1);
    clear_echo();
    JobHandle job = start_job([this] { ensure_encoder_for_fission(host); });
    const std::string waiting = gbk("组件缺失，正在下载\r\n等待组件下载完成");
    // The download from the unreachable update server fails and is reported; the pass waits on.
    EXPECT_TRUE(wait_until([&] { return echo().starts_with(waiting) && echo().ends_with("..."); }, 10s))
        << gbk_to_utf8(echo());
    EXPECT_FALSE(job->finished());
    setenv("PATH", saved_path.c_str(), 1);

    fs::create_symlink(platform::find_in_path("ffmpeg"), link);
    EXPECT_TRUE(wait_until([&] { return job->finished(); }, 10s));
}

} // namespace
} // namespace xq::test
