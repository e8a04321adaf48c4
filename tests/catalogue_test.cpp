// The catalogue's rules, as the chunk parser meets each id of a log: the first entry that matches
// wins, a value of the wrong kind fails only where an id reads it, and the defaults are read at
// every new id.
#include "libquon/src/catalogue.hpp"
#include "libquon/src/lib.hpp"

#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using quon_test::dbc_message;
using quon_test::defaults_only_dbc;

using libquon::dbc::AttributeValue;
using libquon::dbc::Database;

AttributeValue u(uint64_t value) { return AttributeValue{value}; }

void drop_default(Database& db, std::string_view name) {
  std::erase_if(db.attribute_defaults, [&](const auto& d) { return d.name == name; });
}

// Each id of the chunk, one line each: its message's frequency and its signals' shift, scale and
// decimal places, or "unknown".
std::string catalogue_of(const libquon::FrameOutput& out) {
  std::map<uint32_t, std::string> ids;
  for (const auto& [id, m] : out.messages) {
    std::string& t = ids[id];
    t = fmt::format("{} hz={}", m.id, m.frequency);
    for (const auto& s : m.signals) {
      t += fmt::format(" {}:{}/{}/{}", s.name, s.ld_shift, s.ld_scale, s.ld_decimal_places);
    }
  }
  for (const uint32_t id : out.unknown_ids) ids[id] = fmt::format("{} unknown", id);
  std::string text;
  for (const auto& [id, t] : ids) text += t + "\n";
  return text;
}

TEST(catalogue, takes_each_value_from_the_first_entry_that_matches_exactly) {
  Database db;
  db.attribute_defaults = {
      {"frequency", u(99)},                      // names compare with case
      {"Frequency", u(70000)},                   // low 16 bits: 4464
      {"Frequency", AttributeValue{1.5}},        // only the first of a name is read
      {"ld_shift", u(65543)},                    // 7
      {"ld_scale", u(131075)},                   // 3
      {"ld_decimal_places", u(65538)},           // 2
      {"ld_shift", AttributeValue{std::string("late")}},
  };
  db.messages = {dbc_message(256, {"A", "B"}), dbc_message(300, {"A"}), dbc_message(0x80000400u, {"A"}),
                 dbc_message(0x12C, {"Z"})};
  db.message_attributes = {
      {"frequency", 300, AttributeValue{std::string("no: lower case")}},
      {"Frequency", 300, u(65586)},  // 50
      {"Frequency", 300, AttributeValue{std::string("no: second entry")}},
      {"Frequency", 0x400, AttributeValue{std::string("no: the extended key has bit 31")}},
      {"Frequency", 0x80000400u, u(200)},
      {"ld_scale", 256, u(9)},  // no message's own ld_scale is read
  };
  db.signal_attributes = {
      {"ld_decimal_places", 256, "A", u(5)},
      {"ld_decimal_places", 256, "A", AttributeValue{std::string("no: second entry")}},
      {"LD_DECIMAL_PLACES", 256, "B", AttributeValue{std::string("no: upper case")}},
      {"ld_decimal_places", 256, "b", AttributeValue{std::string("no: signal name case")}},
      {"ld_decimal_places", 300, "B", AttributeValue{std::string("no: 300 has no B")}},
      {"ld_decimal_places", 300, "A", u(65539)},  // 3
      {"ld_decimal_places", 0x400, "A", AttributeValue{std::string("no: not the extended key")}},
      {"ld_decimal_places", 0x80000400u, "A", u(4)},
      {"ld_shift", 256, "A", u(11)},  // no signal's own shift or scale is read
      {"ld_scale", 256, "B", u(12)},
      {"ld_decimal_places", 999, "A", AttributeValue{1.0}},  // a message not in the log is never tested
  };
  const std::string chunk =
      "1.0 1 256 Rx D 0\r\n"
      "1.0 1 300 Rx D 0\r\n"
      "1.0 1 2147484672 Rx D 0\r\n"
      "1.0 1 1024 Rx D 0\r\n"           // the extended message's number without bit 31
      "1.0 1 2147483948 Rx D 0\r\n";    // 300 with bit 31: no extended message 300
  const auto out = libquon::parse_chunk(db, chunk);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(catalogue_of(*out),
            "256 hz=4464 A:7/3/5 B:7/3/2\n"
            "300 hz=50 A:7/3/3\n"
            "1024 unknown\n"
            "2147483948 unknown\n"
            "2147484672 hz=200 A:7/3/4\n");
}

// The defaults are Frequency, ld_shift, ld_scale, ld_decimal_places, each 1; message 256 has
// signals A and B, and the log holds one frame of it.
TEST(catalogue, fails_at_the_first_step_that_fails_with_its_message) {
  struct Case {
    std::string_view name;
    void (*change)(Database&);
    std::string_view want;  // empty: no failure
  };
  const Case cases[] = {
      {"no Frequency default", [](Database& db) { drop_default(db, "Frequency"); },
       "The DBC has no default value for the attribute \"Frequency\"."},
      {"no ld_scale default", [](Database& db) { drop_default(db, "ld_scale"); },
       "The DBC has no default value for the attribute \"ld_scale\"."},
      {"a text Frequency default", [](Database& db) { db.attribute_defaults[0].value = std::string("10"); },
       "Bad Frequency value type, expected Uint."},
      {"a float Frequency default", [](Database& db) { db.attribute_defaults[0].value = 10.0; },
       "Bad Frequency value type, expected Uint."},
      {"a negative ld_shift default", [](Database& db) { db.attribute_defaults[1].value = int64_t{-1}; },
       "Bad ld_shift value type, expected Uint."},
      {"a signed ld_decimal_places default", [](Database& db) { db.attribute_defaults[3].value = int64_t{2}; },
       "Bad ld_decimal_places value type, expected Uint."},
      // The defaults in their order, before any value of a message or a signal.
      {"a missing default before a mistyped later one",
       [](Database& db) {
         db.attribute_defaults[3].value = 1.0;
         drop_default(db, "ld_scale");
       },
       "The DBC has no default value for the attribute \"ld_scale\"."},
      {"a missing default before a mistyped one after it",
       [](Database& db) {
         drop_default(db, "ld_shift");
         db.attribute_defaults[2].value = 2.0;  // ld_decimal_places
       },
       "The DBC has no default value for the attribute \"ld_shift\"."},
      {"a mistyped default before a bad message value",
       [](Database& db) {
         db.attribute_defaults[0].value = std::string("10");
         db.message_attributes = {{"Frequency", 256, AttributeValue{1.5}}};
       },
       "Bad Frequency value type, expected Uint."},
      // Then the message's frequency and its signals' decimal places.
      {"the message's frequency", [](Database& db) { db.message_attributes = {{"Frequency", 256, AttributeValue{1.5}}}; },
       "Bad Frequency value type, expected Uint."},
      {"a signal's places",
       [](Database& db) { db.signal_attributes = {{"ld_decimal_places", 256, "B", AttributeValue{std::string("3")}}}; },
       "Bad ld_decimal_places value type, expected Uint."},
      {"a signal's places before the message's frequency",
       [](Database& db) {
         db.message_attributes = {{"Frequency", 256, AttributeValue{1.5}}};
         db.signal_attributes = {{"ld_decimal_places", 256, "B", AttributeValue{int64_t{2}}}};
       },
       "Bad ld_decimal_places value type, expected Uint."},
      {"the frequency after good places",
       [](Database& db) {
         db.message_attributes = {{"Frequency", 256, AttributeValue{std::string("10")}}};
         db.signal_attributes = {{"ld_decimal_places", 256, "B", u(2)}};
       },
       "Bad Frequency value type, expected Uint."},
      {"bad values of other messages or signals are never tested",
       [](Database& db) {
         db.message_attributes = {{"Frequency", 257, AttributeValue{1.5}}};
         db.signal_attributes = {{"ld_decimal_places", 256, "C", AttributeValue{1.5}},
                                 {"ld_decimal_places", 257, "A", AttributeValue{1.5}},
                                 {"ld_shift", 256, "A", AttributeValue{1.5}}};
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Database db = defaults_only_dbc();
    db.messages = {dbc_message(256, {"A", "B"})};
    c.change(db);
    const auto out = libquon::parse_chunk(db, "1.0 1 256 Rx D 0\r\n");
    if (c.want.empty()) {
      EXPECT_TRUE(out.has_value()) << out.error();
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error(), c.want);
    }
  }
}

TEST(catalogue, reads_the_defaults_at_every_new_id_but_not_without_data_frames) {
  Database db = defaults_only_dbc();
  db.messages = {dbc_message(256, {"A", "B"})};
  db.attribute_defaults.clear();
  EXPECT_FALSE(libquon::parse_chunk(db, "1.0 1 12345 Rx D 0\r\n").has_value());  // an unknown id
  testing::internal::CaptureStderr();
  const auto out = libquon::parse_chunk(db, "1.0 1 Errorframe ECC: 1\r\njunk\r\n");
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(out.has_value());
  // A message's own bad Frequency matters only when the log has that message.
  db = defaults_only_dbc();
  db.messages = {dbc_message(256, {"A", "B"})};
  db.message_attributes = {{"Frequency", 256, AttributeValue{1.5}}};
  EXPECT_TRUE(libquon::parse_chunk(db, "1.0 1 999 Rx D 0\r\n").has_value());
}

}  // namespace
