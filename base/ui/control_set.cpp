/*
 * Gives code on any thread access to a window's controls by object name. Most calls go through
 * ui_do or on_ui, which run a lambda on the UI thread; there find looks the name up and a
 * qobject_cast picks the action for the control's type, so an unknown name or unsuitable type
 * changes nothing. Texts are converted between local text and QString on the way. List changes
 * also pass through follows and follow, which keep the row being worked on in view. The combo
 * state calls and names_of_kind touch the widgets directly and therefore belong on the UI thread.
 */
#include "base/ui/control_set.h"

#include "base/encoding.h"
#include "base/job.h"
#include "base/ui/echo_box.h"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QColor>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTreeWidget>

namespace xq {
namespace {

QString name_of(std::string_view name)
{
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

// Runs `fn` on the UI thread (see run_on_ui for the stop rules). Once the application object
// is gone there is no UI thread to run it and the controls may be gone too: nothing happens.
void ui_do(const std::function<void()>& fn)
{
    if (QCoreApplication::instance()) {
        run_on_ui(fn);
    }
}

// The same, handing the result back; `none` when nothing ran.
template <typename T, typename F> T on_ui(F&& fn, T none = T {})
{
    T result = none;
    // The lambda writes to a local of this call, so this relies on run_on_ui returning only after
    // `fn` has finished.
    ui_do([&] { result = fn(); });
    return result;
}

// The row a list view follows: the last one added or changed; and whether the last change
// brought it into view (UI thread only).
constexpr const char* kFollowedRow = "xq_followed_row";
// Both values are dynamic properties of the tree itself, so each list carries its own state and it
// goes away with the widget.
constexpr const char* kFollowing = "xq_following";

// Whether a change should bring its row into view: the list view follows the row being worked
// on while the user leaves it there, that is while it shows its bottom or the row it followed
// last. A user who scrolled elsewhere keeps the place.
bool follows(QTreeWidget* t)
{
    // Qt delays item layout; without this the scroll range and the row rectangles could still
    // describe the list before its latest change.
    t->doItemsLayout();
    const QScrollBar* bar = t->verticalScrollBar();
    // A list short enough to need no scrolling has value and maximum both 0 and so counts as being
    // at its bottom.
    if (bar->value() >= bar->maximum()) {
        return true;
    }
    bool ok = false;
    const int row = t->property(kFollowedRow).toInt(&ok);
    // The property is unset before the first change, and its row may be gone after rows were
    // cleared or deleted.
    if (!ok || row < 0 || row >= t->topLevelItemCount()) {
        return false;
    }
    const QRect shown = t->visualItemRect(t->topLevelItem(row));
    // A partly visible row is enough to go on following.
    return shown.isValid() && t->viewport()->rect().intersects(shown);
}

// `row` must exist, since the item is used unchecked; both callers see to that.
void bring_into_view(QTreeWidget* t, int row)
{
    QTreeWidgetItem* item = t->topLevelItem(row);
    t->scrollToItem(item);
    // Scrolling by pixel, Qt stops a pixel short of a row below the view.
    const QRect shown = t->visualItemRect(item);
    // How far the row reaches past the lower edge: y 190, height 20 and a view height of 200 give
    // 10.
    const int below = shown.y() + shown.height() - t->viewport()->height();
    // shown.y() - below equals the view height minus the row height, so a row taller than the view
    // is not shifted and its top stays visible.
    if (below > 0 && shown.y() - below >= 0) {
        t->verticalScrollBar()->setValue(t->verticalScrollBar()->value() + below);
    }
}

void follow(QTreeWidget* t, int row, bool scroll)
{
    // Recorded before any layout or scrolling, because a new layout can emit rangeChanged, and
    // keep_following's handler reads both properties. The row is noted even without scrolling, so
    // following resumes once the user brings it back into view.
    t->setProperty(kFollowedRow, row);
    t->setProperty(kFollowing, scroll);
    if (scroll) {
        // The scroll bar's range must already count the new row, or the scroll stops short.
        t->doItemsLayout();
        bring_into_view(t, row);
    }
}

// The view's height changes after a scroll when the horizontal scroll bar comes or goes: the
// row followed stays in view.
void keep_following(QTreeWidget* t)
{
    // Passing `t` as the context object ends the connection when the tree is destroyed.
    QObject::connect(t->verticalScrollBar(), &QScrollBar::rangeChanged, t, [t] {
        bool ok = false;
        const int row = t->property(kFollowedRow).toInt(&ok);
        // When the last change did not scroll, the user is reading elsewhere and a new range must
        // not pull the view away.
        if (ok && t->property(kFollowing).toBool() && row >= 0 && row < t->topLevelItemCount()) {
            bring_into_view(t, row);
        }
    });
}

} // namespace

QString text_to_widget(std::string_view gbk_text)
{
    QString text = to_qstring(gbk_text);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return text;
}

std::string text_from_widget(const QString& text, bool multi_line)
{
    if (!multi_line) {
        return from_qstring(text);
    }
    QString crlf = text;
    // Paragraph separators become "\n" first so that the next replacement turns them into "\r\n"
    // as well. The text is expected to hold bare "\n": "a\nb" becomes "a\r\nb".
    crlf.replace(QChar(0x2029), QChar(u'\n'));
    crlf.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    return from_qstring(crlf);
}

ControlSet::ControlSet(QWidget* owner)
    : m_owner(owner)
{
}

void ControlSet::add(QWidget* control)
{
    if (auto* t = qobject_cast<QTreeWidget*>(control)) {
        keep_following(t);
    }
    // The order of add calls is the order in which names_of_kind reports names, and it decides
    // which control wins when two share a name.
    m_controls.emplace_back(control);
}

QWidget* ControlSet::find(std::string_view name) const
{
    const QString wanted = name_of(name);
    for (const auto& c : m_controls) {
        // An entry can be null, so it is checked before its name is read. The null result for an
        // unknown name needs no extra test in the callers, as qobject_cast passes null through.
        if (c && c->objectName() == wanted) {
            return c;
        }
    }
    return nullptr;
}

std::string ControlSet::text(std::string_view name)
{
    return on_ui<std::string>([&]() -> std::string {
        QWidget* w = find(name);
        if (auto* e = qobject_cast<QLineEdit*>(w)) {
            return from_qstring(e->text());
        }
        if (auto* e = qobject_cast<QPlainTextEdit*>(w)) {
            return text_from_widget(e->toPlainText(), true);
        }
        if (auto* l = qobject_cast<QLabel*>(w)) {
            return from_qstring(l->text());
        }
        if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            return from_qstring(b->text());
        }
        if (auto* g = qobject_cast<QGroupBox*>(w)) {
            return from_qstring(g->title());
        }
        if (auto* c = qobject_cast<QComboBox*>(w)) {
            // For an editable box this is what stands in its edit field, which need not match an
            // item; combo_text reads the current item instead.
            return from_qstring(c->currentText());
        }
        return {};
    });
}

void ControlSet::set_text(std::string_view name, std::string_view value)
{
    ui_do([&] {
        QWidget* w = find(name);
        if (auto* e = qobject_cast<QLineEdit*>(w)) {
            e->setText(to_qstring(value));
        } else if (auto* e = qobject_cast<QPlainTextEdit*>(w)) {
            e->setPlainText(text_to_widget(value));
        } else if (auto* l = qobject_cast<QLabel*>(w)) {
            l->setText(to_qstring(value));
        } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            b->setText(to_qstring(value));
        } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
            g->setTitle(to_qstring(value));
        } else if (auto* c = qobject_cast<QComboBox*>(w); c && c->isEditable()) {
            // Only an editable box takes free text; a fixed one keeps its selection.
            c->setEditText(to_qstring(value));
        }
    });
}

void ControlSet::set_text_color(std::string_view name, std::uint32_t bbggrr)
{
    ui_do([&] {
        if (auto* l = qobject_cast<QLabel*>(find(name))) {
            // Red is the lowest byte and blue the third: 0x123456 gives red 0x56, green 0x34 and
            // blue 0x12, "#563412". Higher bits are ignored.
            const QColor color(static_cast<int>(bbggrr & 0xff), static_cast<int>((bbggrr >> 8) & 0xff),
                static_cast<int>((bbggrr >> 16) & 0xff));
            // The label's own style sheet holds its colour (it wins over the palette).
            l->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
        }
    });
}

void ControlSet::append_text(std::string_view name, std::string_view value)
{
    ui_do([&] {
        QWidget* w = find(name);
        // Tested first so that an EchoBox takes append_folding even if a later cast would accept
        // it too.
        if (auto* e = qobject_cast<EchoBox*>(w)) {
            e->append_folding(text_to_widget(value));
            e->verticalScrollBar()->setValue(e->verticalScrollBar()->maximum());
        } else if (auto* e = qobject_cast<QPlainTextEdit*>(w)) {
            // Insert at the end without adding a paragraph break of our own.
            QTextCursor cursor(e->document());
            // A separate cursor leaves the position of the box's visible cursor alone, and text
            // without a line break continues the last line.
            cursor.movePosition(QTextCursor::End);
            cursor.insertText(text_to_widget(value));
            e->verticalScrollBar()->setValue(e->verticalScrollBar()->maximum());
        } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
            e->setText(e->text() + to_qstring(value));
        }
    });
}

bool ControlSet::checked(std::string_view name)
{
    return on_ui<bool>([&] {
        auto* b = qobject_cast<QAbstractButton*>(find(name));
        return b && b->isChecked();
    });
}

void ControlSet::set_checked(std::string_view name, bool on)
{
    ui_do([&] {
        if (auto* b = qobject_cast<QAbstractButton*>(find(name))) {
            b->setChecked(on);
        }
    });
}

int ControlSet::combo_index(std::string_view name)
{
    return on_ui<int>(
        [&] {
            auto* c = qobject_cast<QComboBox*>(find(name));
            // -1 stands for a missing control as well as for a box with no current item.
            return c ? c->currentIndex() : -1;
        },
        -1);
}

std::string ControlSet::combo_text(std::string_view name)
{
    return on_ui<std::string>([&]() -> std::string {
        auto* c = qobject_cast<QComboBox*>(find(name));
        if (!c || c->currentIndex() < 0) {
            return {};
        }
        return from_qstring(c->itemText(c->currentIndex()));
    });
}

void ControlSet::set_progress(std::string_view name, int position)
{
    ui_do([&] {
        if (auto* p = qobject_cast<QProgressBar*>(find(name))) {
            p->setValue(position);
        }
    });
}

void ControlSet::set_progress_text(std::string_view name, std::string_view text)
{
    ui_do([&] {
        if (auto* p = qobject_cast<QProgressBar*>(find(name))) {
            // Qt treats this as a format, so "%p" in a given text is replaced by the percentage;
            // an empty text brings the plain percentage back.
            p->setFormat(text.empty() ? QStringLiteral("%p%") : text_to_widget(std::string(text)));
        }
    });
}

int ControlSet::list_add_row(std::string_view name)
{
    return on_ui<int>(
        [&] {
            auto* t = qobject_cast<QTreeWidget*>(find(name));
            if (!t) {
                return -1;
            }
            // Asked before the row is added: the new row extends the scroll range, and a view that
            // was at the bottom would no longer seem to be there.
            const bool scroll = follows(t);
            t->addTopLevelItem(new QTreeWidgetItem(t));
            follow(t, t->topLevelItemCount() - 1, scroll);
            return t->topLevelItemCount() - 1;
        },
        -1);
}

void ControlSet::list_set_cell(std::string_view name, int row, int column, std::string_view value)
{
    ui_do([&] {
        auto* t = qobject_cast<QTreeWidget*>(find(name));
        // Rows may have been removed since the caller got its number, so a stale row or column is
        // ignored.
        if (!t || row < 0 || row >= t->topLevelItemCount() || column < 0 || column >= t->columnCount()) {
            return;
        }
        const bool scroll = follows(t);
        t->topLevelItem(row)->setText(column, to_qstring(value));
        // The changed row becomes the followed one even if it is not the last.
        follow(t, row, scroll);
    });
}

int ControlSet::list_row_count(std::string_view name)
{
    return on_ui<int>([&] {
        auto* t = qobject_cast<QTreeWidget*>(find(name));
        return t ? t->topLevelItemCount() : 0;
    });
}

void ControlSet::list_clear(std::string_view name)
{
    ui_do([&] {
        if (auto* t = qobject_cast<QTreeWidget*>(find(name))) {
            // The followed row number stays behind as a property, which is why its readers check
            // it against the row count.
            t->clear();
        }
    });
}

int ControlSet::list_add_row_cells(std::string_view name, const std::vector<std::string>& cells)
{
    return on_ui<int>([&] {
        auto* t = qobject_cast<QTreeWidget*>(find(name));
        if (!t) {
            return -1;
        }
        auto* item = new QTreeWidgetItem();
        // Cells beyond the last column are dropped and missing ones stay blank. Filling the item
        // before it joins the list means one follow for the whole row instead of one for each
        // cell.
        for (size_t i = 0; i < cells.size() && static_cast<int>(i) < t->columnCount(); ++i) {
            item->setText(static_cast<int>(i), to_qstring(cells[i]));
        }
        const bool scroll = follows(t);
        t->addTopLevelItem(item);
        follow(t, t->topLevelItemCount() - 1, scroll);
        return t->topLevelItemCount() - 1;
    });
}

void ControlSet::list_delete_row(std::string_view name, int row)
{
    ui_do([&] {
        auto* t = qobject_cast<QTreeWidget*>(find(name));
        if (t && row >= 0 && row < t->topLevelItemCount()) {
            // takeTopLevelItem hands the item over to the caller, so it must be deleted here. Rows
            // below move up by one, which shifts the numbers callers may hold.
            delete t->takeTopLevelItem(row);
        }
    });
}

void ControlSet::set_clipboard_text(std::string_view text)
{
    ui_do([&] {
        if (QClipboard* clipboard = QGuiApplication::clipboard()) {
            clipboard->setText(to_qstring(text));
        }
    });
}

void ControlSet::message_box(std::string_view value)
{
    ui_do([&] {
        QMessageBox box(QMessageBox::NoIcon, m_owner ? m_owner->windowTitle() : QString(), to_qstring(value),
            QMessageBox::Ok, m_owner);
        // exec runs its own event loop and returns only when the box is closed, so other UI events
        // can be handled meanwhile.
        box.exec();
    });
}

std::vector<std::string> ControlSet::names_of_kind(ControlKind kind)
{
    std::vector<std::string> names;
    for (const auto& c : m_controls) {
        if (!c) {
            continue;
        }
        bool match = false;
        switch (kind) {
        case ControlKind::check_box:
            // Narrower than checked and set_checked, which accept every button type: radio and
            // push buttons are not reported.
            match = qobject_cast<QCheckBox*>(c) != nullptr;
            break;
        case ControlKind::edit_box:
            match = qobject_cast<QLineEdit*>(c) || qobject_cast<QPlainTextEdit*>(c);
            break;
        case ControlKind::combo_box:
            match = qobject_cast<QComboBox*>(c) != nullptr;
            break;
        }
        if (match) {
            names.push_back(c->objectName().toStdString());
        }
    }
    return names;
}

bool ControlSet::check_state(const std::string& name)
{
    return checked(name);
}

void ControlSet::set_check_state(const std::string& name, bool on)
{
    set_checked(name, on);
}

std::string ControlSet::edit_text(const std::string& name)
{
    // Multi-line text leaves with "\r\n" line ends, and set_edit_text turns them back into "\n".
    return text(name);
}

void ControlSet::set_edit_text(const std::string& name, const std::string& value)
{
    set_text(name, value);
}

ComboState ControlSet::combo_state(const std::string& name)
{
    ComboState state;
    if (auto* c = qobject_cast<QComboBox*>(find(name))) {
        for (int i = 0; i < c->count(); ++i) {
            // An item without integer data is reported with the value 0.
            state.items.emplace_back(from_qstring(c->itemText(i)), c->itemData(i).toInt());
        }
        state.current = c->currentIndex();
        state.edit_text = from_qstring(c->currentText());
    }
    return state;
}

void ControlSet::set_combo_state(const std::string& name, const ComboState& state)
{
    auto* c = qobject_cast<QComboBox*>(find(name));
    if (!c) {
        return;
    }
    c->clear();
    for (const auto& [text, value] : state.items) {
        c->addItem(to_qstring(text), value);
    }
    // Qt makes the first item added to an empty box current, so "none" has to be set explicitly.
    // With 3 items, a stored 2 is kept, while 5 becomes -1.
    c->setCurrentIndex(state.current >= 0 && state.current < c->count() ? state.current : -1);
    if (c->isEditable()) {
        // Must follow setCurrentIndex, which overwrites the edit field with the item's text.
        c->setEditText(to_qstring(state.edit_text));
    }
}

} // namespace xq
