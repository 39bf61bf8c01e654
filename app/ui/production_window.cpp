#include "app/ui/production_window.h"

#include "app/ui/record_table_model.h"
#include "base/encoding.h"
#include "fs/file_ops.h"

#include <QBarCategoryAxis>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QDate>
#include <QDesktopServices>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStackedBarSeries>
#include <QTableView>
#include <QUrl>
#include <QValueAxis>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace xq {
namespace {

std::function<bool(const QUrl&)>& folder_opener()
{
    static std::function<bool(const QUrl&)> opener;
    return opener;
}

std::function<QString(QWidget*)>& save_path_asker()
{
    static std::function<QString(QWidget*)> asker;
    return asker;
}

QString u8(const char* text)
{
    return QString::fromUtf8(text);
}

// The result filter's choices, in the order of the combo box.
constexpr ResultFilter kResults[]
    = { ResultFilter::all, ResultFilter::done, ResultFilter::failed, ResultFilter::duplicate };

} // namespace

void set_folder_opener(std::function<bool(const QUrl&)> opener)
{
    folder_opener() = std::move(opener);
}

void set_save_path_asker(std::function<QString(QWidget*)> asker)
{
    save_path_asker() = std::move(asker);
}

std::string csv_line(const QStringList& fields)
{
    std::string line;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            line += ',';
        }
        std::string field = fields[i].toStdString();
        if (field.find_first_of(",\"\r\n") != std::string::npos) {
            std::string quoted = "\"";
            for (const char c : field) {
                quoted += c;
                if (c == '"') {
                    quoted += '"';
                }
            }
            field = quoted + "\"";
        }
        line += field;
    }
    return line + "\r\n";
}

ProductionWindow::ProductionWindow(const std::string& path, QWidget* parent)
    : QWidget(parent)
    , m_model(new RecordTableModel(path, this))
{
    setWindowTitle(u8("生产记录"));
    resize(1000, 700);

    m_span = new QComboBox(this);
    m_span->addItems({ u8("最近24小时（每小时）"), u8("最近30天（每天）") });
    m_average = new QLabel(this);
    auto* chart_row = new QHBoxLayout;
    chart_row->addWidget(m_span);
    chart_row->addWidget(m_average, 1);

    m_chart = new QChart;
    m_chart->legend()->setAlignment(Qt::AlignBottom);
    m_chart_view = new QChartView(m_chart, this); // the view owns the chart
    m_chart_view->setMinimumHeight(240);

    m_result = new QComboBox(this);
    m_result->addItems({ u8("全部"), u8("成功"), u8("失败"), u8("重复") });
    m_day = new QComboBox(this);
    m_day->addItem(u8("全部日期"));
    const QDate today = QDate::currentDate();
    for (int back = 0; back < 30; ++back) {
        m_day->addItem(today.addDays(-back).toString(QStringLiteral("yyyy-MM-dd")));
    }
    auto* export_button = new QPushButton(u8("导出CSV"), this);
    export_button->setObjectName(QStringLiteral("按钮_导出CSV"));
    m_note = new QLabel(this);
    auto* filter_row = new QHBoxLayout;
    filter_row->addWidget(new QLabel(u8("结果："), this));
    filter_row->addWidget(m_result);
    filter_row->addWidget(new QLabel(u8("日期："), this));
    filter_row->addWidget(m_day);
    filter_row->addWidget(export_button);
    filter_row->addWidget(m_note, 1);

    m_table = new QTableView(this);
    m_table->setModel(m_model);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setWordWrap(false);
    // Rows of one height: the view never measures the rows it does not show.
    m_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_table->verticalHeader()->setDefaultSectionSize(m_table->fontMetrics().height() + 6);
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->setColumnWidth(RecordTableModel::time, 150);
    m_table->setColumnWidth(RecordTableModel::kind, 50);
    m_table->setColumnWidth(RecordTableModel::source, 200);
    m_table->setColumnWidth(RecordTableModel::title, 160);
    m_table->setColumnWidth(RecordTableModel::output, 200);
    m_table->setColumnWidth(RecordTableModel::seconds, 70);
    m_table->setColumnWidth(RecordTableModel::result, 50);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(chart_row);
    layout->addWidget(m_chart_view, 2);
    layout->addLayout(filter_row);
    layout->addWidget(m_table, 3);

    connect(m_span, &QComboBox::currentIndexChanged, this, [this] { draw_chart(); });
    connect(m_result, &QComboBox::currentIndexChanged, this, [this] { apply_filter(); });
    connect(m_day, &QComboBox::currentIndexChanged, this, [this] { apply_filter(); });
    connect(export_button, &QPushButton::clicked, this, [this] { export_csv(); });
    connect(m_table, &QTableView::doubleClicked, this,
        [this](const QModelIndex& index) { open_folder_of(index.row()); });
    // A hidden window (the main window keeps it once opened) reads nothing.
    connect(&m_timer, &QTimer::timeout, this, [this] {
        if (isVisible()) {
            refresh();
        }
    });

    m_model->fetchMore(QModelIndex());
    draw_chart();
    m_timer.start(kRefreshIntervalMs);
}

ProductionWindow::~ProductionWindow() = default;

void ProductionWindow::apply_filter()
{
    RowFilter filter;
    filter.result = kResults[std::clamp(m_result->currentIndex(), 0, 3)];
    filter.day = m_day->currentIndex() > 0 ? m_day->currentText().toStdString() : std::string();
    m_model->set_filter(filter);
}

void ProductionWindow::refresh()
{
    const int came = m_model->refresh();
    const QDateTime now = QDateTime::currentDateTime();
    const std::string bucket = now.toString(m_span->currentIndex() == 0 ? QStringLiteral("yyyy-MM-dd HH")
                                                                        : QStringLiteral("yyyy-MM-dd"))
                                   .toStdString();
    if (came > 0 || bucket != m_chart_drawn_at) {
        draw_chart();
    }
}

void ProductionWindow::draw_chart()
{
    const bool by_hour = m_span->currentIndex() == 0;
    const QDateTime now = QDateTime::currentDateTime();
    RecordQuery& query = m_model->query();
    const std::vector<PassBucket> buckets = by_hour ? query.hours(now) : query.days(now);
    m_chart_drawn_at = buckets.empty() ? std::string() : buckets.back().start;

    m_chart->removeAllSeries();
    for (QAbstractAxis* axis : m_chart->axes()) {
        m_chart->removeAxis(axis);
        delete axis;
    }
    auto* made = new QBarSet(u8("成功"));
    auto* failed = new QBarSet(u8("失败"));
    auto* duplicates = new QBarSet(u8("重复"));
    made->setColor(QColor(0x3c, 0x9a, 0x5f));
    failed->setColor(QColor(0xd0, 0x4a, 0x3a));
    duplicates->setColor(QColor(0xb0, 0xb0, 0xb0));
    QStringList labels;
    int made_total = 0;
    double seconds_total = 0;
    int highest = 0;
    for (const PassBucket& bucket : buckets) {
        *made << bucket.counts.made;
        *failed << bucket.counts.failed;
        *duplicates << bucket.counts.duplicates;
        highest = std::max(highest, bucket.counts.made + bucket.counts.failed + bucket.counts.duplicates);
        made_total += bucket.counts.made;
        seconds_total += bucket.counts.average_seconds * bucket.counts.made;
        // "14" for an hour, "03-10" for a day.
        labels << QString::fromStdString(by_hour ? bucket.start.substr(11) : bucket.start.substr(5));
    }
    auto* series = new QStackedBarSeries;
    series->append(made);
    series->append(failed);
    series->append(duplicates);
    m_chart->addSeries(series);
    auto* categories = new QBarCategoryAxis;
    categories->append(labels);
    m_chart->addAxis(categories, Qt::AlignBottom);
    series->attachAxis(categories);
    auto* values = new QValueAxis;
    values->setRange(0, std::max(highest, 1));
    values->setLabelFormat(QStringLiteral("%d"));
    m_chart->addAxis(values, Qt::AlignLeft);
    series->attachAxis(values);
    m_chart->setTitle(by_hour ? u8("最近24小时每小时的视频") : u8("最近30天每天的视频"));

    char average[32];
    std::snprintf(average, sizeof average, "%.1f", made_total > 0 ? seconds_total / made_total : 0.0);
    m_average->setText(u8("制作视频") + QString::number(made_total) + u8("个，平均每个视频用时")
        + QString::fromLatin1(average) + u8("秒"));
}

std::string ProductionWindow::csv()
{
    std::string text = "\xEF\xBB\xBF";
    QStringList titles;
    for (int column = 0; column < RecordTableModel::column_count; ++column) {
        titles << RecordTableModel::column_title(column);
    }
    text += csv_line(titles);
    m_model->for_each_row([&](const RecordEntry& entry) {
        QStringList fields;
        for (int column = 0; column < RecordTableModel::column_count; ++column) {
            fields << RecordTableModel::cell_text(entry, column);
        }
        text += csv_line(fields);
    });
    return text;
}

bool ProductionWindow::export_csv()
{
    const QString chosen = save_path_asker()
        ? save_path_asker()(this)
        : QFileDialog::getSaveFileName(this, u8("导出CSV"), QString(), u8("CSV 文件 (*.csv)"));
    if (chosen.isEmpty()) {
        return false;
    }
    const std::string path = gbk_path(chosen.toStdString());
    // Under a temporary name, renamed when whole: a cut-short export leaves no half file.
    if (!write_file_atomic(path, csv())) {
        m_note->setText(u8("导出失败：") + chosen);
        return false;
    }
    m_note->setText(u8("已导出：") + chosen);
    return true;
}

bool ProductionWindow::open_folder_of(int row)
{
    const std::optional<RecordEntry> entry = m_model->entry(row);
    if (!entry || entry->output.empty() || !file_exists(entry->output)) {
        return false;
    }
    const std::string file = fs_path(entry->output);
    const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(file.substr(0, file.rfind('/'))));
    return folder_opener() ? folder_opener()(folder) : QDesktopServices::openUrl(folder);
}

} // namespace xq
