#pragma once

#include <string>

class QWidget;

namespace xq {

// The open-file dialog, modal to `owner`. Filter: pairs of description "|" pattern. With
// keep_folder the current folder moves to the chosen file's folder (as the system dialog
// leaves it); without, it is put back. Returns the chosen path (GBK) or "" when cancelled or
// when the path is longer than the dialog's 511 bytes.
std::string open_file_dialog(QWidget* owner, const std::string& initial_folder = {},
    const std::string& title = {}, const std::string& filter = {}, bool keep_folder = false);

} // namespace xq
