// Channel data and the MoTeC .ld / .ldx contents.
//
// This file is compiled with -ffp-contract=off: the sample conversion and the .ldx seconds must
// round every multiplication and addition on its own, as written, or samples differ in the last bit.
#include "libquon/src/motec.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>

#include <sys/mman.h>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include "libquon/src/pages.hpp"
#include "libquon/src/pool.hpp"
#include "libquon/src/text.hpp"

namespace libquon {

namespace {

// The .ld file is little-endian throughout; its fields sit at odd offsets (the data area starts
// at 2 mod 4), so every store goes through memcpy.
template <typename T>
void put(std::byte* at, T value) {
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  std::memcpy(at, &value, sizeof value);
}

void put_text(std::byte* at, std::string_view text, size_t max_bytes) {
  std::memcpy(at, text.data(), std::min(text.size(), max_bytes));
}

// How a signal's raw bits become a number.
enum class ValueKind : uint8_t { unsigned_int, signed_int, float32, float64 };

// Everything one signal needs per frame, worked out once per block.
struct SignalPlan {
  uint64_t mask = 0;      // low `size` bits (all bits from 64 on)
  uint64_t sign_bit = 0;  // the field's top bit for a signed signal, else 0
  uint32_t shift = 0;     // right shift of the (possibly byte-reversed) word, 0..63
  bool big_endian = false;
  ValueKind kind = ValueKind::unsigned_int;
  double factor = 1.0;
  double offset = 0.0;
};

ValueKind value_kind(dbc::ValueType type) {
  switch (type) {
    case dbc::ValueType::signed_int: return ValueKind::signed_int;
    case dbc::ValueType::float32: return ValueKind::float32;
    case dbc::ValueType::float64: return ValueKind::float64;
    case dbc::ValueType::unsigned_int: break;
  }
  return ValueKind::unsigned_int;
}

// Signal bit numbering, data bytes b0..b7 (b0 first on the wire):
//
//   little-endian (Intel): data word bit 8i+k is bit k of byte i; the start bit is the field's
//   least significant bit, so raw = data >> start_bit.
//
//      bit: 63 ............................................. 8 7 ...... 0
//           [   b7   ][   b6   ] ...                  [   b1   ][   b0   ]
//
//   big-endian (Motorola): the DBC names the field's most significant bit as byte s / 8, bit
//   s % 8 (bit 0 = the byte's least significant bit). Reversing the bytes puts b0 on top, where
//   that bit sits at m = 8 * (s / 8) + 7 - s % 8 counted from the word's most significant bit;
//   the field's lowest bit is then 64 - (m + size) from the bottom.
//
//      bit: 63 ............................................. 8 7 ...... 0
//           [   b0   ][   b1   ] ...                  [   b6   ][   b7   ]
//            m=0 ... 7  8 ... 15
//
// Shifts wrap modulo 64, so a field that runs past the word never shifts by 64 or more.
//
// IEEE float signals are fields like any other: the same bits in the same order, then read as a
// float (the field's low 32 bits) or a double (all 64) instead of as an integer.
SignalPlan make_plan(const ChannelSignal& signal) {
  SignalPlan plan;
  plan.big_endian = signal.byte_order == dbc::ByteOrder::big_endian;
  plan.kind = value_kind(signal.value_type);
  const uint64_t size = signal.size;
  plan.mask = size >= 64 ? ~uint64_t{0} : (uint64_t{1} << size) - 1;
  if (plan.kind == ValueKind::signed_int && size > 0) plan.sign_bit = uint64_t{1} << (std::min<uint64_t>(size, 64) - 1);
  if (plan.big_endian) {
    const uint64_t s = signal.start_bit;
    const uint64_t m = 8 * (s / 8) + 7 - s % 8;
    plan.shift = static_cast<uint32_t>((uint64_t{0} - (m + size)) & 63);
  } else {
    plan.shift = static_cast<uint32_t>(signal.start_bit & 63);
  }
  plan.factor = signal.factor;
  plan.offset = signal.offset;
  return plan;
}

template <ValueKind kind>
inline double extract_as(const SignalPlan& plan, uint64_t data) {
  const uint64_t word = plan.big_endian ? std::byteswap(data) : data;
  uint64_t raw = (word >> plan.shift) & plan.mask;
  double value;
  if constexpr (kind == ValueKind::signed_int) {
    // PERF: branch-free sign extension of a field whose top bit is sign_bit.
    raw = (raw ^ plan.sign_bit) - plan.sign_bit;
    value = static_cast<double>(static_cast<int64_t>(raw));
  } else if constexpr (kind == ValueKind::float32) {
    value = std::bit_cast<float>(static_cast<uint32_t>(raw));
  } else if constexpr (kind == ValueKind::float64) {
    value = std::bit_cast<double>(raw);
  } else {
    value = static_cast<double>(raw);
  }
  return value * plan.factor + plan.offset;
}

// PERF: one switch per signal and frame picks a body specialised for the signal's kind; a
// message's signals repeat the same pattern frame after frame, so the branch predicts well.
inline double extract(const SignalPlan& plan, uint64_t data) {
  switch (plan.kind) {
    case ValueKind::unsigned_int: return extract_as<ValueKind::unsigned_int>(plan, data);
    case ValueKind::signed_int: return extract_as<ValueKind::signed_int>(plan, data);
    case ValueKind::float32: return extract_as<ValueKind::float32>(plan, data);
    case ValueKind::float64: return extract_as<ValueKind::float64>(plan, data);
  }
  return 0.0;
}

inline void store_run(std::byte* at, int32_t sample, uint64_t count) {
  // PERF: a plain store loop over the mapping; GCC vectorises the memcpy stores.
  for (uint64_t i = 0; i < count; ++i) put(at + 4 * i, sample);
}

void write_record(std::byte* record, uint32_t k, uint32_t channel_count, uint64_t sample_count,
                  uint32_t samples_offset, uint16_t frequency, const ChannelSignal& signal) {
  // Channel record, 124 bytes; every byte not listed stays 0:
  //   0x00 u32 previous record's offset (0 for the first)   0x04 u32 next record's offset (0 for the last)
  //   0x08 u32 offset of the first sample                   0x0C u32 sample count (low 32 bits)
  //   0x10 u16 12001 + k   0x12 u16 5   0x14 u16 4   0x16 u16 sample rate (Hz)
  //   0x18 u16 ld_shift    0x1A u16 1   0x1C u16 ld_scale as given   0x1E u16 ld_decimal_places
  //   0x20 name (31 bytes + 0)   0x40 short name (7 bytes + 0)   0x48 unit (7 bytes, rest 0)
  const uint32_t here = kLdHeaderSize + kLdRecordSize * k;
  put<uint32_t>(record + 0x00, k == 0 ? 0 : here - kLdRecordSize);
  put<uint32_t>(record + 0x04, k + 1 == channel_count ? 0 : here + kLdRecordSize);
  put<uint32_t>(record + 0x08, samples_offset);
  put<uint32_t>(record + 0x0C, static_cast<uint32_t>(sample_count));
  put<uint16_t>(record + 0x10, static_cast<uint16_t>(12001 + k));
  put<uint16_t>(record + 0x12, 5);
  put<uint16_t>(record + 0x14, 4);
  put<uint16_t>(record + 0x16, frequency);
  put<uint16_t>(record + 0x18, signal.ld_shift);
  put<uint16_t>(record + 0x1A, 1);
  put<uint16_t>(record + 0x1C, signal.ld_scale);
  put<uint16_t>(record + 0x1E, signal.ld_decimal_places);
  put_text(record + 0x20, signal.name, 31);
  put_text(record + 0x40, signal.name, 7);
  put_text(record + 0x48, signal.unit, 7);
}

// PERF: one call makes the whole slice's pages present and writable, in place of one page fault
// per 4 KiB written; on kernels without MADV_POPULATE_WRITE (before 5.14) the writes fault them in.
void prefault(std::span<std::byte> slice) {
  if (slice.empty()) return;
  advise_pages(slice.data(), slice.data() + slice.size(), MADV_POPULATE_WRITE);
}

// Scratch of one block in flight: S values of each kind, reused across the blocks of a task.
struct BlockScratch {
  std::vector<SignalPlan> plans;
  std::vector<Conversion> conversions;
  std::vector<int32_t> held;  // the sample in slot `last` of each signal
};

bool fill_block(const ChannelBlock& block, std::span<std::byte> records, std::span<std::byte> data,
                uint32_t channel_count, BlockScratch& scratch) {
  const auto& signals = block.message->signals;
  const size_t s_count = signals.size();
  if (s_count == 0) return true;
  if (refuses_multiplexed(block)) return false;
  const uint64_t n = block.sample_count;

  for (size_t s = 0; s < s_count; ++s) {
    const auto samples_offset = static_cast<uint32_t>(block.data_offset + 4 * n * s);
    write_record(records.data() + kLdRecordSize * s, block.first_channel + static_cast<uint32_t>(s), channel_count,
                 n, samples_offset, block.message->frequency, signals[s]);
  }
  if (n == 0) return true;

  scratch.plans.clear();
  scratch.conversions.clear();
  scratch.held.clear();
  for (const auto& signal : signals) {
    scratch.plans.push_back(make_plan(signal));
    scratch.conversions.push_back(make_conversion(signal));
    scratch.held.push_back(to_sample(0.0, scratch.conversions.back()));
  }
  const SignalPlan* plans = scratch.plans.data();
  const Conversion* conversions = scratch.conversions.data();
  int32_t* held = scratch.held.data();
  std::byte* base = data.data();
  const uint64_t run_bytes = 4 * n;  // one signal's run of samples
  prefault(data);

  // PERF: samples are converted once per frame and held as i32, not as doubles: the conversion
  // is a pure function of the value, so holding before or after it gives the same bytes, and the
  // samples go straight into the mapping with no N x S buffer.
  for (size_t s = 0; s < s_count; ++s) put(base + run_bytes * s, held[s]);  // slot 0 starts at 0.0
  uint64_t last = 0;
  const double frequency = block.message->frequency;
  for (const auto frames : block.frames) {
    for (const CanFrame& frame : frames) {
      const uint64_t j = std::min(saturating_u64(frame.time * frequency), n - 1);
      if (j < last) [[unlikely]] continue;  // only a NaN time among sorted ones lands here
      for (size_t s = 0; s < s_count; ++s) {
        const int32_t sample = to_sample(extract(plans[s], frame.data), conversions[s]);
        std::byte* run = base + run_bytes * s;
        if (j > last) store_run(run + 4 * (last + 1), held[s], j - last - 1);  // the gap holds the last value
        put(run + 4 * j, sample);
        held[s] = sample;
      }
      last = j;
    }
  }
  for (size_t s = 0; s < s_count; ++s) {
    store_run(base + run_bytes * s + 4 * (last + 1), held[s], n - 1 - last);  // the tail holds the last value
  }
  return true;
}

}  // namespace

double end_time(const RunMap& frames) {
  std::vector<const FrameRuns*> lists;
  lists.reserve(frames.size());
  for (const auto& [id, list] : frames) {
    if (!list.empty()) lists.push_back(&list);
  }
  // A comparison with NaN is false, so a NaN time keeps the other operand.
  const auto later = [](double a, double b) { return b > a ? b : a; };
  handoff_out(&lists);
  const double end = tbb::parallel_reduce(
      tbb::blocked_range<size_t>(0, lists.size()), 0.0,
      [&](const tbb::blocked_range<size_t>& range, double best) {
        const PoolTask task(&lists);
        for (size_t i = range.begin(); i != range.end(); ++i) best = later(best, lists[i]->back().time);
        return best;
      },
      later);
  handoff_in(&lists);
  return end;
}

uint64_t saturating_u64(double value) {
  if (!(value > 0.0)) return 0;                    // negative, zero or NaN
  if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

double extract_signal(const ChannelSignal& signal, uint64_t data) { return extract(make_plan(signal), data); }

Conversion make_conversion(const ChannelSignal& signal) {
  Conversion c;
  const double scale = signal.ld_scale == 0 ? 1.0 : static_cast<double>(signal.ld_scale);
  c.reciprocal_scale = 1.0 / scale;
  // Correctly rounded 10^dp: std::pow may be one unit in the last place off above 10^22.
  char text[16];
  const auto written = fmt::format_to_n(text, sizeof text, "1e{}", signal.ld_decimal_places);
  const auto [end, ec] = std::from_chars(text, written.out, c.power);
  (void)end;
  if (ec == std::errc::result_out_of_range) c.power = std::numeric_limits<double>::infinity();
  c.shift = static_cast<double>(signal.ld_shift);
  return c;
}

int32_t to_sample(double value, const Conversion& c) {
  const double x = c.power * (c.reciprocal_scale * value) + c.shift;
  if (std::isnan(x)) return 0;
  return static_cast<int32_t>(std::clamp(x, -2147483648.0, 2147483647.0));
}

WorkList build_work_list(const DecodeOutput& output, double end) {
  WorkList list;
  list.end = end;
  list.blocks.reserve(output.messages.size());
  // The map iterates in a different order in every process; ascending CAN ids make the same log
  // give the same file every time.
  std::vector<const MessageChannels*> messages;
  messages.reserve(output.messages.size());
  for (const auto& entry : output.messages) messages.push_back(&entry.second);
  std::ranges::sort(messages, {}, &MessageChannels::id);
  uint64_t channels = 0;
  for (const MessageChannels* message : messages) {
    ChannelBlock block;
    block.message = message;
    if (const auto it = output.frames.find(message->id); it != output.frames.end()) block.frames = it->second.runs;
    block.sample_count = saturating_u64(end * static_cast<double>(message->frequency));
    block.first_channel = static_cast<uint32_t>(channels);
    channels += message->signals.size();
    list.blocks.push_back(block);
  }
  list.channel_count = static_cast<uint32_t>(channels);

  // The length in 64 bits, checked: check_ld refuses anything from 4 GiB on before the file is
  // created, and the u32 offsets below are exact whenever it does not.
  uint64_t length = 0;
  bool overflow = __builtin_mul_overflow(channels, uint64_t{kLdRecordSize}, &length) ||
                  __builtin_add_overflow(length, uint64_t{kLdHeaderSize}, &length);
  uint32_t offset = kLdHeaderSize + kLdRecordSize * list.channel_count;
  for (auto& block : list.blocks) {
    block.data_offset = offset;
    uint64_t bytes = 0;
    overflow = overflow || __builtin_mul_overflow(block.sample_count, uint64_t{4} * block.message->signals.size(), &bytes) ||
               __builtin_add_overflow(length, bytes, &length);
    offset += static_cast<uint32_t>(4 * block.sample_count * block.message->signals.size());
  }
  list.length_overflows = overflow;
  list.file_length = overflow ? std::numeric_limits<uint64_t>::max() : length;
  return list;
}

bool refuses_multiplexed(const ChannelBlock& block) {
  if (block.sample_count == 0) return false;
  return std::ranges::any_of(block.message->signals, [](const ChannelSignal& signal) {
    return signal.multiplexer.kind != dbc::MultiplexKind::plain;
  });
}

std::expected<void, std::string> check_ld(const WorkList& work, const std::filesystem::path& ld_path,
                                          std::string_view log_name) {
  // A time beyond the double range reads as infinity; no sample count, file length or
  // "Fastest Time" follows from such an end.
  if (!std::isfinite(work.end)) {
    return std::unexpected(fmt::format(
        "cannot write '{}' for log '{}': a frame time is too large to be read as a number of seconds, so the log "
        "has no end time",
        display_path(ld_path), log_name));
  }
  if (work.length_overflows || work.file_length >= (uint64_t{1} << 32)) {
    const std::string size = work.length_overflows ? std::string("more than 18446744073709551615")
                                                   : fmt::format("{}", work.file_length);
    return std::unexpected(fmt::format(
        "cannot write '{}' for log '{}': the .ld file would be {} bytes long, and a .ld file must stay below "
        "4 GiB (4294967296 bytes)",
        display_path(ld_path), log_name, size));
  }
  if (std::ranges::any_of(work.blocks, refuses_multiplexed)) return std::unexpected("Multiplex not implemented");
  return {};
}

LdSlices ld_slices(const WorkList& work, std::span<std::byte> file) {
  LdSlices slices;
  slices.records.reserve(work.blocks.size());
  slices.data.reserve(work.blocks.size());
  for (const auto& block : work.blocks) {
    const size_t s_count = block.message->signals.size();
    slices.records.push_back(
        file.subspan(kLdHeaderSize + size_t{kLdRecordSize} * block.first_channel, kLdRecordSize * s_count));
    slices.data.push_back(file.subspan(block.data_offset, 4 * block.sample_count * s_count));
  }
  return slices;
}

std::expected<void, std::string> fill_channels(std::span<const ChannelBlock> blocks,
                                               std::span<const std::span<std::byte>> record_slices,
                                               std::span<const std::span<std::byte>> data_slices) {
  uint64_t channels = 0;
  for (const auto& block : blocks) channels += block.message->signals.size();
  const auto channel_count = static_cast<uint32_t>(channels);

  std::atomic<bool> failed = false;
  handoff_out(&failed);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, blocks.size()), [&](const tbb::blocked_range<size_t>& range) {
    const PoolTask task(&failed);
    BlockScratch scratch;
    for (size_t b = range.begin(); b != range.end(); ++b) {
      if (failed.load(std::memory_order_relaxed)) return;  // the run ends anyway
      if (!fill_block(blocks[b], record_slices[b], data_slices[b], channel_count, scratch)) {
        failed.store(true, std::memory_order_relaxed);
      }
    }
  });
  handoff_in(&failed);
  if (failed) return std::unexpected("Multiplex not implemented");
  return {};
}

std::expected<void, std::string> write_ld(const WorkList& work, std::span<std::byte> file) {
  write_ld_header(file.first(kLdHeaderSize), work.channel_count);
  const LdSlices slices = ld_slices(work, file);
  return fill_channels(work.blocks, slices.records, slices.data);
}

void write_ld_header(std::span<std::byte> header, uint32_t channel_count) {
  // Header, 0xB62 bytes; every byte not listed stays 0:
  //   0x000 u32 0x40           0x008 u32 records offset 0xB62   0x00C u32 data area offset
  //   0x024 u32 0x6E2          0x042 u16 0x4240   0x044 u16 0x000F   0x046 u32 0x2EE7
  //   0x04A "ADL"              0x052 u16 0x01A4   0x054 u16 0x0080   0x056 u32 channel count
  //   0x5DE u32 0xD20822
  std::byte* h = header.data();
  put<uint32_t>(h + 0x000, 0x40);
  put<uint32_t>(h + 0x008, kLdHeaderSize);
  put<uint32_t>(h + 0x00C, kLdHeaderSize + kLdRecordSize * channel_count);
  put<uint32_t>(h + 0x024, 0x6E2);
  put<uint16_t>(h + 0x042, 0x4240);
  put<uint16_t>(h + 0x044, 0x000F);
  put<uint32_t>(h + 0x046, 0x2EE7);
  put_text(h + 0x04A, "ADL", 3);
  put<uint16_t>(h + 0x052, 0x01A4);
  put<uint16_t>(h + 0x054, 0x0080);
  put<uint32_t>(h + 0x056, channel_count);
  put<uint32_t>(h + 0x5DE, 0xD20822);
}

std::string fastest_time_text(double end) {
  const uint64_t minutes = saturating_u64(end) / 60;
  const double seconds = end + static_cast<double>(minutes) * -60.0;
  return fmt::format("{}:{}", minutes, shortest_positional(seconds));
}

std::string ldx_text(double end) {
  return fmt::format(
      "<?xml version=\"1.0\"?>\n"
      "<LDXFile Locale=\"English_United States.1252\" DefaultLocale=\"C\" Version=\"1.6\">\n"
      " <Layers>\n"
      "  <Layer>\n"
      "   <MarkerBlock>\n"
      "    <MarkerGroup Name=\"Beacons\" Index=\"3\"/>\n"
      "   </MarkerBlock>\n"
      "   <RangeBlock/>\n"
      "  </Layer>\n"
      "  <Details>\n"
      "   <String Id=\"Total Laps\" Value=\"1\"/>\n"
      "   <String Id=\"Fastest Time\" Value=\"{}\"/>\n"
      "   <String Id=\"Fastest Lap\" Value=\"0\"/>\n"
      "  </Details>\n"
      " </Layers>\n"
      "</LDXFile>\n",
      fastest_time_text(end));
}

}  // namespace libquon
