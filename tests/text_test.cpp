#include "libquon/src/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(text, repair_utf8_replaces_each_maximal_ill_formed_subpart) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // A truncated 3-byte sequence is one maximal subpart: one U+FFFD.
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
      // Two stray continuation bytes are two subparts.
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // A surrogate's encoding is ill-formed byte by byte after the lead.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"end\xF0\x9F", "end\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(libquon::repair_utf8(c.in), c.want);
    EXPECT_EQ(libquon::is_valid_utf8(c.in), c.in == c.want);
  }
}

TEST(text, clip_quote_cuts_long_input_at_a_character_boundary) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"short", 200, "short"},
      {std::string(300, 'a'), 200, std::string(200, 'a') + "\u2026"},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc\u2026"},
      // The cut would split the two-byte é: the whole character goes.
      {"ab\xC3\xA9z", 3, "ab\u2026"},
      // Invalid bytes are shown as U+FFFD, within the limit or not.
      {"a\xFF", 200, "a\xEF\xBF\xBD"},
      {"\xFF\xFF\xFFxyz", 2, "\xEF\xBF\xBD\xEF\xBF\xBD\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(libquon::clip_quote(c.in, c.max), c.want);
  }
  EXPECT_EQ(libquon::display_path(std::filesystem::path("dir/\xFFlog.asc")), "dir/\xEF\xBF\xBDlog.asc");
}

TEST(text, shortest_positional_never_uses_an_exponent) {
  struct Case {
    double in;
    std::string_view want;
  };
  const Case cases[] = {
      {0.0, "0"},       {12.0, "12"},         {0.5, "0.5"}, {0.000125, "0.000125"},
      {0.00005, "0.00005"}, {61.1 - 60.0, "1.1000000000000014"}, {1e21, "1000000000000000000000"},
      {-2.5, "-2.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(libquon::shortest_positional(c.in), c.want);
  }
}

}  // namespace
