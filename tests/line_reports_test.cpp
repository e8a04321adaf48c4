// The reports of a chunk's unparsable lines: their texts, their order and which lines get one.
#include "libquon/src/line_reports.hpp"
#include "libquon/src/lib.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using quon_test::defaults_only_dbc;

std::string report(std::string_view line) { return fmt::format("Couldn't parse line: '{}'\n", line); }

TEST(line_reports, show_the_line_up_to_its_line_feed_with_each_ill_formed_subpart_replaced) {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk);
    testing::internal::CaptureStderr();
    const auto out = libquon::parse_chunk(defaults_only_dbc(), c.chunk);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out.has_value()) << out.error();
    std::string want;
    for (size_t i = 0; i < c.want.size();) {
      const size_t close = c.want.find(']', i);
      want += report(c.want.substr(i + 1, close - i - 1));
      i = close + 1;
    }
    EXPECT_EQ(err, want);
  }
}

TEST(line_reports, come_in_line_order_between_the_frames_of_a_chunk) {
  const std::string chunk =
      "date Wed Jun 12 03:14:15 pm 2024\r\n"
      "\r\n"
      "   \n"
      "1.0 1 256 Rx D 2 1\r\n"
      "2 3 4 5\r\n"
      "bad \xFF\xE2\x82 bytes\r\n"
      "1.0 1 256 Rx D 0\r\n"
      "never reported";
  testing::internal::CaptureStderr();
  const auto out = libquon::parse_chunk(defaults_only_dbc(), chunk);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Couldn't parse line: 'date Wed Jun 12 03:14:15 pm 2024\r'\n"
            "Couldn't parse line: '\r'\n"
            "Couldn't parse line: '   '\n"
            "Couldn't parse line: '1.0 1 256 Rx D 2 1\r'\n"
            "Couldn't parse line: '2 3 4 5\r'\n"
            "Couldn't parse line: 'bad \xEF\xBF\xBD\xEF\xBF\xBD bytes\r'\n");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->frames.at(256).size(), 1u);
}

// Reports are written in pieces of a bounded size: a report that would overflow the pending piece
// starts the next one, and a line longer than a piece is written whole on its own.
TEST(line_reports, stay_whole_and_in_order_across_the_pieces_they_are_written_in) {
  std::string chunk;
  std::string want;
  const auto add = [&](const std::string& line) {
    chunk += line + "\n";
    want += report(line);
  };
  for (int i = 0; want.size() < libquon::kReportPieceBytes + 100; ++i) {
    add(fmt::format("junk {} {}", i, std::string(i % 97, 'x')));
  }
  add(std::string(libquon::kReportPieceBytes, 'L'));
  add(std::string(libquon::kReportPieceBytes - report("").size(), 'F'));  // fills a piece exactly
  add("after");
  add("\xFF" + std::string(libquon::kReportPieceBytes, 'U'));  // repaired, then too long for a piece
  add("last");
  testing::internal::CaptureStderr();
  const auto out = libquon::parse_chunk(defaults_only_dbc(), chunk);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out.has_value()) << out.error();
  const size_t repaired = want.find("'\xFF");
  ASSERT_NE(repaired, std::string::npos);
  want.replace(repaired + 1, 1, "\xEF\xBF\xBD");
  EXPECT_EQ(err.size(), want.size());
  EXPECT_TRUE(err == want);  // too long to show on failure
}

TEST(line_reports, stop_at_a_catalogue_failure) {
  auto db = defaults_only_dbc();
  db.attribute_defaults.erase(db.attribute_defaults.begin() + 2);  // no ld_scale
  testing::internal::CaptureStderr();
  const auto out = libquon::parse_chunk(db, "junk before\r\n1.0 1 99 Rx D 0\r\njunk after\r\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Couldn't parse line: 'junk before\r'\n");
  ASSERT_FALSE(out.has_value());
}

}  // namespace
