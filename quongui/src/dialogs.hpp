// The three blocking file dialogs, behind a record that tests fill with fakes.
#pragma once

#include <QString>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace quongui {

// Each opens without a parent window, starting folder or preset name, blocks until the user
// answers, and returns nothing when the user cancels. `filter` reads "DBC files (*.dbc)".
struct FileDialogs {
  std::function<std::optional<std::filesystem::path>(const QString& title, const QString& filter)>
      pick_file;
  std::function<std::optional<std::vector<std::filesystem::path>>(const QString& title,
                                                                  const QString& filter)>
      pick_files;
  std::function<std::optional<std::filesystem::path>(const QString& title)> pick_folder;
};

// The desktop's dialogs through QFileDialog (a portal or the desktop's own where the platform
// theme offers one, Qt's widget dialog otherwise). Needs a QApplication.
FileDialogs native_file_dialogs();

}  // namespace quongui
