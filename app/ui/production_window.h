#pragma once
// The window "生产记录": a chart of the videos made, failed and skipped as duplicates per hour
// over the last 24 hours or per day over the last 30 days, with the average seconds per video;
// below it the passes and downloads of the record, newest first, filtered by result and day,
// read a page at a time as they are shown, and the whole of the selected row. It reads the
// record only (fs/record_query.h) and looks again every few seconds, so a run going on shows
// its rows as they come. A double click on a row opens the folder of its video; "导出CSV"
// writes the rows the filter selects.

#include "fs/record_query.h"

#include <QStringList>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <string>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QTableView;
class QUrl;

namespace xq {

class ChartView;
class RecordTableModel;

// How the window opens a folder and asks where to save: the desktop's own ways unless a test
// puts its own in their place (an empty function puts the desktop's back).
void set_folder_opener(std::function<bool(const QUrl&)> opener);
void set_save_path_asker(std::function<QString(QWidget* owner)> asker);

class ProductionWindow : public QWidget {
    Q_OBJECT
public:
    // Reads the record at `path` (local text; the run folder's record when empty).
    explicit ProductionWindow(const std::string& path = std::string(), QWidget* parent = nullptr);
    ~ProductionWindow() override;

    // Reads the newest rows and the chart again (the timer does it every kRefreshInterval).
    void refresh();
    // Asks for a file (suggested: suggested_csv_path(); ".csv" added to a name typed without
    // an extension) and writes the rows the filter selects to it as CSV (UTF-8 with a
    // byte-order mark); false when nothing was written.
    bool export_csv();
    // "生产记录-<today>.csv" in the documents folder (the home folder when there is none).
    static QString suggested_csv_path();
    // The rows as CSV, as export_csv writes them.
    std::string csv();
    // Opens the folder of the video of row `row` when that video is there.
    bool open_folder_of(int row);

    QTableView* table() const { return m_table; }
    RecordTableModel* model() const { return m_model; }
    QComboBox* result_filter() const { return m_result; }
    QComboBox* day_filter() const { return m_day; }
    QComboBox* chart_span() const { return m_span; }
    ChartView* chart() const { return m_chart; }
    QLabel* average_label() const { return m_average; }
    QLabel* note_label() const { return m_note; }
    // The whole of the selected row, every field on a line of its own.
    QPlainTextEdit* details() const { return m_details; }

    static constexpr int kRefreshIntervalMs = 3000;

private:
    void apply_filter();
    void draw_chart();
    void show_details();

    RecordTableModel* m_model = nullptr;
    QTableView* m_table = nullptr;
    QComboBox* m_result = nullptr;
    QComboBox* m_day = nullptr;
    QComboBox* m_span = nullptr;
    ChartView* m_chart = nullptr;
    QLabel* m_average = nullptr;
    QLabel* m_note = nullptr;
    QPlainTextEdit* m_details = nullptr;
    QTimer m_timer;
    std::string m_chart_drawn_at; // the newest bucket of the chart when it was drawn
};

// Draws a column of paths elided in the middle, so that both the folder's start and the file's
// name stay in sight.
class MiddleElidingDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Public, so that what a cell is drawn with can be read.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

// CSV text of one line of fields (UTF-8): separated by commas, a field holding a comma, a
// quotation mark or a line break quoted, its quotation marks doubled; ends with CR LF. A text
// field that a spreadsheet would take for a formula (beginning with "=", "+", "-", "@", a tab
// or a carriage return) gets a leading "'" and is quoted; the fields numbered in `numbers`
// are numbers and stay as they are.
std::string csv_line(const QStringList& fields, const QList<int>& numbers = {});

} // namespace xq
