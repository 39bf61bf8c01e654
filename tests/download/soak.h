#pragma once
// A scaled night: the fake content platform serves feed pages of clips (some broken, some
// repeated by address, some repeated by content) while the download job fills the material
// folder and the fission job turns it into videos; the fission run is stopped and started
// again at random moments, and once a second program running fission on the same folders is
// killed with SIGKILL. Afterwards every clip served must be accounted for exactly once and
// the Trash must not have grown. Used by the soak test and by bench/soak_bench.

#include "fs/clip_record.h"
#include "tests/download/content_platform.h"
#include "tests/support/child_program.h"

#include <sqlite3.h>

#include <functional>
#include <map>
#include <random>
#include <set>

namespace xq::test {

struct SoakPlan {
    int clips = 50; // feed items, repeats included
    int stops = 5; // stop presses during the run
    bool kill = true; // one second program killed with SIGKILL
    unsigned seed = 1;
    // The test program that runs the second program's fission (itself, with the child case).
    std::string self_exe;
    // Called once the platform holds every clip and page of the night, before the first press:
    // what the program takes from then on is the night's own.
    std::function<void()> ready;
};

struct SoakResult {
    int served = 0; // distinct clip bodies the platform gave out
    int made = 0; // finished videos in the output folder
    int failed = 0; // files in "处理失败"
    int duplicates = 0; // feed items or clips not made again (download rows "重复", "重复素材")
    int left = 0; // clips still in the material folder
    int lost = 0; // served bodies found nowhere
    int made_twice = 0; // bodies that made more than one video
    std::uintmax_t trash_growth = 0;
    std::vector<double> download_to_video_s; // per video: from its download to its delivery
    std::string problem; // what went wrong in the scenario itself ("" when it ran)
};

inline std::uintmax_t soak_tree_bytes(const std::string& utf8_folder)
{
    std::uintmax_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(utf8_folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code e2;
        if (it->is_regular_file(e2)) {
            total += it->file_size(e2);
        }
    }
    return total;
}

// Digests of the "*.mp4" files directly in a folder.
inline std::multiset<std::string> soak_digests(const std::string& gbk_folder)
{
    std::multiset<std::string> out;
    for (const std::string& name : file_names(gbk_folder)) {
        if (name.ends_with(".mp4")) {
            out.insert(sha256(read_bytes(gbk_to_utf8(gbk_folder) + "/" + name)));
        }
    }
    return out;
}

// The scenario, driven from the UI thread on a FissionWindow-like set of folders. `window`
// is the program's main window (the advert already prepared); `material`, `output`, `run` are
// local paths; `trash` the Trash folder (UTF-8).
class Soak {
public:
    Soak(MainWindow& window, const std::string& run, const std::string& material, const std::string& output,
        const std::string& trash, const TestCertificate* cert, const SoakPlan& plan)
        : m_window(window)
        , m_run(run)
        , m_material(material)
        , m_output(output)
        , m_trash(trash)
        , m_cert(cert)
        , m_plan(plan)
        , m_random(plan.seed)
    {
    }

    SoakResult go()
    {
        SoakResult result;
        Controls& c = m_window.controls();
        const ClipFiles& files = clip_files();
        ClipServer clips;
        ContentPlatform platform(m_cert);

        // The feed items: mostly clips of their own; every 9th broken, every 7th the address of an
        // earlier item with another token, every 11th the bytes of an earlier clip elsewhere.
        std::vector<Clip> items;
        std::vector<std::string> bodies;
        std::set<std::string> distinct_bodies;
        for (int i = 0; i < m_plan.clips; ++i) {
            const std::string token = "?token=" + std::to_string(m_random());
            if (i % 7 == 6 && !items.empty()) {
                std::string url = items[static_cast<size_t>(i) / 2].url;
                url = url.substr(0, url.find('?')) + token;
                items.push_back({ "repeat " + std::to_string(i), url, 9000000 });
                continue;
            }
            std::string body;
            if (i % 9 == 4) {
                body = "not a video " + std::to_string(i) + std::string(5000, 'x');
            } else if (i % 11 == 10 && !bodies.empty()) {
                body = bodies[static_cast<size_t>(i) / 3];
            } else {
                body = distinct(i % 2 ? files.a : files.b, static_cast<unsigned>(i));
            }
            const std::string name = "c" + std::to_string(i) + ".mp4";
            clips.put(name, body);
            bodies.push_back(body);
            distinct_bodies.insert(sha256(body));
            items.push_back({ "clip " + std::to_string(i), clips.url("/clips/" + name) + token, 9000000 });
        }
        // Pages of five items, each page asked for about every 0.1 s at the test time scale.
        for (size_t at = 0; at < items.size(); at += 5) {
            platform.queue_page(feed_page(std::vector<Clip>(items.begin() + static_cast<long>(at),
                items.begin() + static_cast<long>(std::min(items.size(), at + 5)))));
        }
        const size_t pages = (items.size() + 4) / 5;

        std::string titles;
        for (int i = 0; i < m_plan.clips * 2 + 10; ++i) {
            titles += gbk("夜") + std::to_string(i) + "\r\n";
        }
        c.set_text(ctl::kTitles, titles);
        c.set_text(ctl::kLimit, "100000");
        c.set_checked(ctl::kNameFromTitles, false);
        const std::uintmax_t trash_before = soak_tree_bytes(m_trash);
        if (m_plan.ready) {
            m_plan.ready();
        }

        press(ctl::kDownloadButton);
        press(ctl::kStart);
        std::uniform_int_distribution<int> pause_ms(300, 2500);
        const int kill_at = m_plan.kill ? m_plan.stops / 2 : -1;
        for (int stop = 0; stop < m_plan.stops; ++stop) {
            wait_until([] { return false; }, std::chrono::milliseconds(pause_ms(m_random)));
            press(ctl::kStart); // stop
            if (c.text(ctl::kStart) != gbk("开始制作")) {
                result.problem = "the stop press did not stop the run";
                break;
            }
            if (stop == kill_at && !m_plan.self_exe.empty()) {
                if (!kill_second_program(std::chrono::milliseconds(pause_ms(m_random)))) {
                    result.problem = "the second program did not start";
                    break;
                }
            }
            press(ctl::kStart); // start again
        }
        // Until every item has been fetched or passed over and the material folder is worked off.
        const bool settled = wait_until(
            [&] {
                return platform.requests() > pages && download_rows() >= static_cast<int>(items.size())
                    && c.text(ctl::kEcho).ends_with(gbk("找到素材：0\r\n"));
            },
            std::chrono::seconds(60 + 6 * m_plan.clips));
        if (!settled && result.problem.empty()) {
            result.problem
                = "the run did not work off the material folder: " + gbk_to_utf8(c.text(ctl::kEcho));
        }
        if (c.text(ctl::kStart) == gbk("停止制作")) {
            press(ctl::kStart);
        }
        if (c.text(ctl::kDownloadButton) == gbk("停止下载")) {
            press(ctl::kDownloadButton);
        }
        result.trash_growth = soak_tree_bytes(m_trash) - trash_before;
        account(result, distinct_bodies);
        return result;
    }

private:
    void press(const char* name)
    {
        QTest::mouseClick(m_window.findChild<QAbstractButton*>(QString::fromUtf8(name)), Qt::LeftButton);
    }

    // Rows of the download list whose "下载" cell holds its final mark.
    int download_rows()
    {
        auto* list = m_window.findChild<QTreeWidget*>(QString::fromUtf8(ctl::kDownloadList));
        int rows = 0;
        for (int i = 0; list && i < list->topLevelItemCount(); ++i) {
            const QString mark = list->topLevelItem(i)->text(3);
            rows += !mark.isEmpty() && !mark.endsWith(QLatin1Char('%'));
        }
        return rows;
    }

    // A second program runs fission on the same folders and is killed after `after`.
    bool kill_second_program(std::chrono::milliseconds after)
    {
        ChildProgram child(
            { m_plan.self_exe, "--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_SoakChild.*" },
            { "XQ_SOAK_CHILD_RUN=" + gbk_to_utf8(m_run), "XQ_SOAK_CHILD_MATERIAL=" + gbk_to_utf8(m_material),
                "XQ_SOAK_CHILD_OUTPUT=" + gbk_to_utf8(m_output), "QT_QPA_PLATFORM=offscreen" },
            ChildProgram::Output::captured);
        if (!child.started()) {
            return false;
        }
        // Running once it has said so on its standard output.
        const bool running = child.read_until("fission started", std::chrono::seconds(60));
        wait_until([] { return false; }, after);
        child.kill();
        child.wait(std::chrono::seconds(10));
        return running;
    }

    void account(SoakResult& result, const std::set<std::string>& distinct_bodies)
    {
        result.served = static_cast<int>(distinct_bodies.size());
        const auto in_material = soak_digests(m_material);
        const auto in_failed = soak_digests(m_material + "/" + gbk("处理失败"));
        const auto in_duplicates = soak_digests(m_material + "/" + gbk("重复素材"));
        result.failed = static_cast<int>(in_failed.size());
        result.left = static_cast<int>(in_material.size());
        result.made = static_cast<int>(file_names(m_output).size());

        // The videos, by the digest of the clip each was made from, from the record.
        std::multiset<std::string> made_from;
        std::map<std::string, double> downloaded_at;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(gbk_to_utf8(record_path()).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr)
            == SQLITE_OK) {
            sqlite3_busy_timeout(db, 10000);
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db,
                "SELECT p.sha256, p.output, (julianday(p.time) - (SELECT MIN(julianday(d.time)) FROM "
                "downloads d "
                "WHERE d.sha256 = p.sha256 AND d.result = 'done')) * 86400 FROM passes p WHERE p.result = "
                "'done'",
                -1, &st, nullptr);
            if (!st) {
                result.problem = std::string("the record cannot be read: ") + sqlite3_errmsg(db);
            }
            while (st && sqlite3_step(st) == SQLITE_ROW) {
                const std::string sha = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
                const std::string out = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
                if (fs::exists(fs::u8path(out))) {
                    made_from.insert(sha);
                    if (sqlite3_column_type(st, 2) != SQLITE_NULL) {
                        result.download_to_video_s.push_back(sqlite3_column_double(st, 2));
                    }
                }
            }
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        // Repeats: the rows the download list marked "重复", and clips set aside as "重复素材".
        auto* list = m_window.findChild<QTreeWidget*>(QString::fromUtf8(ctl::kDownloadList));
        for (int i = 0; list && i < list->topLevelItemCount(); ++i) {
            result.duplicates += list->topLevelItem(i)->text(3) == QStringLiteral("重复");
        }
        result.duplicates += static_cast<int>(in_duplicates.size());
        if (static_cast<int>(made_from.size()) != result.made && result.problem.empty()) {
            result.problem = "the record names " + std::to_string(made_from.size())
                + " videos, the output folder holds " + std::to_string(result.made);
        }
        for (const std::string& sha : distinct_bodies) {
            const size_t videos = made_from.count(sha);
            const size_t places = videos + in_material.count(sha) + in_failed.count(sha);
            if (places == 0) {
                ++result.lost;
            }
            if (videos > 1 || places > 1) {
                ++result.made_twice;
            }
        }
    }

    MainWindow& m_window;
    std::string m_run, m_material, m_output, m_trash;
    const TestCertificate* m_cert;
    SoakPlan m_plan;
    std::mt19937 m_random;
};

// The second program of the scenario: fission on the folders the environment names, until it
// is killed. Returns false when it is not such a program.
inline bool run_soak_child()
{
    const char* run = std::getenv("XQ_SOAK_CHILD_RUN");
    if (!run) {
        return false;
    }
    set_time_scale(0.01);
    set_run_folder(utf8_to_gbk(run));
    MainWindow window;
    window.initialize();
    wait_until([&] { return window.controls().text(ctl::kEcho).starts_with(gbk("组件正常，请放心使用。")); },
        std::chrono::seconds(30));
    window.controls().set_text(ctl::kSaveFolder, utf8_to_gbk(std::getenv("XQ_SOAK_CHILD_MATERIAL")));
    window.controls().set_text(ctl::kOutput, utf8_to_gbk(std::getenv("XQ_SOAK_CHILD_OUTPUT")));
    window.controls().set_text(ctl::kPrefix, gbk("后_"));
    window.controls().set_checked(ctl::kGpu, false);
    std::string titles;
    for (int i = 0; i < 50; ++i) {
        titles += gbk("杀") + std::to_string(i) + "\r\n";
    }
    window.controls().set_text(ctl::kTitles, titles);
    QTest::mouseClick(window.findChild<QAbstractButton*>(QString::fromUtf8(ctl::kStart)), Qt::LeftButton);
    std::printf("fission started\n");
    std::fflush(stdout);
    wait_until([] { return false; }, std::chrono::seconds(600));
    return true;
}

} // namespace xq::test
