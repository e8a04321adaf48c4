// The decode run: the DBC once, then every log in pick order, with reports for whoever shows it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "libquon/src/dbc.hpp"
#include "libquon/src/frames.hpp"

namespace libquon {

// One log's result, as the results window shows it.
struct FileResult {
  std::string file_name;         // last path component, U+FFFD for invalid UTF-8
  std::string date;              // 2024-06-12T15:14:15Z
  std::string unknown_ids_text;  // "0x10, 0x7FF" or "(none)"
  // File order. Shared, never null: a result is kept for the life of the app and shown often.
  std::shared_ptr<const std::vector<ErrorFrame>> error_frames = std::make_shared<const std::vector<ErrorFrame>>();
  std::string runtime_stats;  // "threads: 8 · page size: 4096 · pages/chunk: 3 · chunk size: 12288"
  uint32_t unknown_id_count = 0;
  uint32_t error_frame_count = 0;
  std::filesystem::path ld_path;  // the .ld file written for the log (its .ldx lies beside it)
};

// The end of a run: every log's result in pick order, or the one message that ended it.
using RunOutcome = std::expected<std::vector<FileResult>, std::string>;

// Posted after each finished log.
struct Progress {
  uint64_t done = 0;
  uint64_t total = 0;
};

using Report = std::variant<Progress, RunOutcome>;

// What one run is given. `post` hands a report to whoever shows the run (the UI loop, or a
// command-line driver); it must not block, and a report it cannot deliver is dropped.
struct DecodeJob {
  std::filesystem::path dbc_path;
  std::vector<std::filesystem::path> asc_paths;  // pick order
  std::filesystem::path output_dir;
  uint64_t file_count = 0;
  std::function<void(Report)> post;
};

// The DBC file read as UTF-8 text and parsed, or the message that ends a run: "Failed to read
// DBC: …", "Failed to parse DBC: …", or "Not enough memory to read the DBC '…'". A pipe or a
// folder is refused, never waited on or read as empty.
std::expected<dbc::Database, std::string> read_dbc_file(const std::filesystem::path& path);

// The RFC 3339 text of a log's start, taken as UTC: 2024-06-12T15:14:15Z.
std::string rfc3339(const DateTime& start);

// The stamp a log's output files are named by: its RFC 3339 start with '-' for ':', which some
// file systems refuse in names: 2024-06-12T15-14-15Z.
std::string file_stamp(const DateTime& start);

// The log's result texts and counts from its decode; `ld_path` is left empty. The error frames
// are moved out of `output` (the .ld writer does not read them).
FileResult make_file_result(const std::filesystem::path& log, DecodeOutput& output);

// The body of a run's worker thread: decodes every log, writes and publishes its .ld and .ldx,
// posts one Progress per log and then one RunOutcome. Throws nothing: memory running out ends
// the run with a message naming the log, like any other failure. When posting the outcome
// throws, a short fixed failure is posted in its place.
void decode_worker(DecodeJob job);

}  // namespace libquon
