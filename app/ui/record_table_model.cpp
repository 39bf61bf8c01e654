/*
 * Serves a table view from two stretches of rows: m_head, the rows that came after the last
 * restart, and below it the pages fetched by key. The view asks for more through fetchMore, while
 * data() finds a row through entry() and page(). refresh() grows m_head at the top; restart()
 * drops both stretches and fetches the first page. The const readers take m_query as it stands, so
 * fetchMore and refresh call query() first to replace one that is not ready.
 */
#include "app/ui/record_table_model.h"

#include "base/encoding.h"
#include "fs/file_ops.h"

#include <algorithm>

namespace xq {

RecordTableModel::RecordTableModel(const std::string& path, QObject* parent)
    : QAbstractTableModel(parent)
    , m_path(path.empty() ? record_path() : path)
    , m_query(std::make_unique<RecordQuery>(m_path))
{
}

RecordTableModel::~RecordTableModel() = default;

// The reference holds only until the next call, which may put a new query in place of the old one.
RecordQuery& RecordTableModel::query()
{
    // A record that was not there (or not readable) at the last look is looked at afresh.
    if (m_query->state() != RecordQuery::State::ready) {
        m_query = std::make_unique<RecordQuery>(m_path);
    }
    return *m_query;
}

int RecordTableModel::rowCount(const QModelIndex& parent) const
{
    // With 3 rows in m_head and two full pages this gives 1003; a valid parent has no children, as
    // the table is flat.
    return parent.isValid() ? 0 : static_cast<int>(m_head.size()) + m_paged_rows;
}

int RecordTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : column_count;
}

QString RecordTableModel::column_title(int column)
{
    // The order must follow enum Column, whose values index this array.
    static const char* const titles[column_count]
        = { "时间", "类型", "素材", "标题", "成品", "用时(秒)", "结果", "原因" };
    return column >= 0 && column < column_count ? QString::fromUtf8(titles[column]) : QString();
}

QString RecordTableModel::cell_text(const RecordEntry& entry, int column)
{
    switch (column) {
    case time:
        return QString::fromStdString(entry.time);
    case kind:
        return QString::fromUtf8(entry.kind == RecordEntry::Kind::pass ? "制作" : "下载");
    case source:
        return to_qstring(entry.source);
    case title:
        return to_qstring(entry.title);
    case output:
        return to_qstring(entry.output);
    case seconds:
        return QString::number(entry.seconds, 'f', 1);
    case result:
        if (entry.result == kResultDone) {
            return QString::fromUtf8("成功");
        }
        if (entry.result == kResultFailed) {
            return QString::fromUtf8("失败");
        }
        if (entry.result == kResultDuplicate) {
            return QString::fromUtf8("重复");
        }
        return QString::fromStdString(entry.result);
    case reason:
        return to_qstring(entry.reason);
    default:
        return {};
    }
}

QString RecordTableModel::details_text(const RecordEntry& entry)
{
    QStringList lines;
    for (int column = 0; column < column_count; ++column) {
        lines << column_title(column) + QString::fromUtf8("：") + cell_text(entry, column);
    }
    return lines.join(QChar(u'\n'));
}

QVariant RecordTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role == Qt::DisplayRole && orientation == Qt::Horizontal) {
        return column_title(section);
    }
    return QAbstractTableModel::headerData(section, orientation, role);
}

std::vector<RecordEntry> RecordTableModel::read(const std::optional<RowKey>& after) const
{
    std::vector<RecordEntry> rows = m_query->rows_after(m_filter, after, kPageRows);
    m_rows_read += static_cast<std::int64_t>(rows.size());
    m_largest_read = std::max(m_largest_read, static_cast<int>(rows.size()));
    return rows;
}

// The reference lasts only until the page is pushed out, so entry() copies the row it needs at
// once.
const std::vector<RecordEntry>& RecordTableModel::page(int number) const
{
    m_recent.remove(number);
    m_recent.push_front(number);
    auto it = m_pages.find(number);
    if (it == m_pages.end()) {
        it = m_pages
                 .emplace(number,
                     read(number == 0 ? std::nullopt
                                      : std::optional<RowKey>(m_page_ends[static_cast<size_t>(number) - 1])))
                 .first;
    }
    // m_recent and m_pages hold the same numbers; the page asked for is at the front, so dropping
    // from the back cannot take it.
    while (m_recent.size() > kPagesKept) {
        m_pages.erase(m_recent.back());
        m_recent.pop_back();
    }
    return m_pages.at(number);
}

std::optional<RecordEntry> RecordTableModel::entry(int row) const
{
    if (row < 0 || row >= rowCount()) {
        return std::nullopt;
    }
    if (row < static_cast<int>(m_head.size())) {
        return m_head[static_cast<size_t>(row)];
    }
    // With 3 rows in m_head, row 1203 becomes 1200: page 2, place 200. The division relies on the
    // pages before the last being full, which fetchMore ensures by stopping after a short one.
    const int paged = row - static_cast<int>(m_head.size());
    const std::vector<RecordEntry>& rows = page(paged / kPageRows);
    const auto at = static_cast<size_t>(paged % kPageRows);
    if (at >= rows.size()) {
        return std::nullopt; // the record could not be read this time
    }
    return rows[at];
}

QVariant RecordTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::ToolTipRole)) {
        return {};
    }
    const std::optional<RecordEntry> row = entry(index.row());
    if (!row) {
        return {};
    }
    QString text = cell_text(*row, index.column());
    // The tooltip is the whole text, which a narrow column cuts; an empty cell has none.
    if (role == Qt::ToolTipRole && text.isEmpty()) {
        return {};
    }
    return text;
}

bool RecordTableModel::canFetchMore(const QModelIndex& parent) const
{
    return !parent.isValid() && !m_at_end;
}

void RecordTableModel::fetchMore(const QModelIndex& parent)
{
    if (parent.isValid() || m_at_end) {
        return;
    }
    const auto number = static_cast<int>(m_page_ends.size());
    query();
    std::vector<RecordEntry> rows
        = read(number == 0 ? std::nullopt : std::optional<RowKey>(m_page_ends.back()));
    // With exactly 1000 rows the third read comes back empty, sets the flag and adds nothing.
    if (rows.size() < static_cast<size_t>(kPageRows)) {
        m_at_end = true;
    }
    if (rows.empty()) {
        return;
    }
    const int first = rowCount();
    // Qt wants the first and last new row, both inclusive, announced before rowCount() changes; an
    // empty range is not allowed, hence the return above.
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(rows.size()) - 1);
    // The key has to be taken before rows is moved into m_pages.
    m_page_ends.push_back(key_of(rows.back()));
    m_paged_rows += static_cast<int>(rows.size());
    m_recent.push_front(number);
    m_pages.emplace(number, std::move(rows));
    while (m_recent.size() > kPagesKept) {
        m_pages.erase(m_recent.back());
        m_recent.pop_back();
    }
    endInsertRows();
}

void RecordTableModel::restart()
{
    beginResetModel();
    m_head.clear();
    m_page_ends.clear();
    m_paged_rows = 0;
    m_at_end = false;
    m_pages.clear();
    m_recent.clear();
    endResetModel();
    // Must wait for endResetModel, since fetchMore announces an insertion of its own, which may
    // not be nested in a reset.
    fetchMore(QModelIndex());
}

void RecordTableModel::set_filter(const RowFilter& filter)
{
    m_filter = filter;
    restart();
}

int RecordTableModel::refresh()
{
    query();
    const std::optional<RecordEntry> top = entry(0);
    if (!top) {
        restart();
        return rowCount();
    }
    std::vector<RecordEntry> newest = read(std::nullopt);
    // Rows are newest first, so those that came since form the front of the page: if 3 come before
    // top, past points at the fourth.
    const auto past = std::find_if(
        newest.begin(), newest.end(), [&](const RecordEntry& row) { return !comes_before(row, *top); });
    // No row of this page reaches top, so more new rows may lie between them, and inserting the
    // page could leave a gap.
    if (past == newest.end()) {
        // A page or more came since: the rows are shown afresh.
        restart();
        return rowCount();
    }
    const auto came = static_cast<int>(past - newest.begin());
    if (came > 0) {
        beginInsertRows(QModelIndex(), 0, came - 1);
        // Only m_head grows; entry() subtracts its size, so page numbers and keys stay as they
        // were.
        m_head.insert(m_head.begin(), newest.begin(), past);
        endInsertRows();
    }
    return came;
}

std::int64_t RecordTableModel::total()
{
    return query().count(m_filter);
}

// Goes by a key of its own and leaves the kept pages and the read counters untouched. 1200 rows
// take reads of 500, 500 and 200, the short one ending the loop.
void RecordTableModel::for_each_row(const std::function<void(const RecordEntry&)>& each)
{
    std::optional<RowKey> after;
    for (;;) {
        const std::vector<RecordEntry> rows = query().rows_after(m_filter, after, kPageRows);
        for (const RecordEntry& row : rows) {
            each(row);
        }
        if (rows.size() < static_cast<size_t>(kPageRows)) {
            return;
        }
        after = key_of(rows.back());
    }
}

} // namespace xq
