// Where a chunk's parse puts its frames: per id, in an arena of huge pages that the decoded log keeps.
//
// PERF: on this kind of machine the first write to each 4 KiB page costs more than parsing the
// lines that fill it (a page fault, and under a hypervisor a second fault behind it). A chunk's
// list of one id is a few hundred kilobytes, too small for a huge page of its own. So an id's list
// starts on the heap, and once its rate is known (at kSmallListFrames frames) it moves to a region
// sized for the rest of the chunk, carved from one arena per chunk that is backed by transparent
// huge pages. Moving early also spares the copies and faults of growth by doubling. The decoded
// log keeps the arenas: its frames are read where they were written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "libquon/src/frames.hpp"

namespace libquon {

// One chunk's memory for frame lists: a mapping in huge pages, handed out front to back.
struct FrameArena {
  std::byte* base = nullptr;  // on a huge-page boundary; null when the chunk is left to the heap
  size_t size = 0;
  size_t used = 0;

  explicit FrameArena(size_t bytes);
  FrameArena(const FrameArena&) = delete;
  FrameArena& operator=(const FrameArena&) = delete;
  ~FrameArena();

  // Room for `frames` frames, or null when the arena is full (or was never mapped).
  CanFrame* take(size_t frames);
};

// One id's frames in one chunk, in line order: on the heap while few, then in the chunk's arena.
struct ChunkList {
  CanFrame* data = nullptr;
  size_t count = 0;
  size_t capacity = 0;
  bool in_arena = false;

  ChunkList() = default;
  ChunkList(ChunkList&& other) noexcept;
  ChunkList& operator=(ChunkList&& other) noexcept;
  ChunkList(const ChunkList&) = delete;
  ChunkList& operator=(const ChunkList&) = delete;
  ~ChunkList() { drop(); }

  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  CanFrame* begin() const { return data; }
  CanFrame* end() const { return data + count; }
  CanFrame& operator[](size_t i) const { return data[i]; }
  CanFrame& front() const { return data[0]; }
  CanFrame& back() const { return data[count - 1]; }
  std::span<const CanFrame> frames() const { return {data, count}; }

  // Frees the storage: heap memory goes back to the heap, an arena region's pages to the system.
  void drop() noexcept;
};

// What one chunk of a log yields.
struct FrameOutput {
  std::unique_ptr<FrameArena> arena;  // declared first, so the lists go before it
  std::vector<ErrorFrame> error_frames;  // line order
  absl::flat_hash_map<uint32_t, ChunkList> frames;  // per id, line order
  MessageMap messages;  // ids the DBC knows
  IdSet unknown_ids;    // ids it does not
};

// An empty output for a chunk of `bytes` bytes, its arena sized for the most frames they can hold.
FrameOutput empty_frame_output(size_t bytes);

// Below this many frames a list grows by doubling on the heap.
inline constexpr size_t kSmallListFrames = 4096;

// Moves the list to a buffer with room for more: by doubling while small, then by the share of
// the chunk still to come (done_bytes of total_bytes parsed).
void make_room(ChunkList& list, FrameArena& arena, uint64_t done_bytes, uint64_t total_bytes);

// Appends a frame to a chunk's list of one id, making room first when it is full.
inline void append(FrameOutput& out, ChunkList& list, const CanFrame& frame, uint64_t done_bytes,
                   uint64_t total_bytes) {
  if (list.count == list.capacity) [[unlikely]] make_room(list, *out.arena, done_bytes, total_bytes);
  std::construct_at(list.data + list.count, frame);
  ++list.count;
}

}  // namespace libquon
