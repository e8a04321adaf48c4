#include "libquon/src/line_reports.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <mutex>

#include "libquon/src/text.hpp"

namespace libquon {

namespace {

std::mutex& report_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Writes whole reports at once, so reports of concurrent chunks never mix within a line.
void write_piece(std::string_view piece) noexcept {
  const std::lock_guard lock(report_mutex());
  std::fwrite(piece.data(), 1, piece.size(), stderr);  // a lost piece does not stop the parse
  std::fflush(stderr);
}

}  // namespace

LineReports::~LineReports() { write_reports(*this); }

void report_unparsed_line(LineReports& reports, std::string_view line) {
  constexpr std::string_view kBefore = "Couldn't parse line: '";
  constexpr std::string_view kAfter = "'\n";
  // PERF: most failed lines are valid UTF-8 and short: they are copied in place, with no string
  // of their own; the rest are repaired first.
  std::string repaired;
  const std::string_view text = is_valid_utf8(line) ? line : std::string_view(repaired = repair_utf8(line));
  const size_t length = kBefore.size() + text.size() + kAfter.size();
  if (reports.size + length > kReportPieceBytes) write_reports(reports);
  if (length > kReportPieceBytes) {  // a very long line is a piece of its own
    std::string piece;
    piece.reserve(length);
    piece.append(kBefore).append(text).append(kAfter);
    write_piece(piece);
    return;
  }
  if (reports.pending == nullptr) reports.pending = std::make_unique_for_overwrite<char[]>(kReportPieceBytes);
  char* out = reports.pending.get() + reports.size;
  std::memcpy(out, kBefore.data(), kBefore.size());
  out += kBefore.size();
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out += text.size();
  std::memcpy(out, kAfter.data(), kAfter.size());
  reports.size += length;
}

void write_reports(LineReports& reports) noexcept {
  if (reports.size == 0) return;
  write_piece({reports.pending.get(), reports.size});
  reports.size = 0;
}

}  // namespace libquon
