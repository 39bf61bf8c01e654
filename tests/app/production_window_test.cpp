// The window "生产记录" on real record files, offscreen: its first rows, the filters, the
// chart's values, the CSV's bytes, the folder a double click opens, and a million rows read a
// page at a time.
#include "app/ui/main_window.h"
#include "app/ui/production_window.h"
#include "app/ui/record_table_model.h"
#include "base/app_info.h"
#include "base/encoding.h"
#include "base/job.h"
#include "fs/file_ops.h"
#include "tests/support/record_rows.h"
#include "tests/support/test_support.h"

#include <QAbstractBarSeries>
#include <QBarCategoryAxis>
#include <QBarSet>
#include <QChart>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <filesystem>

namespace xq {
namespace {

using test::RecordRow;

QString u8(const char* text)
{
    return QString::fromUtf8(text);
}

// The start of the current hour and of two hours before it, as the record writes times.
std::string hour_time(int hours_back, const char* minutes)
{
    const QDateTime now = QDateTime::currentDateTime();
    return QDateTime(now.date(), QTime(now.time().hour(), 0))
               .addSecs(-3600LL * hours_back)
               .toString(QStringLiteral("yyyy-MM-dd HH:"))
               .toStdString()
        + minutes;
}

class ProductionWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        record = dir.utf8() + "/data/record.db";
        video_folder = dir.utf8() + "/成品";
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(video_folder)));
        test::write_bytes(video_folder + "/v1.mp4", "video");
        // Newest first: a pass with a title holding a comma and quotation marks, a failed
        // download, a duplicate, and a pass two hours before.
        rows = {
            { true, hour_time(0, "40:00"), kResultDone, 12.5, "/m/a.mp4", "标题,带\"引号\"",
                video_folder + "/v1.mp4", "" },
            { false, hour_time(0, "30:00"), kResultFailed, 2, "http://127.0.0.1:9/v.mp4", "下载", "",
                "连接失败\n重试3次" },
            { true, hour_time(0, "20:00"), kResultDuplicate, 0.5, "/m/b.mp4", "", "", "重复素材" },
            { true, hour_time(0, "10:00"), kResultDone, 7.5, "/m/c.mp4", "", "/gone/v2.mp4", "" },
            { true, hour_time(2, "05:00"), kResultFailed, 3, "/m/d.mp4", "", "", "编码失败" },
        };
        test::add_record_rows(record, rows);
    }
    void TearDown() override
    {
        set_folder_opener({});
        set_save_path_asker({});
    }

    test::TempDir dir;
    std::string record;
    std::string video_folder;
    std::vector<RecordRow> rows;
};

TEST_F(ProductionWindowTest, ShowsTheNewestRowsAndFiltersThem)
{
    ProductionWindow window(gbk_path(record));
    window.show();
    EXPECT_EQ(window.windowTitle(), u8("生产记录"));
    RecordTableModel& model = *window.model();
    const char* const titles[] = { "时间", "类型", "素材", "标题", "成品", "用时(秒)", "结果", "原因" };
    ASSERT_EQ(model.columnCount(), 8);
    for (int column = 0; column < 8; ++column) {
        EXPECT_EQ(model.headerData(column, Qt::Horizontal).toString(), u8(titles[column]));
    }
    ASSERT_EQ(model.rowCount(), 5);
    const auto cell = [&](int row, int column) { return model.index(row, column).data().toString(); };
    EXPECT_EQ(cell(0, RecordTableModel::time), QString::fromStdString(rows[0].time));
    EXPECT_EQ(cell(0, RecordTableModel::kind), u8("制作"));
    EXPECT_EQ(cell(0, RecordTableModel::title), u8("标题,带\"引号\""));
    EXPECT_EQ(cell(0, RecordTableModel::seconds), u8("12.5"));
    EXPECT_EQ(cell(0, RecordTableModel::result), u8("成功"));
    EXPECT_EQ(cell(1, RecordTableModel::kind), u8("下载"));
    EXPECT_EQ(cell(1, RecordTableModel::source), u8("http://127.0.0.1:9/v.mp4"));
    EXPECT_EQ(cell(1, RecordTableModel::result), u8("失败"));
    EXPECT_EQ(cell(2, RecordTableModel::result), u8("重复"));

    const struct {
        int result; // the combo box's choice: 全部, 成功, 失败, 重复
        int day; // 0 every day, 1 today
        std::vector<size_t> shown; // indexes into rows
    } cases[] = {
        { 2, 0, { 1, 4 } },
        { 1, 0, { 0, 3 } },
        { 3, 0, { 2 } },
        { 0, 0, { 0, 1, 2, 3, 4 } },
    };
    ASSERT_EQ(window.result_filter()->itemText(2), u8("失败"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        window.result_filter()->setCurrentIndex(c.result);
        window.day_filter()->setCurrentIndex(c.day);
        ASSERT_EQ(model.rowCount(), static_cast<int>(c.shown.size()));
        for (size_t i = 0; i < c.shown.size(); ++i) {
            EXPECT_EQ(cell(static_cast<int>(i), RecordTableModel::time),
                QString::fromStdString(rows[c.shown[i]].time));
        }
    }
    // A day without rows.
    window.day_filter()->setCurrentIndex(29);
    EXPECT_EQ(model.rowCount(), 0);
    window.day_filter()->setCurrentIndex(0);

    // A row written meanwhile comes at the top at the next look.
    test::add_record_rows(
        record, { { true, hour_time(0, "50:00"), kResultDone, 1, "/m/new.mp4", "", "", "" } });
    window.refresh();
    ASSERT_EQ(model.rowCount(), 6);
    EXPECT_EQ(cell(0, RecordTableModel::source), u8("/m/new.mp4"));
    EXPECT_EQ(cell(1, RecordTableModel::time), QString::fromStdString(rows[0].time));
}

TEST_F(ProductionWindowTest, TheChartCountsEachHourAndDay)
{
    ProductionWindow window(gbk_path(record));
    const auto sets = [&] {
        const QList<QAbstractSeries*> series = window.chart()->series();
        EXPECT_EQ(series.size(), 1);
        return static_cast<QAbstractBarSeries*>(series.front())->barSets();
    };
    QList<QBarSet*> bars = sets();
    ASSERT_EQ(bars.size(), 3);
    EXPECT_EQ(bars[0]->label(), u8("成功"));
    EXPECT_EQ(bars[1]->label(), u8("失败"));
    EXPECT_EQ(bars[2]->label(), u8("重复"));
    const struct {
        int span; // 0 hours, 1 days
        int buckets;
        int bucket;
        double made, failed, duplicates;
    } cases[] = {
        { 0, 24, 23, 2, 0, 1 }, // this hour: the failed download is no video
        { 0, 24, 22, 0, 0, 0 }, { 0, 24, 21, 0, 1, 0 }, // two hours before
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bucket);
        window.chart_span()->setCurrentIndex(c.span);
        bars = sets();
        ASSERT_EQ(bars[0]->count(), c.buckets);
        EXPECT_EQ(bars[0]->at(c.bucket), c.made);
        EXPECT_EQ(bars[1]->at(c.bucket), c.failed);
        EXPECT_EQ(bars[2]->at(c.bucket), c.duplicates);
    }
    auto* hours = qobject_cast<QBarCategoryAxis*>(window.chart()->axes(Qt::Horizontal).front());
    ASSERT_TRUE(hours);
    EXPECT_EQ(hours->categories().back(), QDateTime::currentDateTime().toString(QStringLiteral("HH")));
    EXPECT_EQ(window.average_label()->text(), u8("制作视频2个，平均每个视频用时10.0秒"));
    // The rows two hours back may be yesterday's: the days count the whole record.
    window.chart_span()->setCurrentIndex(1);
    bars = sets();
    ASSERT_EQ(bars[0]->count(), 30);
    double made = 0;
    double failed = 0;
    for (int i = 0; i < 30; ++i) {
        made += bars[0]->at(i);
        failed += bars[1]->at(i);
    }
    EXPECT_EQ(made, 2);
    EXPECT_EQ(failed, 1);
}

TEST_F(ProductionWindowTest, ExportsTheFilteredRowsAsCsv)
{
    ProductionWindow window(gbk_path(record));
    const std::string file = dir.utf8() + "/导出.csv";
    set_save_path_asker([&](QWidget*) { return QString::fromStdString(file); });
    window.result_filter()->setCurrentIndex(0);
    window.findChild<QPushButton*>(u8("按钮_导出CSV"))->click();
    const std::string header = "\xEF\xBB\xBF时间,类型,素材,标题,成品,用时(秒),结果,原因\r\n";
    const std::string all = header + rows[0].time + ",制作,/m/a.mp4,\"标题,带\"\"引号\"\"\"," + video_folder
        + "/v1.mp4,12.5,成功,\r\n" + rows[1].time
        + ",下载,http://127.0.0.1:9/v.mp4,下载,,2.0,失败,\"连接失败\n重试3次\"\r\n" + rows[2].time
        + ",制作,/m/b.mp4,,,0.5,重复,重复素材\r\n" + rows[3].time
        + ",制作,/m/c.mp4,,/gone/v2.mp4,7.5,成功,\r\n" + rows[4].time
        + ",制作,/m/d.mp4,,,3.0,失败,编码失败\r\n";
    EXPECT_EQ(test::read_bytes(file), all);
    // With a filter, the rows it selects; nothing is left beside the file.
    window.result_filter()->setCurrentIndex(3);
    ASSERT_TRUE(window.export_csv());
    EXPECT_EQ(test::read_bytes(file), header + rows[2].time + ",制作,/m/b.mp4,,,0.5,重复,重复素材\r\n");
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.utf8())) {
        files += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(files, 1);
    // Cancelled: nothing written.
    set_save_path_asker([](QWidget*) { return QString(); });
    EXPECT_FALSE(window.export_csv());
}

TEST_F(ProductionWindowTest, ADoubleClickOpensTheFolderOfAVideoThatIsThere)
{
    ProductionWindow window(gbk_path(record));
    window.show();
    std::vector<QUrl> opened;
    set_folder_opener([&](const QUrl& url) {
        opened.push_back(url);
        return true;
    });
    QTableView* table = window.table();
    const auto double_click = [&](int row) {
        const QRect cell = table->visualRect(window.model()->index(row, RecordTableModel::title));
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    };
    double_click(0);
    ASSERT_EQ(opened.size(), 1U);
    EXPECT_EQ(opened[0], QUrl::fromLocalFile(QString::fromStdString(video_folder)));
    double_click(3); // its video is gone
    double_click(1); // no video
    EXPECT_EQ(opened.size(), 1U);
}

TEST(ProductionWindowButton, TheMainWindowOpensIt)
{
    test::TempDir dir;
    set_time_scale(0.01);
    set_run_folder(dir.path());
    auto main_window = std::make_unique<MainWindow>();
    MainWindow& main = *main_window;
    main.initialize();
    auto* button = main.findChild<QPushButton*>(u8("按钮_生产记录"));
    ASSERT_TRUE(button);
    EXPECT_EQ(button->text(), u8("生产记录"));
    const auto* notices = main.findChild<QPushButton*>(u8("按钮_通知设置"));
    EXPECT_EQ(button->parentWidget(), notices->parentWidget());
    button->click();
    ASSERT_TRUE(main.production_window());
    EXPECT_TRUE(main.production_window()->isVisible());
    EXPECT_EQ(main.production_window()->model()->rowCount(), 0);
    main_window.reset();
    stop_all_jobs(std::chrono::seconds(5));
    set_time_scale(1);
}

// A million rows: the window shows its first page having read only that page, and scrolling
// to the end reads the rest a page at a time.
TEST(ProductionWindowMillion, ScrollsToTheEndReadingPages)
{
    test::TempDir dir;
    const std::string record = dir.utf8() + "/record.db";
    constexpr std::int64_t kRows = 1000000;
    test::add_generated_rows(record, kRows, QDateTime::currentDateTime());
    ProductionWindow window(gbk_path(record));
    window.show();
    RecordTableModel& model = *window.model();
    EXPECT_EQ(model.rows_read(), RecordTableModel::kPageRows);
    EXPECT_EQ(model.rowCount(), RecordTableModel::kPageRows);
    EXPECT_EQ(model.total(), kRows);
    QTableView* table = window.table();
    int scrolls = 0;
    while (model.canFetchMore(QModelIndex())) {
        table->scrollToBottom();
        QScrollBar* bar = table->verticalScrollBar();
        bar->setValue(bar->maximum());
        QCoreApplication::processEvents();
        ASSERT_LT(++scrolls, 3 * kRows / RecordTableModel::kPageRows) << model.rowCount();
    }
    EXPECT_EQ(model.rowCount(), kRows);
    EXPECT_EQ(model.largest_read(), RecordTableModel::kPageRows);
    // Each page read once, but for a few read again as the view went back to them (more of them
    // on a slow build, whose view paints more often between the scrolls).
    EXPECT_LE(model.rows_read(), kRows + kRows / 10);
    EXPECT_EQ(model.index(static_cast<int>(kRows) - 1, RecordTableModel::source).data().toString(),
        u8("/m/clip-999999.mp4"));
}

} // namespace
} // namespace xq
