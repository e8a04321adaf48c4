// Decoding one log: the chunk loop and the parallel, chunked decode of a whole file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "libquon/src/catalogue.hpp"
#include "libquon/src/chunk_store.hpp"
#include "libquon/src/dbc.hpp"
#include "libquon/src/frames.hpp"
#include "libquon/src/header_date.hpp"

namespace libquon {

// Parses one chunk (whole lines of a log) against the DBC, as each chunk of decode is parsed;
// reports unparsable lines on stderr.
std::expected<FrameOutput, std::string> parse_chunk(const dbc::Database& dbc, std::string_view chunk);

// The chunk bounds of a log: 0, the ends of the lines at or after each chunk_bytes step, length.
std::vector<uint64_t> chunk_bounds(std::string_view log, uint64_t chunk_bytes);

// Wall-clock seconds of decode's phases, for benchmarks.
struct DecodeTimes {
  double map_parse = 0.0;        // from the call to the last chunk joined
  double map_parse_merge = 0.0;  // from the call to the merged result
  double sort = 0.0;             // the per-id sort by time
};

// Overrides of the machine's figures, for tests only, and where to put the phase times.
struct DecodeOptions {
  uint64_t threads = 0;    // 0: the processors available to the process
  uint64_t page_size = 0;  // 0: the system page size
  DecodeTimes* times = nullptr;
};

// Decodes one ASC log file into its frames per id (sorted by time), error frames and catalogue.
// Running out of memory is a failure like any other: "Not enough memory to decode the log '…'".
std::expected<DecodeOutput, std::string> decode(const dbc::Database& dbc, const std::filesystem::path& log,
                                                const DecodeOptions& options = {});

// The message of a log whose work ran out of memory: "Not enough memory to decode the log '…'".
std::string not_enough_memory(const std::filesystem::path& log);

}  // namespace libquon
