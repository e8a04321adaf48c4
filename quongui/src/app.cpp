/*
 * Handlers for the main window's callbacks. Each browse handler runs a blocking dialog under a
 * DialogGuard, stores the pick in the shared InputSelection and writes its display text into the
 * window's properties. decode copies a complete selection into a DecodeJob and starts the worker
 * on a detached thread. The worker's reports come back through post_to_ui, so report_progress and
 * finish_run run on the UI thread, where the window handle can be resolved. A fallback post is
 * prepared before the thread starts, so a run still ends through finish_run when posting its
 * outcome fails.
 */
#include "quongui/src/app.hpp"

#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "libquon/src/text.hpp"
#include "quongui/src/run_store.hpp"
#include "quongui/src/windows.hpp"

namespace quongui {

namespace {

// Shown when the run's own last report could not be posted. The run has ended, so that no
// button stays disabled, and any logs it finished are in the output folder.
constexpr const char* kReportLost =
    "The run ended, but there was not enough memory to show its report; any logs it finished "
    "are in the output folder";

}  // namespace

QString display_text(const std::filesystem::path& path) {
  return QString::fromStdString(libquon::repair_utf8(path.native()));
}

QString asc_files_text(const std::vector<std::filesystem::path>& paths) {
  if (paths.empty()) return QString();
  if (paths.size() == 1) return display_text(paths.front());
  // Two or more paths show only a count, e.g. three picks give "3 file(s) selected"; an empty pick
  // gives an empty text.
  return QStringLiteral("%1 file(s) selected").arg(paths.size());
}

void browse_dbc(InputSelection& selection, const WindowHandle& main_window,
                const FileDialogs& dialogs) {
  std::optional<std::filesystem::path> path;
  {
    // While the guard lives, reports posted to the UI thread are held; they run in posting order
    // after this handler returns, so none acts on the window during the dialog.
    DialogGuard guard;
    path = dialogs.pick_file(QStringLiteral("Select DBC"), QStringLiteral("DBC files (*.dbc)"));
  }
  if (!path) return;
  // The text is taken before the path is moved into the selection.
  const QString text = display_text(*path);
  selection.dbc_path = std::move(*path);
  // resolve gives null when the window is gone or this is not its thread; the selection is updated
  // all the same.
  if (QObject* window = resolve(main_window)) write_property(window, "dbc_path_text", text);
}

void browse_asc(InputSelection& selection, const WindowHandle& main_window,
                const FileDialogs& dialogs) {
  std::optional<std::vector<std::filesystem::path>> paths;
  {
    DialogGuard guard;
    paths = dialogs.pick_files(QStringLiteral("Select ASC file(s)"),
                               QStringLiteral("ASC files (*.asc)"));
  }
  if (!paths) return;
  const QString text = asc_files_text(*paths);
  // Read before the move; `asc_selected` tells the window whether any log is picked.
  const bool any = !paths->empty();
  selection.asc_paths = std::move(*paths);
  if (QObject* window = resolve(main_window)) {
    write_property(window, "asc_files_text", text);
    write_property(window, "asc_selected", any);
  }
}

void browse_output_dir(InputSelection& selection, const WindowHandle& main_window,
                       const FileDialogs& dialogs) {
  std::optional<std::filesystem::path> path;
  {
    DialogGuard guard;
    path = dialogs.pick_folder(QStringLiteral("Select output directory"));
  }
  if (!path) return;
  const QString text = display_text(*path);
  selection.output_dir = std::move(*path);
  if (QObject* window = resolve(main_window)) write_property(window, "output_dir_text", text);
}

void decode(const InputSelection& selection, const WindowHandle& main_window,
            const RunWorker& worker) {
  // An incomplete choice posts nothing and leaves `busy` as it was.
  if (!selection.dbc_path || !selection.output_dir || selection.asc_paths.empty()) return;
  const uint64_t n = selection.asc_paths.size();
  libquon::DecodeJob job;
  job.dbc_path = *selection.dbc_path;
  job.asc_paths = selection.asc_paths;
  job.output_dir = *selection.output_dir;
  job.file_count = n;
  // Posting the outcome allocates, and may fail; the run must end anyway, or `busy` would stay
  // set for good. So a fixed failure is prepared now, to be posted without memory instead.
  auto prepared = prepare_fallback([main_window] {
    finish_run(main_window, libquon::RunOutcome(std::unexpected(std::string(kReportLost))));
  });
  // Without the fallback the run is not started; its message ends it at once through finish_run.
  if (!prepared) {
    finish_run(main_window, libquon::RunOutcome(std::unexpected(std::move(prepared.error()))));
    return;
  }
  const std::shared_ptr<FallbackPost> fallback = std::move(*prepared);
  // The job's main_window: the engine knows no windows, so the handle lives in this closure.
  // The worker calls it; the handle is copied there and resolved only inside the posted
  // operation, on the UI thread, where report_progress and finish_run run.
  job.post = [handle = main_window, last = fallback](libquon::Report report) {
    // Progress is copied by value; if post_to_ui refuses (posting closed), the report is dropped.
    if (auto* progress = std::get_if<libquon::Progress>(&report)) {
      post_to_ui([handle, done = progress->done, total = progress->total] {
        report_progress(handle, done, total);
      });
      return;
    }
    // Moving the outcome into the posted closure and queuing it can throw; any throw posts the
    // prepared fallback, which reaches finish_run with kReportLost.
    try {
      post_to_ui(
          [handle, last, outcome = std::get<libquon::RunOutcome>(std::move(report))]() mutable {
            // Cancelled first so the fallback's notifier cannot run finish_run a second time for
            // this run.
            cancel_fallback(*last);
            finish_run(handle, std::move(outcome));
          });
    } catch (...) {
      post_fallback(*last);
    }
  };
  if (QObject* window = resolve(main_window)) {
    write_property(window, "busy", true);
    write_property(window, "status_text", QStringLiteral("Decoding... 0/%1").arg(n));
  }
  try {
    std::thread(worker, std::move(job)).detach();
  } catch (const std::system_error& error) {
    cancel_fallback(*fallback);
    finish_run(main_window, libquon::RunOutcome(std::unexpected(
                                std::string("cannot start the decode thread: ") + error.what())));
  }
}

void open_results() {
  ResultsStore& store = results();
  if (store.window) bring_to_front(store.window.get());
}

void install_handlers(QObject* main_window, const std::shared_ptr<InputSelection>& selection,
                      const FileDialogs& dialogs, RunWorker worker) {
  // Each handler keeps a weak handle, resolved at call time, and shares the one selection with
  // start-up.
  connect_callback(main_window, "open_results", [] { open_results(); });
  connect_callback(main_window, "browse_dbc",
                   [selection, dialogs, handle = weak_handle(main_window)] {
                     browse_dbc(*selection, handle, dialogs);
                   });
  connect_callback(main_window, "browse_asc",
                   [selection, dialogs, handle = weak_handle(main_window)] {
                     browse_asc(*selection, handle, dialogs);
                   });
  connect_callback(main_window, "browse_output_dir",
                   [selection, dialogs, handle = weak_handle(main_window)] {
                     browse_output_dir(*selection, handle, dialogs);
                   });
  connect_callback(main_window, "decode",
                   [selection, handle = weak_handle(main_window), worker = std::move(worker)] {
                     decode(*selection, handle, worker);
                   });
}

}  // namespace quongui
