#include "libquon/src/frames.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

namespace libquon {

namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

uintptr_t page_size() {
  static const auto page = static_cast<uintptr_t>(std::max<long>(::sysconf(_SC_PAGESIZE), 1));
  return page;
}

uintptr_t round_up(uintptr_t value, uintptr_t step) { return (value + step - 1) / step * step; }

}  // namespace

void* map_large_list(size_t bytes) {
  const uintptr_t length = round_up(bytes, page_size());
  // Map a huge page more than needed, then cut off the ends around the aligned part.
  void* p = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const auto first = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = round_up(first, kHugePage);
  if (aligned > first) ::munmap(p, aligned - first);
  const uintptr_t tail = first + length + kHugePage - (aligned + length);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + length), tail);
  ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);  // only a hint
  return reinterpret_cast<void*>(aligned);
}

void unmap_large_list(void* data, size_t bytes) noexcept {
  ::munmap(data, round_up(bytes, page_size()));
}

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
  if (list.empty()) return out;
  auto held = std::make_shared<const FrameList>(std::move(list));
  out.runs.emplace_back(held->data(), held->size());
  out.storage = std::move(held);
  return out;
}

}  // namespace libquon
