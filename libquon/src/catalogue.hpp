// The channel catalogue: what the DBC says about each CAN id a log holds.
//
// The DBC's lists are indexed once per decode, so a new id costs a few look-ups however large the
// DBC is; the index is read-only and shared by every chunk. The rules are the DBC's order: for a
// message key the first message wins, and for each attribute the first entry of that name for that
// message (and signal) wins, names compared as bytes. A value of the wrong kind fails only when a
// log holds an id that reads it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "libquon/src/dbc.hpp"
#include "libquon/src/frames.hpp"

namespace libquon {

// The DBC's defaults of the attributes the catalogue reads.
struct CatalogueDefaults {
  uint64_t frequency = 0;
  uint64_t ld_shift = 0;
  uint64_t ld_scale = 0;
  uint64_t ld_decimal_places = 0;
};

// The DBC's index; it points into the DBC, which must outlive it and not change.
struct Catalogue {
  std::expected<CatalogueDefaults, std::string> defaults;  // its failure surfaces at the first id of a log
  absl::flat_hash_map<uint32_t, const dbc::Message*> messages;  // key -> first message
  absl::flat_hash_map<uint32_t, const dbc::AttributeValue*> frequencies;  // key -> first "Frequency"
  // (key, signal name) -> first "ld_decimal_places"
  absl::flat_hash_map<std::pair<uint32_t, std::string_view>, const dbc::AttributeValue*> decimal_places;
};

// Indexes the DBC's messages and the attributes the catalogue reads.
Catalogue build_catalogue(const dbc::Database& dbc);

// The catalogue entry of an id met in a log: its message's channels, nothing when the DBC has no
// such message, or what is wrong in the DBC ("Bad Frequency value type, expected Uint.").
std::expected<std::optional<MessageChannels>, std::string> catalogue_entry(const Catalogue& catalogue, uint32_t id);

}  // namespace libquon
