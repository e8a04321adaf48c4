#include "libquon/src/chunk_store.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "libquon/src/pages.hpp"

namespace libquon {

FrameArena::FrameArena(size_t bytes) {
  if (bytes < 4 * kHugePageBytes) return;  // a short chunk is left to the heap
  // Sized for the most frames the chunk could hold and filled only in part, so nothing is reserved.
  void* p = map_huge_aligned(bytes, false);
  if (p == nullptr) return;  // the heap does instead
  base = static_cast<std::byte*>(p);
  size = bytes;
}

FrameArena::~FrameArena() { unmap_huge_aligned(base, size); }

CanFrame* FrameArena::take(size_t frames) {
  const size_t at = (used + 63) & ~size_t{63};
  if (base == nullptr || at > size || frames > (size - at) / sizeof(CanFrame)) return nullptr;
  used = at + frames * sizeof(CanFrame);
  return reinterpret_cast<CanFrame*>(base + at);
}

ChunkList::ChunkList(ChunkList&& other) noexcept
    : data(std::exchange(other.data, nullptr)),
      count(std::exchange(other.count, 0)),
      capacity(std::exchange(other.capacity, 0)),
      in_arena(std::exchange(other.in_arena, false)) {}

ChunkList& ChunkList::operator=(ChunkList&& other) noexcept {
  if (this != &other) {
    drop();
    data = std::exchange(other.data, nullptr);
    count = std::exchange(other.count, 0);
    capacity = std::exchange(other.capacity, 0);
    in_arena = std::exchange(other.in_arena, false);
  }
  return *this;
}

void ChunkList::drop() noexcept {
  if (in_arena) {
    // The region is not used again: its whole pages go back to the system.
    drop_whole_pages(data, data + capacity);
  } else {
    std::free(data);
  }
  data = nullptr;
  count = capacity = 0;
  in_arena = false;
}

FrameOutput empty_frame_output(size_t bytes) {
  // A data frame line takes at least 11 bytes ("0.0 0 0DD0" and its LF); a quarter more covers
  // the regions' slack.
  const size_t most_frames = bytes / 11 + 1;
  FrameOutput out;
  out.arena = std::make_unique<FrameArena>(most_frames * sizeof(CanFrame) / 4 * 5);
  return out;
}

[[gnu::noinline]] void make_room(ChunkList& list, FrameArena& arena, uint64_t done_bytes, uint64_t total_bytes) {
  const size_t size = list.count;
  size_t capacity = std::max<size_t>(2 * size, 16);
  CanFrame* fresh = nullptr;
  bool in_arena = false;
  if (size >= kSmallListFrames && done_bytes > 0) {
    const double expected = static_cast<double>(size) * static_cast<double>(total_bytes) / static_cast<double>(done_bytes);
    capacity = std::max(size + size / 8, static_cast<size_t>(expected * 1.05) + 64);
    fresh = arena.take(capacity);
    in_arena = fresh != nullptr;
  }
  if (fresh == nullptr) {
    fresh = static_cast<CanFrame*>(std::malloc(capacity * sizeof(CanFrame)));
    if (fresh == nullptr) throw std::bad_alloc();
  }
  if (size > 0) std::memcpy(static_cast<void*>(fresh), list.data, size * sizeof(CanFrame));
  list.drop();
  list.data = fresh;
  list.count = size;
  list.capacity = capacity;
  list.in_arena = in_arena;
}

}  // namespace libquon
