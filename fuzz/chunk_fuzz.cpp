// The lexer and the line parser: one chunk of any bytes against a small fixed DBC. Checks the
// chunk result's invariants, and that cutting the chunk in two at a line end changes nothing.
// The line reports go to stderr; scripts/fuzz runs this target with -close_fd_mask=2, which
// discards them while keeping libFuzzer's and the sanitizers' own output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_dbc.hpp"
#include "libquon/src/dbc.hpp"
#include "libquon/src/lib.hpp"

namespace {

using quon_fuzz::check;
using quon_fuzz::fuzz_dbc;
using libquon::CanFrame;
using libquon::ErrorFrame;
using libquon::FrameOutput;

bool same(const CanFrame& a, const CanFrame& b) {
  return std::memcmp(&a.time, &b.time, sizeof a.time) == 0 && a.data == b.data && a.id == b.id &&
         a.channel == b.channel && a.dlc == b.dlc;
}

bool same(const ErrorFrame& a, const ErrorFrame& b) {
  return std::memcmp(&a.time, &b.time, sizeof a.time) == 0 && a.channel == b.channel && a.ecc == b.ecc;
}

void check_invariants(const FrameOutput& out) {
  // Every id with frames is either known (and catalogued under its own id) or unknown, never both.
  for (const auto& [id, frames] : out.frames) {
    const bool known = out.messages.contains(id);
    check(known != out.unknown_ids.contains(id) && !frames.empty());
    if (known) check(out.messages.at(id).id == id);
    for (const auto& f : frames) {
      check(f.id == id && f.dlc <= 8);
      if (f.dlc < 8) check((f.data >> (8 * f.dlc)) == 0);  // bytes past the DLC are zero
      check(f.time >= 0.0);                                 // decimal numerals: never negative or NaN
    }
  }
  check(out.messages.size() + out.unknown_ids.size() == out.frames.size());
  for (const auto& e : out.error_frames) check(e.time >= 0.0);
}

// A heap copy of exactly the bytes, so that ASan sees any read past their end.
std::unique_ptr<char[]> exact_copy(std::string_view bytes) {
  auto copy = std::make_unique<char[]>(bytes.size());
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view chunk(reinterpret_cast<const char*>(data), size);
  const auto whole = libquon::parse_chunk(fuzz_dbc(), chunk);
  check(whole.has_value());  // the fixed DBC has every attribute the catalogue needs
  check_invariants(*whole);

  // Cut after the first LF at or past the middle: each half parsed on its own must give, in
  // order, the same frames and error frames as the whole.
  const size_t lf = chunk.find('\n', size / 2);
  if (lf == std::string_view::npos) return 0;
  const std::string_view first_half = chunk.substr(0, lf + 1);
  const std::string_view second_half = chunk.substr(lf + 1);
  const auto first_copy = exact_copy(first_half);
  const auto second_copy = exact_copy(second_half);
  const auto first = libquon::parse_chunk(fuzz_dbc(), {first_copy.get(), first_half.size()});
  const auto second = libquon::parse_chunk(fuzz_dbc(), {second_copy.get(), second_half.size()});
  check(first.has_value() && second.has_value());

  std::vector<ErrorFrame> errors = first->error_frames;
  errors.insert(errors.end(), second->error_frames.begin(), second->error_frames.end());
  check(errors.size() == whole->error_frames.size());
  for (size_t i = 0; i < errors.size(); ++i) check(same(errors[i], whole->error_frames[i]));

  for (const auto& [id, frames] : whole->frames) {
    std::vector<CanFrame> joined;
    if (auto it = first->frames.find(id); it != first->frames.end()) joined.assign(it->second.begin(), it->second.end());
    if (auto it = second->frames.find(id); it != second->frames.end()) {
      joined.insert(joined.end(), it->second.begin(), it->second.end());
    }
    check(joined.size() == frames.size());
    for (size_t i = 0; i < frames.size(); ++i) check(same(joined[i], frames[i]));
  }
  check(first->frames.size() <= whole->frames.size() && second->frames.size() <= whole->frames.size());
  return 0;
}
