/*
 * Shows the production records in one window: a chart with its average on top, two filters and an
 * export button, the table of records, and a box with the selected row in full. Table, details and
 * export take their rows from one RecordTableModel, and the chart takes its buckets from that
 * model's query. The filter boxes go to the model, while the span box only redraws the chart. A
 * timer asks the model for new rows while the window is visible and redraws the chart when rows
 * came or the clock entered a new hour or day. The folder opener and the save dialog can each be
 * replaced by a function set from outside.
 */
#include "app/ui/production_window.h"

#include "app/chart_layout.h"
#include "app/ui/chart_view.h"
#include "app/ui/record_table_model.h"
#include "base/encoding.h"
#include "fs/file_ops.h"

#include <QComboBox>
#include <QDate>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTableView>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>

namespace xq {
namespace {

// Holds the replacement for the desktop's folder opener. It is returned by reference, so
// set_folder_opener writes the same object that open_folder_of reads; while it is empty,
// QDesktopServices is used.
std::function<bool(const QUrl&)>& folder_opener()
{
    static std::function<bool(const QUrl&)> opener;
    return opener;
}

// Holds the replacement for the save dialog, shared in the same way between set_save_path_asker
// and export_csv.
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

// A spreadsheet runs a text that begins with one of these as a formula (a tab or a carriage
// return may hide one that follows).
bool read_as_formula(const std::string& field)
{
    // The empty check comes first because front() on an empty string is undefined. "-5" and "=A1"
    // give true, "5" and "" give false.
    return !field.empty() && std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos;
}

// The chart's legend: each series in its colour.
QString legend_text()
{
    // The colours come from chart_series_style, so a changed series style reaches the legend
    // without an edit here. The result is HTML, which the label must show as rich text.
    QString text;
    for (const auto& [series, name] : { std::pair(ChartSeries::made, "成功"),
             std::pair(ChartSeries::failed, "失败"), std::pair(ChartSeries::duplicates, "重复") }) {
        text += QStringLiteral("<span style=\"color:")
            + QString::fromLatin1(chart_series_style(series).colour) + QStringLiteral("\">&#9632;</span> ")
            + u8(name) + QStringLiteral("&nbsp;&nbsp;");
    }
    return text;
}

// The save dialog of "导出CSV", opening on `suggested`.
QString ask_csv_path(QWidget* owner, const QString& suggested)
{
    QFileDialog dialog(owner, u8("导出CSV"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(u8("CSV 文件 (*.csv)"));
    // A name typed without an extension gets ".csv" (before the dialog asks about replacing a file).
    dialog.setDefaultSuffix(QStringLiteral("csv"));
    // The dialog takes folder and file name separately, so the suggestion is split into the two.
    const QFileInfo file(suggested);
    dialog.setDirectory(file.absolutePath());
    dialog.selectFile(file.fileName());
    dialog.setWindowModality(Qt::WindowModal);
    // An empty string stands for "no path chosen"; export_csv stops on it.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return {};
    }
    return dialog.selectedFiles().constFirst();
}

} // namespace

// The base class fills the option from the model first; after that only the place of the ellipsis
// is changed, so all other styling stays the default.
void MiddleElidingDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    option->textElideMode = Qt::ElideMiddle;
}

// Passing an empty function brings back QDesktopServices.
void set_folder_opener(std::function<bool(const QUrl&)> opener)
{
    folder_opener() = std::move(opener);
}

// The function gets the production window as its owner and returns the path, or an empty string to
// cancel. Passing an empty function brings back the built-in dialog.
void set_save_path_asker(std::function<QString(QWidget*)> asker)
{
    save_path_asker() = std::move(asker);
}

// Joins the fields into one CSV line ending in CRLF, as UTF-8. `numbers` lists the column indexes
// that are left out of the formula check, so a negative number there stays a number. For example
// the field =1,"a" first becomes '=1,"a" and is then written as "'=1,""a""".
std::string csv_line(const QStringList& fields, const QList<int>& numbers)
{
    std::string line;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            line += ',';
        }
        std::string field = fields[i].toStdString();
        const bool formula = !numbers.contains(static_cast<int>(i)) && read_as_formula(field);
        if (formula) {
            field.insert(0, 1, '\'');
        }
        // The apostrophe was put in before this step, so it lands inside the quotes. A
        // formula-like field is quoted even when it has no comma, quote or line break.
        if (formula || field.find_first_of(",\"\r\n") != std::string::npos) {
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
    auto* legend = new QLabel(legend_text(), this);
    legend->setTextFormat(Qt::RichText);
    auto* chart_row = new QHBoxLayout;
    chart_row->addWidget(m_span);
    chart_row->addWidget(m_average, 1);
    chart_row->addWidget(legend);

    m_chart = new ChartView(this);
    m_chart->setMinimumHeight(240);

    m_result = new QComboBox(this);
    m_result->addItems({ u8("全部"), u8("成功"), u8("失败"), u8("重复") });
    m_day = new QComboBox(this);
    m_day->addItem(u8("全部日期"));
    const QDate today = QDate::currentDate();
    // Thirty entries, today first and 29 days back last. The text of an entry is also the value
    // apply_filter hands to the model, so its format is more than a matter of display.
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
    // The model must be set before the selection signal is connected below, because setModel gives
    // the view a new selection model.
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
    // Paths keep their start and their file name in sight; the whole text is the cell's tooltip
    // and in the details below.
    auto* paths = new MiddleElidingDelegate(m_table);
    // The view does not take ownership of a column delegate; this one is shared by two columns and
    // lives as long as the table, its parent.
    m_table->setItemDelegateForColumn(RecordTableModel::source, paths);
    m_table->setItemDelegateForColumn(RecordTableModel::output, paths);

    m_details = new QPlainTextEdit(this);
    m_details->setObjectName(QStringLiteral("详情"));
    m_details->setReadOnly(true);
    m_details->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_details->setPlaceholderText(u8("选中一行，查看它的全部内容"));
    m_details->setFixedHeight(m_details->fontMetrics().lineSpacing() * 6 + 12);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(chart_row);
    layout->addWidget(m_chart, 2);
    layout->addLayout(filter_row);
    layout->addWidget(m_table, 3);
    layout->addWidget(m_details);

    // The signals are connected only after the boxes are filled: adding the first item already
    // changes the current index, which would otherwise call the handlers while the widgets they
    // use are not built yet.
    connect(m_span, &QComboBox::currentIndexChanged, this, [this] { draw_chart(); });
    connect(m_result, &QComboBox::currentIndexChanged, this, [this] { apply_filter(); });
    connect(m_day, &QComboBox::currentIndexChanged, this, [this] { apply_filter(); });
    connect(export_button, &QPushButton::clicked, this, [this] { export_csv(); });
    connect(m_table, &QTableView::doubleClicked, this,
        [this](const QModelIndex& index) { open_folder_of(index.row()); });
    connect(
        m_table->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this] { show_details(); });
    // Rows shown afresh (a filter, a refresh after many rows) leave no row selected.
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] { show_details(); });
    // A hidden window (the main window keeps it once opened) reads nothing.
    connect(&m_timer, &QTimer::timeout, this, [this] {
        if (isVisible()) {
            refresh();
        }
    });

    // Nothing has triggered a load or a drawing through the signals so far, so both are done once
    // here instead of waiting for the first timer tick.
    m_model->fetchMore(QModelIndex());
    draw_chart();
    m_timer.start(kRefreshIntervalMs);
}

ProductionWindow::~ProductionWindow() = default;

void ProductionWindow::apply_filter()
{
    RowFilter filter;
    // A box without a current item has index -1, which the clamp turns into 0, the filter for all
    // results. The upper bound 3 is the last index of kResults and must grow with it.
    filter.result = kResults[std::clamp(m_result->currentIndex(), 0, 3)];
    // Entry 0 means all dates and becomes an empty day.
    filter.day = m_day->currentIndex() > 0 ? m_day->currentText().toStdString() : std::string();
    m_model->set_filter(filter);
}

// Redraws for either of two reasons: new rows came, or the current hour or day is no longer the
// chart's last bucket. A chart drawn at 13:59 ends with "2024-05-01 13"; at 14:00 the text here
// ends in 14, so it is redrawn even without new rows. The formats must match that of the bucket's
// start, or every tick would redraw.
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
    // With no buckets this stays empty, so it never equals the current hour or day and the next
    // refresh draws again.
    m_chart_drawn_at = buckets.empty() ? std::string() : buckets.back().start;

    m_chart->set_buckets(buckets, by_hour ? ChartSpan::hours : ChartSpan::days);
    int made_total = 0;
    double seconds_total = 0;
    for (const PassBucket& bucket : buckets) {
        made_total += bucket.counts.made;
        // Average times count gives back the bucket's total seconds, so large buckets weigh more.
        // Two videos at 30 s and one at 60 s give 120 / 3 = 40.0, not the 45 of averaging the
        // averages.
        seconds_total += bucket.counts.average_seconds * bucket.counts.made;
    }

    char average[32];
    // With no video made the average is shown as 0.0 instead of dividing by zero.
    std::snprintf(average, sizeof average, "%.1f", made_total > 0 ? seconds_total / made_total : 0.0);
    m_average->setText(u8("制作视频") + QString::number(made_total) + u8("个，平均每个视频用时")
        + QString::fromLatin1(average) + u8("秒"));
}

std::string ProductionWindow::csv()
{
    // The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding of the
    // Chinese text.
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
        // Only the seconds column is exempt from the formula check; titles, paths and the other
        // texts go through it.
        text += csv_line(fields, { RecordTableModel::seconds });
    });
    return text;
}

bool ProductionWindow::export_csv()
{
    // The suggested path is worked out only for the built-in dialog. A cancelled choice returns
    // false and leaves the note as it was, while a failed write also returns false but says so in
    // the note.
    const QString chosen
        = save_path_asker() ? save_path_asker()(this) : ask_csv_path(this, suggested_csv_path());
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

QString ProductionWindow::suggested_csv_path()
{
    // The documents location can be empty or name a folder that does not exist, in which case the
    // home folder is suggested.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty() || !QDir(folder).exists()) {
        folder = QDir::homePath();
    }
    return folder + u8("/生产记录-") + QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"))
        + QStringLiteral(".csv");
}

void ProductionWindow::show_details()
{
    // Without a current row, or when the model has no entry for it, the text is set empty and the
    // placeholder shows again.
    const QModelIndex current = m_table->selectionModel()->currentIndex();
    const std::optional<RecordEntry> entry
        = current.isValid() ? m_model->entry(current.row()) : std::optional<RecordEntry>();
    m_details->setPlainText(entry ? RecordTableModel::details_text(*entry) : QString());
}

// Opens the folder that holds the row's output file. Returns false without opening anything when
// the row has no entry, the entry names no output, or the file is no longer there; otherwise the
// opener's own answer is returned.
bool ProductionWindow::open_folder_of(int row)
{
    const std::optional<RecordEntry> entry = m_model->entry(row);
    if (!entry || entry->output.empty() || !file_exists(entry->output)) {
        return false;
    }
    const std::string file = fs_path(entry->output);
    // Cuts the file name off at the last slash: "/a/b/c.mp4" opens "/a/b".
    const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(file.substr(0, file.rfind('/'))));
    return folder_opener() ? folder_opener()(folder) : QDesktopServices::openUrl(folder);
}

} // namespace xq
