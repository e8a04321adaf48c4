// The rules of the chunk parser's reports and catalogue, the header line, and how decode sizes,
// merges and sorts, case by case.
#include "libquon/src/lib.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using quon_test::defaults_only_dbc;

using libquon::DateTime;
using libquon::dbc::AttributeValue;
using libquon::dbc::Database;

// Wraps a number as an unsigned AttributeValue, the type the catalogue errors ask for ("expected
// Uint").
AttributeValue u(uint64_t value) { return AttributeValue{value}; }

// ---- Line reports -------------------------------------------------------------------------------

TEST(line_reports, show_the_line_up_to_its_line_feed_with_each_ill_formed_subpart_replaced) {
  // One chunk and its expected stderr, written as bracketed report bodies; an empty want means no
  // report at all.
  struct Case {
    std::string_view chunk;
    std::string_view want;  // the reports, without the "Couldn't parse line: '" and "'\n" around each
  };
  const Case cases[] = {
      {"\n", "[]"},
      {"\n\n", "[][]"},
      {"a\rb\r\n", "[a\rb\r]"},
      {"\t \f\n", "[\t \f]"},
      {"1.5 1 256 Rx D 9 1 2 3 4 5 6 7 8 9\r\n", "[1.5 1 256 Rx D 9 1 2 3 4 5 6 7 8 9\r]"},
      {"1.0 1 256 Rx D 2 1\n2\n", "[1.0 1 256 Rx D 2 1][2]"},
      {"x\xE2\x82\xAC \xF0\x9F\x98\x80\r\n", "[x\xE2\x82\xAC \xF0\x9F\x98\x80\r]"},
      {"\x80\x80\n", "[\xEF\xBF\xBD\xEF\xBF\xBD]"},
      {"\xC0\xAF\n", "[\xEF\xBF\xBD\xEF\xBF\xBD]"},
      {"\xED\xA0\x80\n", "[\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD]"},          // a surrogate
      {"\xE0\x80\x80\n", "[\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD]"},          // overlong
      {"\xF4\x90\x80\x80\n", "[\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD]"},  // above U+10FFFF
      {"\xF0\x9F\x98x\n", "[\xEF\xBF\xBDx]"},                                 // one maximal subpart
      {"\xE2\x82\r\n", "[\xEF\xBF\xBD\r]"},
      {"\xF5\xFF\n", "[\xEF\xBF\xBD\xEF\xBF\xBD]"},
      // A failed last line without a line feed goes unreported; one with it is reported.
      {"junk", ""},
      {"1.0 1 256 Rx D 2 1", ""},
      {"junk\r\nmore junk\r", "[junk\r]"},
      {"1.0 1 256 Rx D 0\r\n1.0 2 Errorframe ECC: 1\r\n", ""},
  };
  // Every chunk must parse successfully: ill-formed lines only add stderr reports and never make
  // the result an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk);
    testing::internal::CaptureStderr();
    const auto out = libquon::parse_chunk(defaults_only_dbc(), c.chunk);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out.has_value()) << out.error();
    std::string want;
    // Turns each bracketed span into one full report. For example, "[][]" becomes two reports with
    // empty text, and "" becomes none. No span holds a ']', so the next ']' always closes the
    // current span.
    for (size_t i = 0; i < c.want.size();) {
      const size_t close = c.want.find(']', i);
      want += fmt::format("Couldn't parse line: '{}'\n", c.want.substr(i + 1, close - i - 1));
      i = close + 1;
    }
    EXPECT_EQ(err, want);
  }
}

TEST(line_reports, stop_at_a_catalogue_failure) {
  Database db = defaults_only_dbc();
  // Index 2 of the defaults is ld_scale, so the catalogue step fails for the frame on the second
  // line.
  db.attribute_defaults.erase(db.attribute_defaults.begin() + 2);  // no ld_scale
  testing::internal::CaptureStderr();
  const auto out = libquon::parse_chunk(db, "junk before\r\n1.0 1 99 Rx D 0\r\njunk after\r\n");
  // Only the junk line before the failing frame is reported; parsing stops at that frame, so the
  // line after it never reaches stderr.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Couldn't parse line: 'junk before\r'\n");
  ASSERT_FALSE(out.has_value());
}

// ---- Catalogue ------------------------------------------------------------------------------------

libquon::dbc::Signal signal(std::string name) {
  // A signal with only a name and an 8-bit size set; every other field keeps its default.
  libquon::dbc::Signal s;
  s.name = std::move(name);
  s.size = 8;
  return s;
}

// Bit 31 of the id marks an extended message. Such a message keeps bit 31 in its id, the same key
// the attribute tables below use for it.
libquon::dbc::Message message(uint32_t id, std::vector<std::string> signal_names) {
  libquon::dbc::Message m;
  m.id = id;
  m.extended = (id & 0x80000000u) != 0;
  m.name = fmt::format("M{}", id);
  for (auto& n : signal_names) m.signals.push_back(signal(std::move(n)));
  return m;
}

// Renders one line per id, in ascending order through the std::map: "id hz=frequency" then
// "name:shift/scale/places" for each signal, or "id unknown".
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
  // The expected text reads each unsigned value by its low 16 bits: 70000 - 65536 = 4464, and
  // 131075 = 2 * 65536 + 3 gives 3.
  db.attribute_defaults = {
      {"frequency", u(99)},                      // names compare with case
      {"Frequency", u(70000)},                   // low 16 bits: 4464
      {"Frequency", AttributeValue{1.5}},        // only the first of a name is read
      {"ld_shift", u(65543)},                    // 7
      {"ld_scale", u(131075)},                   // 3
      {"ld_decimal_places", u(65538)},           // 2
      {"ld_shift", AttributeValue{std::string("late")}},
  };
  // 0x12C is 300, so two messages share id 300. Only the first, with signal A, is used, which is
  // why 300 shows no Z.
  db.messages = {message(256, {"A", "B"}), message(300, {"A"}), message(0x80000400u, {"A"}), message(0x12C, {"Z"})};
  // Entries for the extended message are keyed by its id with bit 31 set; an entry for 0x400 never
  // matches it.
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
  // The third number is 0x80000400, the extended message. The fourth and fifth are 0x400 and
  // 0x80000000 + 300; neither matches a message, so both come out unknown.
  const std::string chunk =
      "1.0 1 256 Rx D 0\r\n"
      "1.0 1 300 Rx D 0\r\n"
      "1.0 1 2147484672 Rx D 0\r\n"
      "1.0 1 1024 Rx D 0\r\n"           // the extended message's number without bit 31
      "1.0 1 2147483948 Rx D 0\r\n";    // 300 with bit 31: no extended message 300
  const auto out = libquon::parse_chunk(db, chunk);
  ASSERT_TRUE(out.has_value()) << out.error();
  // Every shift and scale, 256's frequency and B's places come from the defaults, since no exactly
  // matching entry of their own is read.
  EXPECT_EQ(catalogue_of(*out),
            "256 hz=4464 A:7/3/5 B:7/3/2\n"
            "300 hz=50 A:7/3/3\n"
            "1024 unknown\n"
            "2147483948 unknown\n"
            "2147484672 hz=200 A:7/3/4\n");
}

TEST(catalogue, fails_at_the_first_step_that_fails_with_its_message) {
  struct Case {
    std::string_view name;
    // Edits a copy of the base database; each captureless lambda below converts to this pointer.
    void (*change)(Database&);
    std::string_view want;  // empty: no failure
  };
  // The defaults plus message 256 with signals A and B, the only message the one-line chunk names.
  const auto base = [] {
    Database db = defaults_only_dbc();
    db.messages = {message(256, {"A", "B"})};
    return db;
  };
  const Case cases[] = {
      {"a signal's places before the message's frequency",
       [](Database& db) {
         // Both the frequency and B's places are mistyped, and the places error is expected, so
         // the places are tested first.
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
      {"a signed default",
       [](Database& db) { db.attribute_defaults[3].value = int64_t{2}; },
       "Bad ld_decimal_places value type, expected Uint."},
      {"a missing default before a mistyped one",
       [](Database& db) {
         // After ld_shift at index 1 is erased, ld_decimal_places moves from index 3 to 2. The
         // missing ld_shift is still the one reported.
         db.attribute_defaults.erase(db.attribute_defaults.begin() + 1);  // no ld_shift
         db.attribute_defaults[2].value = 2.0;                            // ld_decimal_places
       },
       "The DBC has no default value for the attribute \"ld_shift\"."},
      {"a mistyped default before a bad message value",
       [](Database& db) {
         // Index 0 is the Frequency default; the message's own value is mistyped too, and both
         // would give the same message.
         db.attribute_defaults[0].value = std::string("10");
         db.message_attributes = {{"Frequency", 256, AttributeValue{1.5}}};
       },
       "Bad Frequency value type, expected Uint."},
      {"bad values of other messages or signals are never tested",
       [](Database& db) {
         // Only message 256 with A and B is in the log, and per-signal shift entries are never
         // read, so none of these mistyped values is reached.
         db.message_attributes = {{"Frequency", 257, AttributeValue{1.5}}};
         db.signal_attributes = {{"ld_decimal_places", 256, "C", AttributeValue{1.5}},
                                 {"ld_decimal_places", 257, "A", AttributeValue{1.5}},
                                 {"ld_shift", 256, "A", AttributeValue{1.5}}};
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Database db = base();
    c.change(db);
    const auto out = libquon::parse_chunk(db, "1.0 1 256 Rx D 0\r\n");
    // An empty want means the chunk must decode.
    if (c.want.empty()) {
      EXPECT_TRUE(out.has_value()) << out.error();
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error(), c.want);
    }
  }
}


// ---- decode -------------------------------------------------------------------------------------------

std::filesystem::path write_log(std::string_view name, std::string_view bytes) {
  return quon_test::write_test_file(fmt::format("quon-decode-rules-{}.asc", name), bytes);
}

// Exactly 34 bytes with its CR LF, which the frame counts below subtract.
constexpr std::string_view kHeader = "date Wed Jun 12 03:14:15 pm 2024\r\n";

// A log of exactly the given length: the header, then CR LF lines of one data frame each, long
// ones, so that a chunk per line stays a few hundred threads.
constexpr size_t kLineLength = 250;

std::string log_of_length(size_t length) {
  std::string log(kHeader);
  // 23 characters of frame text, 225 spaces and CR LF make each line exactly kLineLength (250)
  // bytes.
  const std::string line = "1.000000 1 256 Rx D 1 7" + std::string(kLineLength - 25, ' ') + "\r\n";
  while (log.size() + line.size() <= length) log += line;
  // Pads the rest with spaces and no line feed, giving an unterminated last line that goes
  // unreported. For 28,672 bytes: 34 + 114 * 250 = 28,534 bytes of lines, then 138 spaces.
  log.append(length - log.size(), ' ');
  return log;
}

// The expected pages per chunk is the file's whole pages divided by the processors, rounded down.
// 100,000 bytes hold 24 whole 4,096-byte pages, and 24 / 3 = 8; 32,767 bytes hold 7, and 7 / 8 =
// 0.
TEST(decode_rules, sizes_chunks_by_pages_and_processors_as_in_the_worked_examples) {
  struct Case {
    size_t length;
    uint64_t threads;
    uint64_t want_pages_per_chunk;
  };
  const Case cases[] = {
      {28'672, 4, 1},  // seven pages, four processors
      {30'000, 8, 0},  // seven pages, eight processors: no whole page per chunk
      {32'768, 8, 1},
      {32'767, 8, 0},
      {100'000, 3, 8},  // 24 pages
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes, {} processors", c.length, c.threads));
    const auto path = write_log("sizes", log_of_length(c.length));
    testing::internal::CaptureStderr();
    const auto out = libquon::decode(defaults_only_dbc(), path, {.threads = c.threads, .page_size = 4096});
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->threads, c.threads);
    EXPECT_EQ(out->page_size, 4096u);
    EXPECT_EQ(out->pages_per_chunk, c.want_pages_per_chunk);
    EXPECT_EQ(out->chunk_bytes, c.want_pages_per_chunk * 4096);
    // One frame per full line and none from the padding; for 28,672 bytes, (28,672 - 34) / 250 =
    // 114.
    EXPECT_EQ(out->frames.at(256).size(), (c.length - kHeader.size()) / kLineLength);
    std::filesystem::remove(path);
  }
}

TEST(decode_rules, threads_is_the_number_of_processors_available_to_the_process) {
  const auto path = write_log("threads", std::string(kHeader) + "1.0 1 256 Rx D 0\r\n");
  testing::internal::CaptureStderr();
  const auto out = libquon::decode(defaults_only_dbc(), path);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out.has_value()) << out.error();
  // The expected count is the CPUs in this process's affinity mask, which can be fewer than the
  // machine has.
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(out->threads, static_cast<uint64_t>(CPU_COUNT(&set)));
  EXPECT_EQ(out->page_size, static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
  std::filesystem::remove(path);
}

TEST(decode_rules, reads_the_header_up_to_the_first_carriage_return_anywhere) {
  struct Case {
    std::string_view name;
    std::string log;
    std::optional<DateTime> want;
  };
  // Blank LF lines before the header are skipped. A byte-order mark, trailing text or a header on
  // a later line makes decode fail.
  const Case cases[] = {
      {"cr-only header", "date Wed Jun 12 03:14:15 pm 2024\r1.0 1 256 Rx D 0\r\n", DateTime{2024, 6, 12, 15, 14, 15}},
      {"blank lf lines first", "\n \t\n\ndate Wed Jun 12 03:14:15 pm 2024\r\n", DateTime{2024, 6, 12, 15, 14, 15}},
      {"header only", "date Wed Jun 12 03:14:15 pm 2024\r", DateTime{2024, 6, 12, 15, 14, 15}},
      {"date further down", "base hex\r\ndate Wed Jun 12 03:14:15 pm 2024\r\n", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF" "date Wed Jun 12 03:14:15 pm 2024\r\n", std::nullopt},
      {"cr far down", "date Wed Jun 12 03:14:15 pm 2024\n1.0 1 256 Rx D 0\n2.0 1 256 Rx D 0\r\n", std::nullopt},
      {"trailing text", "date Wed Jun 12 03:14:15 pm 2024 CEST\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = write_log("header", c.log);
    testing::internal::CaptureStderr();
    const auto out = libquon::decode(defaults_only_dbc(), path, {.threads = 2, .page_size = 4096});
    testing::internal::GetCapturedStderr();
    // An empty want means decode must fail with an error that names the log's path.
    if (c.want) {
      ASSERT_TRUE(out.has_value()) << out.error();
      EXPECT_EQ(out->start, *c.want);
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_NE(out.error().find(path.string()), std::string::npos) << out.error();
    }
    std::filesystem::remove(path);
  }
}

TEST(decode_rules, the_header_line_is_reported_like_any_unparsable_line) {
  const auto path = write_log("cr-only", "date Wed Jun 12 03:14:15 pm 2024\r1.0 1 256 Rx D 0\r\n2.0 1 256 Rx D 0");
  testing::internal::CaptureStderr();
  const auto out = libquon::decode(defaults_only_dbc(), path, {.threads = 1, .page_size = 1});
  // The header ends at the lone CR, so the text after it up to the first line feed is one
  // unparsable line. The frame at 1.0 inside it is lost, leaving the unterminated frame at 2.0.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Couldn't parse line: 'date Wed Jun 12 03:14:15 pm 2024\r1.0 1 256 Rx D 0\r'\n");
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->frames.at(256).size(), 1u);
  EXPECT_EQ(out->frames.at(256)[0].time, 2.0);
  std::filesystem::remove(path);
}

TEST(decode_rules, sorts_every_ids_frames_by_time_whatever_their_magnitudes) {
  // Enough frames for a radix sort to do the work, with times over many binary exponents.
  std::mt19937_64 random(7);
  std::string log(kHeader);
  std::vector<double> written;
  for (int i = 0; i < 20'000; ++i) {
    // About one time in seven, the whole part is 0, otherwise below 100,000,000. The right shift
    // by 0 to 26 bits then spreads the values over many powers of two.
    const int whole = static_cast<int>(random() % 7) == 0 ? 0 : static_cast<int>(random() % 100'000'000);
    const int fraction = static_cast<int>(random() % 1'000'000);
    const std::string time = fmt::format("{}.{:06}", whole >> (random() % 27), fraction);
    // Every third frame goes to 256 and the rest to id 5, which the database does not name.
    log += fmt::format("{} 1 {} Rx D 1 {}\r\n", time, i % 3 == 0 ? 256 : 5, i % 256);
    // Expected times are parsed from the same text, so they compare exactly.
    if (i % 3 == 0) written.push_back(std::stod(time));
  }
  // The smallest time comes last in the file, so matching output proves sorting rather than file
  // order.
  log += "0.0 1 256 Rx D 0\r\n";
  written.push_back(0.0);
  std::ranges::sort(written);
  const auto path = write_log("sort", log);
  // One thread and five must give the same order.
  for (const uint64_t threads : {1u, 5u}) {
    SCOPED_TRACE(threads);
    testing::internal::CaptureStderr();
    const auto out = libquon::decode(defaults_only_dbc(), path, {.threads = threads, .page_size = 4096});
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out.has_value()) << out.error();
    std::vector<double> got;
    for (const auto& f : out->frames.at(256)) got.push_back(f.time);
    EXPECT_EQ(got, written);
    EXPECT_TRUE(std::ranges::is_sorted(out->frames.at(5), {}, &libquon::CanFrame::time));  // unknown id
    // Id 5 gets every frame not sent to 256: 20,000 - 6,667 = 13,333. The appended 0.0 frame is
    // not among the 20,000.
    EXPECT_EQ(out->frames.at(5).size(), 20'000u - (written.size() - 1));
  }
  std::filesystem::remove(path);
}

TEST(decode_rules, the_earliest_failing_line_gives_the_message_wherever_the_chunks_fall) {
  // Message 300's own Frequency and message 400's decimal places are mistyped; 256 is fine.
  Database db = defaults_only_dbc();
  db.messages = {message(256, {"A"}), message(300, {"A"}), message(400, {"A"})};
  db.message_attributes = {{"Frequency", 300, AttributeValue{std::string("fast")}}};
  db.signal_attributes = {{"ld_decimal_places", 400, "A", AttributeValue{1.5}}};
  // Lines on the well-formed message 256, each at time i with data byte i.
  const auto lines_of_256 = [](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += fmt::format("{}.0 1 256 Rx D 1 {}\r\n", i, i);
    return text;
  };
  struct Case {
    std::string_view name;
    std::string log;
    std::string_view want;
  };
  // In the third case, 400's line comes before 300's, so its places error is the one expected,
  // whichever chunk holds each line.
  const Case cases[] = {
      {"only the last line fails", std::string(kHeader) + lines_of_256(40) + "junk\r\n50.0 1 300 Rx D 0\r\n",
       "Bad Frequency value type, expected Uint."},
      {"only the last line fails, without a line feed", std::string(kHeader) + lines_of_256(40) + "50.0 1 300 Rx D 0",
       "Bad Frequency value type, expected Uint."},
      {"the earlier of two", std::string(kHeader) + lines_of_256(20) + "30.0 1 400 Rx D 0\r\n" + lines_of_256(20) +
                                 "50.0 1 300 Rx D 0\r\n",
       "Bad ld_decimal_places value type, expected Uint."},
  };
  // The same error must come out under every cut, from a single chunk to far more threads than
  // lines.
  const libquon::DecodeOptions cuts[] = {
      {.threads = 1, .page_size = 1},     // one chunk
      {.threads = 2, .page_size = 4096},  // a chunk per line, two processors
      {.threads = 3, .page_size = 1},     // three chunks and a short one
      {.threads = 4, .page_size = 64},
      {.threads = 1u << 30, .page_size = 4096},
  };
  for (const auto& c : cases) {
    const auto path = write_log("earliest", c.log);
    for (const auto& cut : cuts) {
      SCOPED_TRACE(fmt::format("{}: threads {} page {}", c.name, cut.threads, cut.page_size));
      testing::internal::CaptureStderr();
      const auto out = libquon::decode(db, path, cut);
      testing::internal::GetCapturedStderr();
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error(), c.want);
    }
    std::filesystem::remove(path);
  }
}

TEST(decode_rules, a_log_that_cannot_be_mapped_names_the_file) {
  // A directory at a log path cannot be mapped, so decode must fail with an error naming that
  // path.
  const auto dir = std::filesystem::path(testing::TempDir()) / "quon-decode-rules-dir.asc";
  std::filesystem::create_directories(dir);
  const auto out = libquon::decode(defaults_only_dbc(), dir);
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().find(dir.string()), std::string::npos) << out.error();
  std::filesystem::remove(dir);
}

}  // namespace
