// A whole decode of a fuzzed log against a small fixed DBC, then the .ld and .ldx writers into a
// temporary folder. The first byte picks the processor count and page size that cut the chunks;
// the result must not depend on them, and a failed write must leave no file behind.
// scripts/fuzz runs this target with -close_fd_mask=3, which discards the line reports.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <unistd.h>

#include "fuzz/fuzz_dbc.hpp"
#include "libquon/src/dbc.hpp"
#include "libquon/src/lib.hpp"
#include "libquon/src/motec.hpp"
#include "libquon/src/publish.hpp"
#include "libquon/src/run.hpp"

namespace {

using quon_fuzz::check;
using quon_fuzz::fuzz_dbc;
namespace fs = std::filesystem;
using libquon::CanFrame;
using libquon::DecodeOutput;

const fs::path& work_dir() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "quon-decode-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  return dir;
}

// Frames of one id in a canonical order: the sort by time need not be stable.
std::vector<std::tuple<double, uint64_t, uint8_t, uint8_t>> canonical(const libquon::FrameRuns& frames) {
  std::vector<std::tuple<double, uint64_t, uint8_t, uint8_t>> out;
  out.reserve(frames.size());
  for (const auto& f : frames) out.emplace_back(f.time, f.data, f.channel, f.dlc);
  std::ranges::sort(out);
  return out;
}

void check_output(const DecodeOutput& out) {
  check(out.messages.size() + out.unknown_ids.size() == out.frames.size());
  for (const auto& [id, frames] : out.frames) {
    check(!frames.empty() && out.messages.contains(id) != out.unknown_ids.contains(id));
    check(std::ranges::is_sorted(frames, {}, &CanFrame::time));
  }
  check(out.chunk_bytes == out.pages_per_chunk * out.page_size);
}

void check_same(const DecodeOutput& a, const DecodeOutput& b) {
  check(a.start == b.start && a.unknown_ids == b.unknown_ids && a.frames.size() == b.frames.size());
  check(a.error_frames.size() == b.error_frames.size());
  for (size_t i = 0; i < a.error_frames.size(); ++i) {
    check(a.error_frames[i].ecc == b.error_frames[i].ecc && a.error_frames[i].channel == b.error_frames[i].channel &&
          std::memcmp(&a.error_frames[i].time, &b.error_frames[i].time, sizeof(double)) == 0);
  }
  for (const auto& [id, frames] : a.frames) {
    const auto it = b.frames.find(id);
    check(it != b.frames.end() && canonical(frames) == canonical(it->second));
    check(a.messages.contains(id) == b.messages.contains(id));
  }
}

// Larger files are legal but would only slow the fuzzer down; the refusals are still tried.
constexpr uint64_t kMaxWritten = uint64_t{8} << 20;

void write_files(const DecodeOutput& out, const fs::path& log) {
  const double end = libquon::end_time(out.frames);
  check(end >= 0.0);
  const auto work = libquon::build_work_list(out, end);
  const fs::path ld = work_dir() / "out.ld";
  const fs::path ldx = work_dir() / "out.ldx";
  const bool refused = !libquon::check_ld(work, ld, "fuzzed log");
  if (!refused && work.file_length > kMaxWritten) return;

  const auto written = libquon::write_motec_files(out, ld, "fuzzed log");
  if (refused || !written) {
    check(!written && !written.error().empty());
    check(!fs::exists(ld) && !fs::exists(ldx));  // no half-written output
    return;
  }
  check(fs::file_size(ld) == work.file_length && fs::exists(ldx));
  fs::remove(ld);
  fs::remove(ldx);
  DecodeOutput taken = out;  // the result takes the error frames out of it
  const auto result = libquon::make_file_result(log, taken);
  check(result.error_frames->size() == out.error_frames.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t knobs = data[0];
  const fs::path log = work_dir() / "log.asc";
  {
    std::ofstream file(log, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    if (!file) std::abort();
  }

  // Chunks cut by the knobs (1 to 4 processors, 64-byte to 8 KiB pages), and one whole chunk.
  const libquon::DecodeOptions cut{.threads = 1u + (knobs & 3u), .page_size = uint64_t{64} << ((knobs >> 2) & 7u)};
  const libquon::DecodeOptions whole{.threads = 1, .page_size = uint64_t{1} << 30};
  const auto a = libquon::decode(fuzz_dbc(), log, cut);
  const auto b = libquon::decode(fuzz_dbc(), log, whole);
  check(a.has_value() == b.has_value());
  if (!a) {
    check(!a.error().empty() && a.error() == b.error());
    return 0;
  }
  check_output(*a);
  check_same(*a, *b);
  write_files(*a, log);
  return 0;
}
