#include "libquon/src/lib.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <sched.h>
#include <sys/mman.h>

#include <boost/sort/spreadsort/float_sort.hpp>
#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "libquon/src/asc.hpp"
#include "libquon/src/line_reports.hpp"
#include "libquon/src/mapped_file.hpp"
#include "libquon/src/pages.hpp"
#include "libquon/src/pool.hpp"
#include "libquon/src/tables.hpp"
#include "libquon/src/text.hpp"

namespace libquon {

namespace {

// ---- Chunk loop --------------------------------------------------------------------------------

// How often the chunk loop tells its caller how far it has come.
constexpr size_t kProgressStep = size_t{4} << 20;

// The chunk loop; `progress(p)` is called every few megabytes with the start of the next line.
template <typename Progress>
std::expected<FrameOutput, std::string> parse_lines(const Catalogue& catalogue, std::string_view chunk,
                                                    Progress&& progress) {
  FrameOutput out = empty_frame_output(chunk.size());
  LineReports reports;
  const char* next_progress = chunk.data() + std::min(kProgressStep, chunk.size());
  ChunkList* last_list = nullptr;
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
        auto [it, inserted] = try_emplace_safely(out.frames, id);
        append(out, it->second, line.frame, done, chunk.size());
        if (inserted) [[unlikely]] {
          auto entry = catalogue_entry(catalogue, id);
          if (!entry) return std::unexpected(std::move(entry.error()));
          if (*entry) {
            try_emplace_safely(out.messages, id, std::move(**entry));
          } else {
            insert_safely(out.unknown_ids, id);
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
        if (lf != nullptr) [[unlikely]] {
          report_unparsed_line(reports, std::string_view(p, static_cast<size_t>(lf - p)));
        }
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
  return static_cast<const char*>(drop_whole_pages(from, done));
}

// PERF: maps the next stretch of the chunk in one call, in place of a page fault for every few
// pages that the parse reads (a no-op before Linux 5.14).
void map_ahead(std::string_view chunk, const char* from) {
  advise_pages(from, std::min(from + kProgressStep, chunk.data() + chunk.size()), MADV_POPULATE_READ);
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
void join_chunks(std::vector<FrameOutput>& chunks, DecodeOutput& out) {
  size_t error_frames = 0;
  for (const auto& chunk : chunks) error_frames += chunk.error_frames.size();
  out.error_frames.reserve(error_frames);
  for (auto& chunk : chunks) {
    out.error_frames.insert(out.error_frames.end(), chunk.error_frames.begin(), chunk.error_frames.end());
    std::vector<ErrorFrame>().swap(chunk.error_frames);
    for (auto& [id, list] : chunk.frames) try_emplace_safely(out.frames, id).first->second.runs.push_back(list.frames());
    for (auto& [id, channels] : chunk.messages) try_emplace_safely(out.messages, id, std::move(channels));
    MessageMap().swap(chunk.messages);
    for (const uint32_t id : chunk.unknown_ids) insert_safely(out.unknown_ids, id);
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
void sort_all_by_time(RunMap& frames, std::vector<FrameOutput>& chunks) {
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
                                       display_path(log), std::strerror(errno)));
  }
  return std::max(CPU_COUNT(&set), 1);
}

}  // namespace

std::expected<FrameOutput, std::string> parse_chunk(const dbc::Database& dbc, std::string_view chunk) {
  return parse_lines(build_catalogue(dbc), chunk, [](const char*) {});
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

namespace {

// decode without its last guard: throws std::bad_alloc when memory runs out, with every thread
// joined first.
std::expected<DecodeOutput, std::string> decode_log(const dbc::Database& dbc, const std::filesystem::path& log,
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
                       display_path(log), bytes.size());
  };
  const size_t cr = bytes.find('\r');
  if (cr == std::string_view::npos) {
    if (file.was_cut()) return std::unexpected(cut_short());
    return std::unexpected(fmt::format(
        "The log '{}' has no header line: it holds no carriage return{}", display_path(log),
        bytes.empty() ? " (the file is empty)" : " (its lines must end in CR LF)"));
  }
  auto start = parse_header_date(bytes.substr(0, cr));
  if (!start) {
    if (file.was_cut()) return std::unexpected(cut_short());
    return std::unexpected(
        fmt::format("Cannot read the start date of the log '{}': {}", display_path(log), start.error()));
  }
  result.start = *start;

  result.page_size = options.page_size != 0 ? options.page_size : page_size();
  if (result.page_size == 0) {
    return std::unexpected(
        fmt::format("Cannot read the page size to decode the log '{}': {}", display_path(log), std::strerror(errno)));
  }
  result.pages_per_chunk = bytes.size() / result.page_size / result.threads;
  result.chunk_bytes = result.pages_per_chunk * result.page_size;
  const std::vector<uint64_t> bounds = chunk_bounds(bytes, result.chunk_bytes);
  const size_t chunks = bounds.size() - 1;
  // Built once, read by every worker.
  const Catalogue catalogue = build_catalogue(dbc);

  // PERF: a thread per chunk would mean one per line for a log shorter than threads x page size (a
  // 30 KB log took a quarter of a second that way). So the chunks are handed out in file order to
  // at most `threads` workers, which all read the one catalogue and the caller's DBC: they are
  // const and nobody writes them during the call, so sharing them takes no lock. A big log still
  // gets one worker per chunk (the short last chunk goes to whichever worker is free first). Every
  // chunk parses on its own bytes into its own slot, so the result is the same.
  std::vector<std::expected<FrameOutput, std::string>> outputs(chunks);  // sized up front: slots never move
  std::vector<char> out_of_memory(chunks, 0);  // set where a chunk's parse threw: no string is made then
  const size_t worker_count = std::min<uint64_t>(chunks, result.threads);
  std::atomic<size_t> next_chunk{0};
  std::optional<std::string> start_failure;
  // Declared after everything the workers read: a jthread joins when it goes, so no worker can
  // outlive the mapping, the catalogue or the slots, whichever way this function is left.
  std::vector<std::jthread> workers;
  workers.reserve(worker_count);
  for (size_t w = 0; w < worker_count; ++w) {
    try {
      workers.emplace_back([&catalogue, &outputs, &out_of_memory, &next_chunk, &bounds, bytes, chunks] {
        for (size_t i; (i = next_chunk.fetch_add(1, std::memory_order_relaxed)) < chunks;) {
          const std::string_view chunk = bytes.substr(bounds[i], bounds[i + 1] - bounds[i]);
          // Nothing may leave a thread's function: an exception there would end the process.
          try {
            map_ahead(chunk, chunk.data());
            outputs[i] = parse_lines(catalogue, chunk, [chunk, released = chunk.data()](const char* done) mutable {
              released = release_read_pages(released, done);
              map_ahead(chunk, done);
            });
          } catch (...) {
            outputs[i] = FrameOutput{};  // gives back what the chunk held
            out_of_memory[i] = 1;
          }
        }
      });
    } catch (const std::system_error& e) {
      start_failure = fmt::format("Cannot start a thread to decode the log '{}': {}", display_path(log), e.what());
      break;
    } catch (const std::bad_alloc&) {
      start_failure = not_enough_memory(log);
      break;
    }
  }

  // Join every worker, also after a failure. Then the earliest failing chunk in file order gives
  // the message.
  std::optional<std::string> failure;
  for (auto& worker : workers) {
    try {
      worker.join();
    } catch (const std::system_error& e) {
      if (!failure) {
        failure = fmt::format("Cannot join a thread decoding the log '{}': {}", display_path(log), e.what());
      }
    }
  }
  for (size_t i = 0; i < chunks && !failure; ++i) {
    if (out_of_memory[i] != 0) {
      failure = not_enough_memory(log);
    } else if (!outputs[i]) {
      failure = std::move(outputs[i].error());
    }
  }
  if (!failure && start_failure) failure = std::move(start_failure);
  if (file.was_cut()) return std::unexpected(cut_short());
  if (failure) return std::unexpected(std::move(*failure));

  if (options.times != nullptr) options.times->map_parse = seconds_since(started);
  auto chunk_store = std::make_shared<std::vector<FrameOutput>>();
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

}  // namespace

std::string not_enough_memory(const std::filesystem::path& log) {
  return fmt::format("Not enough memory to decode the log '{}'", display_path(log));
}

std::expected<DecodeOutput, std::string> decode(const dbc::Database& dbc, const std::filesystem::path& log,
                                                const DecodeOptions& options) {
  // Memory can run out anywhere: in the join, in the sort on the pool (which hands a task's
  // exception to its caller), or in the records the result is made of.
  try {
    return decode_log(dbc, log, options);
  } catch (const std::bad_alloc&) {
    return std::unexpected(not_enough_memory(log));
  }
}

}  // namespace libquon
