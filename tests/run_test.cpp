/*
 * Tests libquon's decode_worker, which runs a job naming a DBC, logs in pick order and an output
 * folder, and reports through the job's post callback. The run helper gathers every Progress and
 * RunOutcome, together with the captured standard output, and checks that exactly one outcome
 * arrives and that no progress follows it. The cases cover DBC read and parse failures before any
 * log is touched, empty and multi-log runs, logs that share a start second, stopping at the first
 * failing log, and a throwing post. make_file_result and rfc3339 are checked on hand-made
 * DecodeOutput values.
 */
#include "libquon/src/run.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

#include "libquon/src/dbc.hpp"

namespace {

using quon_test::names_in;
using quon_test::TempDir;

namespace fs = std::filesystem;
using libquon::FileResult;
using libquon::Progress;
using libquon::Report;
using libquon::RunOutcome;

// Fixture folder taken from QUON_TEST_DATA; every fixture path below is built from it.
const fs::path data_dir = QUON_TEST_DATA;

// One run, as the app would start it, with its reports and its standard output collected.
struct RunRecord {
  // Every Progress, in the order it was posted.
  std::vector<Progress> progress;
  // Every outcome; a finished run posts exactly one.
  std::vector<RunOutcome> outcomes;
  std::string stdout_text;
  // Set when a Progress arrives after an outcome has already been recorded.
  bool progress_after_outcome = false;
};

// decode_worker runs on this thread, so every post happens before it returns and the captured
// output covers the whole run.
RunRecord run(const fs::path& dbc, std::vector<fs::path> logs, const fs::path& output_dir) {
  RunRecord record;
  auto job = quon_test::decode_job(dbc, std::move(logs), output_dir, [&record](Report report) {
    if (auto* p = std::get_if<Progress>(&report)) {
      if (!record.outcomes.empty()) record.progress_after_outcome = true;
      record.progress.push_back(*p);
    } else {
      // Any report that is not a Progress is taken as a RunOutcome; std::get would throw on any
      // other alternative.
      record.outcomes.push_back(std::get<RunOutcome>(std::move(report)));
    }
  });
  // GoogleTest's stdout capture must be ended by GetCapturedStdout before another capture can
  // start.
  testing::internal::CaptureStdout();
  libquon::decode_worker(std::move(job));
  record.stdout_text = testing::internal::GetCapturedStdout();
  EXPECT_EQ(record.outcomes.size(), 1u);
  EXPECT_FALSE(record.progress_after_outcome);
  return record;
}

constexpr std::string_view kThreeLines = "Post processing\nWrite to file...\nFinished!\n";

// A DBC failure is reported before any log is read: no output lines, no progress and no file in
// the output folder.
TEST(decode_run, refuses_a_missing_or_unreadable_dbc_before_touching_any_log) {
  TempDir out;
  const fs::path missing = out.path / "missing.dbc";
  auto record = run(missing, {data_dir / "first.asc"}, out.path);
  ASSERT_FALSE(record.outcomes[0]);
  EXPECT_EQ(record.outcomes[0].error(),
            "Failed to read DBC: cannot open '" + missing.string() + "': No such file or directory");
  EXPECT_EQ(record.stdout_text, "");
  EXPECT_TRUE(record.progress.empty());
  EXPECT_TRUE(fs::is_empty(out.path));

  // Passing the output folder itself as the DBC gives the folder error rather than the
  // missing-file one.
  record = run(out.path, {data_dir / "first.asc"}, out.path);  // a directory cannot be read as a file
  ASSERT_FALSE(record.outcomes[0]);
  EXPECT_EQ(record.outcomes[0].error(),
            "Failed to read DBC: cannot open '" + out.path.string() + "': it is a folder, not a file");
}

// A real Windows-1252 DBC from the corpus must fail as a read error about UTF-8, not as a parse
// error; QUON_NEEDS_DBC_CORPUS skips or fails the test when the corpus is absent.
TEST(decode_run, refuses_a_real_windows_1252_dbc_as_unreadable_not_as_unparsable) {
  QUON_NEEDS_DBC_CORPUS();
  TempDir out;
  const fs::path latin = quon_test::dbc_corpus_dir() / "cantools" / "abs.dbc";
  const auto record = run(latin, {data_dir / "first.asc"}, out.path);
  ASSERT_FALSE(record.outcomes[0]);
  EXPECT_EQ(record.outcomes[0].error(), "Failed to read DBC: '" + latin.string() + "' is not valid UTF-8 text");
  EXPECT_EQ(record.stdout_text, "");
  EXPECT_TRUE(record.progress.empty());
  EXPECT_TRUE(fs::is_empty(out.path));
}

// The expected error is the parser's own message for the same bytes, behind the "Failed to parse
// DBC: " prefix, so it stays right if the parser's wording changes.
TEST(decode_run, reports_a_dbc_syntax_error_as_a_parse_failure) {
  TempDir out;
  const auto record = run(data_dir / "syntax_error.dbc", {data_dir / "first.asc"}, out.path);
  ASSERT_FALSE(record.outcomes[0]);
  std::ifstream in(data_dir / "syntax_error.dbc", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  const auto parsed = libquon::dbc::parse_dbc(text);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(record.outcomes[0].error(), "Failed to parse DBC: " + parsed.error());
  EXPECT_EQ(record.stdout_text, "");
  EXPECT_TRUE(fs::is_empty(out.path));
}

// No logs gives a successful outcome with an empty result list, and nothing is printed or posted
// as progress.
TEST(decode_run, without_logs_succeeds_with_no_results_and_no_progress) {
  TempDir out;
  const auto record = run(data_dir / "run.dbc", {}, out.path);
  ASSERT_TRUE(record.outcomes[0]) << record.outcomes[0].error();
  EXPECT_TRUE(record.outcomes[0]->empty());
  EXPECT_TRUE(record.progress.empty());
  EXPECT_EQ(record.stdout_text, "");
}

TEST(decode_run, handles_logs_in_pick_order_with_three_lines_and_one_progress_each) {
  TempDir out;
  const auto record = run(data_dir / "run.dbc", {data_dir / "later.asc", data_dir / "first.asc"}, out.path);
  ASSERT_TRUE(record.outcomes[0]) << record.outcomes[0].error();
  EXPECT_EQ(record.stdout_text, std::string(kThreeLines) + std::string(kThreeLines));
  ASSERT_EQ(record.progress.size(), 2u);
  EXPECT_EQ(record.progress[0].done, 1u);
  EXPECT_EQ(record.progress[1].done, 2u);
  EXPECT_EQ(record.progress[0].total, 2u);
  EXPECT_EQ(record.progress[1].total, 2u);

  const auto& results = *record.outcomes[0];
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].file_name, "later.asc");
  EXPECT_EQ(results[0].date, "2025-02-01T09:05:03Z");
  EXPECT_EQ(results[0].ld_path, out.path / "2025-02-01T09-05-03Z.ld");
  EXPECT_EQ(results[0].unknown_ids_text, "(none)");
  EXPECT_EQ(results[1].file_name, "first.asc");
  EXPECT_EQ(results[1].date, "2024-06-12T15:14:15Z");
  EXPECT_EQ(results[1].unknown_ids_text, "0x10, 0x7FF");
  EXPECT_EQ(results[1].unknown_id_count, 2u);
  ASSERT_EQ(results[1].error_frame_count, 2u);
  EXPECT_EQ((*results[1].error_frames)[0].time, 0.15);
  // 0b10101 is 21, the ecc that the driver's JSON shows for the same frame.
  EXPECT_EQ((*results[1].error_frames)[0].ecc, 0b10101);
  EXPECT_EQ((*results[1].error_frames)[1].channel, 2);
  EXPECT_TRUE(results[1].runtime_stats.starts_with("threads: ")) << results[1].runtime_stats;
  EXPECT_EQ(names_in(out.path), (std::vector<std::string>{"2024-06-12T15-14-15Z.ld", "2024-06-12T15-14-15Z.ldx",
                                                          "2025-02-01T09-05-03Z.ld", "2025-02-01T09-05-03Z.ldx"}));
}

// Logs sharing one start second get the bare name, then _2 and _3. The stale file under the bare
// name is overwritten and does not push the first log to _2, and first.asc given a second time
// still gets its own _3.
TEST(decode_run, gives_logs_of_one_start_second_their_own_files) {
  TempDir out;
  // A file from an earlier run of the same name is replaced, not stepped around.
  std::ofstream(out.path / "2024-06-12T15-14-15Z.ld") << "old";
  const auto record = run(data_dir / "run.dbc",
                          {data_dir / "first.asc", data_dir / "same_second.asc", data_dir / "first.asc"}, out.path);
  ASSERT_TRUE(record.outcomes[0]) << record.outcomes[0].error();
  const auto& results = *record.outcomes[0];
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].ld_path, out.path / "2024-06-12T15-14-15Z.ld");
  EXPECT_EQ(results[1].ld_path, out.path / "2024-06-12T15-14-15Z_2.ld");
  EXPECT_EQ(results[2].ld_path, out.path / "2024-06-12T15-14-15Z_3.ld");
  EXPECT_EQ(names_in(out.path),
            (std::vector<std::string>{"2024-06-12T15-14-15Z.ld", "2024-06-12T15-14-15Z.ldx",
                                      "2024-06-12T15-14-15Z_2.ld", "2024-06-12T15-14-15Z_2.ldx",
                                      "2024-06-12T15-14-15Z_3.ld", "2024-06-12T15-14-15Z_3.ldx"}));
  // The sizes differ, so the bare-name and _2 files hold different logs.
  EXPECT_NE(fs::file_size(out.path / "2024-06-12T15-14-15Z.ld"), fs::file_size(out.path / "2024-06-12T15-14-15Z_2.ld"));
}

// no_date.asc fails, so the outcome is an error. Only first.asc's three lines, one progress of 1
// of 3 and its two files remain, and later.asc is never started.
TEST(decode_run, stops_at_the_first_failing_log_and_keeps_earlier_files) {
  TempDir out;
  const auto record =
      run(data_dir / "run.dbc", {data_dir / "first.asc", data_dir / "no_date.asc", data_dir / "later.asc"}, out.path);
  ASSERT_FALSE(record.outcomes[0]);
  EXPECT_FALSE(record.outcomes[0].error().empty());
  EXPECT_EQ(record.stdout_text, kThreeLines);
  ASSERT_EQ(record.progress.size(), 1u);
  EXPECT_EQ(record.progress[0].done, 1u);
  EXPECT_EQ(record.progress[0].total, 3u);
  EXPECT_EQ(names_in(out.path), (std::vector<std::string>{"2024-06-12T15-14-15Z.ld", "2024-06-12T15-14-15Z.ldx"}));
}

// With the output folder missing, the failure comes when the .ld is created, after the first two
// output lines and before any progress.
TEST(decode_run, ends_with_the_output_error_when_the_directory_is_missing) {
  TempDir out;
  const fs::path missing = out.path / "gone";
  const auto record = run(data_dir / "run.dbc", {data_dir / "first.asc"}, missing);
  ASSERT_FALSE(record.outcomes[0]);
  EXPECT_EQ(record.outcomes[0].error(),
            "cannot create '" + (missing / "2024-06-12T15-14-15Z.ld").string() + "': No such file or directory");
  EXPECT_EQ(record.stdout_text, "Post processing\nWrite to file...\n");
  EXPECT_TRUE(record.progress.empty());
}

// When post throws while taking a successful outcome, decode_worker posts a second, failing
// outcome with a fixed message. The callback throws only on the first success it sees, so that
// second post is recorded normally.
TEST(decode_run, posts_a_fixed_failure_when_posting_the_outcome_throws) {
  TempDir out;
  std::vector<RunOutcome> outcomes;
  auto job = quon_test::decode_job(data_dir / "run.dbc", {}, out.path, [&outcomes](Report report) {
    auto& outcome = std::get<RunOutcome>(report);
    if (outcomes.empty() && outcome) {
      outcomes.push_back(std::move(outcome));
      throw std::bad_alloc();
    }
    outcomes.push_back(std::move(outcome));
  });
  libquon::decode_worker(std::move(job));
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_TRUE(outcomes[0]);
  ASSERT_FALSE(outcomes[1]);
  EXPECT_EQ(outcomes[1].error(), "The run ended, but its report could not be handed over");
}

// Unknown ids are written in ascending order as 0x-prefixed upper-case hex, joined by ", "; an
// empty set gives (none).
TEST(file_result, writes_unknown_ids_sorted_in_upper_case_hex) {
  struct Case {
    std::vector<uint32_t> ids;
    std::string_view want;
  };
  const Case cases[] = {
      {{}, "(none)"},
      {{2047, 16}, "0x10, 0x7FF"},
      {{0x80000123, 0, 0xABC}, "0x0, 0xABC, 0x80000123"},
  };
  for (const auto& c : cases) {
    libquon::DecodeOutput output;
    // The count equals the number of ids given only because every case's ids are distinct.
    output.unknown_ids.insert(c.ids.begin(), c.ids.end());
    const FileResult result = libquon::make_file_result("/data/run 1.asc", output);
    EXPECT_EQ(result.unknown_ids_text, c.want);
    EXPECT_EQ(result.unknown_id_count, c.ids.size());
  }
}

// Stats join the four figures with middle dots, and error frames keep the order they were given.
// file_name is the path's last part, except that a path ending in a separator takes the folder's
// name, "/data/.." is kept whole, and an invalid UTF-8 byte becomes the three-byte replacement
// character.
TEST(file_result, carries_names_dates_stats_and_error_frames) {
  libquon::DecodeOutput output;
  output.threads = 8;
  output.page_size = 4096;
  output.pages_per_chunk = 3;
  output.chunk_bytes = 12288;
  // A second of 60 is written as given.
  output.start = {.year = 2016, .month = 12, .day = 31, .hour = 23, .minute = 59, .second = 60};
  output.error_frames = {{.time = 0.5, .channel = 1, .ecc = 3}, {.time = 0.25, .channel = 2, .ecc = 0}};
  const FileResult result = libquon::make_file_result("/data/run 1.asc", output);
  EXPECT_EQ(result.file_name, "run 1.asc");
  EXPECT_EQ(result.date, "2016-12-31T23:59:60Z");
  EXPECT_EQ(result.runtime_stats, "threads: 8 \u00B7 page size: 4096 \u00B7 pages/chunk: 3 \u00B7 chunk size: 12288");
  EXPECT_EQ(result.error_frame_count, 2u);
  ASSERT_EQ(result.error_frames->size(), 2u);
  EXPECT_EQ((*result.error_frames)[1].time, 0.25);  // file order, not sorted

  struct Case {
    fs::path log;
    std::string_view want;
  };
  const Case names[] = {
      {"/data/run 1.asc", "run 1.asc"},
      {"log.asc", "log.asc"},
      {"/data/ba\xFFr.asc", "ba\xEF\xBF\xBDr.asc"},
      {"/data/..", "/data/.."},
      {"/data/logs/", "logs"},
  };
  for (const auto& c : names) EXPECT_EQ(libquon::make_file_result(c.log, output).file_name, c.want) << c.log;
}

// The year takes at least four digits, a minus sign goes before negative years and a five-digit
// year is not cut; every other field takes two digits.
TEST(file_result, dates_take_two_digits_for_every_field) {
  struct Case {
    libquon::DateTime start;
    std::string_view want;
  };
  const Case cases[] = {
      {{.year = 2023, .month = 2, .day = 1, .hour = 9, .minute = 5, .second = 3}, "2023-02-01T09:05:03Z"},
      {{.year = 2024, .month = 6, .day = 12, .hour = 15, .minute = 14, .second = 15}, "2024-06-12T15:14:15Z"},
      {{.year = 7, .month = 1, .day = 1}, "0007-01-01T00:00:00Z"},
      {{.year = -44, .month = 3, .day = 15}, "-0044-03-15T00:00:00Z"},
      {{.year = 12345, .month = 1, .day = 1}, "12345-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(libquon::rfc3339(c.start), c.want);
}

}  // namespace
