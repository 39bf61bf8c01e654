#pragma once
// A scaled night: the fake content platform serves feed pages of clips (some broken, some
// repeated by address, some named by their query and repeated under another signature, some
// repeated by content, a few with the title of an earlier one) while the download job fills
// the material folder and the fission job turns it into videos; the fission run is stopped and
// started again at random moments, another program holds the record's write lock for longer
// than the record waits, and once a second program is refused the run folder, runs fission
// from a run folder of its own on the same material and output folders and is killed with
// SIGKILL. Afterwards every clip served must be accounted for exactly once and the Trash must
// not have grown. Used by the soak test and by bench/soak_bench.

#include "fs/clip_record.h"
#include "fs/run_folder_lock.h"
#include "tests/download/content_platform.h"
#include "tests/fission/ui/fission_fixture.h"
#include "tests/support/child_program.h"

#include <QAbstractButton>
#include <QTreeWidget>
#include <QtTest/QTest>

#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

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
    // Called once the night's work is done and both buttons are released, while the platform
    // still holds what it held at `ready`: what the program holds then beyond that is its own.
    std::function<void()> settled;
};

struct SoakResult {
    int served = 0; // distinct clip bodies the platform gave out
    int made = 0; // finished videos in the output folder
    int failed = 0; // files in "处理失败"
    int duplicates = 0; // feed items or clips not made again (download rows "重复", "重复素材")
    int numbered = 0; // clips that found their title's name taken and got a number
    int left = 0; // clips still in the material folder
    int lost = 0; // served bodies found nowhere
    int made_twice = 0; // bodies that made more than one video
    std::uintmax_t trash_growth = 0;
    int list_clears = 0; // times the program emptied the download list at its limit of rows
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
        // The download list holds at most its limit of rows: after a page that takes it beyond,
        // the program empties it and numbers from 1 again. The rows it held are kept here as they
        // were at that moment, so that every item's row is counted however many rows the night has.
        if (auto* list = m_window.findChild<QTreeWidget*>(QString::fromUtf8(ctl::kDownloadList))) {
            m_list_reset = QObject::connect(
                list->model(), &QAbstractItemModel::modelAboutToBeReset, list, [this, list] {
                    for (int i = 0; i < list->topLevelItemCount(); ++i) {
                        const QTreeWidgetItem* row = list->topLevelItem(i);
                        m_cleared_rows.push_back({ row->text(1), row->text(2), row->text(3) });
                    }
                    ++m_list_clears;
                });
        }
    }
    ~Soak() { QObject::disconnect(m_list_reset); }
    Soak(const Soak&) = delete;
    Soak& operator=(const Soak&) = delete;

    SoakResult go()
    {
        SoakResult result;
        Controls& c = m_window.controls();
        const ClipFiles& files = clip_files();
        ClipServer clips;
        ContentPlatform platform(m_cert);

        // The program holds its run folder for its whole life: the second program must find it taken.
        if (take_run_folder_lock() != xq::platform::LockResult::taken) {
            result.problem = "the run folder cannot be locked";
            return result;
        }

        // The feed items: mostly clips of their own, every 4th named by its query
        // (/play/?video_id=N&token=...); every 9th broken, every 7th the address of an earlier
        // item under another token, every 10th an earlier query-named clip under another
        // signature with its parameters in another order, every 11th the bytes of an earlier
        // clip elsewhere, every 13th titled like the clip before it.
        std::vector<Clip> items;
        std::vector<std::string> bodies;
        std::set<std::string> distinct_bodies;
        std::vector<std::string> play_ids;
        std::string last_title;
        for (int i = 0; i < m_plan.clips; ++i) {
            const std::string token = std::to_string(m_random());
            if (i % 7 == 6 && !items.empty()) {
                const std::string url = resigned(items[static_cast<size_t>(i) / 2].url, token);
                items.push_back({ "repeat " + std::to_string(i), url, 9000000 });
                m_repeats.insert(url);
                continue;
            }
            if (i % 10 == 8 && !play_ids.empty()) {
                const std::string& id = play_ids[m_random() % play_ids.size()];
                const std::string url = clips.url(
                    "/play/?t=" + std::to_string(1700000000 + i) + "&video_id=" + id + "&token=" + token);
                items.push_back({ "again " + std::to_string(i), url, 9000000 });
                m_repeats.insert(url);
                continue;
            }
            std::string body;
            bool own_bytes = true;
            if (i % 9 == 4) {
                body = "not a video " + std::to_string(i) + std::string(5000, 'x');
            } else if (i % 11 == 10 && !bodies.empty()) {
                body = bodies[static_cast<size_t>(i) / 3];
                own_bytes = false;
            } else {
                body = distinct(i % 2 ? files.a : files.b, static_cast<unsigned>(i));
            }
            std::string url;
            if (i % 4 == 1) {
                const std::string id = std::to_string(5000 + i);
                clips.put("play/" + id, body);
                url = clips.url("/play/?video_id=" + id + "&token=" + token);
                play_ids.push_back(id);
            } else {
                const std::string name = "c" + std::to_string(i) + ".mp4";
                clips.put(name, body);
                url = clips.url("/clips/" + name) + "?token=" + token;
            }
            bodies.push_back(body);
            distinct_bodies.insert(sha256(body));
            const std::string title
                = i % 13 == 12 && !last_title.empty() ? last_title : "clip " + std::to_string(i);
            if (own_bytes) {
                last_title = title;
            }
            items.push_back({ title, url, 9000000 });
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
        std::thread holder;
        for (int stop = 0; stop < m_plan.stops; ++stop) {
            wait_until([] { return false; }, std::chrono::milliseconds(pause_ms(m_random)));
            press(ctl::kStart); // stop
            if (c.text(ctl::kStart) != gbk("开始制作")) {
                result.problem = "the stop press did not stop the run";
                break;
            }
            if (stop == 0) {
                holder = std::thread([this] { hold_record_write_lock(); });
            }
            if (stop == kill_at && !m_plan.self_exe.empty()) {
                result.problem = kill_second_program(std::chrono::milliseconds(pause_ms(m_random)));
                if (!result.problem.empty()) {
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
        if (holder.joinable()) {
            holder.join();
        }
        if (m_plan.settled) {
            m_plan.settled();
        }
        if (!m_hold_problem.empty() && result.problem.empty()) {
            result.problem = m_hold_problem;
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

    // One row of the download list: "标题", "地址", "下载".
    struct ListRow {
        QString title, address, mark;
    };

    // Every row the download list has held: those it held when the program emptied it, then
    // those it holds now.
    std::vector<ListRow> list_rows() const
    {
        std::vector<ListRow> rows = m_cleared_rows;
        auto* list = m_window.findChild<QTreeWidget*>(QString::fromUtf8(ctl::kDownloadList));
        for (int i = 0; list && i < list->topLevelItemCount(); ++i) {
            const QTreeWidgetItem* row = list->topLevelItem(i);
            rows.push_back({ row->text(1), row->text(2), row->text(3) });
        }
        return rows;
    }

    // Rows of the download list, over the night, whose "下载" cell holds its final mark.
    int download_rows() const
    {
        int rows = 0;
        for (const ListRow& row : list_rows()) {
            rows += !row.mark.isEmpty() && !row.mark.endsWith(QLatin1Char('%'));
        }
        return rows;
    }

    // `url` under a new signature: the token left out, the other parameters kept after it (so in
    // another order than a query-named address gives them).
    static std::string resigned(const std::string& url, const std::string& token)
    {
        const size_t query = url.find('?');
        std::string out = url.substr(0, query) + "?token=" + token;
        for (const QString& pair : QString::fromStdString(url.substr(query + 1)).split(QLatin1Char('&'))) {
            if (!pair.startsWith(QStringLiteral("token="))) {
                out += "&" + pair.toStdString();
            }
        }
        return out;
    }

    // Another program holds the record's write lock for longer than the record waits for it; the
    // program keeps its rows until it can write them. Runs on a thread of its own.
    void hold_record_write_lock()
    {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(gbk_to_utf8(record_path()).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr)
            != SQLITE_OK) {
            m_hold_problem = "the record cannot be opened to hold its lock";
        } else {
            sqlite3_busy_timeout(db, 30000);
            if (sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
                m_hold_problem
                    = std::string("the record's write lock cannot be taken: ") + sqlite3_errmsg(db);
            } else {
                std::this_thread::sleep_for(kRecordLockHeld);
                sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            }
        }
        sqlite3_close(db);
    }

    // A second program is started on the program's run folder, which it must be refused; it
    // then runs fission from a run folder of its own on the same material and output folders
    // and is killed after `after`. Returns what went wrong ("" when nothing did).
    std::string kill_second_program(std::chrono::milliseconds after)
    {
        // Its own run folder with the advert the program prepared.
        const std::string own_bin = m_second_run.utf8() + "/bin";
        std::error_code ec;
        fs::create_directories(own_bin, ec);
        for (const char* name : { "/a.ts", "/a.mp4" }) {
            fs::copy_file(
                gbk_to_utf8(m_run) + "/bin" + name, own_bin + name, fs::copy_options::overwrite_existing, ec);
            if (ec) {
                return "the advert cannot be copied for the second program: " + ec.message();
            }
        }
        ChildProgram child(
            { m_plan.self_exe, "--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_SoakChild.*" },
            { "XQ_SOAK_CHILD_RUN=" + gbk_to_utf8(m_run), "XQ_SOAK_CHILD_OWN_RUN=" + m_second_run.utf8(),
                "XQ_SOAK_CHILD_MATERIAL=" + gbk_to_utf8(m_material),
                "XQ_SOAK_CHILD_OUTPUT=" + gbk_to_utf8(m_output), "QT_QPA_PLATFORM=offscreen" },
            ChildProgram::Output::merged);
        if (!child.started()) {
            return "the second program did not start";
        }
        // Running once it has said so on its standard output.
        const bool running = child.read_until("fission started", std::chrono::seconds(60));
        if (running) {
            wait_until([] { return false; }, after);
        }
        child.kill();
        child.wait(std::chrono::seconds(10));
        if (child.output().find("run folder refused\n") == std::string::npos) {
            return "the second program was not refused the program's run folder: " + child.output();
        }
        if (!running) {
            return "the second program did not start its fission: " + child.output();
        }
        return {};
    }

    // The finished videos by the digest of the clip each was made from: the done passes of the
    // program's record and of the second program's, whose outputs exist, and a delivery the
    // kill cut short in the second program (its note names the video and the clip's digest).
    std::multiset<std::string> videos_by_clip(std::vector<double>& download_to_video_s, std::string& problem)
    {
        std::multiset<std::string> made_from;
        std::set<std::string> outputs;
        const std::string second_record = m_second_run.utf8() + "/data/record.db";
        for (const std::string& path : { gbk_to_utf8(record_path()), second_record }) {
            if (path == second_record && !fs::exists(path)) {
                continue;
            }
            sqlite3* db = nullptr;
            if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
                sqlite3_busy_timeout(db, 10000);
                sqlite3_stmt* st = nullptr;
                sqlite3_prepare_v2(db,
                    "SELECT p.sha256, p.output, (julianday(p.time) - (SELECT MIN(julianday(d.time)) FROM "
                    "downloads d "
                    "WHERE d.sha256 = p.sha256 AND d.result = 'done')) * 86400 FROM passes p WHERE p.result "
                    "= "
                    "'done'",
                    -1, &st, nullptr);
                if (!st) {
                    problem = "the record " + path + " cannot be read: " + sqlite3_errmsg(db);
                }
                while (st && sqlite3_step(st) == SQLITE_ROW) {
                    const std::string sha = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
                    const std::string out = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
                    if (fs::exists(fs::u8path(out)) && outputs.insert(out).second) {
                        made_from.insert(sha);
                        if (sqlite3_column_type(st, 2) != SQLITE_NULL) {
                            download_to_video_s.push_back(sqlite3_column_double(st, 2));
                        }
                    }
                }
                sqlite3_finalize(st);
            }
            sqlite3_close(db);
        }
        const std::string note = m_second_run.utf8() + "/bin/delivering.txt";
        if (fs::exists(note)) {
            // Fields separated by NUL bytes: tag, clip, its size and time, video, its size, digest, ...
            std::vector<std::string> fields;
            std::stringstream in(read_bytes(note));
            for (std::string field; std::getline(in, field, '\0');) {
                fields.push_back(field);
            }
            if (fields.size() > 6) {
                const std::string out = gbk_to_utf8(fields[4]);
                if (fs::exists(fs::u8path(out)) && outputs.insert(out).second) {
                    made_from.insert(fields[6]);
                }
            }
        }
        return made_from;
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

        // The videos, by the digest of the clip each was made from. Rows a held lock kept waiting
        // are written at the program's next write or check, at the latest when its jobs end and
        // close the record: until then the record names fewer videos than the output folder holds.
        std::multiset<std::string> made_from;
        wait_until(
            [&] {
                result.download_to_video_s.clear();
                made_from = videos_by_clip(result.download_to_video_s, result.problem);
                return static_cast<int>(made_from.size()) >= result.made;
            },
            std::chrono::seconds(30));
        // Repeats: the rows the download list marked "重复", and clips set aside as "重复素材".
        // An address fetched before (by its key: a new token, its parameters in another order) must
        // show "重复" and not have been fetched again.
        for (const ListRow& row : list_rows()) {
            const bool repeat = row.mark == QStringLiteral("重复");
            result.duplicates += repeat;
            result.numbered += row.title.endsWith(QStringLiteral("（1）"));
            if (!repeat && m_repeats.count(row.address.toStdString()) && result.problem.empty()) {
                result.problem = "an address fetched before was fetched again: " + row.address.toStdString();
            }
        }
        result.list_clears = m_list_clears;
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

    // Longer than the record's busy wait (a moment) and its last try at closing (5 s), in real time.
    static constexpr std::chrono::seconds kRecordLockHeld { 12 };

    MainWindow& m_window;
    std::string m_run, m_material, m_output, m_trash;
    const TestCertificate* m_cert;
    SoakPlan m_plan;
    std::mt19937 m_random;
    TempDir m_second_run; // the second program's own run folder
    std::set<std::string> m_repeats; // addresses of items that repeat an earlier one under a new signature
    std::string m_hold_problem; // set by the lock holder's thread, read after it has ended
    std::vector<ListRow> m_cleared_rows; // rows of the download list when the program emptied it
    int m_list_clears = 0;
    QMetaObject::Connection m_list_reset;
};

// The second program of the scenario: started on the program's run folder, it says whether
// it was refused ("run folder refused"); then fission from its own run folder
// (XQ_SOAK_CHILD_OWN_RUN) on the material and output folders the environment names, until it
// is killed. Returns false when it is not such a program.
inline bool run_soak_child()
{
    const char* run = std::getenv("XQ_SOAK_CHILD_RUN");
    const char* own_run = std::getenv("XQ_SOAK_CHILD_OWN_RUN");
    if (!run || !own_run) {
        return false;
    }
    set_time_scale(0.01);
    set_run_folder(utf8_to_gbk(run));
    const platform::LockResult shared = take_run_folder_lock();
    std::printf("run folder %s\n",
        shared == platform::LockResult::held_elsewhere ? "refused"
            : shared == platform::LockResult::taken    ? "taken"
                                                       : "unavailable");
    std::fflush(stdout);
    if (shared == platform::LockResult::taken) {
        return true; // two programs in one run folder: the scenario reports it
    }
    set_run_folder(utf8_to_gbk(own_run));
    if (take_run_folder_lock() != platform::LockResult::taken) {
        std::printf("own run folder not taken\n");
        std::fflush(stdout);
        return true;
    }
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
