#pragma once
// The rows of the production window: passes and downloads of the record, newest first, read
// from the record a page at a time as the view shows them (canFetchMore/fetchMore), never the
// whole record. Only a few pages are kept in memory; a page that went is read again, after
// the key of the page before it, when it is shown again.

#include "fs/record_query.h"

#include <QAbstractTableModel>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace xq {

class RecordTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { time, kind, source, title, output, seconds, result, reason, column_count };
    static constexpr int kPageRows = 500;
    static constexpr size_t kPagesKept = 8;

    // Reads the record at `path` (local text; the run folder's record when empty).
    explicit RecordTableModel(const std::string& path = std::string(), QObject* parent = nullptr);
    ~RecordTableModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

    // Shows the rows that `filter` selects, from the newest.
    void set_filter(const RowFilter& filter);
    const RowFilter& filter() const { return m_filter; }
    // Puts rows that came since at the top (the newest page is read again); returns how many.
    // When more than a page came, the rows are shown afresh from the newest.
    int refresh();
    // The row `row` (nullopt past the rows fetched).
    std::optional<RecordEntry> entry(int row) const;
    // How many rows `filter` selects in the record.
    std::int64_t total();
    // Every row the filter selects, page by page, to `each`.
    void for_each_row(const std::function<void(const RecordEntry&)>& each);
    // Rows read from the record so far (pages read again count again), and the largest
    // number read at once.
    std::int64_t rows_read() const { return m_rows_read; }
    int largest_read() const { return m_largest_read; }
    RecordQuery& query();

    // The texts of the table (UTF-8 for the widgets).
    static QString column_title(int column);
    static QString cell_text(const RecordEntry& entry, int column);
    // The whole row, one "title：text" line per column.
    static QString details_text(const RecordEntry& entry);

private:
    std::vector<RecordEntry> read(const std::optional<RowKey>& after) const;
    const std::vector<RecordEntry>& page(int number) const;
    void restart();

    std::string m_path;
    mutable std::unique_ptr<RecordQuery> m_query;
    RowFilter m_filter;
    // Rows that came after the paged rows were first read, newest first.
    std::vector<RecordEntry> m_head;
    std::vector<RowKey> m_page_ends; // the key of the last row of each page fetched
    int m_paged_rows = 0; // rows of the pages fetched
    bool m_at_end = false;
    mutable std::map<int, std::vector<RecordEntry>> m_pages; // the pages kept
    mutable std::list<int> m_recent; // the pages kept, the last shown first
    mutable std::int64_t m_rows_read = 0;
    mutable int m_largest_read = 0;
};

} // namespace xq
