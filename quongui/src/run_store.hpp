// The UI-thread side of a decode run: its reports, the store of every successful run since
// start-up, and the results window's list and selection.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlEngine>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "libquon/src/run.hpp"
#include "quongui/src/posting.hpp"
#include "quongui/src/windows.hpp"

namespace quongui {

// One successful run.
struct DecodeRun {
  std::string label;  // "Run 2 — 14:03:59"
  std::vector<libquon::FileResult> files;  // pick order
};

// Every successful run since start-up and the one results window that shows them.
struct ResultsStore {
  std::vector<DecodeRun> runs;  // oldest first, never removed
  std::unique_ptr<QObject> window;  // created by the first successful run
  uint64_t run_counter = 0;
  QPointer<QQmlEngine> engine;  // creates the results window; set by start-up
};

// The run store, RESULTS. UI thread only: its users run one at a time from the event loop, so
// taking it exclusively or shared needs no lock. main() releases its window before the engine.
ResultsStore& results();

// "Run {n} — {HH:MM:SS}" from the local time of day.
std::string run_label(uint64_t n, const std::tm& local_time);

// One header row per run (only the last one newest), then one row per file.
std::vector<ResultEntry> build_rows(const std::vector<DecodeRun>& runs);

// The first file row after the last header; else the last file row; else -1.
int default_row(const std::vector<ResultEntry>& rows);

// The file at a flat row index, or null for a header row, a negative index or one past the end.
const libquon::FileResult* file_at_row(const std::vector<DecodeRun>& runs, int index);

// Posted after each finished log: "Decoding... {done}/{total}".
void report_progress(const WindowHandle& main_window, uint64_t done, uint64_t total);

// Posted once at the end of a run: ends it in the main window and keeps and shows a success.
void finish_run(const WindowHandle& main_window, libquon::RunOutcome outcome);

// Presents the store in the results window, creating it on first use, and brings it to front.
void show_results(ResultsStore& store);

// Shows the file at a flat row index in the results window's details; -1 clears the selection,
// a header row or an index past the end changes nothing.
void apply_selection(QObject* results_window, const std::vector<DecodeRun>& runs, int index);

// The handler of the results window's select(int).
void select_row(const WindowHandle& results_window, int index);

}  // namespace quongui
