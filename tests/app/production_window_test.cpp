// The window "生产记录" on real record files, offscreen: its first rows, the filters, the
// chart's values and what it draws, the tooltips and details of a row, the CSV's bytes and the
// dialog that asks where to write them, the folder a double click opens, and a million rows
// read a page at a time.
#include "app/chart_layout.h"
#include "app/ui/chart_view.h"
#include "app/ui/main_window.h"
#include "app/ui/production_window.h"
#include "app/ui/record_table_model.h"
#include "base/app_info.h"
#include "base/encoding.h"
#include "base/job.h"
#include "fs/file_ops.h"
#include "tests/support/record_rows.h"
#include "tests/support/test_support.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFileDialog>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTest>
#include <QTimer>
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

// How many of `series` the chart's layout puts in bucket `bucket`.
int count_in(const ChartLayout& layout, int bucket, ChartSeries series)
{
    int count = 0;
    for (const ChartBar& bar : layout.bars) {
        count += bar.bucket == bucket && bar.series == series ? bar.count : 0;
    }
    return count;
}

TEST_F(ProductionWindowTest, TheChartCountsEachHourAndDay)
{
    ProductionWindow window(gbk_path(record));
    window.show();
    ChartView& chart = *window.chart();
    const struct {
        int span; // 0 hours, 1 days
        int buckets;
        int bucket;
        int made, failed, duplicates;
    } cases[] = {
        { 0, 24, 23, 2, 0, 1 }, // this hour: the failed download is no video
        { 0, 24, 22, 0, 0, 0 }, { 0, 24, 21, 0, 1, 0 }, // two hours before
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bucket);
        window.chart_span()->setCurrentIndex(c.span);
        const ChartLayout& layout = chart.layout();
        ASSERT_EQ(layout.starts.size(), static_cast<size_t>(c.buckets));
        EXPECT_EQ(count_in(layout, c.bucket, ChartSeries::made), c.made);
        EXPECT_EQ(count_in(layout, c.bucket, ChartSeries::failed), c.failed);
        EXPECT_EQ(count_in(layout, c.bucket, ChartSeries::duplicates), c.duplicates);
    }
    EXPECT_EQ(chart.layout().labels.back().text,
        QDateTime::currentDateTime().toString(QStringLiteral("HH")).toStdString());
    EXPECT_EQ(window.average_label()->text(), u8("制作视频2个，平均每个视频用时10.0秒"));
    // The rows two hours back may be yesterday's: the days count the whole record.
    window.chart_span()->setCurrentIndex(1);
    ASSERT_EQ(chart.span(), ChartSpan::days);
    ASSERT_EQ(chart.layout().starts.size(), 30U);
    int made = 0;
    int failed = 0;
    for (int i = 0; i < 30; ++i) {
        made += count_in(chart.layout(), i, ChartSeries::made);
        failed += count_in(chart.layout(), i, ChartSeries::failed);
    }
    EXPECT_EQ(made, 2);
    EXPECT_EQ(failed, 1);
}

// The window's chart draws its layout: each bar's pixels lie where the layout puts them, in
// its series' colour, and the layout is the one the widget's own size and font give. At the
// window's own size the 30 days' labels read whole ("12-18"), thinned so that none touches the
// next.
TEST_F(ProductionWindowTest, TheChartDrawsItsLayoutReadablyAtTheWindowsSize)
{
    ProductionWindow window(gbk_path(record));
    window.show();
    ChartView& chart = *window.chart();
    for (const int span : { 0, 1 }) {
        SCOPED_TRACE(span);
        window.chart_span()->setCurrentIndex(span);
        const ChartLayout& layout = chart.layout();
        const ChartLayout again = lay_out_chart(chart.buckets(), chart.span(), chart.frame());
        EXPECT_EQ(layout.width, chart.width());
        EXPECT_EQ(layout.height, chart.height());
        ASSERT_EQ(layout.bars.size(), again.bars.size());
        const QImage image = chart.grab().toImage();
        ASSERT_EQ(image.width(), layout.width);
        ASSERT_FALSE(layout.bars.empty());
        for (size_t i = 0; i < layout.bars.size(); ++i) {
            const ChartBar& bar = layout.bars[i];
            EXPECT_EQ(bar.rect, again.bars[i].rect);
            const QColor colour(QString::fromLatin1(chart_series_style(bar.series).colour));
            const QPoint middle(bar.rect.x + bar.rect.width / 2, bar.rect.y + bar.rect.height / 2);
            EXPECT_EQ(image.pixelColor(middle), colour) << bar.rect.x << "," << bar.rect.y;
            // Beside the bar, the background.
            EXPECT_NE(image.pixelColor(bar.rect.x - 1, middle.y()), colour);
        }
        const QFontMetrics metrics = chart.fontMetrics();
        for (size_t i = 0; i < layout.labels.size(); ++i) {
            const std::string& start = layout.starts[static_cast<size_t>(layout.labels[i].bucket)];
            EXPECT_EQ(layout.labels[i].text, span == 0 ? start.substr(11) : start.substr(5));
            if (i > 0) {
                const int room = layout.labels[i].x - layout.labels[i - 1].x;
                EXPECT_GT(room, metrics.horizontalAdvance(QString::fromStdString(layout.labels[i].text)));
            }
        }
        EXPECT_EQ(layout.labels.back().bucket, static_cast<int>(layout.starts.size()) - 1);
        if (span == 1) {
            EXPECT_EQ(layout.labels.back().text,
                QDate::currentDate().toString(QStringLiteral("MM-dd")).toStdString());
            EXPECT_GE(layout.labels.size(), 5U);
        }
    }
    // A narrower window lays the chart out again, with fewer labels.
    window.chart_span()->setCurrentIndex(1);
    const size_t wide = chart.layout().labels.size();
    window.resize(420, window.height());
    QCoreApplication::processEvents();
    EXPECT_EQ(chart.layout().width, chart.width());
    EXPECT_LT(chart.layout().labels.size(), wide);
}

// The finished video and the reason, cut short in their columns, read whole on hover and in the
// row's details; paths are elided in the middle so that the file's name stays in sight. A failed
// pass shows the title it was to use.
TEST_F(ProductionWindowTest, CutTextReadsWholeInTheTooltipAndTheDetails)
{
    const std::string long_video = video_folder + "/" + std::string(40, 'd') + "/一个很长很长的成品名字.mp4";
    const std::string long_reason = "视频封装失败：" + std::string(300, 'r') + "\n第二行";
    test::add_record_rows(record,
        { { true, hour_time(0, "55:00"), kResultFailed, 4, "/m/e.mp4", "将用的标题", "", long_reason },
            { true, hour_time(0, "54:00"), kResultDone, 4, "/m/f.mp4", "标题", long_video, "" } });
    ProductionWindow window(gbk_path(record));
    window.show();
    RecordTableModel& model = *window.model();
    const struct {
        int row;
        int column;
        std::string whole; // "" when the cell has no tooltip
    } cases[] = {
        { 0, RecordTableModel::reason, long_reason },
        { 0, RecordTableModel::title, "将用的标题" },
        { 0, RecordTableModel::output, "" },
        { 1, RecordTableModel::output, long_video },
        { 1, RecordTableModel::source, "/m/f.mp4" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.whole);
        const QVariant tip = model.index(c.row, c.column).data(Qt::ToolTipRole);
        if (c.whole.empty()) {
            EXPECT_FALSE(tip.isValid());
        } else {
            EXPECT_EQ(tip.toString(), QString::fromStdString(c.whole));
        }
    }

    // The path columns elide in the middle: at the column's width the start and the name show.
    QTableView& table = *window.table();
    for (const int column : { RecordTableModel::source, RecordTableModel::output }) {
        auto* delegate = qobject_cast<MiddleElidingDelegate*>(table.itemDelegateForColumn(column));
        ASSERT_TRUE(delegate) << column;
        QStyleOptionViewItem option;
        option.initFrom(&table);
        delegate->initStyleOption(&option, model.index(1, column));
        EXPECT_EQ(option.textElideMode, Qt::ElideMiddle);
    }
    QStyleOptionViewItem option;
    option.initFrom(&table);
    qobject_cast<MiddleElidingDelegate*>(table.itemDelegateForColumn(RecordTableModel::output))
        ->initStyleOption(&option, model.index(1, RecordTableModel::output));
    const QString shown = option.fontMetrics.elidedText(
        option.text, option.textElideMode, table.columnWidth(RecordTableModel::output));
    EXPECT_TRUE(shown.startsWith(QString::fromStdString(video_folder.substr(0, 4)))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(u8("字.mp4"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_EQ(
        qobject_cast<MiddleElidingDelegate*>(table.itemDelegateForColumn(RecordTableModel::reason)), nullptr);

    // Selecting a row shows all of it; another row replaces it; a new filter clears it.
    QPlainTextEdit& details = *window.details();
    EXPECT_TRUE(details.toPlainText().isEmpty());
    table.selectRow(0);
    const QString failed = details.toPlainText();
    EXPECT_TRUE(failed.contains(u8("原因：") + QString::fromStdString(long_reason))) << failed.toStdString();
    EXPECT_TRUE(failed.contains(u8("标题：将用的标题"))) << failed.toStdString();
    EXPECT_TRUE(failed.contains(u8("结果：失败")));
    table.selectRow(1);
    EXPECT_TRUE(details.toPlainText().contains(u8("成品：") + QString::fromStdString(long_video)));
    window.result_filter()->setCurrentIndex(2);
    EXPECT_TRUE(details.toPlainText().isEmpty());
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

// A text a spreadsheet would run as a formula is exported as text: a leading "'" inside the
// quotes; other texts and the numbers stay as they were.
TEST(ProductionCsv, TextsThatReadAsFormulasAreNeutralised)
{
    const struct {
        std::string field;
        std::string written;
    } cases[] = {
        { "=HYPERLINK(\"http://127.0.0.1:9/\",\"点此\")",
            "\"'=HYPERLINK(\"\"http://127.0.0.1:9/\"\",\"\"点此\"\")\"" },
        { "=1+1", "\"'=1+1\"" },
        { "+1+1", "\"'+1+1\"" },
        { "-2+3", "\"'-2+3\"" },
        { "@SUM(1)", "\"'@SUM(1)\"" },
        { "\t=1+1", "\"'\t=1+1\"" },
        { "\r=1+1", "\"'\r=1+1\"" },
        { "=a,b", "\"'=a,b\"" },
        { "a=1+1", "a=1+1" },
        { "标题,带\"引号\"", "\"标题,带\"\"引号\"\"\"" },
        { "", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(csv_line({ QString::fromStdString(c.field), QStringLiteral("x") }), c.written + ",x\r\n");
    }
    // A number column is no text: a negative number stays a number.
    EXPECT_EQ(csv_line({ QStringLiteral("-2.5"), QStringLiteral("-2.5") }, { 1 }), "\"'-2.5\",-2.5\r\n");
}

// The exported bytes of a row whose texts came from outside as formulas.
TEST_F(ProductionWindowTest, TheExportWritesFormulasAsText)
{
    test::TempDir other;
    const std::string file = other.utf8() + "/f.csv";
    const std::string only = other.utf8() + "/record.db";
    test::add_record_rows(only,
        { { true, hour_time(0, "01:00"), kResultFailed, 1.5, "/m/=cmd.mp4",
            "=HYPERLINK(\"http://x.invalid/\",\"点此\")", "", "-2+3" } });
    ProductionWindow window(gbk_path(only));
    set_save_path_asker([&](QWidget*) { return QString::fromStdString(file); });
    ASSERT_TRUE(window.export_csv());
    EXPECT_EQ(test::read_bytes(file),
        "\xEF\xBB\xBF时间,类型,素材,标题,成品,用时(秒),结果,原因\r\n" + hour_time(0, "01:00")
            + ",制作,/m/=cmd.mp4,\"'=HYPERLINK(\"\"http://x.invalid/"
              "\"\",\"\"点此\"\")\",,1.5,失败,\"'-2+3\"\r\n");
}

// Answers the next file dialog: `answer` receives it open (to read it and to type a name in it)
// and returns whether to accept it.
void answer_file_dialog(std::function<bool(QFileDialog&)> answer)
{
    QTimer::singleShot(0, [answer = std::move(answer)] {
        test::wait_until(
            [] { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()) != nullptr; },
            std::chrono::seconds(5));
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            return;
        }
        if (!answer(*dialog)) {
            dialog->reject();
            return;
        }
        static_cast<QDialog*>(dialog)->accept(); // dispatches to the file dialog's own accept
        // A dialog that refused the name stays open: it is closed, and nothing is written.
        if (dialog->isVisible()) {
            ADD_FAILURE() << "the dialog refused "
                          << dialog->selectedFiles().join(QStringLiteral("|")).toStdString();
            dialog->reject();
        }
    });
}

// "导出CSV" suggests "生产记录-<today>.csv" in the documents folder, and a name typed without an
// extension gets ".csv".
TEST_F(ProductionWindowTest, TheExportDialogSuggestsANameAndAddsTheExtension)
{
    const QByteArray home = qgetenv("HOME");
    const QByteArray config = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", QByteArray::fromStdString(dir.utf8()));
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(dir.utf8() + "/.config"));
    const QString documents = QString::fromStdString(dir.utf8() + "/Documents");
    ASSERT_TRUE(QDir().mkpath(documents));
    const QString today = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
    EXPECT_EQ(ProductionWindow::suggested_csv_path(),
        documents + u8("/生产记录-") + today + QStringLiteral(".csv"));

    ProductionWindow window(gbk_path(record));
    window.show();
    auto* button = window.findChild<QPushButton*>(u8("按钮_导出CSV"));
    const struct {
        QString typed; // "" keeps the suggested name
        QString written; // in the documents folder
    } cases[] = {
        { {}, u8("生产记录-") + today + QStringLiteral(".csv") },
        { QStringLiteral("prod"), QStringLiteral("prod.csv") },
        { QStringLiteral("prod.txt"), QStringLiteral("prod.txt") },
        { QStringLiteral("表.CSV"), QStringLiteral("表.CSV") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written.toStdString());
        QString opened_in;
        QString suggested;
        answer_file_dialog([&](QFileDialog& dialog) {
            opened_in = dialog.directory().absolutePath();
            auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            suggested = name ? name->text() : QString();
            if (name && !c.typed.isEmpty()) {
                // Typed as a user types, in the focused box: the name suggested goes.
                QApplication::setActiveWindow(&dialog);
                name->setFocus();
                name->selectAll();
                name->insert(c.typed);
            }
            return true;
        });
        button->click();
        EXPECT_EQ(opened_in, documents);
        EXPECT_EQ(suggested, u8("生产记录-") + today + QStringLiteral(".csv"));
        const std::string written = (documents + QStringLiteral("/") + c.written).toStdString();
        EXPECT_EQ(window.note_label()->text(), u8("已导出：") + QString::fromStdString(written));
        EXPECT_TRUE(test::read_bytes(written).starts_with("\xEF\xBB\xBF时间,"));
    }
    EXPECT_FALSE(QFile::exists(documents + QStringLiteral("/prod")));
    // Cancelled: nothing written.
    answer_file_dialog([](QFileDialog&) { return false; });
    EXPECT_FALSE(window.export_csv());
    qputenv("HOME", home);
    config.isNull() ? qunsetenv("XDG_CONFIG_HOME") : qputenv("XDG_CONFIG_HOME", config);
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
