#pragma once
// The echo box: the multi-line box where the workers report, line after line, all night. It
// must not grow without bound (a worker that finds no material says so every few seconds, and
// the box is saved into the settings file), so it differs from a plain multi-line box in two
// ways, both only in what it shows:
// - a completed line equal to the line before it is not added again: that line counts it, as
//   "（共25次）找到素材：0" (the count first, so the line still ends as the workers wrote it);
// - it keeps its last kEchoLineLimit lines; older ones go.

#include <QPlainTextEdit>

#include <utility>

namespace xq {

inline constexpr int kEchoLineLimit = 3000;

class EchoBox final : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit EchoBox(QWidget* parent = nullptr);

    // Appends text as written (LF line breaks), with no line break of its own.
    void append_folding(const QString& text);

    // The form of a line seen `count` times in a row, and back: the line without its count and
    // how often it was seen (1 for a line without a count).
    static QString counted(const QString& line, int count);
    static std::pair<QString, int> uncounted(const QString& shown);

private:
    // Ends the open (last) line: it becomes a line of its own, or a count on the line before.
    void end_line();
};

} // namespace xq
