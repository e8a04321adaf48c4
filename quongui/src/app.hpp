// The user's choice of inputs and the main window's five handlers.
#pragma once

#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "libquon/src/run.hpp"
#include "quongui/src/dialogs.hpp"
#include "quongui/src/posting.hpp"

namespace quongui {

// What the user has picked. One exists, shared by start-up and the handlers, UI thread only.
// A pick replaces its own field; nothing clears one, also across runs.
struct InputSelection {
  std::optional<std::filesystem::path> dbc_path;
  std::vector<std::filesystem::path> asc_paths;  // as the dialog returned them
  std::optional<std::filesystem::path> output_dir;
};

// The body of a run's worker thread; libquon::decode_worker outside tests.
using RunWorker = std::function<void(libquon::DecodeJob)>;

// A path as the user reads it: its bytes as UTF-8, ill-formed parts shown as U+FFFD.
QString display_text(const std::filesystem::path& path);

// What the ASC field shows for a pick: "", the one path, or "{n} file(s) selected".
QString asc_files_text(const std::vector<std::filesystem::path>& paths);

// The handlers. The browse handlers open a dialog and show the choice; a cancel changes nothing.
void browse_dbc(InputSelection& selection, const WindowHandle& main_window,
                const FileDialogs& dialogs);
void browse_asc(InputSelection& selection, const WindowHandle& main_window,
                const FileDialogs& dialogs);
void browse_output_dir(InputSelection& selection, const WindowHandle& main_window,
                       const FileDialogs& dialogs);
// Starts a run of the current choice on a detached thread; does nothing while it is incomplete.
void decode(const InputSelection& selection, const WindowHandle& main_window,
            const RunWorker& worker);
// Brings the results window back in front of the user, if there is one.
void open_results();

// Installs the five handlers on the main window's callbacks, in the order open_results,
// browse_dbc, browse_asc, browse_output_dir, decode.
void install_handlers(QObject* main_window, const std::shared_ptr<InputSelection>& selection,
                      const FileDialogs& dialogs, RunWorker worker = libquon::decode_worker);

}  // namespace quongui
