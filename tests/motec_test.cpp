/*
 * Covers the MoTeC output path. extract_signal pulls DBC-numbered fields of either byte order out
 * of a frame's 64-bit data word, and to_sample with make_conversion turns each value into a
 * clamped int32 sample. build_work_list lays out one block per message, ordered by CAN id.
 * write_motec_files is checked by reading the .ld bytes back: a fixed 0xB62-byte header, a linked
 * chain of 124-byte channel records, then each block's samples, plus the .ldx text around the
 * fastest time. LogBuilder supplies the decoded input, and bit-by-bit references cross-check the
 * shifts.
 */
#include "libquon/src/motec.hpp"
#include "libquon/src/publish.hpp"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using quon_test::read_file;
using quon_test::TempDir;

using libquon::CanFrame;
using libquon::ChannelSignal;
using libquon::DecodeOutput;
using libquon::MessageChannels;
namespace dbc = libquon::dbc;
namespace fs = std::filesystem;

// Sets ld_scale to 1 so the sample conversion leaves values unscaled; callers change factor,
// offset and the other ld_ fields themselves.
ChannelSignal make_signal(uint64_t start, uint64_t size, dbc::ByteOrder order = dbc::ByteOrder::little_endian,
                          dbc::ValueType type = dbc::ValueType::unsigned_int) {
  ChannelSignal s;
  s.name = "sig";
  s.start_bit = start;
  s.size = size;
  s.byte_order = order;
  s.value_type = type;
  s.ld_scale = 1;
  return s;
}

// Packs the bytes little-endian from byte 0, as a frame's data word holds them: {0x34, 0x12} gives
// 0x1234.
uint64_t bytes_word(std::initializer_list<uint8_t> bytes) {
  uint64_t word = 0;
  int i = 0;
  for (const uint8_t b : bytes) word |= uint64_t{b} << (8 * i++);
  return word;
}

// Bit by bit, the way the DBC numbers them: bit k of byte i is data bit 8i + k. An Intel field
// runs upward from its least significant bit; a Motorola field runs from its most significant
// bit downward within a byte and on into the next byte's bit 7.
uint64_t reference_raw(uint64_t data, uint64_t start, uint64_t size, bool big_endian) {
  uint64_t raw = 0;
  uint64_t pos = start;
  for (uint64_t i = 0; i < size; ++i) {
    const uint64_t bit = (data >> pos) & 1;
    if (big_endian) {
      // Motorola bits arrive most significant first, so each new bit shifts the earlier ones up.
      raw = (raw << 1) | bit;
      // Below bit 0 of a byte the field continues at bit 7 of the next byte: from pos 8 (byte 1,
      // bit 0) the next is 8 + 15 = 23, byte 2's bit 7.
      pos = pos % 8 == 0 ? pos + 15 : pos - 1;
    } else {
      // Intel bits arrive least significant first, so the i-th bit read goes to bit i.
      raw |= bit << i;
      ++pos;
    }
  }
  return raw;
}

// Whether a field lies wholly inside the 8 data bytes.
bool fits(uint64_t start, uint64_t size, bool big_endian) {
  if (!big_endian) return start + size <= 64;
  // m counts down from byte 0's top bit: start 7 gives 0, start 0 gives 7 and start 15 gives 8. So
  // a Motorola field starting at bit 7 may be 64 bits long, but one starting at bit 0 only 57.
  const uint64_t m = 8 * (start / 8) + 7 - start % 8;  // position counted from byte 0's top bit
  return m + size <= 64;
}

TEST(signal_extraction, follows_the_dbc_bit_numbering_of_both_byte_orders) {
  const auto be = dbc::ByteOrder::big_endian;
  const auto le = dbc::ByteOrder::little_endian;
  const uint64_t data = bytes_word({0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18});
  struct Case {
    uint64_t start, size;
    dbc::ByteOrder order;
    double want;
  };
  // {12, 12, be} starts at bit 4 of byte 1 and takes its five low bits, then continues at byte 2's
  // bit 7 for seven more, hence 128 * (0xB2 & 0x1F) + (0xC3 >> 1). {60, 4, le} is the top nibble
  // of byte 7: 0x18 >> 4 = 1.
  const Case cases[] = {
      {7, 8, be, 0xA1},
      {15, 16, be, 256.0 * 0xB2 + 0xC3},
      {7, 16, be, 256.0 * 0xA1 + 0xB2},
      {3, 4, be, 0xA1 & 0x0F},
      {12, 12, be, 128.0 * (0xB2 & 0x1F) + (0xC3 >> 1)},
      {8, 16, le, 0xB2 + 256.0 * 0xC3},
      {0, 8, le, 0xA1},
      {60, 4, le, 0x1},
      {0, 0, le, 0},
      {0, 0, be, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start << " size " << c.size << " big " << (c.order == be));
    EXPECT_EQ(libquon::extract_signal(make_signal(c.start, c.size, c.order), data), c.want);
  }
}

TEST(signal_extraction, sign_extends_signed_fields_and_reads_64_bit_words_whole) {
  const auto sig = dbc::ValueType::signed_int;
  // A 4-bit signed field with its top bit set extends to a negative: 0b1000 is -8, while 0b0111
  // stays 7.
  EXPECT_EQ(libquon::extract_signal(make_signal(0, 4, dbc::ByteOrder::little_endian, sig), 0b1000), -8.0);
  EXPECT_EQ(libquon::extract_signal(make_signal(0, 4, dbc::ByteOrder::little_endian, sig), 0b0111), 7.0);
  const uint64_t high = 0x8000000000000001;
  // Read unsigned, 0x8000000000000001 is 2^63 + 1, which rounds to 2^63 as a double; read signed,
  // it is INT64_MIN + 1, which is -9223372036854775807.
  EXPECT_EQ(libquon::extract_signal(make_signal(0, 64), high), 9223372036854775808.0);
  EXPECT_EQ(libquon::extract_signal(make_signal(0, 64, dbc::ByteOrder::little_endian, sig), high),
            -9223372036854775807.0);
  // A 64-bit Motorola field starting at byte 0's top bit is the byte-reversed word.
  EXPECT_EQ(libquon::extract_signal(make_signal(7, 64, dbc::ByteOrder::big_endian), 0x01), 72057594037927936.0);

  auto scaled = make_signal(0, 8);
  scaled.factor = 0.5;
  scaled.offset = -40.0;
  // Factor and offset apply after extraction: 100 * 0.5 - 40 = 10.
  EXPECT_EQ(libquon::extract_signal(scaled, 100), 10.0);
}

TEST(signal_extraction, matches_a_bit_by_bit_reference_on_random_signals) {
  // A fixed seed makes every draw, and so any failure's printed case, repeatable.
  std::mt19937_64 random(20240612);
  const dbc::ValueType types[] = {dbc::ValueType::unsigned_int, dbc::ValueType::signed_int, dbc::ValueType::float32,
                                  dbc::ValueType::float64};
  int checked = 0;
  while (checked < 6000) {
    const bool big_endian = (random() & 1) != 0;
    const dbc::ValueType type = types[random() % 4];
    const uint64_t start = random() % 64;
    const uint64_t size = type == dbc::ValueType::float32   ? 32
                          : type == dbc::ValueType::float64 ? 64
                                                            : 1 + random() % 64;
    // Fields that would run past byte 7 are drawn again without being counted, so 6000 fitting
    // fields get checked.
    if (!fits(start, size, big_endian)) continue;
    const uint64_t data = random();
    auto signal = make_signal(start, size, big_endian ? dbc::ByteOrder::big_endian : dbc::ByteOrder::little_endian, type);
    const uint64_t raw = reference_raw(data, start, size, big_endian);
    double want = static_cast<double>(raw);
    if (type == dbc::ValueType::float32) {
      want = std::bit_cast<float>(static_cast<uint32_t>(raw));
    } else if (type == dbc::ValueType::float64) {
      want = std::bit_cast<double>(raw);
    } else if (type == dbc::ValueType::signed_int && size < 64 && ((raw >> (size - 1)) & 1) != 0) {
      // Sign extension sets every bit from size upward: size 4 with raw 0b1010 gives ...11111010,
      // which is -6. Size 64 takes the next branch, since a 64-bit shift by 64 is undefined.
      want = static_cast<double>(static_cast<int64_t>(raw | (~uint64_t{0} << size)));
    } else if (type == dbc::ValueType::signed_int) {
      want = static_cast<double>(static_cast<int64_t>(raw));
    }
    const double got = libquon::extract_signal(signal, data);
    // NaN never equals itself, so a float field holding NaN bits passes when both sides are NaN,
    // whatever their payloads.
    ASSERT_TRUE(got == want || (std::isnan(got) && std::isnan(want)))
        << got << " != " << want << ": start " << start << " size " << size << " big " << big_endian << " type "
        << static_cast<int>(type) << " data 0x" << std::hex << data;
    ++checked;
  }
}

// The bytes of a float as they stand in a frame: little-endian from byte `at` on, or
// big-endian with the most significant byte first.
template <typename F>
uint64_t float_bytes(F value, int at, bool big_endian) {
  using Bits = std::conditional_t<sizeof(F) == 4, uint32_t, uint64_t>;
  Bits bits = std::bit_cast<Bits>(value);
  // Byte swapping puts the most significant byte lowest, so after the shift it sits in byte `at`,
  // where a Motorola field starting at that byte's bit 7 begins.
  if (big_endian) bits = std::byteswap(bits);
  return static_cast<uint64_t>(bits) << (8 * at);
}

TEST(signal_extraction, reads_ieee_floats_in_both_byte_orders_beside_integers) {
  const auto le = dbc::ByteOrder::little_endian;
  const auto be = dbc::ByteOrder::big_endian;
  const auto f32 = dbc::ValueType::float32;
  const auto f64 = dbc::ValueType::float64;
  // One message: an Intel u16 in bytes 0-1, a Motorola i16 in bytes 2-3, an Intel float in 4-7.
  const uint64_t mixed = bytes_word({0x34, 0x12, 0xFF, 0xFE}) | float_bytes(-12.5f, 4, false);
  auto u16 = make_signal(0, 16);
  // Start 23 is bit 7 of byte 2, so the field reads 0xFF then 0xFE; 0xFFFE as a signed 16-bit
  // value is -2.
  auto i16 = make_signal(23, 16, be, dbc::ValueType::signed_int);
  auto single = make_signal(32, 32, le, f32);
  single.factor = 2.0;
  single.offset = 1.0;
  EXPECT_EQ(libquon::extract_signal(u16, mixed), 0x1234);
  EXPECT_EQ(libquon::extract_signal(i16, mixed), -2.0);
  // -12.5 * 2 + 1 = -24.
  EXPECT_EQ(libquon::extract_signal(single, mixed), -24.0);

  // A Motorola float in bytes 0-3 beside an Intel byte in byte 4.
  const uint64_t motorola = float_bytes(3.25f, 0, true) | bytes_word({0, 0, 0, 0, 0x7F});
  auto single_be = make_signal(7, 32, be, f32);
  single_be.factor = 0.5;
  single_be.offset = -1.0;
  // 3.25 * 0.5 - 1 = 0.625.
  EXPECT_EQ(libquon::extract_signal(single_be, motorola), 0.625);
  EXPECT_EQ(libquon::extract_signal(make_signal(32, 8), motorola), 0x7F);

  // Doubles fill the frame in either order; a Motorola double starts at byte 0's top bit.
  auto double_le = make_signal(0, 64, le, f64);
  double_le.factor = 10.0;
  double_le.offset = 0.5;
  // -1234.5678 * 10 + 0.5 gives -12345.178.
  EXPECT_EQ(libquon::extract_signal(double_le, float_bytes(-1234.5678, 0, false)), -12345.178);
  auto double_be = make_signal(7, 64, be, f64);
  EXPECT_EQ(libquon::extract_signal(double_be, float_bytes(6.02214076e23, 0, true)), 6.02214076e23);
  // A float field widens to exactly 0.1f's value, which differs from the double 0.1.
  EXPECT_EQ(libquon::extract_signal(make_signal(0, 32, le, f32), float_bytes(0.1f, 0, false)),
            static_cast<double>(0.1f));
}

TEST(signal_extraction, float_nans_become_0_and_infinities_saturate) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto le = dbc::ByteOrder::little_endian;
  const auto be = dbc::ByteOrder::big_endian;
  struct Case {
    ChannelSignal signal;
    uint64_t data;
    int32_t want;
  };
  const auto with_factor = [](ChannelSignal s, double factor) {
    s.factor = factor;
    return s;
  };
  // Motorola floats start at bit 7 of byte 0 and Intel ones at bit 0; both fill the field from
  // byte 0.
  const auto f32 = [&](dbc::ByteOrder order) { return make_signal(order == be ? 7 : 0, 32, order, dbc::ValueType::float32); };
  const auto f64 = [&](dbc::ByteOrder order) { return make_signal(order == be ? 7 : 0, 64, order, dbc::ValueType::float64); };
  // Each NaN, quiet or signalling and of either sign, becomes 0. Infinities and values beyond the
  // int32 range clamp to the nearer end, and -7.9 truncates toward zero to -7. A factor of -1
  // sends +inf to the low end, and a factor of 0 turns inf into NaN and so into 0.
  const Case cases[] = {
      {f32(le), float_bytes(std::numeric_limits<float>::quiet_NaN(), 0, false), 0},
      {f32(be), float_bytes(-std::numeric_limits<float>::quiet_NaN(), 0, true), 0},
      {f32(le), 0x7F800001, 0},  // a signalling NaN
      {f32(le), float_bytes(std::numeric_limits<float>::infinity(), 0, false), 2147483647},
      {f32(be), float_bytes(-std::numeric_limits<float>::infinity(), 0, true), -2147483648},
      {with_factor(f32(le), -1.0), float_bytes(std::numeric_limits<float>::infinity(), 0, false), -2147483648},
      {with_factor(f32(le), 0.0), float_bytes(std::numeric_limits<float>::infinity(), 0, false), 0},  // inf * 0
      {f32(le), float_bytes(3e9f, 0, false), 2147483647},
      {f64(le), float_bytes(nan, 0, false), 0},
      {f64(be), float_bytes(inf, 0, true), 2147483647},
      {f64(le), float_bytes(-inf, 0, false), -2147483648},
      {f64(be), float_bytes(-1e300, 0, true), -2147483648},
      {f64(le), float_bytes(-7.9, 0, false), -7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "data 0x" << std::hex << c.data);
    const double value = libquon::extract_signal(c.signal, c.data);
    EXPECT_EQ(libquon::to_sample(value, libquon::make_conversion(c.signal)), c.want);
  }
}

TEST(signal_extraction, wraps_shifts_of_fields_past_the_word_without_faulting) {
  // Fields the DBC places beyond 8 bytes shift modulo 64: defined, if meaningless, values.
  const uint64_t data = bytes_word({1, 2, 3, 4, 5, 6, 7, 8});
  // Start 64 reads like start 0 and gives byte 0's value 1; start 70 reads like start 6.
  EXPECT_EQ(libquon::extract_signal(make_signal(64, 8), data), 1.0);
  EXPECT_EQ(libquon::extract_signal(make_signal(70, 16), data), libquon::extract_signal(make_signal(6, 16), data));
  EXPECT_TRUE(std::isfinite(libquon::extract_signal(make_signal(63, 64, dbc::ByteOrder::big_endian), data)));
  EXPECT_TRUE(std::isfinite(libquon::extract_signal(make_signal(1000, 200, dbc::ByteOrder::big_endian), data)));
}

TEST(sample_conversion, scales_shifts_rounds_and_saturates) {
  struct Case {
    uint16_t scale, decimal_places, shift;
    double value;
    int32_t want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The cases follow value * 10^decimal_places / scale + shift, truncated toward zero and clamped
  // to the int32 range. For example, {10, 1, 100, 25.0} gives 25 * 10 / 10 + 100 = 125, and {1, 2,
  // 0, 1.5} gives 150.
  const Case cases[] = {
      {1, 0, 0, 12.9, 12},
      {1, 0, 0, -12.9, -12},
      {0, 0, 0, 25.0, 25},  // scale 0 converts as 1
      {10, 1, 0, 25.0, 25},
      {10, 1, 100, 25.0, 125},
      {1, 2, 0, 1.5, 150},
      {1, 0, 65535, 0.0, 65535},
      {1, 0, 0, 3e9, 2147483647},
      {1, 0, 0, -3e9, -2147483648},
      {1, 0, 0, nan, 0},
      {1, 0, 0, std::numeric_limits<double>::infinity(), 2147483647},
      {1, 400, 0, 1.0, 2147483647},  // 10^400 is infinite
      {1, 400, 0, 0.0, 0},           // inf * 0 is NaN
      {3, 0, 0, 3.0, 1},             // (1/3) * 3 rounds to exactly 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.scale << "/" << c.decimal_places << "/" << c.shift << " " << c.value);
    ChannelSignal signal;
    signal.ld_scale = c.scale;
    signal.ld_decimal_places = c.decimal_places;
    signal.ld_shift = c.shift;
    EXPECT_EQ(libquon::to_sample(c.value, libquon::make_conversion(signal)), c.want);
  }
}

TEST(sample_conversion, powers_of_ten_are_correctly_rounded) {
  ChannelSignal signal;
  // strtod returns the correctly rounded double for 1e<dp>, so the power must match it to the last
  // bit for every dp up to 308; 10^309 is past the double range and must come out as infinity.
  for (uint16_t dp = 0; dp <= 308; ++dp) {
    signal.ld_decimal_places = dp;
    const double want = std::strtod(("1e" + std::to_string(dp)).c_str(), nullptr);
    ASSERT_EQ(libquon::make_conversion(signal).power, want) << dp;
  }
  signal.ld_decimal_places = 23;
  EXPECT_EQ(libquon::make_conversion(signal).power, 1e23);
  signal.ld_decimal_places = 309;
  EXPECT_EQ(libquon::make_conversion(signal).power, std::numeric_limits<double>::infinity());
}

TEST(end_time, takes_the_latest_last_frame_over_all_ids_and_never_a_nan) {
  libquon::RunMap frames;
  // An empty map ends at 0.0, and so does one holding only an empty entry and a frame at -5.0.
  EXPECT_EQ(libquon::end_time(frames), 0.0);
  frames[1] = {};
  frames[2] = libquon::frame_runs({{.time = -5.0}});
  EXPECT_EQ(libquon::end_time(frames), 0.0);
  frames[3] = libquon::frame_runs({{.time = 1.0}, {.time = 7.25}});
  // The NaN frame of id 4 is passed over, and the latest time across all ids, 7.25, beats the many
  // ids at 3.0.
  frames[4] = libquon::frame_runs({{.time = std::numeric_limits<double>::quiet_NaN()}});
  for (uint32_t id = 10; id < 2000; ++id) frames[id] = libquon::frame_runs({{.time = 3.0}});
  EXPECT_EQ(libquon::end_time(frames), 7.25);
  // frames[5] ends up with runs in the order: the NaN run, frames[3]'s runs, the -5.0 run and a
  // one-frame run at 7.25, so its final frame is the 7.25 one.
  frames[5] = frames[3];  // the last frame of the last run counts, not of the first
  frames[5].runs.insert(frames[5].runs.begin(), frames[4].runs.front());
  frames[5].runs.push_back(frames[2].runs.front());
  frames[5].runs.push_back(std::span<const libquon::CanFrame>(&frames[3].back(), 1));
  EXPECT_EQ(libquon::end_time(frames), 7.25);
}

TEST(work_list, counts_samples_by_truncation_and_saturation) {
  struct Case {
    double value;
    uint64_t want;
  };
  // Values truncate toward zero; negatives and NaN give 0, and 2^64 or more saturates to the
  // largest uint64.
  const Case cases[] = {{25.0, 25}, {24.999, 24}, {-1.0, 0}, {std::nan(""), 0}, {0.0, 0},
                        {18446744073709551616.0, std::numeric_limits<uint64_t>::max()},
                        {1e300, std::numeric_limits<uint64_t>::max()}};
  for (const auto& c : cases) EXPECT_EQ(libquon::saturating_u64(c.value), c.want) << c.value;
}

// A log built in memory: messages with their frames, held as runs of two frames each, so every
// fill goes over run boundaries as a decoded log's does.
struct LogBuilder {
  // The decoded log handed to the code under test; messages and frame runs are keyed by CAN id.
  DecodeOutput output;
  // Every id's frames so far, copied into fresh shared storage after each added frame.
  libquon::FrameMap lists;

  MessageChannels& message(uint32_t id, uint16_t frequency, std::vector<ChannelSignal> signals) {
    auto& m = output.messages[id];
    m.id = id;
    m.frequency = frequency;
    m.signals = std::move(signals);
    // Creates an empty run entry, so a message without frames still has one.
    output.frames[id];
    return m;
  }
  void frame(uint32_t id, double time, uint64_t data) {
    lists[id].push_back({.time = time, .data = data, .id = id});
    auto held = std::make_shared<const libquon::FrameList>(lists[id]);
    auto& runs = output.frames[id];
    // The old spans point into the storage about to be replaced, so they are dropped and rebuilt
    // over the new copy; storage keeps that copy alive as long as the runs.
    runs.runs.clear();
    // Slices the frames into runs of at most two: five frames give runs of 2, 2 and 1.
    for (size_t i = 0; i < held->size(); i += 2) runs.runs.emplace_back(held->data() + i, std::min<size_t>(2, held->size() - i));
    runs.storage = std::move(held);
  }
};

ChannelSignal named(std::string name, uint64_t start, uint64_t size, uint16_t shift = 0) {
  auto s = make_signal(start, size);
  s.name = std::move(name);
  s.unit = "u";
  s.ld_shift = shift;
  return s;
}

TEST(work_list, lays_blocks_out_in_message_order_after_the_records) {
  LogBuilder log;
  log.message(1, 10, {named("a", 0, 8), named("b", 8, 8)});
  log.message(2, 4, {named("c", 0, 8)});
  log.message(3, 0, {named("d", 0, 8)});
  log.frame(1, 2.5, 0);
  // With an end time of 2.5, a message's sample count is its frequency times that, truncated: 10
  // Hz gives 25, 4 Hz gives 10 and 0 Hz none.
  const auto work = libquon::build_work_list(log.output, 2.5);
  ASSERT_EQ(work.blocks.size(), 3u);
  EXPECT_EQ(work.channel_count, 4u);
  uint32_t channel = 0;
  // Sample data starts after the 0xB62-byte header and one 124-byte record per channel. Each block
  // then takes 4 bytes per sample per signal, so block 1 takes 4 * 25 * 2 = 200 bytes.
  uint64_t offset = 0xB62 + 124 * 4;
  for (const auto& block : work.blocks) {
    const uint64_t want_n = block.message->id == 1 ? 25 : block.message->id == 2 ? 10 : 0;
    EXPECT_EQ(block.sample_count, want_n);
    EXPECT_EQ(block.first_channel, channel);
    EXPECT_EQ(block.data_offset, offset);
    EXPECT_EQ(block.frames.size(), block.message->id == 1 ? 1u : 0u);
    channel += static_cast<uint32_t>(block.message->signals.size());
    offset += 4 * block.sample_count * block.message->signals.size();
  }
  EXPECT_EQ(work.file_length, offset);
  EXPECT_FALSE(work.length_overflows);
}

TEST(work_list, orders_the_blocks_by_can_id_so_a_log_always_gives_the_same_file) {
  LogBuilder log;
  // Enough ids that a hash map's order would differ from ascending ids.
  for (uint32_t id = 400; id > 0; --id) log.message(id * 7919 % 2048 + (id % 3 == 0 ? 0x80000000u : 0u), 10, {named("s", 0, 8)});
  const auto work = libquon::build_work_list(log.output, 1.0);
  ASSERT_EQ(work.blocks.size(), log.output.messages.size());
  for (size_t b = 1; b < work.blocks.size(); ++b) EXPECT_LT(work.blocks[b - 1].message->id, work.blocks[b].message->id);
}

// ---- the files ----

template <typename T>
T get(const std::string& bytes, size_t at) {
  T value{};
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

std::string field(const std::string& bytes, size_t at, size_t width) { return bytes.substr(at, width); }

struct Channel {
  std::string name;
  std::vector<int32_t> samples;
};

// Reads every channel back through the record chain, checking the chain on the way.
std::vector<Channel> read_channels(const std::string& ld) {
  std::vector<Channel> channels;
  // The header's channel count at 0x56 says how many records to walk.
  const auto count = get<uint32_t>(ld, 0x56);
  for (uint32_t k = 0; k < count; ++k) {
    const size_t at = 0xB62 + 124 * k;
    // Word 0 points back to the previous record and word 4 forward to the next, with 0 at either
    // end of the chain.
    EXPECT_EQ(get<uint32_t>(ld, at), k == 0 ? 0u : at - 124);
    EXPECT_EQ(get<uint32_t>(ld, at + 4), k + 1 == count ? 0u : at + 124);
    Channel c;
    // c_str() stops the name at its first NUL, dropping the padding of the 32-byte field.
    c.name = std::string(field(ld, at + 0x20, 32).c_str());
    // +8 holds the offset of the channel's samples and +12 their count.
    const auto offset = get<uint32_t>(ld, at + 8);
    const auto n = get<uint32_t>(ld, at + 12);
    for (uint32_t i = 0; i < n; ++i) c.samples.push_back(get<int32_t>(ld, offset + 4 * i));
    channels.push_back(std::move(c));
  }
  return channels;
}

const Channel& channel_named(const std::vector<Channel>& channels, std::string_view name) {
  for (const auto& c : channels) {
    if (c.name == name) return c;
  }
  // A missing channel fails the test and yields an empty static one, so the caller's comparison
  // still runs and fails too.
  ADD_FAILURE() << "no channel " << name;
  static const Channel none;
  return none;
}

std::string expected_header(uint32_t channel_count) {
  // All 0xB62 bytes are zero except the fixed values set below; 0x008 holds where the records
  // begin, 0x00C the offset just past them, and 0x056 the channel count.
  std::string h(0xB62, '\0');
  const auto put32 = [&](size_t at, uint32_t v) { std::memcpy(h.data() + at, &v, 4); };
  const auto put16 = [&](size_t at, uint16_t v) { std::memcpy(h.data() + at, &v, 2); };
  put32(0x000, 0x40);
  put32(0x008, 0xB62);
  put32(0x00C, 0xB62 + 124 * channel_count);
  put32(0x024, 0x6E2);
  put16(0x042, 0x4240);
  put16(0x044, 0x000F);
  put32(0x046, 0x2EE7);
  h.replace(0x04A, 3, "ADL");
  put16(0x052, 0x01A4);
  put16(0x054, 0x0080);
  put32(0x056, channel_count);
  put32(0x5DE, 0xD20822);
  return h;
}

TEST(ld_file, without_known_messages_is_the_bare_header) {
  TempDir dir;
  LogBuilder log;
  // An id with no message adds no channel but still sets the end time, 12.0, that the .ldx text
  // carries.
  log.frame(0x7FF, 12.0, 0);  // only an unknown id
  const fs::path ld = dir.path / "x.ld";
  ASSERT_TRUE(libquon::write_motec_files(log.output, ld, "x.asc"));
  const std::string bytes = read_file(ld);
  // 2914 is 0xB62, the header alone.
  ASSERT_EQ(bytes.size(), 2914u);
  EXPECT_EQ(bytes, expected_header(0));
  EXPECT_EQ(read_file(dir.path / "x.ldx"), libquon::ldx_text(12.0));
}

TEST(ld_file, chains_records_and_cuts_long_names_and_units) {
  TempDir dir;
  LogBuilder log;
  auto long_name = named("A_forty_byte_signal_name_that_goes_on_an", 0, 8, 7);
  ASSERT_EQ(long_name.name.size(), 40u);
  long_name.unit = "kilometres";
  long_name.ld_scale = 0;
  long_name.ld_decimal_places = 3;
  log.message(0x100, 10, {long_name, named("b", 8, 8)});
  log.message(0x200, 0, {named("c", 0, 8)});
  log.frame(0x100, 0.0, 0);
  log.frame(0x100, 1.0, 0);
  const fs::path ld = dir.path / "x.ld";
  ASSERT_TRUE(libquon::write_motec_files(log.output, ld, "x.asc"));
  const std::string bytes = read_file(ld);
  // Message 0x100 at 10 Hz ends at 1.0, so its two channels take 10 samples each; message 0x200 at
  // 0 Hz adds a record but no samples.
  ASSERT_EQ(bytes.size(), 0xB62u + 3 * 124 + 4 * 10 * 2);
  EXPECT_EQ(bytes.substr(0, 0xB62), expected_header(3));
  // 0xCD6 is 0xB62 + 3 * 124, just past the third record.
  EXPECT_EQ(get<uint32_t>(bytes, 0x0C), 0xCD6u);

  bool saw_long = false;
  bool saw_empty = false;
  for (uint32_t k = 0; k < 3; ++k) {
    const size_t at = 0xB62 + 124 * k;
    const uint32_t offsets[] = {0xB62, 0xBDE, 0xC5A};
    EXPECT_EQ(at, offsets[k]);
    EXPECT_EQ(get<uint32_t>(bytes, at), k == 0 ? 0u : offsets[k - 1]);
    EXPECT_EQ(get<uint32_t>(bytes, at + 4), k == 2 ? 0u : offsets[k + 1]);
    // +0x10 counts up from 12001 with the record index.
    EXPECT_EQ(get<uint16_t>(bytes, at + 0x10), 12001 + k);
    EXPECT_EQ(get<uint16_t>(bytes, at + 0x12), 5);
    EXPECT_EQ(get<uint16_t>(bytes, at + 0x14), 4);
    EXPECT_EQ(get<uint16_t>(bytes, at + 0x1A), 1);
    EXPECT_EQ(field(bytes, at + 0x54, 40), std::string(40, '\0'));
    const std::string name = field(bytes, at + 0x20, 32).c_str();
    if (name.starts_with("A_forty")) {
      saw_long = true;
      // Long text is cut to fit with a closing NUL: the name keeps 31 characters, the 8-byte short
      // name 7, and the unit 7 followed by padding.
      EXPECT_EQ(field(bytes, at + 0x20, 32), long_name.name.substr(0, 31) + '\0');
      EXPECT_EQ(field(bytes, at + 0x40, 8), std::string("A_forty") + '\0');
      EXPECT_EQ(field(bytes, at + 0x48, 12), std::string("kilomet") + std::string(5, '\0'));
      // +0x16 is the message's frequency, +0x18 ld_shift, +0x1C ld_scale, +0x1E ld_decimal_places,
      // and +0x0C the sample count.
      EXPECT_EQ(get<uint16_t>(bytes, at + 0x16), 10);
      EXPECT_EQ(get<uint16_t>(bytes, at + 0x18), 7);
      EXPECT_EQ(get<uint16_t>(bytes, at + 0x1C), 0);  // as the DBC gives it
      EXPECT_EQ(get<uint16_t>(bytes, at + 0x1E), 3);
      EXPECT_EQ(get<uint32_t>(bytes, at + 0x0C), 10u);
    }
    if (name == "c") {
      saw_empty = true;
      EXPECT_EQ(get<uint32_t>(bytes, at + 0x0C), 0u);
      EXPECT_EQ(get<uint16_t>(bytes, at + 0x16), 0);
    }
  }
  EXPECT_TRUE(saw_long);
  EXPECT_TRUE(saw_empty);
}

TEST(ld_file, channel_with_no_samples_shares_its_samples_offset_within_the_block) {
  TempDir dir;
  LogBuilder log;
  log.message(0x300, 0, {named("p", 0, 8), named("q", 8, 8)});
  log.frame(0x300, 3.0, 0);
  ASSERT_TRUE(libquon::write_motec_files(log.output, dir.path / "x.ld", "x.asc"));
  const std::string bytes = read_file(dir.path / "x.ld");
  // A 0 Hz message gives no sample bytes, so the file ends right after the two records.
  ASSERT_EQ(bytes.size(), 0xB62u + 2 * 124);
  // Both empty channels point at that end, the start their block would have.
  EXPECT_EQ(get<uint32_t>(bytes, 0xB62 + 8), get<uint32_t>(bytes, 0xB62 + 124 + 8));
  EXPECT_EQ(get<uint32_t>(bytes, 0xB62 + 8), 0xB62u + 2 * 124);
}

TEST(channel_fill, holds_values_between_frames_and_after_the_last_one) {
  TempDir dir;
  LogBuilder log;
  // Slot i stands for time i / 10, up to an end time of 2.5. Before the first frame, v holds its
  // shift of 100 over raw 0, and w holds 0. The frames at 1.0 and 1.05 both land in slot 10, where
  // the later one wins, giving 106 and 60. From slot 15 to 24, the 1.5 frame holds 107 and 70.
  log.message(0x10, 10, {named("v", 0, 8, 100), named("w", 8, 8)});
  log.frame(0x10, 1.0, bytes_word({5, 50}));
  log.frame(0x10, 1.05, bytes_word({6, 60}));  // same slot 10: the later frame wins
  log.frame(0x10, 1.5, bytes_word({7, 70}));
  log.frame(0x7FF, 2.5, 0);  // unknown id sets T = 2.5: N = 25, not 26
  ASSERT_TRUE(libquon::write_motec_files(log.output, dir.path / "x.ld", "x.asc"));
  const auto channels = read_channels(read_file(dir.path / "x.ld"));
  std::vector<int32_t> want_v(25, 100);
  std::vector<int32_t> want_w(25, 0);
  for (int i = 10; i < 15; ++i) want_v[i] = 106, want_w[i] = 60;
  for (int i = 15; i < 25; ++i) want_v[i] = 107, want_w[i] = 70;
  EXPECT_EQ(channel_named(channels, "v").samples, want_v);
  EXPECT_EQ(channel_named(channels, "w").samples, want_w);
  EXPECT_EQ(read_file(dir.path / "x.ldx"), libquon::ldx_text(2.5));
}

TEST(channel_fill, puts_the_frame_at_the_end_time_into_the_last_slot) {
  TempDir dir;
  LogBuilder log;
  log.message(0x10, 10, {named("v", 0, 8)});
  log.frame(0x10, 0.0, 1);
  log.frame(0x10, 2.5, 9);
  ASSERT_TRUE(libquon::write_motec_files(log.output, dir.path / "x.ld", "x.asc"));
  // The frame at 2.5 equals the end time and would be slot 25 of 25, so it goes into slot 24;
  // slots 0 to 23 hold the frame at 0.0.
  std::vector<int32_t> want(25, 1);
  want[24] = 9;
  EXPECT_EQ(channel_named(read_channels(read_file(dir.path / "x.ld")), "v").samples, want);
}

TEST(channel_fill, records_and_samples_agree_over_many_blocks) {
  // Many blocks spread over the pool: each block's samples sit under its own records.
  TempDir dir;
  LogBuilder log;
  for (uint32_t id = 1; id <= 200; ++id) {
    log.message(id, static_cast<uint16_t>(id % 7 + 1), {named("m" + std::to_string(id), 0, 16), named("n" + std::to_string(id), 16, 16)});
    // Frames every 0.5 s up to 14.5 give each message 14.5 times its frequency in samples,
    // truncated, all from one data word: m channels read the id and n channels id + 1000.
    for (int t = 0; t < 30; ++t) log.frame(id, t * 0.5, uint64_t{id} | (uint64_t{id + 1000} << 16));
  }
  ASSERT_TRUE(libquon::write_motec_files(log.output, dir.path / "x.ld", "x.asc"));
  const auto channels = read_channels(read_file(dir.path / "x.ld"));
  ASSERT_EQ(channels.size(), 400u);
  for (const auto& c : channels) {
    const auto id = static_cast<int32_t>(std::stoi(c.name.substr(1)));
    const int32_t want = c.name[0] == 'm' ? id : id + 1000;
    ASSERT_EQ(c.samples.size(), static_cast<size_t>(14.5 * (id % 7 + 1))) << c.name;
    for (const int32_t s : c.samples) ASSERT_EQ(s, want) << c.name;
  }
}

TEST(channel_fill, refuses_multiplexed_signals_only_when_samples_are_due) {
  TempDir dir;
  LogBuilder log;
  auto muxed = named("mux", 0, 8);
  muxed.multiplexer.kind = dbc::MultiplexKind::multiplexor;
  // A multiplexor signal in a 0 Hz message needs no samples and is written without complaint.
  log.message(0x10, 0, {muxed});  // N = 0: written
  log.frame(0x10, 5.0, 0);
  ASSERT_TRUE(libquon::write_motec_files(log.output, dir.path / "a.ld", "a.asc"));

  log.message(0x20, 10, {named("plain", 0, 8), muxed});
  log.frame(0x20, 1.0, 0);
  // Once a multiplexed signal has samples due, writing fails with that message, and neither output
  // file is left behind.
  const auto result = libquon::write_motec_files(log.output, dir.path / "b.ld", "b.asc");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Multiplex not implemented");
  EXPECT_FALSE(fs::exists(dir.path / "b.ld"));  // no half-written file
  EXPECT_FALSE(fs::exists(dir.path / "b.ldx"));
}

TEST(ldx_file, fastest_time_is_minutes_and_shortest_seconds) {
  struct Case {
    double end;
    std::string_view want;
  };
  // Whole minutes, then the remaining seconds in shortest form: 125.5 gives 2:5.5, while 61.1 - 60
  // comes out as 1.1000000000000014 in doubles.
  const Case cases[] = {
      {0.0, "0:0"},          {60.0, "1:0"},        {125.5, "2:5.5"},
      {3600.25, "60:0.25"},  {7200.0, "120:0"},    {61.1, "1:1.1000000000000014"},
      {59.999, "0:59.999"},  {0.00005, "0:0.00005"},
  };
  for (const auto& c : cases) EXPECT_EQ(libquon::fastest_time_text(c.end), c.want) << c.end;
}

TEST(ldx_file, is_the_fixed_text_around_the_fastest_time) {
  EXPECT_EQ(libquon::ldx_text(125.5),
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
            "   <String Id=\"Fastest Time\" Value=\"2:5.5\"/>\n"
            "   <String Id=\"Fastest Lap\" Value=\"0\"/>\n"
            "  </Details>\n"
            " </Layers>\n"
            "</LDXFile>\n");
}

}  // namespace
