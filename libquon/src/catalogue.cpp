/*
 * Turns a parsed DBC into an index of pointers, then, id by id, into a message's channels.
 * build_catalogue reads the four attribute defaults once, keeping either their values or the
 * failure, and maps message keys, "Frequency" message attributes and "ld_decimal_places" signal
 * attributes to entries of the DBC. catalogue_entry uses that index: a failed default comes first,
 * an unknown id gives nothing, and otherwise each signal's channel takes its fields from the DBC
 * signal, its own decimal places if it has any, and the defaults for the rest.
 */
#include "libquon/src/catalogue.hpp"

#include <variant>

#include <fmt/format.h>

#include "libquon/src/tables.hpp"

namespace libquon {

namespace {

std::string bad_type(std::string_view name) { return fmt::format("Bad {} value type, expected Uint.", name); }

// Only the first default of that name is ever looked at: if it is not a Uint, the lookup fails
// even when a later default of the same name is one.
std::expected<uint64_t, std::string> attribute_default(const dbc::Database& dbc, std::string_view name) {
  for (const auto& d : dbc.attribute_defaults) {
    if (d.name != name) continue;
    if (const auto* value = std::get_if<uint64_t>(&d.value)) return *value;
    return std::unexpected(bad_type(name));
  }
  return std::unexpected(fmt::format("The DBC has no default value for the attribute \"{}\".", name));
}

std::expected<CatalogueDefaults, std::string> read_defaults(const dbc::Database& dbc) {
  CatalogueDefaults d;
  // Each name is paired with the field it fills, so one loop reads all four; the first name in
  // this order that is missing or of the wrong kind ends the read with its message.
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

// The value if it is an unsigned integer, else the failure that names the attribute.
std::expected<uint64_t, std::string> uint_value(const dbc::AttributeValue& value, std::string_view name) {
  if (const auto* number = std::get_if<uint64_t>(&value)) return *number;
  return std::unexpected(bad_type(name));
}

}  // namespace

Catalogue build_catalogue(const dbc::Database& dbc) {
  Catalogue out;
  // The failure is stored, not returned, so building never fails.
  out.defaults = read_defaults(dbc);
  // try_emplace keeps what is there: the first entry of a key wins.
  for (const auto& m : dbc.messages) try_emplace_safely(out.messages, m.id, &m);
  for (const auto& a : dbc.message_attributes) {
    if (a.name == "Frequency") try_emplace_safely(out.frequencies, a.message_id, &a.value);
  }
  for (const auto& a : dbc.signal_attributes) {
    if (a.name == "ld_decimal_places") {
      try_emplace_safely(out.decimal_places, std::pair{a.message_id, std::string_view(a.signal_name)}, &a.value);
    }
  }
  return out;
}

std::expected<std::optional<MessageChannels>, std::string> catalogue_entry(const Catalogue& catalogue, uint32_t id) {
  // The defaults are needed for every id, the DBC's or not.
  if (!catalogue.defaults) return std::unexpected(catalogue.defaults.error());
  const CatalogueDefaults& defaults = *catalogue.defaults;
  const auto message = catalogue.messages.find(id);
  // An id the DBC lacks is not a failure: the result holds no channels.
  if (message == catalogue.messages.end()) return std::nullopt;

  MessageChannels channels;
  channels.id = id;
  channels.signals.reserve(message->second->signals.size());
  for (const auto& signal : message->second->signals) {
    // Example: with a default of 2 and an entry of 3 for (256, "Speed"), Speed gets 3 and every
    // other signal of 256 gets 2; an entry that is not a Uint fails the whole id.
    uint64_t decimal_places = defaults.ld_decimal_places;
    if (const auto value = catalogue.decimal_places.find(std::pair{id, std::string_view(signal.name)});
        value != catalogue.decimal_places.end()) {
      auto places = uint_value(*value->second, "ld_decimal_places");
      if (!places) return std::unexpected(std::move(places.error()));
      decimal_places = *places;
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

  // The frequency is read after every signal, so when both are bad the ld_decimal_places message
  // is the one returned.
  uint64_t frequency = defaults.frequency;
  if (const auto value = catalogue.frequencies.find(id); value != catalogue.frequencies.end()) {
    auto hz = uint_value(*value->second, "Frequency");
    if (!hz) return std::unexpected(std::move(hz.error()));
    frequency = *hz;
  }
  // Like the ld_ fields above, only the low 16 bits are kept: a Frequency of 65536 gives 0.
  channels.frequency = static_cast<uint16_t>(frequency);
  return channels;
}

}  // namespace libquon
