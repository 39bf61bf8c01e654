#include "app/ui/file_dialog.h"

#include "base/encoding.h"
#include "base/text_util.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStringList>

namespace xq {
namespace {

constexpr size_t kPathRoom = 511;

// "desc|pattern|desc|pattern" to Qt's "desc (pattern)" entries.
QStringList name_filters(const std::string& filter)
{
    QStringList out;
    const auto parts = gbk_split(filter, "|");
    for (size_t i = 0; i + 1 < parts.size(); i += 2) {
        QString patterns = to_qstring(parts[i + 1]);
        patterns.replace(QChar(u';'), QChar(u' '));
        patterns.replace(QStringLiteral("*.*"), QStringLiteral("*")); // Windows "*.*" is every file
        out << to_qstring(parts[i]) + QStringLiteral(" (") + patterns + QStringLiteral(")");
    }
    return out;
}

// The folder a dialog opens in when it is given none: the one the last dialog asked to keep,
// at first the program's current folder. The dialog keeps it itself: the program's current
// folder never changes.
QString& remembered_folder()
{
    static QString folder = QDir::currentPath();
    return folder;
}

} // namespace

std::string open_file_dialog(QWidget* owner, const std::string& initial_folder, const std::string& title,
    const std::string& filter, bool keep_folder)
{
    QFileDialog dialog(owner, to_qstring(title.empty() ? gbk("打开文件") : title));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setNameFilters(name_filters(filter.empty() ? gbk("所有文件(*.*)|*.*") : filter));
    dialog.setDirectory(initial_folder.empty() ? remembered_folder() : to_qstring(initial_folder));
    dialog.setWindowModality(Qt::WindowModal);
    std::string chosen;
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
        const QString file = dialog.selectedFiles().constFirst();
        chosen = from_qstring(QDir::toNativeSeparators(file));
        if (keep_folder) {
            remembered_folder() = QFileInfo(file).absolutePath();
        }
    }
    return chosen.size() > kPathRoom ? std::string() : chosen;
}

} // namespace xq
