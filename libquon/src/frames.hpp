// The records that one decoded log is made of, shared by the parser, the decoder and the writers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "libquon/src/dbc.hpp"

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

using FrameMap = absl::flat_hash_map<uint32_t, std::vector<CanFrame>>;
using MessageMap = absl::flat_hash_map<uint32_t, MessageChannels>;
using IdSet = absl::flat_hash_set<uint32_t>;

// What one chunk of a log yields.
struct FrameOutput {
  std::vector<ErrorFrame> error_frames;  // line order
  FrameMap frames;                       // per id, line order
  MessageMap messages;                   // ids the DBC knows
  IdSet unknown_ids;                     // ids it does not
};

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
  FrameMap frames;      // per id, sorted by time
  MessageMap messages;  // ids the DBC knows
};

}  // namespace libquon
