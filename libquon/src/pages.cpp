/*
 * Page-size arithmetic and thin wrappers over madvise, mmap and munmap. page_size caches sysconf's
 * answer, and step substitutes 4096 when it is 0, so rounding never divides by zero.
 * map_huge_aligned maps one huge page extra and unmaps both ends to get alignment;
 * unmap_huge_aligned needs the same byte count to round to the same length.
 */
#include "libquon/src/pages.hpp"

#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

namespace libquon {

namespace {

// Rounds up to a multiple of step; for example, round_up(5000, 4096) gives 8192.
uintptr_t round_up(uintptr_t value, uintptr_t step) { return (value + step - 1) / step * step; }

// The page size for address arithmetic: never 0.
uintptr_t step() {
  const size_t page = page_size();
  return page == 0 ? 4096 : page;
}

}  // namespace

size_t page_size() {
  // Initialised once, thread-safely, on the first call.
  static const size_t size = [] {
    const long value = ::sysconf(_SC_PAGESIZE);
    return value > 0 ? static_cast<size_t>(value) : size_t{0};
  }();
  return size;
}

const void* drop_whole_pages(const void* from, const void* to) noexcept {
  const uintptr_t page = step();
  const uintptr_t first = round_up(reinterpret_cast<uintptr_t>(from), page);
  // With page 4096, from 5000 and to 20000, first is 8192 and last is 16384, so 8192 bytes are
  // dropped and 16384 is returned.
  const uintptr_t last = reinterpret_cast<uintptr_t>(to) / page * page;
  if (last <= first) return from;
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);  // only a hint; failure changes nothing
  return reinterpret_cast<const void*>(last);
}

void advise_pages(const void* from, const void* to, int advice) noexcept {
  // Rounded down so that the page holding `from` is included.
  const uintptr_t first = reinterpret_cast<uintptr_t>(from) / step() * step();
  const auto last = reinterpret_cast<uintptr_t>(to);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, advice);
}

void* map_huge_aligned(size_t bytes, bool reserve) {
  const uintptr_t length = round_up(bytes, step());
  // Map a huge page more than needed, then cut off the ends around the aligned part.
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (reserve ? 0 : MAP_NORESERVE);
  void* p = ::mmap(nullptr, length + kHugePageBytes, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const auto first = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = round_up(first, kHugePageBytes);
  if (aligned > first) ::munmap(p, aligned - first);
  // The mapping spans length plus one huge page from first, so the tail is the huge page less the
  // head cut.
  const uintptr_t tail = first + length + kHugePageBytes - (aligned + length);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + length), tail);
  ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);  // only a hint
  return reinterpret_cast<void*>(aligned);
}

void unmap_huge_aligned(void* data, size_t bytes) noexcept {
  if (data != nullptr) ::munmap(data, round_up(bytes, step()));
}

}  // namespace libquon
