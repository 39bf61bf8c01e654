// Unattended runs of the fission worker: no clip lost to a stop, a close or a killed program
// at any step of a pass; nothing sent to the Trash; oldest clips first; no clip made twice;
// a record that cannot be used does not stop production; one line says what a run produced.
#include "fission/fission.h"
#include "fission/title_library.h"
#include "fs/clip_record.h"
#include "notify/notify_names.h"
#include "tests/fission/fission_jobs.h"
#include "tests/notify/important_event_robot.h"
#include "tests/notify/fake_robots.h"

#include <QCoreApplication>
#include <QCryptographicHash>

#include <sqlite3.h>

#include <csignal>
#include <fstream>

#include <sys/stat.h>

namespace xq::test {
namespace {

std::string sha256_of(const std::string& gbk_path)
{
    return QCryptographicHash::hash(
        QByteArray::fromStdString(read_bytes(gbk_to_utf8(gbk_path))), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// Total size of the files under a folder (0 when it does not exist).
std::uintmax_t tree_bytes(const std::string& utf8_folder)
{
    std::uintmax_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(utf8_folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file()) {
            total += it->file_size();
        }
    }
    return total;
}

std::string noise_bytes()
{
    std::string noise(4096, '\0');
    for (size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<char>((i * 7919 + 13) % 251);
    }
    return noise;
}

class Night : public FissionJobs {
protected:
    std::string duplicates_folder() const { return material + "/" + gbk("重复素材"); }
    std::string trash() const { return m_root.utf8() + "/xdg/Trash"; }

    // Text of the run-end line with these counts (the average is left out).
    static std::string counts(int made, int failed, int duplicates)
    {
        return gbk("本次运行：制作视频") + std::to_string(made) + gbk("个，失败") + std::to_string(failed)
            + gbk("个，跳过重复素材") + std::to_string(duplicates) + gbk("个，平均每个视频用时");
    }

    // Closing the main window: the run ends as the window's close ends it, and the window's jobs
    // are stopped.
    void close_window()
    {
        end_fission_for_close(host, job_run);
        jobs.stop_jobs();
    }
    // The start of a program like the fixture's, after the one before was closed: what earlier
    // runs made is taken from the record, then the start-up encoder check runs.
    void reopen_window()
    {
        const std::string runs = take_run_report_at_startup();
        host.echo_set("");
        jobs.start([this, runs] {
            check_encoder_at_startup(host);
            if (!runs.empty()) {
                host.echo_append(runs);
            }
        });
        // The start may add what earlier runs made after the encoder check's text.
        ASSERT_TRUE(wait_until([&] { return echo().starts_with(gbk("组件正常，请放心使用。")); }, 10s));
        job_run = JobRun {};
    }

    // Starts a run and waits until it has taken every clip and polls an empty folder; the
    // run is then stopped.
    void run_until_empty()
    {
        press_start();
        ASSERT_TRUE(running());
        ASSERT_TRUE(wait_until([&] { return echo().ends_with(gbk("找到素材：0\r\n")); }, 120s))
            << gbk_to_utf8(echo());
        press_start();
    }
};

// ---------------------------------------------------------------------------------------
// Interruptions at every step of a pass

// Holds the record's write lock, as a second program writing a long transaction would.
class RecordLock {
public:
    explicit RecordLock(const std::string& gbk_path)
    {
        sqlite3_open(gbk_to_utf8(gbk_path).c_str(), &m_db);
        m_locked = sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~RecordLock() { release(); }
    bool locked() const { return m_locked; }
    void release()
    {
        if (m_db) {
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(m_db);
            m_db = nullptr;
        }
    }

private:
    sqlite3* m_db = nullptr;
    bool m_locked = false;
};

// The fission run of the child process that the interruption test kills. It is started only
// by that test (the test executable runs itself with this case selected).
TEST(DISABLED_FissionChild, RunsUntilEnded)
{
    const char* run = std::getenv("XQ_FISSION_CHILD_RUN");
    if (!run) {
        GTEST_SKIP() << "started by the interruption test";
    }
    set_time_scale(0.01);
    set_run_folder(utf8_to_gbk(run));
    make_folder(data_folder());
    make_folder(bin_folder());
    RecordingHost host;
    JobRun fission;
    FissionSettings s;
    s.material = utf8_to_gbk(std::getenv("XQ_FISSION_CHILD_MATERIAL"));
    s.output = utf8_to_gbk(std::getenv("XQ_FISSION_CHILD_OUTPUT"));
    s.prefix = gbk("前缀_");
    s.gpu = false;
    s.titles = gbk("甲\r\n乙\r\n丙");
    FissionSettingsCell settings(s);
    start_job([&host] { check_encoder_at_startup(host); });
    ASSERT_TRUE(wait_until([&] { return host.echo().starts_with(gbk("组件正常，请放心使用。")); }, 30s));
    toggle_fission(settings, host, fission);
    wait_until([] { return false; }, 120s);
    if (fission.going) {
        toggle_fission(settings, host, fission);
    }
    stop_all_jobs(5s); // before the host and the settings go
}

// Whatever ends a run at whatever step, every clip ends as a finished video, a file in
// "处理失败" or the clip itself, unchanged, in the material folder; the next run finishes it
// as exactly one video. That holds too when the program killed has a run folder and an output
// folder of its own and only shares the material folder: the next run of this one leaves the
// clip to it instead of making the clip again, and its own next run finishes the delivery.
TEST_F(Night, NoClipIsLostWhateverEndsAPass)
{
    prepare_advert_clip();
    const std::string run_utf8 = gbk_to_utf8(run);
    install_pausing_encoder(run_utf8, m_root.utf8());
    {
        ClipRecord create;
    }

    enum class How { stop, close, kill, kill_elsewhere };
    enum class At { copied, encoding, joining, delivered };
    struct Row {
        How how;
        At at;
        const char* name;
    };
    const std::vector<Row> rows = {
        { How::stop, At::copied, "stop after the copy" },
        { How::stop, At::encoding, "stop during the encode" },
        { How::stop, At::joining, "stop during the join" },
        { How::stop, At::delivered, "stop after delivery, before the clip is removed" },
        { How::close, At::copied, "close after the copy" },
        { How::close, At::encoding, "close during the encode" },
        { How::close, At::joining, "close during the join" },
        { How::close, At::delivered, "close after delivery, before the clip is removed" },
        { How::kill, At::copied, "kill after the copy" },
        { How::kill, At::encoding, "kill during the encode" },
        { How::kill, At::joining, "kill during the join" },
        { How::kill, At::delivered, "kill after delivery, before the clip is removed" },
        { How::kill_elsewhere, At::delivered,
            "kill of a program with its own run folder after delivery, before the clip is removed" },
    };
    // The other program's run folder: its own encoder wrapper and advert, its own output.
    const std::string other_run = m_root.utf8() + "/other run";
    const std::string other_output = m_root.utf8() + "/other output";
    fs::create_directories(other_run + "/bin");
    fs::create_directories(other_output);
    install_pausing_encoder(other_run, m_root.utf8());
    fs::copy_file(gbk_to_utf8(bin) + "/a.ts", other_run + "/bin/a.ts");
    const std::string hang = m_root.utf8() + "/hang";
    const std::string hanging = m_root.utf8() + "/hanging";
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string clip = material + "/" + gbk("素材 ") + std::to_string(index) + ".mp4";
        make_clip(clip, 0.3 + 0.05 * index++, "testsrc", "160x120");
        const std::string digest = sha256_of(clip);
        set_titles(gbk("甲\r\n乙\r\n丙"));
        const char* step = row.at == At::copied ? "-f null -"
            : row.at == At::encoding            ? "-s 1920x1080"
                                                : "-f concat";
        write_bytes(hang, step);

        const bool elsewhere = row.how == How::kill_elsewhere;
        const std::string delivered_to = elsewhere ? utf8_to_gbk(other_output) : output;
        const auto start_child = [&] {
            return std::make_unique<ChildProgram>(
                std::vector<std::string> { QCoreApplication::applicationFilePath().toStdString(),
                    "--gtest_also_run_disabled_tests",
                    "--gtest_filter=DISABLED_FissionChild.RunsUntilEnded" },
                std::vector<std::string> { "XQ_FISSION_CHILD_RUN=" + (elsewhere ? other_run : run_utf8),
                    "XQ_FISSION_CHILD_MATERIAL=" + gbk_to_utf8(material),
                    "XQ_FISSION_CHILD_OUTPUT=" + gbk_to_utf8(delivered_to) });
        };
        std::unique_ptr<ChildProgram> child;
        if (row.how == How::kill || elsewhere) {
            child = start_child();
            ASSERT_TRUE(child->started());
        } else {
            press_start();
        }
        ASSERT_TRUE(wait_until([&] { return fs::exists(hanging); }, 60s));
        std::string encoder_pid;
        ASSERT_TRUE(wait_until(
            [&] {
                encoder_pid = read_bytes(hanging);
                return encoder_pid.find('\n') != std::string::npos;
            },
            10s));
        encoder_pid.resize(encoder_pid.find('\n'));
        std::unique_ptr<RecordLock> lock;
        if (row.at == At::delivered) {
            // The pass goes on to deliver its video and then waits to write the record.
            lock = std::make_unique<RecordLock>(
                elsewhere ? utf8_to_gbk(other_run) + "/data/record.db" : record_path());
            ASSERT_TRUE(lock->locked());
            fs::remove(hang);
            ASSERT_TRUE(wait_until([&] { return file_names(delivered_to).size() == 1; }, 30s));
        }
        switch (row.how) {
        case How::stop:
            press_start();
            // The run-end line begins a line of its own, also after a step's open line.
            EXPECT_NE(
                echo().find(gbk("\r\n本次运行：制作视频0个，失败0个，跳过重复素材0个")), std::string::npos)
                << gbk_to_utf8(echo());
            EXPECT_EQ(echo().find(gbk("...本次运行")), std::string::npos) << gbk_to_utf8(echo());
            break;
        case How::close:
            close_window();
            break;
        case How::kill:
        case How::kill_elsewhere:
            child->kill();
            EXPECT_EQ(child->wait(10s), -1); // ended by the signal
            break;
        }
        if (lock) {
            lock->release();
        }
        if (row.how == How::kill && row.at == At::delivered) {
            // The killed run's video is in place, its row not yet recorded: the next start counts
            // it among what the interrupted run made, since its next pass finishes the delivery.
            EXPECT_NE(take_run_report_at_startup(material).find(gbk("上次运行被中断：制作视频1个，失败0个")),
                std::string::npos);
        }
        fs::remove(hang);
        if (child && row.at != At::delivered) {
            // The paused encoder run ends with the program that started it, killed as it was.
            const std::string encoder = "/proc/" + encoder_pid;
            ASSERT_TRUE(wait_until(
                [&] {
                    const std::string stat = read_bytes(encoder + "/stat");
                    return stat.empty() || stat.find(") Z ") != std::string::npos;
                },
                10s))
                << "the encoder run outlived its program";
        }
        fs::remove(hanging); // a stop or close ended the paused run before it could say so
        if (row.how == How::close) {
            reopen_window();
        }

        // Right after the interruption the clip is still material, unchanged.
        EXPECT_EQ(sha256_of(clip), digest);
        EXPECT_EQ(file_names(delivered_to).size(), row.at == At::delivered ? 1u : 0u);

        // The next run makes it one finished video, and nothing else. A delivery into another
        // program's output folder is that program's to finish: this one leaves the clip alone,
        // and the other one, run again, finishes it.
        set_titles(gbk("甲\r\n乙\r\n丙"));
        if (elsewhere) {
            forget_echo_log();
            press_start();
            ASSERT_TRUE(
                wait_until([&] { return echo_has_shown(gbk("素材的成品已交付到成品目录以外：")); }, 60s))
                << gbk_to_utf8(echo());
            press_start();
            EXPECT_EQ(sha256_of(clip), digest);
            EXPECT_TRUE(file_names(output).empty());
            child = start_child();
            ASSERT_TRUE(child->started());
            EXPECT_TRUE(wait_until([&] { return file_names(material).empty(); }, 60s));
            child->kill();
            child->wait(10s);
        } else {
            run_until_empty();
        }
        EXPECT_EQ(file_names(output).size() + file_names(utf8_to_gbk(other_output)).size(), 1u);
        EXPECT_EQ(file_names(delivered_to).size(), 1u);
        EXPECT_TRUE(file_names(material).empty());
        EXPECT_FALSE(fs::exists(u8path(failed_folder())));
        EXPECT_FALSE(fs::exists(u8path(duplicates_folder())));
        EXPECT_EQ(tree_bytes(trash()), 0u);
        for (const auto& name : file_names(delivered_to)) {
            fs::remove(u8path(delivered_to) / name);
        }
    }
}

// ---------------------------------------------------------------------------------------

// Several passes (made videos, a broken clip, a duplicate) leave the Trash as it was: work
// files are deleted, never parked there.
TEST_F(Night, TheTrashDoesNotGrow)
{
    prepare_advert_clip();
    fs::create_directories(trash() + "/files");
    fs::create_directories(trash() + "/info");
    write_bytes(trash() + "/files/old.txt", "the user's own");
    const std::uintmax_t before = tree_bytes(trash());
    set_titles(gbk("甲\r\n乙\r\n丙\r\n丁"));
    for (int i = 0; i < 3; ++i) {
        make_clip(material + "/c" + std::to_string(i) + ".mp4", 0.3 + 0.1 * i, "testsrc", "160x120");
    }
    fs::copy_file(u8path(material + "/c0.mp4"), u8path(material + "/copy.mp4"));
    write_bytes(gbk_to_utf8(material) + "/broken.mp4", noise_bytes());
    run_until_empty();
    EXPECT_EQ(file_names(output).size(), 3u);
    EXPECT_EQ(tree_bytes(trash()), before);
    EXPECT_EQ(file_names(trash() + "/files"), std::vector<std::string> { "old.txt" });
    std::vector<std::string> work;
    for (const auto& n : file_names(bin)) {
        if (n.starts_with("linshi")) {
            work.push_back(n);
        }
    }
    EXPECT_TRUE(work.empty()) << work.front();
}

// The oldest clip goes first, whatever the names say; equal times go in name order.
TEST_F(Night, OldestClipsFirst)
{
    prepare_advert_clip();
    set_titles(gbk("甲\r\n乙\r\n丙\r\n丁"));
    const std::vector<std::string> names = { "a.mp4", "b.mp4", "c.mp4", "d.mp4" };
    const auto now = fs::file_time_type::clock::now();
    // Ages against the names: d oldest, then c; a and b share a time (a first by name).
    const std::vector<int> minutes_old = { 10, 10, 20, 30 };
    for (size_t i = 0; i < names.size(); ++i) {
        make_clip(material + "/" + names[i], 0.3, "testsrc", "160x120");
        fs::last_write_time(u8path(material + "/" + names[i]), now - std::chrono::minutes(minutes_old[i]));
    }
    run_until_empty();
    std::vector<std::string> order;
    for (const auto& text : echo_log()) {
        for (const auto& n : names) {
            if (text.ends_with(gbk("1/6准备素材：") + material + "/" + n + "\r\n")) {
                order.push_back(n);
            }
        }
    }
    EXPECT_EQ(order, (std::vector<std::string> { "d.mp4", "c.mp4", "a.mp4", "b.mp4" }));
}

// The same bytes under two names make one video; the other clip waits in "重复素材" with
// ordinary permissions, and the echo box names it.
TEST_F(Night, TheSameClipIsMadeOnce)
{
    prepare_advert_clip();
    umask(022);
    set_titles(gbk("甲\r\n乙\r\n丙"));
    make_clip(material + "/first.mp4", 0.4, "testsrc", "160x120");
    fs::copy_file(u8path(material + "/first.mp4"), u8path(material + "/again.mp4"));
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(u8path(material + "/first.mp4"), now - std::chrono::minutes(2));
    fs::last_write_time(u8path(material + "/again.mp4"), now - std::chrono::minutes(1));
    chmod(gbk_to_utf8(material + "/again.mp4").c_str(), 0600);
    const std::string digest = sha256_of(material + "/first.mp4");
    run_until_empty();
    EXPECT_EQ(file_names(output).size(), 1u);
    EXPECT_EQ(file_names(duplicates_folder()), std::vector<std::string> { "again.mp4" });
    EXPECT_EQ(sha256_of(duplicates_folder() + "/again.mp4"), digest);
    struct stat st { };
    ASSERT_EQ(stat(gbk_to_utf8(duplicates_folder() + "/again.mp4").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_TRUE(echo_has_shown(gbk("重复素材（相同内容已制作过视频），不再制作：") + material
        + gbk("/again.mp4，已移到：") + duplicates_folder() + "/again.mp4\r\n"));
    EXPECT_TRUE(file_names(material).empty());

    // A later copy of the same bytes, in a later run, is skipped as well; a name already taken
    // in "重复素材" gets a number.
    fs::copy_file(u8path(duplicates_folder() + "/again.mp4"), u8path(material + "/again.mp4"));
    set_titles(gbk("甲\r\n乙"));
    run_until_empty();
    EXPECT_EQ(file_names(output).size(), 1u);
    EXPECT_EQ(file_names(duplicates_folder()), (std::vector<std::string> { "again.mp4", "again（1）.mp4" }));
}

// A record that cannot be used (not a database) or cannot be written (read-only) is reported
// once and production goes on without it.
TEST_F(Night, AnUnusableRecordDoesNotStopProduction)
{
    prepare_advert_clip();
    struct Case {
        const char* name;
        std::function<void(const std::string&)> spoil;
        const char* reason;
        const char* said; // how the echo box says it
    };
    const std::vector<Case> cases = {
        { "not a database", [](const std::string& p) { write_bytes(p, std::string(8192, 'x')); },
            "记录文件已损坏", "记录数据库不可用，本次运行不做记录（记录文件已损坏" },
        { "read-only",
            [](const std::string& p) {
                {
                    ClipRecord create;
                }
                chmod(p.c_str(), 0444);
            },
            "记录文件只读", "记录文件只读，本次运行的记录不写入文件，查重照常" },
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string db = gbk_to_utf8(record_path());
        fs::remove(db);
        fs::remove(db + "-wal");
        fs::remove(db + "-shm");
        c.spoil(db);
        forget_echo_log();
        set_titles(gbk("甲\r\n乙\r\n丙"));
        make_clip(material + "/c" + std::to_string(n++) + ".mp4", 0.3, "testsrc", "160x120");
        write_bytes(gbk_to_utf8(material) + "/broken.mp4", noise_bytes());
        run_until_empty();
        EXPECT_EQ(file_names(output).size(), static_cast<size_t>(n));
        EXPECT_EQ(times_shown(gbk(c.reason)), 1);
        EXPECT_TRUE(echo_has_shown(gbk(c.said)));
        // The counts come from the worker itself.
        EXPECT_NE(echo().find(counts(1, 1, 0)), std::string::npos) << gbk_to_utf8(echo());
        fs::remove(u8path(failed_folder() + "/broken.mp4"));
        chmod(db.c_str(), 0644);
    }
}

// A run that uses up its titles ends with one line of what it produced, in the echo box and
// in the run-end notice; a clip kept in "处理失败" has ordinary permissions; the join list is
// written in place of a link planted under its name, never through it.
TEST_F(Night, TheRunEndLineCountsWhatTheRunProduced)
{
    ImportantEventRobot important;
    FakeRobots& robots = important.robots;
    prepare_advert_clip();
    umask(022);
    const std::string elsewhere = m_root.utf8() + "/elsewhere.txt";
    write_bytes(elsewhere, "not the program's");
    fs::remove(gbk_to_utf8(bin) + "/hb.txt");
    fs::create_symlink(elsewhere, gbk_to_utf8(bin) + "/hb.txt");

    set_titles(gbk("甲\r\n乙"));
    const auto now = fs::file_time_type::clock::now();
    auto aged = [&](const std::string& name, int minutes) {
        fs::last_write_time(u8path(material + "/" + name), now - std::chrono::minutes(minutes));
    };
    make_clip(material + "/1.mp4", 0.3, "testsrc", "160x120");
    aged("1.mp4", 50);
    write_bytes(gbk_to_utf8(material) + "/2.mp4", noise_bytes());
    chmod(gbk_to_utf8(material + "/2.mp4").c_str(), 0600);
    aged("2.mp4", 40);
    fs::copy_file(u8path(material + "/1.mp4"), u8path(material + "/3.mp4"));
    aged("3.mp4", 30);
    make_clip(material + "/4.mp4", 0.5, "testsrc", "160x120");
    aged("4.mp4", 20);
    make_clip(material + "/5.mp4", 0.6, "testsrc", "160x120");
    aged("5.mp4", 10);

    press_start();
    ASSERT_TRUE(wait_until([&] { return idle(); }, 120s)) << gbk_to_utf8(echo());
    EXPECT_TRUE(echo().starts_with(gbk("标题库已用完，您可以重新开始制作\r\n") + counts(2, 1, 1)))
        << gbk_to_utf8(echo());
    EXPECT_EQ(file_names(output).size(), 2u);
    // The fifth clip found no title: it is still material.
    EXPECT_EQ(file_names(material), std::vector<std::string> { "5.mp4" });
    struct stat st { };
    ASSERT_EQ(stat(gbk_to_utf8(failed_folder() + "/2.mp4").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(read_bytes(elsewhere), "not the program's");
    EXPECT_FALSE(fs::is_symlink(gbk_to_utf8(bin) + "/hb.txt"));

    ASSERT_TRUE(wait_until([&] { return robots.count() == 1; }, 30s)) << robots.count();
    const std::string body = robots.requests()[0].body;
    EXPECT_NE(body.find(gbk_to_utf8(
                  gbk("视频制作已结束：标题库已用完，请补充标题后重新开始制作。") + counts(2, 1, 1))),
        std::string::npos)
        << body;
}

} // namespace
} // namespace xq::test
