// The readers of the record on long records: records of 10,000 and 1,000,000 rows (passes and
// downloads, one a second back from now, written in one transaction), and for each the time to
// open the window "生产记录" and show its first screen (the first page of rows and the chart),
// the time to switch the chart to the last 30 days, the time of the status questions in the program itself,
// and of the real program's "xq_mv --status" started on a run folder holding the record. Median of a few
// rounds each; peak memory at the end.
//
// Usage: record_view_bench [rounds]   (default 5; offscreen)

#include "bench/bench_smoke.h"
#include "app/command_line.h"
#include "app/status_page.h"
#include "app/ui/production_window.h"
#include "app/ui/record_table_model.h"
#include "base/app_info.h"
#include "base/encoding.h"
#include "fs/file_ops.h"
#include "tests/support/child_program.h"
#include "tests/support/record_rows.h"
#include "tests/support/test_support.h"

#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTableView>
#include <QTemporaryDir>

#include <httplib.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

long peak_mb()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

} // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::vector<std::int64_t> sizes = xq::bench::smoke() ? std::vector<std::int64_t> { 1000 }
                                                               : std::vector<std::int64_t> { 10000, 1000000 };
    for (const std::int64_t rows : sizes) {
        QTemporaryDir dir;
        const std::string folder = dir.path().toStdString();
        const std::string record = folder + "/data/record.db";
        Clock::time_point start = Clock::now();
        xq::test::add_generated_rows(record, rows, QDateTime::currentDateTime());
        std::printf("%lld rows: record written in %.0f ms (%.1f MB)\n", static_cast<long long>(rows),
            ms_since(start), static_cast<double>(QFile(QString::fromStdString(record)).size()) / 1e6);

        std::vector<double> open_ms;
        std::vector<double> days_ms;
        for (int i = 0; i < rounds; ++i) {
            start = Clock::now();
            xq::ProductionWindow window(xq::gbk_path(record));
            window.show();
            window.table()->grab(); // the first screen painted
            QApplication::processEvents();
            open_ms.push_back(ms_since(start));
            start = Clock::now();
            window.chart_span()->setCurrentIndex(1);
            days_ms.push_back(ms_since(start));
        }
        std::printf("  window open, first screen:   %8.1f ms\n", median(open_ms));
        std::printf("  chart switched to 30 days:   %8.1f ms\n", median(days_ms));

        xq::set_run_folder(xq::gbk_path(folder));
        std::vector<double> status_ms;
        for (int i = 0; i < rounds; ++i) {
            start = Clock::now();
            std::string problem;
            const auto status = xq::production_status(problem);
            status_ms.push_back(ms_since(start));
            if (!status) {
                std::printf("  status failed: %s\n", xq::gbk_to_utf8(problem).c_str());
            }
        }
        std::printf("  status questions (in process): %6.1f ms\n", median(status_ms));

        const std::string exe = folder + "/xq_mv";
        QFile::copy(QString::fromStdString(xq::test::built_program()), QString::fromStdString(exe));
        std::vector<double> program_ms;
        for (int i = 0; i < rounds; ++i) {
            start = Clock::now();
            xq::test::ChildProgram child(
                { exe, "--status", "--json" }, {}, xq::test::ChildProgram::Output::captured);
            const int rc = child.wait(std::chrono::seconds(60));
            program_ms.push_back(ms_since(start));
            if (rc != 0) {
                std::printf("  xq_mv --status ended with %d\n", rc);
            }
        }
        std::printf("  xq_mv --status --json (whole program): %6.1f ms\n", median(program_ms));

        xq::StatusPage page;
        std::string problem;
        if (!page.start("", 0, problem)) {
            std::printf("  status page: %s\n", problem.c_str());
            continue;
        }
        httplib::Client client("127.0.0.1", page.port());
        for (const char* path : { "/", "/status.json" }) {
            std::vector<double> page_ms;
            for (int i = 0; i < rounds; ++i) {
                start = Clock::now();
                const auto answer = client.Get(path);
                page_ms.push_back(ms_since(start));
                if (!answer || answer->status != 200) {
                    std::printf("  status page %s did not answer\n", path);
                }
            }
            std::printf("  status page %-12s answered in %6.1f ms\n", path, median(page_ms));
        }
    }
    std::printf("peak memory: %ld MB\n", peak_mb());
    return 0;
}
