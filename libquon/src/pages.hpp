// Memory pages: the system's page size, whole pages given back, and mappings in huge pages.
#pragma once

#include <cstddef>

namespace libquon {

// A transparent huge page on x86-64 and arm64 with 4 KiB pages.
inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// The system's page size, read once; 0 when the system cannot tell.
size_t page_size();

// The whole pages inside [from, to) handed back to the system (a hint: the memory reads as zeros,
// or for a file mapping as the file, when touched again). Returns the end of what was dropped,
// or `from` when no whole page lies inside.
const void* drop_whole_pages(const void* from, const void* to) noexcept;

// Advises the pages that hold [from, to) (a hint: failure changes nothing), e.g. MADV_POPULATE_READ
// to map them in one call in place of a page fault each.
void advise_pages(const void* from, const void* to, int advice) noexcept;

// An anonymous read-write mapping of at least `bytes` bytes that starts on a huge-page boundary and
// asks for huge pages; null when the system has no room. `reserve` false maps it without reserving
// swap space, for buffers that are sized generously and filled only in part.
void* map_huge_aligned(size_t bytes, bool reserve);

// Gives back what map_huge_aligned(bytes, ...) returned.
void unmap_huge_aligned(void* data, size_t bytes) noexcept;

}  // namespace libquon
