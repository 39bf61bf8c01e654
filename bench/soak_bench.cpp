// A scaled night of 200 feed items (broken clips, repeated addresses, clips named by their query
// and repeated under another signature, repeated bytes and repeated titles among them)
// downloaded and made into videos at the test time scale, with five stops of the fission run at
// random moments, the record's write lock held by another program for 12 s, and one second
// program (refused the run folder, working from its own) killed with SIGKILL. Prints the clips
// served, videos made, clips in "处理失败", repeats skipped, clips numbered beside a namesake,
// clips lost (must be 0), Trash growth in bytes (must be 0), the program's resident memory and
// its heap (in use, and held from the system) at the start (the night's clips and pages made
// and served) and at the end (the night's work done, the platform still holding them), the
// resident memory by kind of mapping at both, the echo box's lines, the download list's rows and
// SQLite's memory at the end, the figures once the heap's free memory is given back, and the
// median time from a clip's download to its finished video.
//
// Usage: soak_bench [items] [seed] [default-heap]   (default 200 and 1; needs ffmpeg). The heap
// is set up as the program sets it up (platform::keep_heap_small) unless "default-heap" is given,
// which measures the C library's own settings for comparison.

#include "platform/memory.h"
#include "tests/download/ui/soak.h"

#include <QApplication>
#include <QTreeWidget>

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

long rss_kib()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

// The heap in KiB: in use (allocated and not freed) and held (taken from the system, freed
// memory kept for reuse included); -1 where the C library does not say.
struct HeapKib {
    long in_use = -1, held = -1;
};
HeapKib heap_kib()
{
#if defined(__GLIBC__)
    const struct mallinfo2 m = mallinfo2();
    return { static_cast<long>((m.uordblks + m.hblkhd) / 1024),
        static_cast<long>((m.arena + m.hblkhd) / 1024) };
#else
    return {};
#endif
}

// Resident KiB by kind of mapping (/proc/self/smaps): the heap, anonymous memory (thread stacks
// of 8 MiB reservations apart, other large and small mappings), the program's and its
// libraries' file pages, and the rest. Growth in "heap" or "anon" is the program's memory;
// growth in "files" is code and data pages of libraries touched for the first time.
std::map<std::string, long> rss_by_kind()
{
    std::map<std::string, long> kinds;
    std::ifstream in("/proc/self/smaps");
    std::string kind;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16
            && line.find(':') > line.find(' ')) {
            std::istringstream fields(line);
            std::string range, perms, offset, device, inode, name;
            fields >> range >> perms >> offset >> device >> inode;
            std::getline(fields >> std::ws, name);
            const size_t dash = range.find('-');
            const unsigned long long from = std::strtoull(range.substr(0, dash).c_str(), nullptr, 16);
            const unsigned long long to = std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16);
            const unsigned long long kib = (to - from) / 1024;
            if (name == "[heap]") {
                kind = "heap";
            } else if (name.empty()) {
                kind = kib == 8188 || kib == 8192 ? "anon: 8 MiB (thread stacks)"
                    : kib >= 1024                 ? "anon: 1 MiB and more"
                                                  : "anon: smaller";
            } else if (name[0] == '/') {
                kind = name.find(".so") != std::string::npos ? "files: libraries" : "files: other";
            } else {
                kind = "other " + name.substr(0, name.find_first_of(" :"));
            }
        } else if (line.rfind("Rss:", 0) == 0) {
            kinds[kind] += std::atol(line.c_str() + 4);
        }
    }
    return kinds;
}

// With XQ_SOAK_SMAPS set to a folder, a copy of /proc/self/smaps goes there as `name`.
void keep_smaps(const char* name)
{
    const char* folder = std::getenv("XQ_SOAK_SMAPS");
    if (folder == nullptr || *folder == '\0') {
        return;
    }
    std::ifstream in("/proc/self/smaps");
    std::ofstream out(std::string(folder) + "/" + name);
    out << in.rdbuf();
}

void print_kinds(const std::map<std::string, long>& start, const std::map<std::string, long>& end)
{
    std::map<std::string, long> all = start;
    for (const auto& [kind, kib] : end) {
        all.emplace(kind, 0);
    }
    std::printf("RSS by mapping (KiB, start -> end):\n");
    for (const auto& [kind, kib] : all) {
        const auto s = start.find(kind);
        const auto e = end.find(kind);
        const long a = s == start.end() ? 0 : s->second;
        const long b = e == end.end() ? 0 : e->second;
        std::printf("  %-32s %8ld -> %8ld (%+ld)\n", kind.c_str(), a, b, b - a);
    }
}

} // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): a failing benchmark ends with the text of what it threw
int main(int argc, char** argv)
{
    using namespace xq;
    using namespace xq::test;
    const bool default_heap = argc > 3 && std::string(argv[3]) == "default-heap";
    if (!default_heap) {
        platform::keep_heap_small();
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (run_soak_child()) {
        return 0;
    }
    SoakPlan plan;
    plan.clips = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    plan.seed = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 1;
    plan.self_exe = QCoreApplication::applicationFilePath().toStdString();

    set_time_scale(0.01);
    TempDir root;
    fs::create_directories(root.utf8() + "/xdg");
    setenv("XDG_DATA_HOME", (root.utf8() + "/xdg").c_str(), 1);
    const std::string run = root.path("run");
    const std::string material = root.path(gbk("素材"));
    const std::string output = root.path(gbk("成品"));
    for (const auto& folder : { run, material, output }) {
        fs::create_directories(u8path(folder));
    }
    set_run_folder(run);
    TestCertificate cert = make_test_certificate(root);
    set_test_ca_file(cert.cert_file);

    auto window = std::make_unique<MainWindow>();
    window->initialize();
    Controls& c = window->controls();
    if (!wait_until(
            [&] { return c.text(ctl::kEcho) == gbk("组件正常，请放心使用。"); }, std::chrono::seconds(30))) {
        std::fprintf(stderr, "soak_bench: no encoder\n");
        return 1;
    }
    c.set_text(ctl::kSaveFolder, material);
    c.set_text(ctl::kOutput, output);
    c.set_text(ctl::kPrefix, gbk("夜_"));
    c.set_checked(ctl::kGpu, false);
    const std::string advert = root.path("advert.mp4");
    make_clip(advert, 0.5, "smptebars");
    c.set_text(ctl::kAdvert, advert);
    QTest::mouseClick(
        window->findChild<QAbstractButton*>(QString::fromUtf8(ctl::kPrepareAdvert)), Qt::LeftButton);
    if (!wait_until([&] { return c.text(ctl::kEcho).ends_with(gbk("广告编码完成，可以开始生成视频了。")); },
            std::chrono::seconds(120))) {
        std::fprintf(stderr, "soak_bench: advert not prepared\n");
        return 1;
    }
    clip_files(); // made before the clock starts

    const long rss_before = rss_kib();
    long rss_start = 0;
    HeapKib heap_start;
    std::map<std::string, long> kinds_start;
    plan.ready = [&] {
        rss_start = rss_kib();
        heap_start = heap_kib();
        kinds_start = rss_by_kind();
        keep_smaps("smaps-start");
    };
    // The end is measured while the platform still holds the night's clips and pages, as at the
    // start (they go when the night is over), once the jobs' threads have had time to end.
    long rss_end = 0;
    HeapKib heap_end;
    std::map<std::string, long> kinds_end;
    long lines = -1;
    int rows = -1;
    long sqlite_now = -1;
    long sqlite_most = -1;
    long rss_given_back = 0;
    HeapKib heap_given_back;
    std::map<std::string, long> kinds_given_back;
    plan.settled = [&] {
        wait_until([] { return false; }, std::chrono::seconds(1));
        rss_end = rss_kib();
        heap_end = heap_kib();
        kinds_end = rss_by_kind();
        keep_smaps("smaps-end");
#if defined(__GLIBC__)
        if (const char* folder = std::getenv("XQ_SOAK_SMAPS"); folder != nullptr && *folder != '\0') {
            if (FILE* out = std::fopen((std::string(folder) + "/malloc-info-end").c_str(), "w")) {
                malloc_info(0, out);
                std::fclose(out);
            }
        }
#endif
        // What the visible texts hold (bounded by the echo box's and the list's limits), what
        // SQLite holds, and the heap once its free memory is given back: the rest is in use.
        const std::string echo = c.text(ctl::kEcho);
        lines = static_cast<long>(std::count(echo.begin(), echo.end(), '\n'));
        const auto* list = window->findChild<QTreeWidget*>(QString::fromUtf8(ctl::kDownloadList));
        rows = list ? list->topLevelItemCount() : -1;
        sqlite_now = static_cast<long>(sqlite3_memory_used() / 1024);
        sqlite_most = static_cast<long>(sqlite3_memory_highwater(0) / 1024);
        platform::give_back_free_memory();
        rss_given_back = rss_kib();
        heap_given_back = heap_kib();
        kinds_given_back = rss_by_kind();
    };
    const auto t0 = std::chrono::steady_clock::now();
    Soak night(*window, run, material, output, root.utf8() + "/xdg/Trash", &cert, plan);
    SoakResult r = night.go();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long rss_after = rss_kib();
    const HeapKib heap_after = heap_kib();

    std::sort(r.download_to_video_s.begin(), r.download_to_video_s.end());
    const double median
        = r.download_to_video_s.empty() ? -1 : r.download_to_video_s[r.download_to_video_s.size() / 2];
    std::printf("soak: %d feed items, seed %u, %.0f s\n", plan.clips, plan.seed, wall);
    std::printf("clips served (distinct bodies): %d\n", r.served);
    std::printf("videos made: %d\n", r.made);
    std::printf("in 处理失败: %d\n", r.failed);
    std::printf("repeats skipped: %d\n", r.duplicates);
    std::printf("numbered beside a namesake: %d\n", r.numbered);
    std::printf("left in the material folder: %d\n", r.left);
    std::printf("lost: %d (must be 0)\n", r.lost);
    std::printf("made twice: %d (must be 0)\n", r.made_twice);
    std::printf("Trash growth: %ju bytes (must be 0)\n", r.trash_growth);
    std::printf("heap: %s\n", default_heap ? "the C library's defaults" : "as the program sets it up");
    std::printf("RSS before the night's clips: %ld KiB, at start: %ld KiB, at end: %ld KiB\n", rss_before,
        rss_start, rss_end);
    std::printf("heap in use at start: %ld KiB, at end: %ld KiB; held from the system at start: %ld KiB, "
                "at end: %ld KiB\n",
        heap_start.in_use, heap_end.in_use, heap_start.held, heap_end.held);
    print_kinds(kinds_start, kinds_end);
    std::printf("at end: echo box %ld lines, download list %d rows (emptied %d times at its limit of rows); "
                "SQLite holds %ld KiB (most: %ld KiB)\n",
        lines, rows, r.list_clears, sqlite_now, sqlite_most);
    const auto heap_rss = [](const std::map<std::string, long>& kinds) {
        const auto it = kinds.find("heap");
        return it == kinds.end() ? 0L : it->second;
    };
    std::printf(
        "at end, free memory given back: RSS %ld KiB, heap mapping %ld KiB, heap in use %ld KiB, held "
        "%ld KiB\n",
        rss_given_back, heap_rss(kinds_given_back), heap_given_back.in_use, heap_given_back.held);
    std::printf("once the platform's clips and pages are gone: RSS %ld KiB, heap in use %ld KiB\n", rss_after,
        heap_after.in_use);
    std::printf("median download-to-video: %.0f s (record times, whole seconds)\n", median);
    if (!r.problem.empty()) {
        std::printf("problem: %s\n", r.problem.c_str());
    }
    stop_all_jobs(std::chrono::seconds(5));
    window.reset();
    set_test_ca_file("");
    return r.lost == 0 && r.trash_growth == 0 && r.problem.empty() ? 0 : 1;
}
