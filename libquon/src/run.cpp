#include "libquon/src/run.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "libquon/src/dbc.hpp"
#include "libquon/src/lib.hpp"
#include "libquon/src/mapped_file.hpp"
#include "libquon/src/publish.hpp"
#include "libquon/src/text.hpp"

namespace libquon {

namespace {

// The outcome posted in place of one that could not be posted.
constexpr std::string_view kReportLost = "The run ended, but its report could not be handed over";

// One progress line on standard output, flushed so that it keeps its place among the line
// reports on standard error.
void say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The whole file as UTF-8 text.
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  const auto file = open_regular_file(path);
  if (!file) return std::unexpected(file_error("cannot open", path, file.error()));
  const int fd = file->fd;
  std::string text;
  struct stat info{};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) text.reserve(static_cast<size_t>(info.st_size));
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_error("cannot read", path, std::strerror(errno)));
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  if (!is_valid_utf8(text)) return std::unexpected(fmt::format("'{}' is not valid UTF-8 text", display_path(path)));
  return text;
}

std::string no_memory_for_dbc(const std::filesystem::path& path) {
  return fmt::format("Not enough memory to read the DBC '{}'", display_path(path));
}

// The path's final name; a path without one (such as "a/..") shows whole.
std::string file_name_text(const std::filesystem::path& log) {
  std::filesystem::path path = log;
  while (true) {
    const std::filesystem::path name = path.filename();
    if (name == "..") break;
    if (!name.empty() && name != ".") return display_path(name);
    std::filesystem::path parent = path.parent_path();
    if (parent.empty() || parent == path) break;
    path = std::move(parent);
  }
  return display_path(log);
}

// The stamps a run has given out. A standard set, not abseil's: abseil's sets are not safe when
// an allocation throws (a set whose growth failed frees memory it never had), and memory may
// run out while a stamp goes in.
using StampSet = std::unordered_set<std::string>;

// The .ld path of a log: "{stamp}.ld", or "{stamp}_2.ld", "_3", ... when an earlier log of the
// same run already took the stamp, so that two logs started in one second both keep their output.
std::filesystem::path unique_ld_path(const std::filesystem::path& dir, const std::string& stamp,
                                     StampSet& used) {
  std::string name = stamp;
  for (uint64_t k = 2; used.contains(name); ++k) name = fmt::format("{}_{}", stamp, k);
  used.insert(name);
  return dir / (name + ".ld");
}

// One log: decoded, written and published; its result, or the message that ends the run.
std::expected<FileResult, std::string> run_log(const dbc::Database& dbc, const std::filesystem::path& log,
                                                const DecodeJob& job, StampSet& used_stamps) {
  auto output = decode(dbc, log);
  if (!output) return std::unexpected(std::move(output.error()));
  // The chunk threads' freed buffers stay in glibc's per-thread arenas; hand them back before
  // the .ld mapping comes in, so a log's peak is its frames plus its output, not more.
  ::malloc_trim(0);
  say("Post processing");
  FileResult result = make_file_result(log, *output);
  say("Write to file...");
  result.ld_path = unique_ld_path(job.output_dir, file_stamp(output->start), used_stamps);
  if (auto written = write_motec_files(*output, result.ld_path, display_path(log)); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return result;
}

RunOutcome run_logs(const DecodeJob& job) {
  // Memory may run out anywhere in the run, on this thread or in a pool task (the pool hands a
  // task's exception to its caller). The run then ends like any failed one, naming what it was
  // reading; what the log held is freed on the way out, and nothing of it was published.
  const std::filesystem::path* log_in_work = nullptr;
  try {
    const auto dbc = read_dbc_file(job.dbc_path);
    if (!dbc) return std::unexpected(dbc.error());

    if (!job.asc_paths.empty()) log_in_work = &job.asc_paths.front();
    std::vector<FileResult> results;
    results.reserve(std::min<uint64_t>(job.file_count, job.asc_paths.size()));
    StampSet used_stamps;
    for (const auto& log : job.asc_paths) {
      log_in_work = &log;
      auto result = run_log(*dbc, log, job, used_stamps);
      if (!result) return std::unexpected(std::move(result.error()));
      say("Finished!");
      results.push_back(std::move(*result));
      if (job.post) job.post(Progress{results.size(), job.file_count});
    }
    return results;
  } catch (const std::bad_alloc&) {
    if (log_in_work == nullptr) return std::unexpected(no_memory_for_dbc(job.dbc_path));
    return std::unexpected(not_enough_memory(*log_in_work));
  }
}

}  // namespace

std::expected<dbc::Database, std::string> read_dbc_file(const std::filesystem::path& path) {
  try {
    const auto text = read_utf8_file(path);
    if (!text) return std::unexpected("Failed to read DBC: " + text.error());
    auto dbc = dbc::parse_dbc(*text);
    if (!dbc) return std::unexpected("Failed to parse DBC: " + dbc.error());
    return dbc;
  } catch (const std::bad_alloc&) {
    return std::unexpected(no_memory_for_dbc(path));
  }
}

std::string rfc3339(const DateTime& start) {
  // Years outside 0..9999 have no RFC 3339 form; they keep a sign and at least four digits.
  const int32_t year = start.year;
  const std::string year_text =
      year < 0 ? fmt::format("-{:04}", -static_cast<int64_t>(year)) : fmt::format("{:04}", year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year_text, start.month, start.day, start.hour,
                     start.minute, start.second);
}

std::string file_stamp(const DateTime& start) {
  std::string stamp = rfc3339(start);
  std::ranges::replace(stamp, ':', '-');
  return stamp;
}

FileResult make_file_result(const std::filesystem::path& log, DecodeOutput& output) {
  FileResult result;
  result.file_name = file_name_text(log);
  result.date = rfc3339(output.start);
  std::vector<uint32_t> unknown(output.unknown_ids.begin(), output.unknown_ids.end());
  std::ranges::sort(unknown);
  for (const uint32_t id : unknown) {
    if (!result.unknown_ids_text.empty()) result.unknown_ids_text += ", ";
    fmt::format_to(std::back_inserter(result.unknown_ids_text), "0x{:X}", id);
  }
  if (unknown.empty()) result.unknown_ids_text = "(none)";
  result.runtime_stats =
      fmt::format("threads: {} \u00B7 page size: {} \u00B7 pages/chunk: {} \u00B7 chunk size: {}", output.threads,
                  output.page_size, output.pages_per_chunk, output.chunk_bytes);
  result.unknown_id_count = static_cast<uint32_t>(unknown.size());
  result.error_frame_count = static_cast<uint32_t>(output.error_frames.size());
  result.error_frames = std::make_shared<const std::vector<ErrorFrame>>(std::move(output.error_frames));
  return result;
}

void decode_worker(DecodeJob job) {
  // Nothing may leave the thread: an exception out of a thread's body ends the whole program.
  try {
    RunOutcome outcome = std::unexpected(std::string());
    try {
      outcome = run_logs(job);
    } catch (const std::bad_alloc&) {
      outcome = std::unexpected(std::string("Not enough memory to go on with the run"));
    } catch (const std::exception& e) {
      outcome = std::unexpected(fmt::format("The run failed unexpectedly: {}", e.what()));
    }
    if (!job.post) return;
    try {
      job.post(Report(std::move(outcome)));
      return;
    } catch (...) {
    }
    // The report could not be handed over, most likely for want of memory; what it held is
    // freed by now. Whoever waits for the run's end gets a short fixed failure instead.
    job.post(Report(RunOutcome(std::unexpected(std::string(kReportLost)))));
  } catch (...) {
    // Not even that could be handed over: it is dropped, like any report that cannot be
    // delivered.
  }
}

}  // namespace libquon
