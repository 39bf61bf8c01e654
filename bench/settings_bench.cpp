// Save and restore of a window shaped like the main window (5 check boxes, 7 edit boxes, the
// category combo box with 22 items) whose title list holds 10,000 lines. Prints the median
// time of a save and of a restore into a fresh window, the time of the file part alone
// (reading the file and decoding every value, without widgets), the file size and the
// program's peak memory before and after.
//
// Usage: settings_bench [rounds]   (default 20)

#include "base/control_names.h"
#include "base/encoding.h"
#include "base/ui/control_set.h"
#include "fs/file_ops.h"
#include "fs/ini_file.h"
#include "fs/settings_store.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The figure is the highest resident size so far, which Linux gives in KiB; it never falls, so
// each reading includes whatever peaked before it.
long peak_kb()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy, so the caller's samples keep their order. An even count gives the upper of
// the two middle values: 20 rounds read index 10, the 11th smallest. The vector must not be empty.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The widgets are children of `window`, which deletes them. `set` is declared after it because it
// takes its address, and so is destroyed first, while the widgets still exist.
struct Window {
    QWidget window;
    xq::ControlSet set { &window };

    template <typename T> T* add(const char* name)
    {
        auto* w = new T(&window);
        w->setObjectName(QString::fromUtf8(name));
        set.add(w);
        return w;
    }

    // The main window's settings keys, in the file's order.
    Window()
    {
        using namespace xq::ctl;
        add<QCheckBox>(kNameFromTitles);
        add<QCheckBox>(kTranscode)->setChecked(true);
        add<QCheckBox>(kHighQuality)->setChecked(true);
        add<QCheckBox>(kGpu);
        add<QCheckBox>(kAutoDownload);
        add<QLineEdit>(kPrefix)->setText(QStringLiteral("【精选】"));
        add<QLineEdit>(kLimit)->setText(QStringLiteral("10"));
        add<QPlainTextEdit>(kTitles);
        add<QLineEdit>(kOutput)->setText(QStringLiteral("/home/user/成品"));
        add<QPlainTextEdit>(kEcho);
        add<QLineEdit>(kAdvert)->setText(QStringLiteral("/home/user/广告.mp4"));
        add<QLineEdit>(kSaveFolder)->setText(QStringLiteral("/home/user/素材"));
        add<QComboBox>(kCategory);
    }
};

} // namespace

int main(int argc, char** argv)
{
    // The final 0 keeps a platform already chosen in the environment. This has to come before
    // QApplication, which picks the platform when it is constructed.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    // Text that is not a number becomes 0 and is raised to 1, so the medians have at least one
    // sample.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;

    // Each line holds double quotes and ends in CR LF, so the saved value has to carry both
    // through the file and back unchanged.
    std::string titles;
    for (int i = 0; i < 10000; ++i) {
        titles
            += xq::gbk("第") + std::to_string(i) + xq::gbk("个标题：今天的美食\"推荐\"与生活小技巧") + "\r\n";
    }
    std::string echo;
    for (int i = 0; i < 50; ++i) {
        echo += xq::gbk("裂变完成 第") + std::to_string(i) + xq::gbk("个视频\r\n");
    }

    QTemporaryDir dir;
    const std::string path = xq::utf8_to_gbk(dir.path().toStdString()) + "/liebian.ini";
    // Read after QApplication and the texts exist but before the first window, so the baseline
    // already includes them.
    const long peak_start = peak_kb();

    Window source;
    // Only the source window gets these items; the category box of each fresh window starts empty.
    // The cast relies on the constructor having added a QComboBox under this name.
    for (int i = 0; i < 22; ++i) {
        auto* combo = static_cast<QComboBox*>(source.set.find(xq::ctl::kCategory));
        combo->addItem(QStringLiteral("分类") + QString::number(i), 0);
    }
    source.set.set_edit_text(xq::ctl::kTitles, titles);
    source.set.set_edit_text(xq::ctl::kEcho, echo);
    const long peak_window = peak_kb();

    std::vector<double> save_ms;
    std::vector<double> restore_ms;
    std::vector<double> file_ms;
    // Stays false once any round's comparison fails, so a later good round cannot hide a bad one.
    bool whole = true;
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        if (!xq::save_control_states(source.set, path, "")) {
            std::fprintf(stderr, "save failed\n");
            return 1;
        }
        save_ms.push_back(ms_since(start));

        // Built before the clock restarts, so creating widgets is not counted as restoring. A new
        // window each round also means its title list can only have come from this round's file.
        auto fresh = std::make_unique<Window>();
        start = Clock::now();
        xq::restore_control_states(fresh->set, path);
        restore_ms.push_back(ms_since(start));
        whole = whole && fresh->set.edit_text(xq::ctl::kTitles) == titles;

        // Loads the whole file but decodes only the title list. Comparing this value separately
        // from the widget's text tells a fault in the file part from one in the restore.
        start = Clock::now();
        xq::IniFile ini;
        ini.load(path);
        const std::string value
            = xq::decode_edit_value(ini.value(xq::gbk("编辑框"), xq::gbk(xq::ctl::kTitles)));
        file_ms.push_back(ms_since(start));
        whole = whole && value == titles;
    }
    std::string bytes;
    xq::read_file(path, bytes);

    std::printf("settings_bench: window like the main window, title list of 10000 lines (%zu bytes)\n",
        titles.size());
    std::printf("  rounds                          %d\n", rounds);
    std::printf("  settings file                   %zu bytes\n", bytes.size());
    std::printf("  save (median)                   %.2f ms\n", median(save_ms));
    std::printf("  restore into fresh window       %.2f ms\n", median(restore_ms));
    std::printf("  read + decode title list only   %.2f ms\n", median(file_ms));
    std::printf("  peak memory at start            %ld KB\n", peak_start);
    std::printf("  peak memory with window filled  %ld KB\n", peak_window);
    std::printf("  peak memory after all rounds    %ld KB\n", peak_kb());
    std::printf("  title list came back whole      %s\n", whole ? "yes" : "NO");
    // A title list that came back changed in any round makes the exit status 1, whatever the
    // timings.
    return whole ? 0 : 1;
}
