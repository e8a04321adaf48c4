// MoTeC output: channel data and the contents of the .ld and .ldx files (publish.hpp writes them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libquon/src/frames.hpp"

namespace libquon {

// Where the .ld layout starts: the header is this long and the channel records follow it.
inline constexpr uint32_t kLdHeaderSize = 0xB62;
inline constexpr uint32_t kLdRecordSize = 124;

// The latest frame time of a log over every id (unknown ids too), never below 0.0; NaN never wins.
double end_time(const RunMap& frames);

// A double converted to u64 by truncation: 0 for negatives and NaN, 2^64 - 1 from 2^64 on.
uint64_t saturating_u64(double value);

// One DBC signal's physical value in a frame's data word (byte i in bits 8i..8i+7).
// Big-endian start bits name the signal's most significant bit as byte s / 8, bit s % 8.
// A float32 / float64 signal's field holds the bits of an IEEE single / double.
double extract_signal(const ChannelSignal& signal, uint64_t data);

// How one signal's physical values become the .ld file's 32-bit samples.
struct Conversion {
  double reciprocal_scale = 1.0;  // 1 / ld_scale, with ld_scale 0 taken as 1
  double power = 1.0;             // 10 ^ ld_decimal_places, correctly rounded (inf when too big)
  double shift = 0.0;             // ld_shift
};

Conversion make_conversion(const ChannelSignal& signal);

// p * (value / scale) + shift, rounded step by step, saturated to i32; NaN gives 0.
int32_t to_sample(double value, const Conversion& conversion);

// The channel fill's work item: one DBC message of the log.
struct ChannelBlock {
  const MessageChannels* message = nullptr;
  std::span<const std::span<const CanFrame>> frames;  // the message's frames in time order, run by run
  uint64_t sample_count = 0;         // N of every channel of the block
  uint32_t first_channel = 0;        // global index of the block's first channel
  uint32_t data_offset = 0;          // file offset of the block's first sample
};

// The blocks of one log in file order, and what they make of the .ld file.
struct WorkList {
  std::vector<ChannelBlock> blocks;  // points into the DecodeOutput it was built from
  double end = 0.0;                  // end time T the blocks are laid out for
  uint32_t channel_count = 0;
  uint64_t file_length = 0;     // exact length of the .ld file, valid unless length_overflows
  bool length_overflows = false;  // the length does not even fit in 64 bits
};

// Orders the log's messages by ascending CAN id, counts channels and lays out the blocks for end time T.
WorkList build_work_list(const DecodeOutput& output, double end);

// Whether the fill refuses the block: it has samples due (N > 0) and holds a multiplexed signal.
bool refuses_multiplexed(const ChannelBlock& block);

// Refuses, before any file is made, a work list whose end time is not finite or whose .ld would
// be 4 GiB or more (the messages name `ld_path` and the log), and one with a block the fill refuses.
std::expected<void, std::string> check_ld(const WorkList& work, const std::filesystem::path& ld_path,
                                          std::string_view log_name);

// Where each block's channel records and samples lie in a .ld file of work.file_length bytes.
struct LdSlices {
  std::vector<std::span<std::byte>> records;  // 124 * S bytes for block b
  std::vector<std::span<std::byte>> data;     // 4 * N * S bytes for block b
};

LdSlices ld_slices(const WorkList& work, std::span<std::byte> file);

// Fills every block: samples into data_slices[b] (4 * N * S bytes) and the channel records into
// record_slices[b] (124 * S bytes). Fails with "Multiplex not implemented" for a block that
// refuses_multiplexed; that block writes nothing.
std::expected<void, std::string> fill_channels(std::span<const ChannelBlock> blocks,
                                               std::span<const std::span<std::byte>> record_slices,
                                               std::span<const std::span<std::byte>> data_slices);

// Writes the whole .ld of the work list into `file` (work.file_length bytes, zeroed beforehand):
// header, channel records and samples.
std::expected<void, std::string> write_ld(const WorkList& work, std::span<std::byte> file);

// Writes the .ld header for `channel_count` channels into the first 0xB62 bytes (zeroed beforehand).
void write_ld_header(std::span<std::byte> header, uint32_t channel_count);

// "{minutes}:{seconds}" of end time T: 125.5 -> "2:5.5".
std::string fastest_time_text(double end);

// The whole .ldx text for end time T.
std::string ldx_text(double end);

}  // namespace libquon
