// The records that one decoded log is made of, shared by the parser, the decoder and the writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <iterator>
#include <new>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "libquon/src/dbc.hpp"
#include "libquon/src/pages.hpp"

namespace libquon {

// One data frame of a log.
struct CanFrame {
  double time = 0.0;    // seconds, as written in the log
  uint64_t data = 0;    // data byte i in bits 8i..8i+7; bytes at and above dlc are 0
  uint32_t id = 0;      // CAN id as written in the log (extended ids carry bit 31)
  uint8_t channel = 0;  // low 8 bits of the channel number
  uint8_t dlc = 0;      // low 8 bits of the data length code; never above 8
};

// One error frame of a log.
struct ErrorFrame {
  double time = 0.0;
  uint8_t channel = 0;
  uint8_t ecc = 0;  // the ECC digits read as bits, last digit = bit 0
};

// One DBC signal with the settings the .ld writer needs.
struct ChannelSignal {
  std::string name;
  std::string unit;
  dbc::Multiplexer multiplexer;
  uint64_t start_bit = 0;  // as the DBC writes it
  uint64_t size = 0;
  dbc::ByteOrder byte_order = dbc::ByteOrder::little_endian;
  dbc::ValueType value_type = dbc::ValueType::unsigned_int;
  double factor = 1.0;
  double offset = 0.0;
  uint16_t ld_shift = 0;
  uint16_t ld_scale = 0;
  uint16_t ld_decimal_places = 0;
};

// The channels of one DBC message seen in a log.
struct MessageChannels {
  std::vector<ChannelSignal> signals;  // DBC order
  uint32_t id = 0;                     // the log's CAN id = the message key
  uint16_t frequency = 0;              // Hz
};

// PERF: a decoded log's frame lists hold hundreds of megabytes, and on this kind of machine the
// first write to each fresh 4 KiB page costs more than the copy that fills it. A large list
// therefore gets a mapping of its own that starts on a 2 MiB boundary and asks for transparent
// huge pages, one page fault per 2 MiB. Its tail short of a whole huge page stays in 4 KiB pages,
// so no list holds more memory than it uses. Small lists stay on the ordinary heap.
constexpr size_t kLargeListBytes = size_t{1} << 20;

template <typename T>
struct LargePageAllocator {
  using value_type = T;

  LargePageAllocator() noexcept = default;
  template <typename U>
  LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    if (n * sizeof(T) >= kLargeListBytes) {
      void* data = map_huge_aligned(n * sizeof(T), true);
      if (data == nullptr) throw std::bad_alloc();
      return static_cast<T*>(data);
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* data, size_t n) noexcept {
    if (n * sizeof(T) >= kLargeListBytes) {
      unmap_huge_aligned(data, n * sizeof(T));
    } else {
      std::allocator<T>().deallocate(data, n);
    }
  }

  // Stateless: any instance frees what another allocated.
  friend bool operator==(const LargePageAllocator&, const LargePageAllocator&) noexcept { return true; }
};

// One id's frames.
using FrameList = std::vector<CanFrame, LargePageAllocator<CanFrame>>;

using FrameMap = absl::flat_hash_map<uint32_t, FrameList>;

// One id's frames in a decoded log, in time order.
// PERF: the frames stay where the chunk parsers wrote them, one run per chunk that holds the id,
// in place of being joined into one array: on this kind of machine writing that copy into fresh
// memory cost about as much as parsing the whole log. Hot loops go run by run through `runs`;
// begin()/end() walk the frames one by one.
struct FrameRuns {
  std::vector<std::span<const CanFrame>> runs;  // none empty
  std::shared_ptr<const void> storage;          // keeps the memory that the runs point into

  struct iterator {
    using iterator_category = std::forward_iterator_tag;
    using value_type = CanFrame;
    using difference_type = std::ptrdiff_t;
    using pointer = const CanFrame*;
    using reference = const CanFrame&;

    const std::span<const CanFrame>* run = nullptr;
    size_t index = 0;

    reference operator*() const { return (*run)[index]; }
    pointer operator->() const { return &(*run)[index]; }
    iterator& operator++() {
      if (++index == run->size()) {
        ++run;
        index = 0;
      }
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const iterator&, const iterator&) = default;
  };

  iterator begin() const { return {runs.data(), 0}; }
  iterator end() const { return {runs.data() + runs.size(), 0}; }
  bool empty() const { return runs.empty(); }
  size_t size() const;
  const CanFrame& front() const { return runs.front().front(); }
  const CanFrame& back() const { return runs.back().back(); }
  const CanFrame& operator[](size_t i) const;  // walks the runs: for tests and the odd look-up
};

// A FrameRuns that holds `list` itself, as its one run (none when the list is empty).
FrameRuns frame_runs(FrameList list);

using RunMap = absl::flat_hash_map<uint32_t, FrameRuns>;
using MessageMap = absl::flat_hash_map<uint32_t, MessageChannels>;
using IdSet = absl::flat_hash_set<uint32_t>;

// The calendar date and time of day of a log's header line; no time zone.
struct DateTime {
  int32_t year = 0;  // -32767 .. 32767
  uint8_t month = 1;
  uint8_t day = 1;
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;  // 0 .. 60 (60 is a leap second)
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// One decoded log.
struct DecodeOutput {
  std::vector<ErrorFrame> error_frames;  // file order, never sorted
  IdSet unknown_ids;
  uint64_t threads = 0;          // processors available; sizes the chunks
  uint64_t page_size = 0;
  uint64_t pages_per_chunk = 0;  // (length / page_size) / threads
  uint64_t chunk_bytes = 0;      // pages_per_chunk * page_size
  DateTime start;
  RunMap frames;        // per id, sorted by time
  MessageMap messages;  // ids the DBC knows
};

}  // namespace libquon
