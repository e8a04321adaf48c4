// The reports of a log's unparsable lines on standard error: "Couldn't parse line: '...'".
//
// PERF: a log in another dialect fails on every line. Written one by one, each report cost a lock
// and a system call (a 20 MB log of blank lines took 200 times as long as one of frames), so a
// chunk gathers its reports and writes them in pieces of about kReportPieceBytes, each piece under
// the lock once. A piece holds whole reports in line order, so concurrent chunks never mix within
// a line; the memory stays bounded however many lines fail.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace libquon {

inline constexpr size_t kReportPieceBytes = size_t{64} << 10;

// One chunk's reports not yet written; whatever is left is written when it goes.
struct LineReports {
  std::unique_ptr<char[]> pending;  // kReportPieceBytes, made at the first report
  size_t size = 0;

  LineReports() = default;
  LineReports(const LineReports&) = delete;
  LineReports& operator=(const LineReports&) = delete;
  ~LineReports();
};

// Adds the report of one line (its bytes up to the line feed; invalid UTF-8 shows as U+FFFD),
// writing the pending piece once it is large.
void report_unparsed_line(LineReports& reports, std::string_view line);

// Writes the pending reports whole; a report that cannot be written is lost and nothing else changes.
void write_reports(LineReports& reports) noexcept;

}  // namespace libquon
