#include "libquon/src/lib.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/sort/spreadsort/float_sort.hpp>
#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "libquon/src/asc.hpp"
#include "libquon/src/mapped_file.hpp"
#include "libquon/src/pool.hpp"
#include "libquon/src/text.hpp"

namespace libquon {

namespace {

// ---- Line reports ------------------------------------------------------------------------------

std::mutex& report_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Writes one report whole, so reports of concurrent chunks never mix within a line.
void report_unparsed_line(std::string_view line) {
  std::string text = "Couldn't parse line: '";
  text += repair_utf8(line);
  text += "'\n";
  const std::lock_guard lock(report_mutex());
  std::fwrite(text.data(), 1, text.size(), stderr);  // a lost report does not stop the parse
  std::fflush(stderr);
}

// ---- Catalogue ---------------------------------------------------------------------------------

struct Defaults {
  uint64_t frequency = 0;
  uint64_t ld_shift = 0;
  uint64_t ld_scale = 0;
  uint64_t ld_decimal_places = 0;
};

std::string bad_type(std::string_view name) { return fmt::format("Bad {} value type, expected Uint.", name); }

std::expected<uint64_t, std::string> attribute_default(const dbc::Database& dbc, std::string_view name) {
  for (const auto& d : dbc.attribute_defaults) {
    if (d.name != name) continue;
    if (const auto* value = std::get_if<uint64_t>(&d.value)) return *value;
    return std::unexpected(bad_type(name));
  }
  return std::unexpected(fmt::format("The DBC has no default value for the attribute \"{}\".", name));
}

std::expected<Defaults, std::string> read_defaults(const dbc::Database& dbc) {
  Defaults d;
  const std::pair<std::string_view, uint64_t*> wanted[] = {
      {"Frequency", &d.frequency},
      {"ld_shift", &d.ld_shift},
      {"ld_scale", &d.ld_scale},
      {"ld_decimal_places", &d.ld_decimal_places},
  };
  for (const auto& [name, slot] : wanted) {
    auto value = attribute_default(dbc, name);
    if (!value) return std::unexpected(std::move(value.error()));
    *slot = *value;
  }
  return d;
}

// The catalogue entry of a new id: its message's channels, or nothing when the DBC lacks the id.
std::expected<std::optional<MessageChannels>, std::string> catalogue_entry(const dbc::Database& dbc,
                                                                           const Defaults& defaults, uint32_t id) {
  const auto message = std::ranges::find_if(dbc.messages, [id](const dbc::Message& m) { return m.id == id; });
  if (message == dbc.messages.end()) return std::nullopt;

  MessageChannels channels;
  channels.id = id;
  channels.signals.reserve(message->signals.size());
  for (const auto& signal : message->signals) {
    uint64_t decimal_places = defaults.ld_decimal_places;
    for (const auto& a : dbc.signal_attributes) {
      if (a.name == "ld_decimal_places" && a.message_id == id && a.signal_name == signal.name) {
        const auto* value = std::get_if<uint64_t>(&a.value);
        if (value == nullptr) return std::unexpected(bad_type("ld_decimal_places"));
        decimal_places = *value;
        break;
      }
    }
    channels.signals.push_back(ChannelSignal{
        .name = signal.name,
        .unit = signal.unit,
        .multiplexer = signal.multiplexer,
        .start_bit = signal.start_bit,
        .size = signal.size,
        .byte_order = signal.byte_order,
        .value_type = signal.value_type,
        .factor = signal.factor,
        .offset = signal.offset,
        .ld_shift = static_cast<uint16_t>(defaults.ld_shift),
        .ld_scale = static_cast<uint16_t>(defaults.ld_scale),
        .ld_decimal_places = static_cast<uint16_t>(decimal_places),
    });
  }

  uint64_t frequency = defaults.frequency;
  for (const auto& a : dbc.message_attributes) {
    if (a.name == "Frequency" && a.message_id == id) {
      const auto* value = std::get_if<uint64_t>(&a.value);
      if (value == nullptr) return std::unexpected(bad_type("Frequency"));
      frequency = *value;
      break;
    }
  }
  channels.frequency = static_cast<uint16_t>(frequency);
  return channels;
}

// ---- Header date -------------------------------------------------------------------------------

constexpr std::string_view kDatePattern = "date %a %b %e %I:%M:%S %P %Y";

struct HeaderReader {
  std::string_view text;  // valid UTF-8
  size_t pos = 0;

  bool at_end() const { return pos == text.size(); }

  // The code point at pos and its length; the text is valid UTF-8.
  std::pair<UChar32, size_t> peek() const {
    int32_t i = 0;
    UChar32 c = 0;
    const auto rest = static_cast<int32_t>(std::min<size_t>(text.size() - pos, 4));
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data() + pos), i, rest, c);
    return {c, static_cast<size_t>(i)};
  }

  void skip_white_space() {
    while (!at_end()) {
      const auto [c, n] = peek();
      if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return;
      pos += n;
    }
  }

  bool literal(std::string_view word) {
    if (text.substr(pos).starts_with(word)) {
      pos += word.size();
      return true;
    }
    return false;
  }

  // One of the names, three ASCII letters in any case; its index, or -1.
  int name_of(const std::array<std::string_view, 12>& names, size_t count) {
    if (text.size() - pos < 3) return -1;
    char lower[3];
    for (size_t i = 0; i < 3; ++i) {
      const char c = text[pos + i];
      lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (size_t i = 0; i < count; ++i) {
      if (std::string_view(lower, 3) == names[i]) {
        pos += 3;
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  // Optional white space, then one to max_digits ASCII digits.
  std::optional<unsigned> number(size_t max_digits) {
    skip_white_space();
    unsigned value = 0;
    size_t digits = 0;
    while (digits < max_digits && !at_end() && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    return value;
  }

  // Optional white space, then one to four digits, or a sign and any number of digits.
  std::optional<int64_t> year() {
    skip_white_space();
    if (!at_end() && (text[pos] == '+' || text[pos] == '-')) {
      const bool negative = text[pos] == '-';
      ++pos;
      int64_t value = 0;
      size_t digits = 0;
      while (!at_end() && text[pos] >= '0' && text[pos] <= '9') {
        value = std::min<int64_t>(value * 10 + (text[pos] - '0'), int64_t{1} << 40);  // saturates, stays out of range
        ++pos;
        ++digits;
      }
      if (digits == 0) return std::nullopt;
      return negative ? -value : value;
    }
    const auto value = number(4);
    if (!value) return std::nullopt;
    return *value;
  }
};

constexpr std::array<std::string_view, 12> kWeekdays = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

std::expected<DateTime, std::string> parse_trimmed_date(std::string_view text) {
  HeaderReader r{text};
  auto fail = [&](std::string_view what) {
    return std::unexpected(fmt::format("the header line '{}' does not read as \"{}\": {}", text, kDatePattern, what));
  };
  if (!r.literal("date")) return fail("it does not begin with \"date\"");
  r.skip_white_space();
  const int weekday = r.name_of(kWeekdays, 7);
  if (weekday < 0) return fail("expected a weekday such as Wed after \"date\"");
  r.skip_white_space();
  const int month = r.name_of(kMonths, 12);
  if (month < 0) return fail("expected a month such as Jun after the weekday");
  r.skip_white_space();
  const auto day = r.number(2);
  if (!day || *day < 1 || *day > 31) return fail("expected a day of the month from 1 to 31 after the month");
  r.skip_white_space();
  const auto hour = r.number(2);
  if (!hour || *hour < 1 || *hour > 12) return fail("expected an hour from 1 to 12 after the day");
  if (!r.literal(":")) return fail("expected ':' after the hour");
  const auto minute = r.number(2);
  if (!minute || *minute > 59) return fail("expected minutes from 0 to 59 after the hour");
  if (!r.literal(":")) return fail("expected ':' after the minutes");
  const auto second = r.number(2);
  if (!second || *second > 60) return fail("expected seconds from 0 to 60 after the minutes");
  r.skip_white_space();
  bool pm = false;
  if (r.text.size() - r.pos >= 2) {
    const char a = static_cast<char>(r.text[r.pos] | 0x20);
    const char m = static_cast<char>(r.text[r.pos + 1] | 0x20);
    if ((a == 'a' || a == 'p') && m == 'm') {
      pm = a == 'p';
      r.pos += 2;
    } else {
      return fail("expected am or pm after the time");
    }
  } else {
    return fail("expected am or pm after the time");
  }
  r.skip_white_space();
  const auto year = r.year();
  if (!year) return fail("expected a year after am or pm");
  if (!r.at_end()) return fail("unexpected text after the year");
  if (*year < static_cast<int>(std::chrono::year::min()) || *year > static_cast<int>(std::chrono::year::max())) {
    return fail("the year is out of range");
  }

  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(*year)},
                                         std::chrono::month{static_cast<unsigned>(month + 1)},
                                         std::chrono::day{*day}};
  if (!date.ok()) return fail("the day does not exist in that month");
  if (std::chrono::weekday{std::chrono::sys_days{date}}.c_encoding() != static_cast<unsigned>(weekday)) {
    return fail("the weekday does not agree with the date");
  }
  unsigned hour24 = *hour % 12;
  if (pm) hour24 += 12;
  return DateTime{static_cast<int32_t>(*year), static_cast<uint8_t>(month + 1), static_cast<uint8_t>(*day),
                  static_cast<uint8_t>(hour24), static_cast<uint8_t>(*minute), static_cast<uint8_t>(*second)};
}

bool is_white_space_at(std::string_view text, size_t i, size_t& length) {
  int32_t j = 0;
  UChar32 c = 0;
  const auto rest = static_cast<int32_t>(std::min<size_t>(text.size() - i, 4));
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data() + i), j, rest, c);
  length = static_cast<size_t>(j);
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

// Removes Unicode White_Space from both ends of valid UTF-8.
std::string_view trim_white_space(std::string_view text) {
  size_t first = 0;
  size_t n = 0;
  while (first < text.size() && is_white_space_at(text, first, n)) first += n;
  size_t last = text.size();
  while (last > first) {
    size_t begin = last - 1;  // step back to the lead byte of the last character
    while (begin > first && (static_cast<uint8_t>(text[begin]) & 0xC0) == 0x80) --begin;
    if (!is_white_space_at(text, begin, n) || begin + n != last) break;
    last = begin;
  }
  return text.substr(first, last - first);
}

// ---- Frame storage -----------------------------------------------------------------------------
//
// PERF: frame lists reach tens of megabytes. Grown by doubling, each list is copied and faulted
// in page by page several times, and on this kind of machine page faults and the unmaps that free
// old buffers dominate once several chunk threads run at once. So a list that outgrows a small size
// jumps straight to its expected final size (FrameList puts large buffers in huge pages).

constexpr size_t kSmallList = 4096;        // frames; below this, ordinary doubling
constexpr size_t kHugePage = size_t{2} << 20;

// Moves the list into a buffer of the given capacity.
void grow_to(FrameList& list, size_t capacity) {
  FrameList bigger;
  bigger.reserve(capacity);
  bigger.insert(bigger.end(), list.begin(), list.end());
  list.swap(bigger);
}

// Room for one more frame: by doubling while small, then by the share of the input still to come.
[[gnu::noinline]] void make_room(FrameList& list, uint64_t done_bytes, uint64_t total_bytes) {
  const size_t size = list.size();
  size_t capacity = std::max<size_t>(2 * size, 16);
  if (size >= kSmallList && done_bytes > 0) {
    const double expected = static_cast<double>(size) * static_cast<double>(total_bytes) / static_cast<double>(done_bytes);
    capacity = std::max(size + size / 8, static_cast<size_t>(expected * 1.05) + 64);
  }
  grow_to(list, capacity);
}

// ---- Chunk frame store (decode) ------------------------------------------------------------------
//
// PERF: on this kind of machine the first write to each 4 KiB page costs more than parsing the
// lines that fill it (a page fault, and under a hypervisor a second fault behind it). A chunk's
// list of one id is a few hundred kilobytes, too small for a huge page of its own. So once an id's
// rate is known (at kSmallList frames) its list moves to a region sized for the rest of the chunk,
// carved from one arena per chunk that is backed by transparent huge pages. The decoded log keeps
// the arenas: its frames are read where they were written.

struct FrameArena {
  std::byte* mapping = nullptr;
  size_t mapping_bytes = 0;
  std::byte* base = nullptr;  // mapping rounded up to a huge page
  size_t size = 0;
  size_t used = 0;

  explicit FrameArena(size_t bytes) {
    if (bytes < 4 * kHugePage) return;  // a short chunk is left to the heap
    mapping_bytes = bytes + kHugePage;
    void* p = ::mmap(nullptr, mapping_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;  // the heap does instead
    mapping = static_cast<std::byte*>(p);
    base = reinterpret_cast<std::byte*>((reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1));
    size = bytes;
    ::madvise(base, size, MADV_HUGEPAGE);  // only a hint
  }
  FrameArena(const FrameArena&) = delete;
  FrameArena& operator=(const FrameArena&) = delete;
  ~FrameArena() {
    if (mapping != nullptr) ::munmap(mapping, mapping_bytes);
  }

  // Room for `frames` frames, or null when the arena is full (or was never mapped).
  CanFrame* take(size_t frames) {
    const size_t at = (used + 63) & ~size_t{63};
    if (base == nullptr || frames > (size - at) / sizeof(CanFrame)) return nullptr;
    used = at + frames * sizeof(CanFrame);
    return reinterpret_cast<CanFrame*>(base + at);
  }

  // Gives the whole pages of a region back to the system; the region is not used again.
  static void release(const CanFrame* region, size_t frames) {
    static const auto page = static_cast<uintptr_t>(std::max<long>(::sysconf(_SC_PAGESIZE), 1));
    const auto first = (reinterpret_cast<uintptr_t>(region) + page - 1) & ~(page - 1);
    const auto last = (reinterpret_cast<uintptr_t>(region + frames)) & ~(page - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);  // only a hint
  }
};

// One id's frames in one chunk: on the heap while few, then in a region of the chunk's arena.
struct ChunkList {
  CanFrame* data = nullptr;
  size_t size = 0;
  size_t capacity = 0;
  bool in_arena = false;

  ChunkList() = default;
  ChunkList(ChunkList&& other) noexcept
      : data(std::exchange(other.data, nullptr)),
        size(std::exchange(other.size, 0)),
        capacity(std::exchange(other.capacity, 0)),
        in_arena(std::exchange(other.in_arena, false)) {}
  ChunkList& operator=(ChunkList&& other) noexcept {
    if (this != &other) {
      drop();
      data = std::exchange(other.data, nullptr);
      size = std::exchange(other.size, 0);
      capacity = std::exchange(other.capacity, 0);
      in_arena = std::exchange(other.in_arena, false);
    }
    return *this;
  }
  ChunkList(const ChunkList&) = delete;
  ChunkList& operator=(const ChunkList&) = delete;
  ~ChunkList() { drop(); }

  // Frees the storage: heap memory goes back to the heap, an arena region's pages to the system.
  void drop() {
    if (in_arena) {
      FrameArena::release(data, capacity);
    } else {
      std::free(data);
    }
    data = nullptr;
    size = capacity = 0;
    in_arena = false;
  }
};

// What one chunk yields inside decode: FrameOutput with its lists in the chunk's arena.
struct ChunkOutput {
  std::unique_ptr<FrameArena> arena;  // declared first, so the lists go before it
  std::vector<ErrorFrame> error_frames;
  absl::flat_hash_map<uint32_t, ChunkList> frames;
  MessageMap messages;
  IdSet unknown_ids;
};

// Room for one more frame, as make_room does for a vector.
[[gnu::noinline]] void make_room(ChunkList& list, FrameArena& arena, uint64_t done_bytes, uint64_t total_bytes) {
  const size_t size = list.size;
  size_t capacity = std::max<size_t>(2 * size, 16);
  CanFrame* fresh = nullptr;
  bool in_arena = false;
  if (size >= kSmallList && done_bytes > 0) {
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
  list.size = size;
  list.capacity = capacity;
  list.in_arena = in_arena;
}

// Appends a frame to a chunk's list of one id, making room first when it is full.
inline void append(FrameOutput&, FrameList& list, const CanFrame& frame, uint64_t done_bytes,
                   uint64_t total_bytes) {
  if (list.size() == list.capacity()) [[unlikely]] make_room(list, done_bytes, total_bytes);
  list.push_back(frame);
}

inline void append(ChunkOutput& out, ChunkList& list, const CanFrame& frame, uint64_t done_bytes,
                   uint64_t total_bytes) {
  if (list.size == list.capacity) [[unlikely]] make_room(list, *out.arena, done_bytes, total_bytes);
  std::construct_at(list.data + list.size, frame);
  ++list.size;
}

// An empty result for a chunk of `bytes` bytes.
template <typename Output>
Output empty_output(size_t bytes) {
  if constexpr (std::is_same_v<Output, ChunkOutput>) {
    // A data frame line takes at least 11 bytes ("0.0 0 0DD0" and its LF); a quarter more covers
    // the regions' slack.
    const size_t most_frames = bytes / 11 + 1;
    ChunkOutput out;
    out.arena = std::make_unique<FrameArena>(most_frames * sizeof(CanFrame) / 4 * 5);
    return out;
  } else {
    return Output{};
  }
}

// ---- Join and sort -----------------------------------------------------------------------------

struct TimeShift {
  // Times are never negative (the log writes no sign), so their bits order like the numbers.
  int64_t operator()(const CanFrame& f, unsigned offset) const { return std::bit_cast<int64_t>(f.time) >> offset; }
};

struct TimeLess {
  bool operator()(const CanFrame& a, const CanFrame& b) const { return a.time < b.time; }
};

void sort_by_time(FrameList& frames) {
  boost::sort::spreadsort::float_sort(frames.begin(), frames.end(), TimeShift{}, TimeLess{});
}

// Joins the chunks' results in file order into `out`: each id's chunk lists become its runs, one
// after another, the earliest chunk's catalogue entry stays, every unknown id, the error frames in
// order. The frames stay in the chunks' storage; no frame is copied.
void join_chunks(std::vector<ChunkOutput>& chunks, DecodeOutput& out) {
  size_t error_frames = 0;
  for (const auto& chunk : chunks) error_frames += chunk.error_frames.size();
  out.error_frames.reserve(error_frames);
  for (auto& chunk : chunks) {
    out.error_frames.insert(out.error_frames.end(), chunk.error_frames.begin(), chunk.error_frames.end());
    std::vector<ErrorFrame>().swap(chunk.error_frames);
    for (auto& [id, list] : chunk.frames) out.frames[id].runs.emplace_back(list.data, list.size);
    for (auto& [id, channels] : chunk.messages) out.messages.try_emplace(id, std::move(channels));
    MessageMap().swap(chunk.messages);
    out.unknown_ids.insert(chunk.unknown_ids.begin(), chunk.unknown_ids.end());
  }
}

// PERF: logs are written in time order, so a linear check almost always spares the sort.
bool in_time_order(const FrameRuns& frames) {
  const CanFrame* previous = nullptr;
  for (const auto run : frames.runs) {
    if (previous != nullptr && run.front().time < previous->time) return false;
    if (!std::ranges::is_sorted(run, TimeLess{})) return false;
    previous = &run.back();
  }
  return true;
}

// Puts every id's frames in time order. An id whose runs are not (rare: logs are written in time
// order) is joined into one list of its own and sorted, and its chunk lists are freed.
void sort_all_by_time(RunMap& frames, std::vector<ChunkOutput>& chunks) {
  std::vector<std::pair<uint32_t, FrameRuns*>> ids;
  ids.reserve(frames.size());
  for (auto& [id, runs] : frames) ids.emplace_back(id, &runs);
  // PERF: the ids are independent, so they are checked and sorted on the pool. Each task changes
  // only its own id's entries, never the maps themselves.
  handoff_out(&ids);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, ids.size(), 1), [&](const tbb::blocked_range<size_t>& range) {
    const PoolTask task(&ids);
    for (size_t k = range.begin(); k < range.end(); ++k) {
      const auto [id, runs] = ids[k];
      if (in_time_order(*runs)) continue;
      FrameList list;
      list.reserve(runs->size());
      for (const auto run : runs->runs) list.insert(list.end(), run.begin(), run.end());
      sort_by_time(list);
      *runs = frame_runs(std::move(list));
      for (auto& chunk : chunks) {
        if (const auto part = chunk.frames.find(id); part != chunk.frames.end()) part->second.drop();
      }
    }
  });
  handoff_in(&ids);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::expected<uint64_t, std::string> available_processors(const std::filesystem::path& log) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) {
    return std::unexpected(fmt::format("Cannot count the processors available to decode the log '{}': {}",
                                       log.string(), std::strerror(errno)));
  }
  return std::max(CPU_COUNT(&set), 1);
}

std::expected<uint64_t, std::string> system_page_size(const std::filesystem::path& log) {
  const long size = ::sysconf(_SC_PAGESIZE);
  if (size <= 0) {
    return std::unexpected(
        fmt::format("Cannot read the page size to decode the log '{}': {}", log.string(), std::strerror(errno)));
  }
  return static_cast<uint64_t>(size);
}

}  // namespace

// ---- Chunk parser ------------------------------------------------------------------------------

namespace {

// How often the chunk loop tells its caller how far it has come.
constexpr size_t kProgressStep = size_t{4} << 20;

// The chunk loop; `progress(p)` is called every few megabytes with the start of the next line.
template <typename Output, typename Progress>
std::expected<Output, std::string> parse_lines(const dbc::Database& dbc, std::string_view chunk, Progress&& progress) {
  Output out = empty_output<Output>(chunk.size());
  const char* next_progress = chunk.data() + std::min(kProgressStep, chunk.size());
  std::optional<Defaults> defaults;  // looked up at the first new id; the DBC does not change
  typename decltype(out.frames)::mapped_type* last_list = nullptr;
  uint32_t last_id = 0;

  const char* p = chunk.data();
  const char* const end = p + chunk.size();
  while (p < end) {
    if (p >= next_progress) [[unlikely]] {
      progress(p);
      next_progress = p + std::min(kProgressStep, static_cast<size_t>(end - p));
    }
    // PERF: the log's bytes come from memory that no cache holds yet; asking a few lines ahead
    // hides part of the wait for them (about 5% of the parse on this kind of machine).
    __builtin_prefetch(p + 1024);
    const char* line_end = nullptr;
    const asc::Line line = asc::parse_next_line(p, end, line_end);
    const char* const lf = line_end != end ? line_end : nullptr;

    switch (line.kind) {
      case asc::LineKind::data_frame: {
        const uint32_t id = line.frame.id;
        // PERF: consecutive frames often share an id; a new id always refreshes the cache, so a
        // rehash can never leave it dangling.
        const auto done = static_cast<uint64_t>(p - chunk.data());
        if (last_list != nullptr && id == last_id) {
          append(out, *last_list, line.frame, done, chunk.size());
          break;
        }
        auto [it, inserted] = out.frames.try_emplace(id);
        append(out, it->second, line.frame, done, chunk.size());
        if (inserted) [[unlikely]] {
          if (!defaults) {
            auto d = read_defaults(dbc);
            if (!d) return std::unexpected(std::move(d.error()));
            defaults = *d;
          }
          auto entry = catalogue_entry(dbc, *defaults, id);
          if (!entry) return std::unexpected(std::move(entry.error()));
          if (*entry) {
            out.messages.emplace(id, std::move(**entry));
          } else {
            out.unknown_ids.insert(id);
          }
        }
        last_list = &it->second;
        last_id = id;
        break;
      }
      case asc::LineKind::error_frame:
        out.error_frames.push_back(line.error_frame);
        break;
      case asc::LineKind::failed:
        // The last line of a log without a final LF may be cut short; it goes unreported.
        if (lf != nullptr) [[unlikely]] report_unparsed_line(std::string_view(p, static_cast<size_t>(lf - p)));
        break;
    }
    if (lf == nullptr) break;
    p = lf + 1;
  }
  return out;
}

// PERF: a parsed stretch of the log is never read again, so its pages are dropped from the process
// as the parse moves on: the log then never sits in memory whole beside its frames. The pages stay
// in the page cache, and a page that is touched again (one shared with the next chunk) is simply
// mapped again from the file, so this changes nothing but the memory use.
// Returns where the next release starts.
const char* release_read_pages(const char* from, const char* done) {
  static const auto page = static_cast<uintptr_t>(std::max<long>(::sysconf(_SC_PAGESIZE), 1));
  const auto first = (reinterpret_cast<uintptr_t>(from) + page - 1) & ~(page - 1);
  const auto last = reinterpret_cast<uintptr_t>(done) & ~(page - 1);
  if (last <= first) return from;
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);  // only a hint; failure changes nothing
  return reinterpret_cast<const char*>(last);
}

// PERF: maps the next stretch of the chunk in one call, in place of a page fault for every few
// pages that the parse reads (a no-op before Linux 5.14).
void map_ahead(std::string_view chunk, const char* from) {
  static const auto page = static_cast<uintptr_t>(std::max<long>(::sysconf(_SC_PAGESIZE), 1));
  const char* to = std::min(from + kProgressStep, chunk.data() + chunk.size());
  const auto first = reinterpret_cast<uintptr_t>(from) & ~(page - 1);
  const auto last = reinterpret_cast<uintptr_t>(to);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_READ);  // only a hint
}

}  // namespace

std::expected<FrameOutput, std::string> parse_chunk(const dbc::Database& dbc, std::string_view chunk) {
  return parse_lines<FrameOutput>(dbc, chunk, [](const char*) {});
}

// ---- Header, bounds, decode --------------------------------------------------------------------

std::expected<DateTime, std::string> parse_header_date(std::string_view text) {
  if (!is_valid_utf8(text)) return std::unexpected("the header line is not valid UTF-8");
  return parse_trimmed_date(trim_white_space(text));
}

std::vector<uint64_t> chunk_bounds(std::string_view log, uint64_t chunk_bytes) {
  const uint64_t length = log.size();
  std::vector<uint64_t> bounds;
  bounds.reserve(chunk_bytes == 0 ? 2 : length / chunk_bytes + 2);
  bounds.push_back(0);
  uint64_t p = chunk_bytes;
  while (p < length) {
    const auto* lf = static_cast<const char*>(std::memchr(log.data() + p, '\n', length - p));
    if (lf == nullptr) break;
    p = static_cast<uint64_t>(lf - log.data()) + 1;
    bounds.push_back(p);
    p += chunk_bytes;
  }
  bounds.push_back(length);
  return bounds;
}

std::expected<DecodeOutput, std::string> decode(const dbc::Database& dbc, const std::filesystem::path& log,
                                                const DecodeOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  DecodeOutput result;
  if (options.threads != 0) {
    result.threads = options.threads;
  } else {
    auto threads = available_processors(log);
    if (!threads) return std::unexpected(std::move(threads.error()));
    result.threads = *threads;
  }

  auto mapped = map_file(log);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  const MappedFile file = std::move(*mapped);
  if (auto advised = advise_sequential_read(file, log); !advised) return std::unexpected(std::move(advised.error()));
  const std::string_view bytes = file.bytes();

  // Past a cut the mapping reads as zeros, which would pass for a different log: a log that another
  // program shortens while it is read is refused as a whole, whatever else went wrong with it.
  const auto cut_short = [&] {
    return fmt::format("The log '{}' got shorter while it was being read (it was {} bytes long when opened); "
                       "decode it again once nothing writes to it",
                       log.string(), bytes.size());
  };
  const size_t cr = bytes.find('\r');
  if (cr == std::string_view::npos) {
    if (file.was_cut()) return std::unexpected(cut_short());
    return std::unexpected(fmt::format(
        "The log '{}' has no header line: it holds no carriage return{}", log.string(),
        bytes.empty() ? " (the file is empty)" : " (its lines must end in CR LF)"));
  }
  auto start = parse_header_date(bytes.substr(0, cr));
  if (!start) {
    if (file.was_cut()) return std::unexpected(cut_short());
    return std::unexpected(fmt::format("Cannot read the start date of the log '{}': {}", log.string(), start.error()));
  }
  result.start = *start;

  if (options.page_size != 0) {
    result.page_size = options.page_size;
  } else {
    auto page_size = system_page_size(log);
    if (!page_size) return std::unexpected(std::move(page_size.error()));
    result.page_size = *page_size;
  }
  result.pages_per_chunk = bytes.size() / result.page_size / result.threads;
  result.chunk_bytes = result.pages_per_chunk * result.page_size;
  const std::vector<uint64_t> bounds = chunk_bounds(bytes, result.chunk_bytes);
  const size_t chunks = bounds.size() - 1;

  // PERF: a thread and a DBC copy per chunk would mean one of each per line for a log shorter than
  // threads x page size (a 30 KB log took a quarter of a second that way), and a deep copy of a
  // large DBC costs milliseconds even once per processor. So the chunks are handed out in file
  // order to at most `threads` workers, which all read the caller's DBC: it is const and nobody
  // writes it during the call, so sharing it takes no lock. A big log still gets one worker per
  // chunk (the short last chunk goes to whichever worker is free first). Every chunk parses on its
  // own bytes into its own slot, so the result is the same.
  std::vector<std::expected<ChunkOutput, std::string>> outputs(chunks);  // sized up front: slots never move
  const size_t worker_count = std::min<uint64_t>(chunks, result.threads);
  std::atomic<size_t> next_chunk{0};
  std::vector<std::thread> workers;
  workers.reserve(worker_count);
  std::string start_failure;
  for (size_t w = 0; w < worker_count; ++w) {
    try {
      workers.emplace_back([&dbc, &outputs, &next_chunk, &bounds, bytes, chunks] {
        for (size_t i; (i = next_chunk.fetch_add(1, std::memory_order_relaxed)) < chunks;) {
          const std::string_view chunk = bytes.substr(bounds[i], bounds[i + 1] - bounds[i]);
          map_ahead(chunk, chunk.data());
          outputs[i] = parse_lines<ChunkOutput>(dbc, chunk, [chunk, released = chunk.data()](const char* done) mutable {
            released = release_read_pages(released, done);
            map_ahead(chunk, done);
          });
        }
      });
    } catch (const std::system_error& e) {
      start_failure = fmt::format("Cannot start a thread to decode the log '{}': {}", log.string(), e.what());
      break;
    }
  }

  // Join every worker, also after a failure, since no thread may outlive the mapping. Then the
  // earliest failing chunk in file order gives the message.
  std::optional<std::string> failure;
  for (auto& worker : workers) {
    try {
      worker.join();
    } catch (const std::system_error& e) {
      if (!failure) failure = fmt::format("Cannot join a thread decoding the log '{}': {}", log.string(), e.what());
    }
  }
  for (size_t i = 0; i < chunks && !failure; ++i) {
    if (!outputs[i]) failure = std::move(outputs[i].error());
  }
  if (!failure && workers.size() < worker_count) failure = std::move(start_failure);
  if (file.was_cut()) return std::unexpected(cut_short());
  if (failure) return std::unexpected(std::move(*failure));

  if (options.times != nullptr) options.times->map_parse = seconds_since(started);
  auto chunk_store = std::make_shared<std::vector<ChunkOutput>>();
  chunk_store->reserve(chunks);
  for (auto& output : outputs) chunk_store->push_back(std::move(*output));
  outputs.clear();
  join_chunks(*chunk_store, result);
  if (options.times != nullptr) options.times->map_parse_merge = seconds_since(started);
  const auto sort_started = std::chrono::steady_clock::now();
  sort_all_by_time(result.frames, *chunk_store);
  if (options.times != nullptr) options.times->sort = seconds_since(sort_started);
  const std::shared_ptr<const void> storage = std::move(chunk_store);
  for (auto& [id, runs] : result.frames) {
    if (runs.storage == nullptr) runs.storage = storage;
  }
  return result;
}

}  // namespace libquon
