#include "libquon/src/line_reports.hpp"

#include <cstdio>
#include <mutex>

#include "libquon/src/text.hpp"

namespace libquon {

namespace {

std::mutex& report_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

LineReports::~LineReports() { write_reports(*this); }

void report_unparsed_line(LineReports& reports, std::string_view line) {
  std::string& text = reports.pending;
  if (text.capacity() < kReportPieceBytes) text.reserve(kReportPieceBytes + 256);
  text += "Couldn't parse line: '";
  // PERF: most failed lines are valid UTF-8 and go in as they are, with no string of their own.
  if (is_valid_utf8(line)) {
    text += line;
  } else {
    text += repair_utf8(line);
  }
  text += "'\n";
  if (text.size() >= kReportPieceBytes) write_reports(reports);
}

void write_reports(LineReports& reports) noexcept {
  if (reports.pending.empty()) return;
  {
    const std::lock_guard lock(report_mutex());
    std::fwrite(reports.pending.data(), 1, reports.pending.size(), stderr);  // a lost piece does not stop the parse
    std::fflush(stderr);
  }
  reports.pending.clear();
}

}  // namespace libquon
