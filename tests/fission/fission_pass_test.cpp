// The pass against what it finds in its folders: hostile delivery notes, names it cannot use
// for setting a clip aside or for a video, a second program on the same material folder,
// leftovers of a killed copy, an encoder killed from outside, broken downloads.
#include "fission/fission.h"
#include "fission/fission_internal.h"
#include "fission/title_library.h"
#include "fs/clip_record.h"
#include "tests/fission/fission_jobs.h"

#include <sqlite3.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QFileInfo>

#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <unistd.h>

namespace xq::test {
namespace {

std::string noise_bytes()
{
    std::string noise(4096, '\0');
    for (size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<char>((i * 7919 + 13) % 251);
    }
    return noise;
}

// Every descriptor the program may open taken (the soft limit lowered near what is open, then
// the rest filled), until destroyed: the program's own are short, as when a flood of
// connections holds them. Children already started keep their own limit.
class DescriptorsHeld {
public:
    DescriptorsHeld()
    {
        getrlimit(RLIMIT_NOFILE, &m_before);
        int open_now = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) {
            ++open_now;
        }
        rlimit lower = m_before;
        lower.rlim_cur = std::min<rlim_t>(m_before.rlim_cur, static_cast<rlim_t>(open_now + 64));
        setrlimit(RLIMIT_NOFILE, &lower);
        for (int fd; (fd = ::dup(2)) >= 0;) {
            m_fds.push_back(fd);
        }
        m_full = errno == EMFILE;
    }
    ~DescriptorsHeld()
    {
        for (const int fd : m_fds) {
            ::close(fd);
        }
        setrlimit(RLIMIT_NOFILE, &m_before);
    }
    DescriptorsHeld(const DescriptorsHeld&) = delete;
    DescriptorsHeld& operator=(const DescriptorsHeld&) = delete;
    bool full() const { return m_full; }

private:
    rlimit m_before {};
    std::vector<int> m_fds;
    bool m_full = false;
};

class Pass : public FissionJobs {
protected:
    std::string duplicates_folder() const { return material + "/" + gbk("重复素材"); }
    std::string note() const { return gbk_to_utf8(bin) + "/delivering.txt"; }
    std::string elsewhere() const { return m_root.utf8() + "/elsewhere"; }

    // A delivery note as the pass writes it, for `source` and `output` (local paths) as they
    // are on disk now: the clip's digest `sha256`, the video's `video_sha256` (the note's first
    // form, without it, when nullopt).
    static std::string note_for(const std::string& source, const std::string& output, size_t title_size = 1,
        const std::string& sha256 = "00", const std::optional<std::string>& video_sha256 = "00")
    {
        const QFileInfo s(QString::fromUtf8(gbk_to_utf8(source)));
        const QFileInfo o(QString::fromUtf8(gbk_to_utf8(output)));
        const std::string nul(1, '\0');
        return (video_sha256 ? "xq-delivery-2" : "xq-delivery-1") + nul + source + nul
            + std::to_string(s.size()) + nul + std::to_string(s.lastModified().toMSecsSinceEpoch()) + nul
            + output + nul + std::to_string(o.size()) + nul + sha256 + nul + "run" + nul
            + std::string(title_size, 't') + nul + "1" + (video_sha256 ? nul + *video_sha256 : std::string());
    }
    // The SHA-256 of a file (UTF-8 path), as the notes give it.
    static std::string digest_of(const std::string& utf8_path)
    {
        return QCryptographicHash::hash(
            QByteArray::fromStdString(read_bytes(utf8_path)), QCryptographicHash::Sha256)
            .toHex()
            .toStdString();
    }

    // A file the worker must leave alone: written now, with a time in the future so that no
    // pass takes it as material.
    static void plant(const std::string& utf8_path, const std::string& bytes)
    {
        write_bytes(utf8_path, bytes);
        fs::last_write_time(utf8_path, fs::file_time_type::clock::now() + std::chrono::hours(1));
    }

    // Starts a run, lets it go through the first search of its first pass and stops it.
    void one_pass_start()
    {
        set_titles(gbk("甲\r\n乙"));
        press_start();
        ASSERT_TRUE(wait_until([&] { return echo_has_shown(gbk("找到素材：")); }, 60s))
            << gbk_to_utf8(echo());
        press_start();
    }

    // Runs until `done` holds, then stops the run.
    void run_until(const std::function<bool()>& done, std::chrono::seconds limit = 120s)
    {
        press_start();
        ASSERT_TRUE(wait_until(done, limit)) << gbk_to_utf8(echo());
        press_start();
    }
};

// A note that does not name a clip directly in the material folder and a video directly in
// the output folder is discarded: nothing it names is touched, the advert survives, the note
// is gone and the echo box says so once.
TEST_F(Pass, HostileDeliveryNotesTouchNothing)
{
    prepare_advert_clip();
    const std::string ts = gbk_to_utf8(bin) + "/a.ts";
    const std::string advert_bytes = read_bytes(ts);
    const std::string mat = gbk_to_utf8(material);
    const std::string out = gbk_to_utf8(output);
    const std::string away = elsewhere();
    struct Case {
        const char* name;
        std::function<void()> make; // writes the note and the files it names
        std::vector<std::string> kept; // UTF-8 paths that must stay as they were
    };
    const std::vector<Case> cases = {
        { "absolute paths outside every folder",
            [&] {
                plant(away + "/victim.mp4", "victim");
                plant(away + "/out.mp4", "out");
                write_bytes(
                    note(), note_for(utf8_to_gbk(away + "/victim.mp4"), utf8_to_gbk(away + "/out.mp4")));
            },
            { away + "/victim.mp4", away + "/out.mp4" } },
        { "a way out of the folders with ..",
            [&] {
                plant(away + "/victim.mp4", "victim");
                plant(away + "/out.mp4", "out");
                write_bytes(note(),
                    note_for(material + "/../elsewhere/victim.mp4", output + "/../elsewhere/out.mp4"));
                ASSERT_EQ(read_bytes(mat + "/../elsewhere/victim.mp4"), "victim");
            },
            { away + "/victim.mp4", away + "/out.mp4" } },
        { "the note is a link to a note elsewhere",
            [&] {
                plant(mat + "/clip.mp4", "clip");
                plant(out + "/made.mp4", "made");
                write_bytes(away + "/note.txt", note_for(material + "/clip.mp4", output + "/made.mp4"));
                fs::create_symlink(away + "/note.txt", note());
            },
            { mat + "/clip.mp4", away + "/note.txt" } },
        { "the source is a link to a file elsewhere",
            [&] {
                plant(away + "/victim.mp4", "victim");
                fs::create_symlink(away + "/victim.mp4", mat + "/link.mp4");
                plant(out + "/made.mp4", "made");
                write_bytes(note(), note_for(material + "/link.mp4", output + "/made.mp4"));
            },
            { away + "/victim.mp4", mat + "/link.mp4" } },
        { "relative names: the advert stream",
            [&] {
                // Relative names resolve in bin, the worker's current folder.
                ASSERT_TRUE(QDir::setCurrent(QString::fromUtf8(gbk_to_utf8(bin))));
                write_bytes(note(), note_for("a.ts", "a.ts"));
            },
            { ts } },
        { "an oversized note",
            [&] {
                plant(mat + "/clip.mp4", "clip");
                plant(out + "/made.mp4", "made");
                write_bytes(note(), note_for(material + "/clip.mp4", output + "/made.mp4", 1 << 20));
            },
            { mat + "/clip.mp4" } },
        { "a large note of NUL bytes",
            [&] {
                std::ofstream(note()).close();
                fs::resize_file(note(), 64u << 20);
            },
            { ts } },
        { "the same source and output",
            [&] {
                plant(mat + "/same.mp4", "same");
                write_bytes(note(), note_for(material + "/same.mp4", material + "/same.mp4"));
            },
            { mat + "/same.mp4" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& folder : { mat, out, away }) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
        c.make();
        std::vector<std::string> before;
        for (const auto& path : c.kept) {
            before.push_back(read_bytes(path));
        }
        forget_echo_log();
        one_pass_start();
        for (size_t i = 0; i < c.kept.size(); ++i) {
            EXPECT_TRUE(fs::exists(fs::symlink_status(c.kept[i]))) << c.kept[i];
            EXPECT_TRUE(read_bytes(c.kept[i]) == before[i]) << c.kept[i];
        }
        EXPECT_TRUE(read_bytes(ts) == advert_bytes);
        EXPECT_FALSE(fs::exists(fs::symlink_status(note())));
        EXPECT_EQ(times_shown(gbk("交付记录无效，已忽略：") + bin + "/delivering.txt\r\n"), 1);
        EXPECT_FALSE(echo_has_shown(gbk("上次中断的成品已交付")));
    }
}

// A note beside a clip (as a pass cut short leaves it, in any program sharing the material
// folder) makes the clip count as delivered only when it names the clip's own bytes and its
// video lies directly in the output folder with the bytes the note gives; a video of those
// bytes elsewhere (another program's output folder) leaves the clip alone, for that program to
// finish. Any other note is removed and the clip is made as usual; what the note names is never
// touched. A note whose clip is gone is removed when a run starts.
TEST_F(Pass, DeliveryNotesBesideAClipNeverCostTheClip)
{
    prepare_advert_clip();
    const std::string mat = gbk_to_utf8(material);
    const std::string out = gbk_to_utf8(output);
    const std::string away = elsewhere();
    const std::string clip = material + "/clip.mp4";
    const std::string note = gbk_to_utf8(delivery_note_beside(clip));
    const std::string other_note = gbk_to_utf8(delivery_note_beside(material + "/gone.mp4"));
    const auto digest = [&] { return digest_of(mat + "/clip.mp4"); };
    enum class End { made, kept, delivered };
    struct Case {
        const char* name;
        std::function<void()> make; // writes the note and the files it names
        bool said_invalid;
        End end; // the clip made into a video, kept in the material folder, or counted delivered
        size_t videos; // files in the output folder in the end
    };
    const std::vector<Case> cases = {
        { "it names other bytes",
            [&] {
                plant(away + "/out.mp4", "a video elsewhere");
                write_bytes(note,
                    note_for(clip, utf8_to_gbk(away + "/out.mp4"), 1, "00", digest_of(away + "/out.mp4")));
            },
            false, End::made, 1 },
        { "its video never arrived",
            [&] { write_bytes(note, note_for(clip, utf8_to_gbk(away + "/never.mp4"), 1, digest())); }, false,
            End::made, 1 },
        { "its video is a link",
            [&] {
                plant(away + "/target.mp4", "a video elsewhere");
                fs::create_symlink(away + "/target.mp4", away + "/out.mp4");
                write_bytes(note,
                    note_for(
                        clip, utf8_to_gbk(away + "/out.mp4"), 1, digest(), digest_of(away + "/target.mp4")));
            },
            false, End::made, 1 },
        { "its video is the clip", [&] { write_bytes(note, note_for(clip, clip, 1, digest(), digest())); },
            false, End::made, 1 },
        { "its video is another clip of the material folder",
            [&] {
                plant(mat + "/other.mp4", "another clip");
                write_bytes(note,
                    note_for(clip, material + "/other.mp4", 1, digest(), digest_of(mat + "/other.mp4")));
            },
            false, End::made, 1 },
        { "a wrong video of the right size in the output folder",
            [&] {
                plant(out + "/out.mp4", "a video of other bytes");
                write_bytes(note, note_for(clip, output + "/out.mp4", 1, digest(), "00"));
            },
            false, End::made, 2 },
        { "a wrong video of the right size elsewhere",
            [&] {
                plant(away + "/out.mp4", "a video of other bytes");
                write_bytes(note, note_for(clip, utf8_to_gbk(away + "/out.mp4"), 1, digest(), "00"));
            },
            false, End::made, 1 },
        { "the note's first form, without the video's bytes",
            [&] {
                plant(out + "/out.mp4", "a video");
                write_bytes(note, note_for(clip, output + "/out.mp4", 1, digest(), std::nullopt));
            },
            false, End::made, 2 },
        { "its video lies elsewhere with its bytes",
            [&] {
                plant(away + "/out.mp4", "another program's video");
                write_bytes(note,
                    note_for(
                        clip, utf8_to_gbk(away + "/out.mp4"), 1, digest(), digest_of(away + "/out.mp4")));
            },
            false, End::kept, 0 },
        { "its video lies in the output folder with its bytes",
            [&] {
                plant(out + "/out.mp4", "the video");
                write_bytes(
                    note, note_for(clip, output + "/out.mp4", 1, digest(), digest_of(out + "/out.mp4")));
            },
            false, End::delivered, 1 },
        { "it is damaged",
            [&] {
                std::ofstream(note).close();
                fs::resize_file(note, 1u << 20);
            },
            true, End::made, 1 },
        { "it is a link to a valid note",
            [&] {
                plant(out + "/out.mp4", "the video");
                write_bytes(away + "/note.txt",
                    note_for(clip, output + "/out.mp4", 1, digest(), digest_of(out + "/out.mp4")));
                fs::create_symlink(away + "/note.txt", note);
            },
            true, End::made, 2 },
        { "its clip is gone",
            [&] { write_bytes(other_note, note_for(material + "/gone.mp4", output + "/x.mp4")); }, false,
            End::made, 1 },
    };
    double seconds = 0.3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& folder : { mat, out, away }) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
        make_clip(clip, seconds += 0.05, "testsrc", "160x120");
        fs::last_write_time(mat + "/clip.mp4", fs::file_time_type::clock::now() - 1min);
        const std::string clip_bytes = read_bytes(mat + "/clip.mp4");
        c.make();
        std::map<std::string, std::string> kept;
        for (const std::string& folder : { mat, out, away }) {
            for (const auto& e : fs::directory_iterator(folder)) {
                if (e.path() != mat + "/clip.mp4"
                    && !e.path().filename().string().starts_with(".xq-delivering-")
                    && !fs::is_directory(e.path())) {
                    kept[e.path().string()] = read_bytes(e.path().string());
                }
            }
        }
        // The clips the passes find in the end: the planted ones (their time lies ahead, so no pass
        // takes them), and the clip when it is kept.
        size_t left = c.end == End::kept ? 1 : 0;
        for (const auto& [path, bytes] : kept) {
            left += path.starts_with(mat + "/") && path.ends_with(".mp4") ? 1 : 0;
        }
        forget_echo_log();
        run_until([&] {
            return file_names(output).size() == c.videos
                && (c.end != End::kept || echo_has_shown(gbk("素材的成品已交付到成品目录以外：")))
                && echo().ends_with(gbk("找到素材：") + std::to_string(left) + "\r\n");
        });
        if (c.end == End::kept) {
            // The clip and its note stay as they were, said once; no video, no record of one.
            EXPECT_EQ(read_bytes(mat + "/clip.mp4"), clip_bytes);
            EXPECT_TRUE(fs::exists(note));
            EXPECT_EQ(times_shown(gbk("素材的成品已交付到成品目录以外：")), 1);
            EXPECT_FALSE(ClipRecord().video_made_from(digest_of(away + "/out.mp4")));
        } else {
            EXPECT_FALSE(fs::exists(mat + "/clip.mp4")); // made, or counted delivered
            EXPECT_FALSE(fs::exists(fs::symlink_status(note)));
        }
        EXPECT_EQ(file_names(output).size(), c.videos);
        EXPECT_FALSE(fs::exists(fs::symlink_status(other_note)));
        for (const auto& [path, bytes] : kept) {
            EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
            EXPECT_EQ(read_bytes(path), bytes) << path;
        }
        EXPECT_EQ(echo_has_shown(gbk("上次中断的成品已交付")), c.end == End::delivered);
        EXPECT_EQ(echo_has_shown(gbk("交付记录无效，已忽略：")), c.said_invalid);
        EXPECT_FALSE(fs::exists(u8path(failed_folder())));
        fs::remove(note);
    }
}

// A note in bin (where the material folder takes no file) finishes a delivery only when its video
// lies directly in the output folder with the bytes the note gives; otherwise the clip is made as
// usual and nothing the note names is touched.
TEST_F(Pass, ABinNoteFinishesOnlyAVideoWithItsBytes)
{
    prepare_advert_clip();
    const std::string mat = gbk_to_utf8(material);
    const std::string out = gbk_to_utf8(output);
    const std::string clip = material + "/clip.mp4";
    struct Case {
        const char* name;
        bool right_bytes; // the note gives the video's own digest
        bool delivered;
    };
    double seconds = 0.3;
    for (const Case& c :
        { Case { "the video's own bytes", true, true }, Case { "other bytes", false, false } }) {
        SCOPED_TRACE(c.name);
        for (const std::string& folder : { mat, out }) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
        make_clip(clip, seconds += 0.05, "testsrc", "160x120");
        fs::last_write_time(mat + "/clip.mp4", fs::file_time_type::clock::now() - 1min);
        plant(out + "/made.mp4", "the video");
        write_bytes(note(),
            note_for(clip, output + "/made.mp4", 1, digest_of(mat + "/clip.mp4"),
                c.right_bytes ? digest_of(out + "/made.mp4") : std::string(64, 'a')));
        forget_echo_log();
        run_until([&] { return echo().ends_with(gbk("找到素材：0\r\n")); });
        EXPECT_FALSE(fs::exists(mat + "/clip.mp4"));
        EXPECT_FALSE(fs::exists(note()));
        EXPECT_EQ(read_bytes(out + "/made.mp4"), "the video");
        EXPECT_EQ(file_names(output).size(), c.delivered ? 1u : 2u);
        EXPECT_EQ(echo_has_shown(gbk("上次中断的成品已交付，素材已删除：") + clip), c.delivered);
    }
}

// A clip that cannot be set aside (the subfolder's name is taken by a file or a dangling link)
// is passed over for the rest of the run and said once; a folder already holding the clip's
// name gets the next number. The clip after it is made either way and nothing loops.
TEST_F(Pass, AClipThatCannotBeSetAsideDoesNotBlockTheQueue)
{
    prepare_advert_clip();
    const std::string mat = gbk_to_utf8(material);
    make_clip(material + "/first.mp4", 0.3, "testsrc", "160x120");
    const std::string first_bytes = read_bytes(mat + "/first.mp4");
    set_titles(gbk("甲\r\n乙"));
    run_until([&] { return file_names(output).size() == 1 && echo().ends_with(gbk("找到素材：0\r\n")); });

    enum class Block { folder_holding_name, regular_file, dangling_link };
    struct Row {
        const char* name;
        bool duplicate; // the clip is a duplicate, otherwise broken
        Block block;
    };
    const std::vector<Row> rows = {
        { "duplicates: a folder holds the clip's name", true, Block::folder_holding_name },
        { "duplicates: a regular file as the folder", true, Block::regular_file },
        { "duplicates: a dangling link as the folder", true, Block::dangling_link },
        { "failures: a regular file as the folder", false, Block::regular_file },
        { "failures: a dangling link as the folder", false, Block::dangling_link },
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string aside = gbk_to_utf8(row.duplicate ? duplicates_folder() : failed_folder());
        fs::remove_all(gbk_to_utf8(duplicates_folder()));
        fs::remove_all(gbk_to_utf8(failed_folder()));
        const std::string blocked = row.duplicate ? "again.mp4" : "broken.mp4";
        switch (row.block) {
        case Block::folder_holding_name:
            fs::create_directories(aside + "/" + blocked);
            break;
        case Block::regular_file:
            write_bytes(aside, "in the way");
            break;
        case Block::dangling_link:
            fs::create_symlink(m_root.utf8() + "/nowhere", aside);
            break;
        }
        write_bytes(mat + "/" + blocked, row.duplicate ? first_bytes : noise_bytes());
        const std::string next = "next" + std::to_string(index) + ".mp4";
        make_clip(material + "/" + next, 0.35 + 0.05 * index++, "testsrc2", "160x120");
        const auto now = fs::file_time_type::clock::now();
        fs::last_write_time(mat + "/" + blocked, now - std::chrono::minutes(2));
        fs::last_write_time(mat + "/" + next, now - std::chrono::minutes(1));
        const size_t made = file_names(output).size();
        const bool moves = row.block == Block::folder_holding_name;

        forget_echo_log();
        set_titles(gbk("甲\r\n乙"));
        press_start();
        ASSERT_TRUE(wait_until([&] { return file_names(output).size() == made + 1; }, 60s))
            << gbk_to_utf8(echo());
        // Several more passes find the clip that stays and pass it over.
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(wait_until(
                [&] { return echo().ends_with(gbk("找到素材：") + (moves ? "0" : "1") + "\r\n"); }, 10s))
                << gbk_to_utf8(echo());
            clear_echo();
        }
        press_start();
        EXPECT_EQ(times_shown(gbk("1/6准备素材：") + material + "/" + blocked), 1);
        EXPECT_FALSE(echo_has_shown(gbk("连续3次处理失败")));
        if (moves) {
            EXPECT_FALSE(fs::exists(mat + "/" + blocked));
            EXPECT_EQ(file_names(utf8_to_gbk(aside)), std::vector<std::string> { "again（1）.mp4" });
            EXPECT_TRUE(fs::is_directory(aside + "/" + blocked));
        } else {
            EXPECT_TRUE(fs::exists(mat + "/" + blocked));
            EXPECT_FALSE(fs::exists(mat + "/" + next));
            EXPECT_EQ(times_shown(gbk("无法移到“") + (row.duplicate ? gbk("重复素材") : gbk("处理失败"))), 1);
            EXPECT_TRUE(fs::exists(fs::symlink_status(aside)));
            EXPECT_FALSE(fs::is_directory(aside));
        }
        fs::remove(mat + "/" + blocked);
    }
}

// A folder or a dangling link under the first output name does not make a good clip fail:
// the video takes the next free name.
TEST_F(Pass, ABlockedOutputNameTakesTheNextFreeName)
{
    prepare_advert_clip();
    const std::string out = gbk_to_utf8(output);
    const std::string first = out + "/前缀_甲.mp4";
    const std::vector<std::pair<const char*, std::function<void()>>> rows = {
        { "a folder", [&] { fs::create_directories(first); } },
        { "a dangling link", [&] { fs::create_symlink(m_root.utf8() + "/nowhere", first); } },
    };
    int index = 0;
    for (const auto& [name, block] : rows) {
        SCOPED_TRACE(name);
        fs::remove_all(out);
        fs::create_directories(out);
        block();
        make_clip(material + "/c" + std::to_string(index) + ".mp4", 0.3 + 0.1 * index, "testsrc", "160x120");
        ++index;
        set_titles(gbk("甲\r\n甲"));
        run_until([&] { return file_names(output).size() == 1 && echo().ends_with(gbk("找到素材：0\r\n")); });
        EXPECT_EQ(file_names(output), std::vector<std::string> { "前缀_甲（1）.mp4" });
        expect_finished_video(output + "/" + gbk("前缀_甲（1）.mp4"), 0.5 + 0.3 + 0.1 * (index - 1));
        EXPECT_FALSE(fs::exists(u8path(failed_folder())));
        EXPECT_TRUE(fs::exists(fs::symlink_status(first)));
    }
}

// Two programs with their own run folders share one material folder. A clip the other one
// holds is passed over; a clip the other one delivered during a pass ends that pass quietly:
// no video of it, no failure, and three such passes in a row do not end the run.
TEST_F(Pass, TwoProgramsShareOneMaterialFolder)
{
    prepare_advert_clip();
    const std::string mat = gbk_to_utf8(material);
    set_titles(gbk("甲\r\n乙\r\n丙\r\n丁"));
    make_clip(material + "/held.mp4", 0.3, "testsrc", "160x120");
    make_clip(material + "/free.mp4", 0.4, "testsrc", "160x120");
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(mat + "/held.mp4", now - std::chrono::minutes(2));
    fs::last_write_time(mat + "/free.mp4", now - std::chrono::minutes(1));
    // The other program holds the older clip, as it does during its own pass.
    const int other = ::open((mat + "/held.mp4").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    press_start();
    ASSERT_TRUE(wait_until([&] { return file_names(output).size() == 1; }, 60s)) << gbk_to_utf8(echo());
    ASSERT_TRUE(wait_until([&] { return echo().ends_with(gbk("找到素材：1\r\n")); }, 10s));
    EXPECT_FALSE(echo_has_shown(gbk("1/6准备素材：") + material + "/held.mp4"));
    EXPECT_EQ(file_names(material), std::vector<std::string> { "held.mp4" });
    ::close(other); // its pass ended without taking the clip: it is free again
    ASSERT_TRUE(wait_until([&] { return file_names(output).size() == 2; }, 60s)) << gbk_to_utf8(echo());
    press_start();

    // The other program delivers the clip while this one encodes it, three times in a row.
    install_pausing_encoder(gbk_to_utf8(run), m_root.utf8());
    const std::string hang = m_root.utf8() + "/hang";
    const std::string hanging = m_root.utf8() + "/hanging";
    forget_echo_log();
    set_titles(gbk("甲\r\n乙\r\n丙\r\n丁"));
    press_start();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::string clip = mat + "/gone" + std::to_string(i) + ".mp4";
        write_bytes(hang, "-s 1920x1080");
        make_clip(utf8_to_gbk(clip), 0.3 + 0.05 * i, "testsrc2", "160x120");
        ASSERT_TRUE(wait_until([&] { return fs::exists(hanging); }, 60s)) << gbk_to_utf8(echo());
        fs::remove(clip);
        fs::remove(hang);
        ASSERT_TRUE(wait_until(
            [&] {
                return times_shown(gbk("素材已被其他程序处理，本次跳过：") + utf8_to_gbk(clip) + "\r\n") == 1;
            },
            60s))
            << gbk_to_utf8(echo());
    }
    ASSERT_TRUE(wait_until([&] { return echo().ends_with(gbk("找到素材：0\r\n")); }, 10s));
    EXPECT_TRUE(running());
    EXPECT_EQ(file_names(output).size(), 2u);
    EXPECT_FALSE(fs::exists(u8path(failed_folder())));
    EXPECT_FALSE(echo_has_shown(gbk("处理失败")));
    EXPECT_EQ(title_count(), 4);
    press_start();
    fs::remove(gbk_to_utf8(run) + "/ffmpeg");
}

// Another program holds the record's write lock, so the pass that has just moved its video waits
// for the record before it removes the clip. A stop pressed then, and a start right after it,
// still make the clip once: the new run begins when the stopped pass has let go of its clip, and
// finishes the delivery that the stop cut short instead of taking the clip again.
TEST_F(Pass, AStopWhileTheDeliveryWaitsForTheRecordMakesTheClipOnce)
{
    prepare_advert_clip();
    set_titles(gbk("甲\r\n乙\r\n丙\r\n丁"));
    make_clip(material + "/one.mp4", 0.3, "testsrc", "160x120");
    fs::last_write_time(gbk_to_utf8(material) + "/one.mp4", fs::file_time_type::clock::now() - 1min);
    press_start();
    // Taken once the run has its record open and its pass has begun: the delivery's record write
    // is the first to meet the lock.
    ASSERT_TRUE(wait_until([&] { return echo_has_shown(gbk("1/6准备素材：")); }, 60s)) << gbk_to_utf8(echo());
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(gbk_to_utf8(record_path()).c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // The video is in the output folder: the pass now waits for the record.
    const bool moved = wait_until([&] { return file_names(output).size() == 1; }, 60s);
    press_start(); // stop
    press_start(); // start again
    const bool worked_off
        = moved && wait_until([&] { return echo().ends_with(gbk("找到素材：0\r\n")); }, 60s);
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    ASSERT_TRUE(moved) << gbk_to_utf8(echo());
    EXPECT_TRUE(worked_off) << gbk_to_utf8(echo());
    EXPECT_EQ(file_names(output).size(), 1u);
    EXPECT_EQ(file_names(material), std::vector<std::string> {});
}

// Temporary files of a copy cut short by a killed program are removed when a run starts; those
// of a running program, links and other names stay.
TEST_F(Pass, AbandonedTemporaryFilesAreRemovedAtTheStartOfARun)
{
    const std::string b = gbk_to_utf8(bin);
    const std::string out = gbk_to_utf8(output);
    const std::string live = ".xq-" + std::to_string(::getpid()) + "-77777.tmp";
    write_bytes(b + "/.xq-2147483646-3.tmp", "left by a killed copy");
    write_bytes(out + "/.xq-2147483646-4.tmp", "left by a killed move");
    write_bytes(b + "/" + live, "being written");
    write_bytes(b + "/.xq-x.tmp", "not of that form");
    write_bytes(m_root.utf8() + "/target", "the user's");
    fs::create_symlink(m_root.utf8() + "/target", b + "/.xq-2147483646-5.tmp");
    set_titles(gbk("甲\r\n乙"));
    one_pass_start();
    EXPECT_FALSE(fs::exists(b + "/.xq-2147483646-3.tmp"));
    EXPECT_FALSE(fs::exists(out + "/.xq-2147483646-4.tmp"));
    EXPECT_TRUE(fs::exists(b + "/" + live));
    EXPECT_TRUE(fs::exists(b + "/.xq-x.tmp"));
    EXPECT_TRUE(fs::is_symlink(b + "/.xq-2147483646-5.tmp"));
    EXPECT_EQ(read_bytes(m_root.utf8() + "/target"), "the user's");
}

// An encode killed from outside (as the out-of-memory killer does) is tried once more before
// the clip counts as failed. A wrapper in the run folder ends the encode runs it is told to.
TEST_F(Pass, AnEncoderKilledFromOutsideIsTriedOnceMore)
{
    prepare_advert_clip();
    const std::string count = m_root.utf8() + "/encodes";
    const std::string ffmpeg = platform::find_in_path("ffmpeg");
    struct Row {
        const char* name;
        const char* ending; // what the wrapper does to an encode run it ends
        int ended_runs; // how many encode runs it ends
        bool made;
    };
    const std::vector<Row> rows = {
        { "killed once", "kill -KILL $$", 1, true },
        { "the real encoder stopped by SIGTERM once", "\"$f\" \"$@\" & c=$!; kill -TERM $c; wait $c; exit $?",
            1, true },
        { "killed every time", "kill -KILL $$", 100, false },
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string wrapper = gbk_to_utf8(run) + "/ffmpeg";
        {
            std::ofstream w(wrapper);
            w << "#!/bin/sh\nf='" << ffmpeg << "'\n"
              << "case \"$*\" in *'-s 1920x1080'*)\n"
              << "  echo x >> '" << count << "'\n"
              << "  if [ $(wc -l < '" << count << "') -le " << row.ended_runs << " ]; then " << row.ending
              << "; fi;;\n"
              << "esac\nexec \"$f\" \"$@\"\n";
        }
        fs::permissions(wrapper, fs::perms::owner_all);
        fs::remove(count);
        const std::string name = "c" + std::to_string(index) + ".mp4";
        make_clip(material + "/" + name, 0.3 + 0.1 * index++, "testsrc", "160x120");
        const size_t made = file_names(output).size();
        set_titles(gbk("甲\r\n乙"));
        run_until([&] { return file_names(material).empty() && echo().ends_with(gbk("找到素材：0\r\n")); });
        std::ifstream in(count);
        EXPECT_EQ(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'), 2);
        EXPECT_EQ(file_names(output).size(), made + (row.made ? 1 : 0));
        EXPECT_EQ(fs::exists(u8path(failed_folder() + "/" + name)), !row.made);
        fs::remove(wrapper);
    }
}

// Material that fails the probe (broken downloads) is set aside without ending the run: only
// failures with usable material count toward the three in a row.
TEST_F(Pass, BrokenDownloadsDoNotEndTheRun)
{
    prepare_advert_clip();
    const std::string mat = gbk_to_utf8(material);
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 4; ++i) {
        const std::string broken = mat + "/broken" + std::to_string(i) + ".mp4";
        write_bytes(broken, noise_bytes());
        fs::last_write_time(broken, now - std::chrono::minutes(10 - i));
    }
    make_clip(material + "/good.mp4", 0.3, "testsrc", "160x120");
    fs::last_write_time(mat + "/good.mp4", now - std::chrono::minutes(1));
    set_titles(gbk("甲\r\n乙"));
    press_start();
    ASSERT_TRUE(wait_until([&] { return file_names(output).size() == 1; }, 60s)) << gbk_to_utf8(echo());
    EXPECT_TRUE(running());
    EXPECT_EQ(file_names(failed_folder()).size(), 4u);
    EXPECT_FALSE(echo_has_shown(gbk("连续3次处理失败")));
}

// A clip that is a symbolic link is said once and passed over; the clip behind it stays as it
// is, and the next clip is made.
TEST_F(Pass, AClipThatIsALinkIsSaidOnceAndPassedOver)
{
    prepare_advert_clip();
    const std::string mat = gbk_to_utf8(material);
    const std::string elsewhere = m_root.utf8() + "/elsewhere.mp4";
    make_clip(utf8_to_gbk(elsewhere), 0.3, "testsrc", "160x120");
    const std::string before = read_bytes(elsewhere);
    fs::create_symlink(elsewhere, mat + "/link.mp4");
    const auto now = fs::file_time_type::clock::now();
    make_clip(material + "/good.mp4", 0.3, "testsrc", "160x120");
    fs::last_write_time(mat + "/good.mp4", now - std::chrono::minutes(1));
    set_titles(gbk("甲\r\n乙"));
    press_start();
    ASSERT_TRUE(wait_until([&] { return file_names(output).size() == 1; }, 60s)) << gbk_to_utf8(echo());
    // Passes after the one that said it: the line "找到素材：1" repeats.
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string text = echo();
            const size_t said = text.find(gbk("是符号链接"));
            return said != std::string::npos
                && text.find(gbk("找到素材：1\r\n找到素材：1\r\n"), said) != std::string::npos;
        },
        30s))
        << gbk_to_utf8(echo());
    EXPECT_EQ(times_shown(gbk("是符号链接")), 1);
    EXPECT_TRUE(fs::is_symlink(mat + "/link.mp4"));
    EXPECT_EQ(read_bytes(elsewhere), before);
}

// A pass that fails because the program is out of descriptors (a flood of connections held
// them) costs its clip nothing: the clip stays material, not in "处理失败", such failures do not
// count toward the three in a row, and once descriptors are free the clip is made. Three times
// the encode waits while the test takes every descriptor, so the next encoder run of the pass
// cannot start.
TEST_F(Pass, APassShortOfDescriptorsKeepsItsClip)
{
    prepare_advert_clip();
    install_pausing_encoder(gbk_to_utf8(run), m_root.utf8());
    const std::string hang = m_root.utf8() + "/hang";
    const std::string hanging = m_root.utf8() + "/hanging";
    const std::string next_hang = m_root.utf8() + "/hang.next";
    const std::string said = gbk("系统文件句柄不足，素材留在素材目录，稍后再处理：") + material + "/clip.mp4";
    write_bytes(hang, "-s 1920x1080");
    make_clip(material + "/clip.mp4", 0.3, "testsrc", "160x120");
    fs::last_write_time(gbk_to_utf8(material) + "/clip.mp4", fs::file_time_type::clock::now() - 1min);
    set_titles(gbk("甲\r\n乙"));
    press_start();
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(wait_until([&] { return fs::exists(hanging); }, 60s)) << gbk_to_utf8(echo());
        write_bytes(next_hang, "-s 1920x1080"); // put in place while no descriptor is free
        bool shown = false;
        const auto times_said = [&] {
            const std::string text = echo();
            int n = 0;
            for (size_t at = 0; (at = text.find(said, at)) != std::string::npos; at += said.size()) {
                ++n;
            }
            return n;
        };
        const int before = times_said();
        {
            DescriptorsHeld held;
            ASSERT_TRUE(held.full());
            fs::remove(hang); // the encode goes on; the pass's next encoder run finds no descriptor
            // Passes while the descriptors are held fail the same way (their probe cannot start).
            shown = wait_until([&] { return times_said() > before; }, 60s);
            if (i < 3) {
                fs::rename(next_hang, hang); // the next pass's encode waits again
            }
        }
        ASSERT_TRUE(shown) << gbk_to_utf8(echo());
        EXPECT_TRUE(fs::exists(u8path(material + "/clip.mp4")));
        EXPECT_FALSE(fs::exists(u8path(failed_folder())));
    }
    ASSERT_TRUE(wait_until(
        [&] { return file_names(output).size() == 1 && echo().ends_with(gbk("找到素材：0\r\n")); }, 60s))
        << gbk_to_utf8(echo());
    EXPECT_TRUE(running());
    press_start();
    EXPECT_TRUE(echo_has_shown(gbk("本次运行：制作视频1个，失败0个")));
    EXPECT_FALSE(echo_has_shown(gbk("连续3次处理失败")));
    EXPECT_EQ(file_names(material), std::vector<std::string> {});
    EXPECT_FALSE(fs::exists(u8path(failed_folder())));
    fs::remove(gbk_to_utf8(run) + "/ffmpeg");
}

} // namespace
} // namespace xq::test
