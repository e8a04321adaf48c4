#include "quongui/src/dialogs.hpp"

#include <QFile>
#include <QFileDialog>
#include <QStringList>

namespace quongui {

namespace {

// The path's bytes as the file system knows them. Qt 6.4's own dialog does not list names that
// are not valid UTF-8, so such a name never reaches this point from it.
std::filesystem::path to_path(const QString& name) {
  return std::filesystem::path(QFile::encodeName(name).toStdString());
}

}  // namespace

FileDialogs native_file_dialogs() {
  FileDialogs dialogs;
  dialogs.pick_file = [](const QString& title,
                         const QString& filter) -> std::optional<std::filesystem::path> {
    const QString name = QFileDialog::getOpenFileName(nullptr, title, QString(), filter);
    if (name.isEmpty()) return std::nullopt;
    return to_path(name);
  };
  dialogs.pick_files = [](const QString& title, const QString& filter)
      -> std::optional<std::vector<std::filesystem::path>> {
    const QStringList names = QFileDialog::getOpenFileNames(nullptr, title, QString(), filter);
    if (names.isEmpty()) return std::nullopt;  // the dialog gives no way to accept zero files
    std::vector<std::filesystem::path> paths;
    paths.reserve(static_cast<size_t>(names.size()));
    for (const QString& name : names) paths.push_back(to_path(name));
    return paths;
  };
  dialogs.pick_folder = [](const QString& title) -> std::optional<std::filesystem::path> {
    const QString name = QFileDialog::getExistingDirectory(nullptr, title);
    if (name.isEmpty()) return std::nullopt;
    return to_path(name);
  };
  return dialogs;
}

}  // namespace quongui
