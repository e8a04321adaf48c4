/*
 * Gives FrameRuns its size and indexing by walking the runs in order, and wraps one FrameList as a
 * FrameRuns whose storage shares ownership of the list.
 */
#include "libquon/src/frames.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace libquon {

size_t FrameRuns::size() const {
  size_t total = 0;
  for (const auto run : runs) total += run.size();
  return total;
}

const CanFrame& FrameRuns::operator[](size_t i) const {
  for (const auto run : runs) {
    if (i < run.size()) return run[i];
    i -= run.size();
  }
  std::abort();  // out of range, as for an array
}

FrameRuns frame_runs(FrameList list) {
  FrameRuns out;
  // Returning before adding a run keeps every run non-empty, which the iterator's stepping relies
  // on.
  if (list.empty()) return out;
  auto held = std::make_shared<const FrameList>(std::move(list));
  out.runs.emplace_back(held->data(), held->size());
  out.storage = std::move(held);
  return out;
}

}  // namespace libquon
