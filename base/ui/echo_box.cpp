/*
 * Folds repeated lines while text is being appended to a plain text box. The last block of the
 * document is always the open line. append_folding writes text into it piece by piece, and
 * end_line closes it at each line break, either with a real break or by raising the count on the
 * line before. The count is kept only in the shown text, so uncounted must read back exactly what
 * counted writes.
 */
#include "base/ui/echo_box.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace xq {
namespace {

const QString kCountOpen = QString::fromUtf8("（共");
const QString kCountClose = QString::fromUtf8("次）");

} // namespace

EchoBox::EchoBox(QWidget* parent)
    : QPlainTextEdit(parent)
{
    // Counted in blocks: the lines and the open line after the last break.
    setMaximumBlockCount(kEchoLineLimit + 1);
}

QString EchoBox::counted(const QString& line, int count)
{
    return count > 1 ? kCountOpen + QString::number(count) + kCountClose + line : line;
}

std::pair<QString, int> EchoBox::uncounted(const QString& shown)
{
    if (shown.startsWith(kCountOpen)) {
        const qsizetype close = shown.indexOf(kCountClose, kCountOpen.size());
        bool number = false;
        const int count
            = close > 0 ? shown.mid(kCountOpen.size(), close - kCountOpen.size()).toInt(&number) : 0;
        // A count of 1 is never written, so text that happens to start with such a prefix stays
        // part of the line.
        if (number && count > 1) {
            return { shown.mid(close + kCountClose.size()), count };
        }
    }
    return { shown, 1 };
}

void EchoBox::append_folding(const QString& text)
{
    // "a\nb" ends the open line once and leaves "b" open, so the next call continues that line.
    const QStringList parts = text.split(u'\n');
    QTextCursor cursor(document());
    cursor.beginEditBlock();
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            end_line();
        }
        if (!parts[i].isEmpty()) {
            // end_line edits through a cursor of its own, so this one is moved to the end again
            // before each insert.
            cursor.movePosition(QTextCursor::End);
            cursor.insertText(parts[i]);
        }
    }
    cursor.endEditBlock();
}

void EchoBox::end_line()
{
    QTextDocument* doc = document();
    const QTextBlock open = doc->lastBlock();
    const QTextBlock before = open.previous();
    QTextCursor cursor(doc);
    // Blank lines stay as they are: they separate, they say nothing to count.
    if (!open.text().isEmpty() && before.isValid()) {
        const auto [line, count] = uncounted(before.text());
        if (line == open.text()) {
            // The selection runs from the start of the line before to the end of the open line, so
            // both are replaced at once. "（共2次）a" followed by an open "a" becomes "（共3次）a" and a
            // new empty open line.
            cursor.setPosition(before.position());
            cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
            cursor.insertText(counted(line, count + 1) + QChar(u'\n'));
            return;
        }
    }
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QStringLiteral("\n"));
}

} // namespace xq
