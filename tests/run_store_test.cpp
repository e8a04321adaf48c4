/*
 * Tests the GUI's run store: labels for numbered runs, the flat row list that build_rows makes
 * from runs, the default row chosen from it, file lookup by row index, and how finish_run adds
 * runs to the shared store. build_rows and file_at_row must share one flat indexing, in which each
 * run's header takes one index just before its files. A last test checks that post_to_ui drops its
 * operation when no event loop is running.
 */
#include "quongui/src/run_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quongui::DecodeRun;
using quongui::ResultEntry;

libquon::FileResult file(std::string name) {
  libquon::FileResult f;
  f.file_name = std::move(name);
  return f;
}

// A run whose files are named label/0, label/1 and so on, so each expected row shows both its run
// and its place in it.
DecodeRun run(std::string label, int files) {
  DecodeRun r{std::move(label), {}};
  for (int i = 0; i < files; ++i) r.files.push_back(file(r.label + "/" + std::to_string(i)));
  return r;
}

// Each row as "H*label" (newest header), "H label" (header) or "  label" (file).
std::vector<std::string> describe(const std::vector<ResultEntry>& rows) {
  std::vector<std::string> out;
  for (const ResultEntry& row : rows) {
    // "!!" would mark a file row flagged newest; no expectation holds it, so such a row shows up
    // as a mismatch.
    std::string prefix = row.is_header ? (row.is_newest ? "H*" : "H ") : (row.is_newest ? "!!" : "  ");
    out.push_back(prefix + row.label.toStdString());
  }
  return out;
}

TEST(run_label, is_the_run_number_an_em_dash_and_the_local_time) {
  std::tm t{};
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 7;
  EXPECT_EQ(quongui::run_label(1, t), "Run 1 \u2014 09:05:07");
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 59;
  EXPECT_EQ(quongui::run_label(12, t), "Run 12 \u2014 23:59:59");
}

TEST(result_rows, list_each_run_as_a_header_and_its_files_with_the_default_row) {
  struct Case {
    const char* what;
    std::vector<DecodeRun> runs;
    std::vector<std::string> rows;
    int default_row;
  };
  // The default row is the first file of the newest run (R2/0 at row 5); when that run has no
  // files it is the last file before it (R1/1 at row 2); with no files anywhere it is -1.
  const std::vector<Case> cases = {
      {"first run of three logs", {run("R1", 3)}, {"H*R1", "  R1/0", "  R1/1", "  R1/2"}, 1},
      {"a second run of two logs",
       {run("R1", 3), run("R2", 2)},
       {"H R1", "  R1/0", "  R1/1", "  R1/2", "H*R2", "  R2/0", "  R2/1"},
       5},
      {"a newest run without files falls back to the last file of the older runs",
       {run("R1", 2), run("R2", 0)},
       {"H R1", "  R1/0", "  R1/1", "H*R2"},
       2},
      {"runs without any file select nothing", {run("R1", 0), run("R2", 0)}, {"H R1", "H*R2"}, -1},
      {"an empty store", {}, {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto rows = quongui::build_rows(c.runs);
    EXPECT_EQ(describe(rows), c.rows);
    EXPECT_EQ(quongui::default_row(rows), c.default_row);
  }
}

// Rows 0 and 4 are the two headers and row 7 is one past the last file, so they all give null, as
// do negative and far-off indexes.
TEST(file_at_row, finds_files_by_flat_index_and_nothing_for_headers_or_outside_rows) {
  const std::vector<DecodeRun> runs = {run("R1", 3), run("R2", 2)};
  const std::vector<std::pair<int, const char*>> files = {
      {1, "R1/0"}, {2, "R1/1"}, {3, "R1/2"}, {5, "R2/0"}, {6, "R2/1"}};
  for (const auto& [index, name] : files) {
    SCOPED_TRACE(index);
    const libquon::FileResult* f = quongui::file_at_row(runs, index);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->file_name, name);
  }
  for (int index : {0, 4, 7, 100, -1, -7}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(quongui::file_at_row(runs, index), nullptr);
  }
  EXPECT_EQ(quongui::file_at_row({}, 0), nullptr);
}

// results() is one store for the whole process, so the counts assume no earlier test has added a
// run. The failed outcome between the two successes adds no run and does not move run_counter, so
// the second success becomes Run 2.
TEST(finish_run, numbers_only_successful_runs_and_leaves_the_store_alone_on_failure) {
  quongui::ResultsStore& store = quongui::results();
  const quongui::WindowHandle no_window;
  quongui::finish_run(no_window, std::vector<libquon::FileResult>{file("a.asc"), file("b.asc")});
  quongui::finish_run(no_window, std::unexpected(std::string("Failed to parse DBC: boom")));
  ASSERT_EQ(store.runs.size(), 1u);
  quongui::finish_run(no_window, std::vector<libquon::FileResult>{file("c.asc")});

  ASSERT_EQ(store.runs.size(), 2u);
  EXPECT_EQ(store.run_counter, 2u);
  EXPECT_TRUE(store.runs[0].label.starts_with("Run 1 \u2014 "));
  EXPECT_TRUE(store.runs[1].label.starts_with("Run 2 \u2014 "));
  // Only the length is checked against a label with an hh:mm:ss time, since the actual clock time
  // varies.
  EXPECT_EQ(store.runs[0].label.size(), std::string("Run 1 \u2014 12:34:56").size());
  ASSERT_EQ(store.runs[0].files.size(), 2u);
  EXPECT_EQ(store.runs[0].files[1].file_name, "b.asc");
  EXPECT_EQ(store.runs[1].files[0].file_name, "c.asc");
}

}  // namespace

namespace {

// Without a running event loop, post_to_ui returns false and never runs the operation.
TEST(posting, drops_operations_when_no_event_loop_takes_them) {
  bool ran = false;
  EXPECT_FALSE(quongui::post_to_ui([&ran] { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
