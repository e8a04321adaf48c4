/*
 * The UI-thread end of a decode run. finish_run takes the worker's outcome and updates the main
 * window's busy and status properties through a weak handle. On success it appends a labelled
 * DecodeRun to the process-wide store from results(). show_results then rebuilds the flat row
 * list, one header per run followed by that run's files, picks the default row, and pushes rows
 * and selection into the results window, creating that window once from the store's engine. A flat
 * row index counts headers and files together in store order, and build_rows, default_row,
 * file_at_row and select_row all rely on that same order.
 */
#include "quongui/src/run_store.hpp"

#include <QString>

#include <cstdio>
#include <utility>

#include <fmt/format.h>

namespace quongui {

namespace {

QString qtext(const std::string& utf8) { return QString::fromStdString(utf8); }

}  // namespace

// A function-local static, built on the first call and shared by every caller; its window must be
// reset while the engine still exists, as the test's main() does.
ResultsStore& results() {
  static ResultsStore store;
  return store;
}

std::string run_label(uint64_t n, const std::tm& local_time) {
  char time_text[16];
  // strftime returns 0 when the text does not fit; "HH:MM:SS" needs 8 characters plus the
  // terminator, within 16. For n = 2 at 14:03:59 the label is "Run 2 — 14:03:59".
  const size_t length = std::strftime(time_text, sizeof time_text, "%H:%M:%S", &local_time);
  return fmt::format("Run {} \u2014 {}", n, std::string_view(time_text, length));
}

std::vector<ResultEntry> build_rows(const std::vector<DecodeRun>& runs) {
  std::vector<ResultEntry> rows;
  for (size_t j = 0; j < runs.size(); ++j) {
    // Only the last run's header is marked newest: with three runs only j = 2 qualifies.
    rows.push_back({qtext(runs[j].label), true, j + 1 == runs.size()});
    for (const libquon::FileResult& file : runs[j].files) {
      rows.push_back({qtext(file.file_name), false, false});
    }
  }
  return rows;
}

int default_row(const std::vector<ResultEntry>& rows) {
  int last_file = -1;
  int last_header = -1;
  // Records the last index of each kind in one pass. For rows H,f,f,H,f, last_header is 3 and
  // last_file is 4.
  for (size_t i = 0; i < rows.size(); ++i) {
    (rows[i].is_header ? last_header : last_file) = static_cast<int>(i);
  }
  // Scans only rows after the newest header. For H,f,H, where the newest run has no files, the
  // scan finds nothing and row 1 is returned. With no rows both stay -1 and the result is -1.
  for (size_t i = static_cast<size_t>(last_header + 1); i < rows.size(); ++i) {
    if (!rows[i].is_header) return static_cast<int>(i);
  }
  return last_file;
}

const libquon::FileResult* file_at_row(const std::vector<DecodeRun>& runs, int index) {
  if (index < 0) return nullptr;
  int row = 0;
  for (const DecodeRun& run : runs) {
    // Counts rows in the same order build_rows emits them, so an index taken from the list lands
    // on the same run and file; indexes past the total fall out of the loop as null.
    if (row == index) return nullptr;  // the run's header
    ++row;
    for (const libquon::FileResult& file : run.files) {
      if (row == index) return &file;
      ++row;
    }
  }
  return nullptr;
}

void report_progress(const WindowHandle& main_window, uint64_t done, uint64_t total) {
  if (QObject* window = resolve(main_window)) {
    write_property(window, "status_text", qtext(fmt::format("Decoding... {}/{}", done, total)));
  }
}

void finish_run(const WindowHandle& main_window, libquon::RunOutcome outcome) {
  // busy is cleared before the outcome is inspected, so a failed run also ends. Each step resolves
  // the handle again and skips the window if it is gone.
  if (QObject* window = resolve(main_window)) write_property(window, "busy", false);
  if (!outcome) {
    if (QObject* window = resolve(main_window)) {
      write_property(window, "status_text", qtext("Error: " + outcome.error()));
    }
    return;
  }
  if (QObject* window = resolve(main_window)) {
    write_property(window, "status_text", QStringLiteral("Done."));
    write_property(window, "results_available", true);
  }
  ResultsStore& store = results();
  // The counter advances only for successes, so failed runs take no number.
  const uint64_t n = ++store.run_counter;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The outcome's files are moved into the store; the results window later reads their error
  // frames through the shared pointer rather than a copy.
  store.runs.push_back({run_label(n, local), std::move(*outcome)});
  show_results(store);
}

void show_results(ResultsStore& store) {
  const std::vector<ResultEntry> rows = build_rows(store.runs);
  const int row = default_row(rows);
  // The window is created only once. The select handler is connected only at creation, and its
  // weak handle resolves to null after the store releases the window.
  if (!store.window) {
    if (store.engine.isNull()) {
      std::fputs("quon: cannot create the results window: no QML engine\n", stderr);
      return;
    }
    // Null when the window cannot be created; the runs stay and the next run tries again.
    store.window.reset(create_results_window(*store.engine));
    if (!store.window) return;
    connect_select(store.window.get(), [handle = weak_handle(store.window.get())](int index) {
      select_row(handle, index);
    });
  }
  set_entries(store.window.get(), rows);
  apply_selection(store.window.get(), store.runs, row);
  bring_to_front(store.window.get());
}

void apply_selection(QObject* results_window, const std::vector<DecodeRun>& runs, int index) {
  if (index < 0) {
    write_property(results_window, "current_index", -1);
    return;
  }
  const libquon::FileResult* file = file_at_row(runs, index);
  // A header row or an index past the end returns here before anything is written, so the previous
  // selection and details stay as they were.
  if (file == nullptr) return;
  write_property(results_window, "current_index", index);
  write_property(results_window, "heading", qtext(file->file_name));
  write_property(results_window, "date_text", qtext(file->date));
  // The properties are 32-bit signed; the counts keep their bits.
  write_property(results_window, "unknown_id_count", static_cast<int32_t>(file->unknown_id_count));
  write_property(results_window, "error_frame_count",
                 static_cast<int32_t>(file->error_frame_count));
  write_property(results_window, "unknown_ids_text", qtext(file->unknown_ids_text));
  write_property(results_window, "runtime_stats", qtext(file->runtime_stats));
  set_error_rows(results_window, file->error_frames);
}

void select_row(const WindowHandle& results_window, int index) {
  // Null off the UI thread or after the window has been released, so a late select does nothing.
  QObject* window = resolve(results_window);
  if (window == nullptr) return;
  apply_selection(window, results().runs, index);
}

}  // namespace quongui
