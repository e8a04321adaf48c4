// The token and line rules of the ASC dialect, case by case: the lexer on its own, and every line
// read both on its own and inside a chunk (where the bytes after the line are readable and the
// line parser must still stop at the line feed).
#include "libquon/src/asc.hpp"
#include "libquon/src/lib.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using quon_test::defaults_only_dbc;
using quon_test::describe_line;

using libquon::asc::LineKind;
using libquon::asc::Lexed;
using libquon::asc::TokenKind;

std::string lex_all(std::string_view input) { return quon_test::lex_all(input, {.max_tokens = 200, .check_spans = true}); }

TEST(asc_lexer_rules, blanks_are_space_tab_line_feed_and_form_feed_only) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  const Case cases[] = {
      {"\f\t\n 7\n", "I7"},
      {"1\f2\t3\n4", "I1 I2 I3 I4"},
      {"\r", "!1"},
      {"\v", "!1"},
      {"1\r2", "I1 !1 I2"},
      {"\r\r\n", "!1 !1"},
      {"1.5\v\v2", "F1.5 !1 !1 I2"},
      {std::string_view("\0" "5", 2), "!1 I5"},
      {"\xA0" "5", "!1 I5"},  // a lone no-break-space byte is no blank
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(lex_all(c.input), c.want);
  }
}

TEST(asc_lexer_rules, numbers_follow_the_float_and_int_rules) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  const Case cases[] = {
      // A full stop makes a Float only when a digit follows it.
      {".5", "!1 I5"},
      {"5.", "I5 !1"},
      {"5. 5", "I5 !1 I5"},
      {"1..2", "I1 !1 !1 I2"},
      {"1.2.3.4", "F1.2 !1 F3.4"},
      {"0.0", "F0"},
      {"000.500", "F0.5"},
      {"1,5", "I1 !1 I5"},
      {"12.5Rx", "F12.5 Rx"},
      {"7D", "I7 D"},
      // Sixteen characters at most, leading zeros included, and no value above 4294967295.
      {"123456789", "I123456789"},
      {"12345678901", "!11"},
      {"0000004294967295", "I4294967295"},
      {"00000004294967295", "!17"},
      {"0000004294967296", "!16"},
      {"0000000000000000", "I0"},
      {"00000000000000000", "!17"},
      {"0000000012345678", "I12345678"},
      {"99999999999999999", "!17"},
      {"4294967296 7", "!10 I7"},
      // Floats have no length limit.
      {"00000000000000000000001.5", "F1.5"},
      {"1.00000000000000000000000000000000000001", "F1"},
      // Signs, exponents and hex are not part of a number.
      {"-1.5", "!1 F1.5"},
      {"1.5e-3", "F1.5 !1 !1 I3"},
      {"0x1F", "I0 !1 I1 !1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(lex_all(c.input), c.want);
  }
}

TEST(asc_lexer_rules, unicode_decimal_digits_lengthen_a_run_and_spoil_it) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  const Case cases[] = {
      {"\xD9\xA3.\xD9\xA5", "!5"},                // Arabic-Indic 3.5
      {"1\xD9\xA3", "!3"},                        // ASCII and Arabic-Indic in one run
      {"\xD9\xA3" "1 2", "!3 I2"},
      {"1.5\xD9\xA3 2", "!5 I2"},                 // in the fraction
      {"\xEF\xBC\x91", "!3"},                     // full-width digit one
      {"\xF0\x9D\x9F\x8E" "7", "!5"},             // mathematical bold digit zero: four bytes
      {"7\xF0\x9D\x9F\x8E", "!5"},
      {"\xDB\xB1\xDB\xB2.\xDB\xB3 Rx", "!7 Rx"},  // extended Arabic-Indic 12.3
      {"5.\xD9", "I5 !1 !1"},                     // a broken digit after a full stop makes no Float
      // Not decimal digits: superscript two and Roman numeral one are errors of one byte each.
      {"\xC2\xB2", "!1 !1"},
      {"1\xE2\x85\xA0", "I1 !1 !1 !1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(lex_all(c.input), c.want);
  }
}

TEST(asc_lexer_rules, a_broken_sequence_that_began_like_a_digit_is_one_error_over_what_matched) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  const Case cases[] = {
      {"\xD9", "!1"},                            // lead byte of U+0660..U+0669 at the end
      {"\xD9\xA3\xD9", "!2 !1"},                 // a whole digit, then a broken one after the run
      {"\xE0\xA5\xA0", "!2 !1"},                 // U+0960 shares two bytes with the Devanagari digits
      {"\xF0\x9D\x9F" "A", "!3 !1"},             // three of the four bytes of U+1D7CE
      {"\xF0\x9D\x9F", "!3"},
      {"12\xEF\xBC" " 3", "I12 !2 I3"},          // full-width digit cut after two bytes
      {"\xC3\xA9", "!1 !1"},                     // é: its lead byte starts no digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(lex_all(c.input), c.want);
  }
}

TEST(asc_lexer_rules, fixed_words_match_exactly_and_fail_over_what_matched) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  const Case cases[] = {
      {"R", "!1"},
      {"RRx", "!1 Rx"},
      {"R x", "!1 !1"},
      {"DD", "D D"},
      {"Dx", "D !1"},
      {"E", "!1"},
      {"Errorframe ECC", "!14"},
      {"Errorframe ECC:1", "EF I1"},
      {"Errorframe ECC::", "EF !1"},
      {"Errorframe\tECC:", "!10 !1 !1 !1 !1"},
      {"Errorframe", "!10"},
      {"ErrorframeECC:", "!10 !1 !1 !1 !1"},
      {"ERRORFRAME ECC:", "!1 !1 !1 !1 !1 !1 !1 !1 !1 !1 !1 !1 !1 !1"},
      {"Errorframe ecc:", "!11 !1 !1 !1 !1"},
      {"ErrorFrame", "!5 !1 !1 !1 !1 !1"},
      {"Errorframe ECC: Errorframe ECC:", "EF EF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(lex_all(c.input), c.want);
  }
}

TEST(asc_lexer_rules, floats_convert_to_the_nearest_double) {
  struct Case {
    std::string_view input;
    double want;
  };
  const std::string tiny_half_up = "0." + std::string(323, '0') + "3";   // nearer the least subnormal
  const std::string tiny_half_down = "0." + std::string(323, '0') + "2"; // nearer zero
  const std::string long_one = "0." + std::string(400, '9');
  const Case cases[] = {
      {"0.1", 0.1},
      {"1.000000", 1.0},
      {"12345678.12345678", 12345678.12345678},
      {"99999999.99999999", 99999999.99999999},
      {"0.12345678901234567890", 0.12345678901234567890},
      {"2.2250738585072011", 2.2250738585072011},
      {tiny_half_up, 4.9406564584124654e-324},
      {tiny_half_down, 0.0},
      {long_one, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    auto lexer = libquon::asc::make_lexer(c.input);
    const auto n = libquon::asc::next_token(lexer);
    ASSERT_EQ(n.what, Lexed::token);
    ASSERT_EQ(n.token.kind, TokenKind::Float);
    EXPECT_EQ(n.token.float_value, c.want);
    EXPECT_EQ(libquon::asc::next_token(lexer).what, Lexed::end);
  }
}

// ---- Line forms ---------------------------------------------------------------------------------

// The same line as the chunk parser sees it: first line of a chunk, followed by more bytes.
std::string describe_in_chunk(std::string_view line, std::string_view after) {
  const std::string chunk = std::string(line) + std::string(after);
  testing::internal::CaptureStderr();
  const auto out = libquon::parse_chunk(defaults_only_dbc(), chunk);
  testing::internal::GetCapturedStderr();
  if (!out) return "chunk failed: " + out.error();
  size_t frames = 0;
  for (const auto& [id, list] : out->frames) frames += list.size();
  if (frames + out->error_frames.size() > 1) return "more than one record";
  for (const auto& [id, list] : out->frames) {
    libquon::asc::Line l;
    l.kind = LineKind::data_frame;
    l.frame = list.front();
    return describe_line(l);
  }
  if (!out->error_frames.empty()) {
    libquon::asc::Line l;
    l.kind = LineKind::error_frame;
    l.error_frame = out->error_frames.front();
    return describe_line(l);
  }
  return "failed";
}

struct LineCase {
  std::string_view line;
  std::string_view want;
};

// Reads each line on its own, then as a chunk's line with a line feed and further lines of
// numbers behind it (which a short line must not borrow), and as a chunk's last line without one.
void expect_lines(const LineCase* begin, const LineCase* end) {
  const std::string after = "\n 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7\n";
  for (const auto* c = begin; c != end; ++c) {
    SCOPED_TRACE(fmt::format("'{}'", c->line));
    EXPECT_EQ(describe_line(libquon::asc::parse_line(c->line)), c->want);
    EXPECT_EQ(describe_in_chunk(c->line, after), c->want);
    EXPECT_EQ(describe_in_chunk(c->line, "\n"), c->want);
    EXPECT_EQ(describe_in_chunk(c->line, ""), c->want);
  }
}

TEST(asc_line_rules, common_data_frame_lines_and_their_near_misses) {
  const LineCase cases[] = {
      {"   1.000000 1  256             Rx   D 8  01  02  03  04  05  06  07  08  Length = 0 BitCount = 0 ID = 256\r",
       "data t=1 ch=1 id=256 dlc=8 data=807060504030201"},
      {"1.5\t1\t256\tRx\tD\t2\t1\t2\r", "data t=1.5 ch=1 id=256 dlc=2 data=201"},
      {"1.5\f1\f256\fRx\fD\f1\f7", "data t=1.5 ch=1 id=256 dlc=1 data=7"},
      {"1.5 1 256Rx D 1 7", "data t=1.5 ch=1 id=256 dlc=1 data=7"},
      {"1.5 1 256 RxD 1 7", "data t=1.5 ch=1 id=256 dlc=1 data=7"},
      {"1.5 1 256 Rx D1 7", "data t=1.5 ch=1 id=256 dlc=1 data=7"},
      {"1.5 1 256 Rx D 1 7.", "data t=1.5 ch=1 id=256 dlc=1 data=7"},  // "7." is Int 7 and a full stop
      {"1.5 1 256 Rx D 0.", "data t=1.5 ch=1 id=256 dlc=0 data=0"},
      {"1.5 1 256 Rx D 1 7\xD9", "data t=1.5 ch=1 id=256 dlc=1 data=7"},  // a broken digit after the run
      {"1.5 1 256 Rx D 1 7\xC3\xA9", "data t=1.5 ch=1 id=256 dlc=1 data=7"},
      {"1.5 1 256 Rx D 8 1 2 3 4 5 6 7 8 9 10 x\v\r", "data t=1.5 ch=1 id=256 dlc=8 data=807060504030201"},
      {"1.5 1 256 Rx D 1 0000000000000255", "data t=1.5 ch=1 id=256 dlc=1 data=ff"},
      {"1.5 1 256 Rx D 1 4294967295", "data t=1.5 ch=1 id=256 dlc=1 data=ff"},
      {"1.5 1 256 Rx D 3 256 511 65793", "data t=1.5 ch=1 id=256 dlc=3 data=1ff00"},
      {"1.5 0 0 Rx D 0", "data t=1.5 ch=0 id=0 dlc=0 data=0"},
      {"1.5 4294967295 4294967295 Rx D 0", "data t=1.5 ch=255 id=4294967295 dlc=0 data=0"},
      {"1.5 1 0000000000000256 Rx D 0", "data t=1.5 ch=1 id=256 dlc=0 data=0"},
      {"1.5 1 256 Rx D 0000000000000008 1 2 3 4 5 6 7 8", "data t=1.5 ch=1 id=256 dlc=8 data=807060504030201"},
      {"1.5 1 256 Rx D 08 1 2 3 4 5 6 7 8", "data t=1.5 ch=1 id=256 dlc=8 data=807060504030201"},
      {"1.5 1 256 Rx D 520 1 2 3 4 5 6 7 8", "data t=1.5 ch=1 id=256 dlc=8 data=807060504030201"},
      {"0.12345678901234567890 1 256 Rx D 0", "data t=0.12345678901234568 ch=1 id=256 dlc=0 data=0"},
      {"123456789.5 1 256 Rx D 0", "data t=123456789.5 ch=1 id=256 dlc=0 data=0"},
      {"0001.5 1 256 Rx D 0", "data t=1.5 ch=1 id=256 dlc=0 data=0"},
      // Any token at the fourth and fifth places.
      {"1.5 1 256 Errorframe ECC: D 1 7", "data t=1.5 ch=1 id=256 dlc=1 data=7"},
      {"1.5 1 256 1.5 2.5 1 7", "data t=1.5 ch=1 id=256 dlc=1 data=7"},
      {"1.5 1 256 Rx Rx 1 7", "data t=1.5 ch=1 id=256 dlc=1 data=7"},
      {"1.5 1 256 D D 0", "data t=1.5 ch=1 id=256 dlc=0 data=0"},
      {"1.5 1 256 Rx 1 7", "failed"},  // "1" is the fifth token, so DLC 7 wants seven bytes
      {"1.5 1 256 Tx D 1 7", "failed"},
      {"1.5 1 256 Rx DLC 1 7", "failed"},
      {"1.5 1 256 Rx \xD9\xA3 1 7", "failed"},
      {"1.5 1 256 Rx 12345678901234567 1 7", "failed"},
      // Time, channel and id.
      {"1 1 256 Rx D 0", "failed"},
      {".5 1 256 Rx D 0", "failed"},
      {"1.5e3 1 256 Rx D 0", "failed"},
      {"1.5. 1 256 Rx D 0", "failed"},
      {"-1.5 1 256 Rx D 0", "failed"},
      {"\xD9\xA1.5 1 256 Rx D 0", "failed"},
      {"1.5 1. 256 Rx D 0", "failed"},
      {"1.5 1.0 256 Rx D 0", "failed"},
      {"1.5 1 256. Rx D 0", "failed"},
      {"1.5 1 256.0 Rx D 0", "failed"},
      {"1.5 1 4294967296 Rx D 0", "failed"},
      {"1.5 1 00000000000000256 Rx D 0", "failed"},
      {"1.5 1 2\xD9\xA3" "6 Rx D 0", "failed"},
      {"1.5 1 0x100 Rx D 0", "failed"},
      {"1.5 1 Rx D 0", "failed"},
      {"1.5 1 D 256 Rx D 0", "failed"},
      {"1.5 1 1.5 Rx D 0", "failed"},
      {"1.5 -1 256 Rx D 0", "failed"},
      // DLC and data bytes.
      {"1.5 1 256 Rx D 9 1 2 3 4 5 6 7 8 9", "failed"},
      {"1.5 1 256 Rx D 265 1 2 3 4 5 6 7 8 9", "failed"},
      {"1.5 1 256 Rx D 4294967295 1 2 3 4 5 6 7 8", "failed"},
      {"1.5 1 256 Rx D 1.0 7", "failed"},
      {"1.5 1 256 Rx D 2 1 2.5", "failed"},
      {"1.5 1 256 Rx D 2 1 -2", "failed"},
      {"1.5 1 256 Rx D 2 1 0x2", "data t=1.5 ch=1 id=256 dlc=2 data=1"},  // "x2" is never read
      {"1.5 1 256 Rx D 2 1 4294967296", "failed"},
      {"1.5 1 256 Rx D 2 1 00000000000000002", "failed"},
      {"1.5 1 256 Rx D 2 1 \xD9\xA3", "failed"},
      {"1.5 1 256 Rx D 2 1\r2", "failed"},
      {"1.5 1 256 Rx D 2 1\v2", "failed"},
      {"1.5 1 256 Rx D 2 1", "failed"},
      {"1.5 1 256 Rx D 2 1\r", "failed"},
      {"1.5 1 256 Rx D 8 1 2 3 4 5 6 7", "failed"},
      // Too few tokens.
      {"1.5", "failed"},
      {"1.5 1", "failed"},
      {"1.5 1 256", "failed"},
      {"1.5 1 256 Rx", "failed"},
      {"1.5 1 256 Rx D", "failed"},
      {"1.5 1 256 Rx D\r", "failed"},
  };
  expect_lines(std::begin(cases), std::end(cases));
}

TEST(asc_line_rules, long_data_frame_lines_read_like_short_ones) {
  const std::string wide_blanks(70, ' ');
  const std::string tabs(130, '\t');
  const std::string lines[] = {
      "1.5" + wide_blanks + "1 256 Rx D 2 1 2",
      "1.5 1 256 Rx D 2" + wide_blanks + "1" + tabs + "2",
      "1.5 1 256" + wide_blanks + "Rx" + tabs + "D 8 1 2 3 4 5 6 7" + wide_blanks + "8",
      wide_blanks + tabs + "1.5 1 256 Rx D 2 1 2",
      "1.5 1 256 Rx D 2 " + std::string(60, '0') + "1 2",          // 61 characters: no Int
      "1.5 1 256 Rx D 2 00000000000000001" + wide_blanks + " 2",  // 17 characters: no Int
      "12345678.12345678 1 256 Rx D 2 1 2",
  };
  const std::string_view want[] = {
      "data t=1.5 ch=1 id=256 dlc=2 data=201",
      "data t=1.5 ch=1 id=256 dlc=2 data=201",
      "data t=1.5 ch=1 id=256 dlc=8 data=807060504030201",
      "data t=1.5 ch=1 id=256 dlc=2 data=201",
      "failed",
      "failed",
      "data t=12345678.12345678 ch=1 id=256 dlc=2 data=201",
  };
  LineCase cases[std::size(lines)];
  for (size_t i = 0; i < std::size(lines); ++i) cases[i] = {lines[i], want[i]};
  expect_lines(std::begin(cases), std::end(cases));

  // Every split of a data line's blanks across the 64-byte mark reads the same.
  for (size_t pad = 0; pad < 80; ++pad) {
    const std::string line = std::string(pad, ' ') + "1.25 2 300 Rx D 3 4 5 6 Length = 0";
    SCOPED_TRACE(pad);
    EXPECT_EQ(describe_in_chunk(line, "\n9 9 9\n"), "data t=1.25 ch=2 id=300 dlc=3 data=60504");
    const std::string cut = std::string(pad, ' ') + "1.25 2 300 Rx D 3 4 5";
    EXPECT_EQ(describe_in_chunk(cut, "\n6\n"), "failed");
  }
}

TEST(asc_line_rules, error_frame_lines_and_the_ecc_digits) {
  const LineCase cases[] = {
      {"   1.500000 2  Errorframe ECC: 10110\r", "error t=1.5 ch=2 ecc=22"},
      {"1.5 2 Errorframe ECC:10110", "error t=1.5 ch=2 ecc=22"},
      {"1.5 2 Errorframe ECC: 13", "error t=1.5 ch=2 ecc=3"},
      {"1.5 2 Errorframe ECC: 30", "error t=1.5 ch=2 ecc=6"},
      {"1.5 2 Errorframe ECC: 7", "error t=1.5 ch=2 ecc=7"},
      {"1.5 2 Errorframe ECC: 90000000", "error t=1.5 ch=2 ecc=128"},  // 9 << 7, cut to 8 bits
      {"1.5 2 Errorframe ECC: 200000000", "error t=1.5 ch=2 ecc=2"},   // the ninth digit is bit 0 again
      {"1.5 2 Errorframe ECC: 1000000000", "error t=1.5 ch=2 ecc=2"},  // the tenth is bit 1
      {"1.5 2 Errorframe ECC: 110000000", "error t=1.5 ch=2 ecc=129"},
      {"1.5 2 Errorframe ECC: 0000000000000011", "error t=1.5 ch=2 ecc=3"},
      {"1.5 2 Errorframe ECC: 00000000000000011", "failed"},
      {"1.5 2 Errorframe ECC: 4294967296", "failed"},
      {"1.5 2 Errorframe ECC: 1.5", "failed"},
      {"1.5 2 Errorframe ECC: 1. rest", "error t=1.5 ch=2 ecc=1"},
      {"1.5 2 Errorframe ECC: 1 Rx D 8 junk\v", "error t=1.5 ch=2 ecc=1"},
      {"1.5 513 Errorframe ECC: 1", "error t=1.5 ch=1 ecc=1"},
      {"1.5 2 Errorframe ECC:", "failed"},
      {"1.5 2 Errorframe ECC:\r", "failed"},
      {"1.5 2 Errorframe  ECC: 1", "failed"},
      {"1.5 2 ErrorFrame ECC: 1", "failed"},
      {"1.5 2 Errorframe ECC: Rx", "failed"},
      {"1.5 Errorframe ECC: 1", "failed"},
      {"1 2 Errorframe ECC: 1", "failed"},
      {"1.5 2 3 Errorframe ECC: 1", "failed"},
      {"1.5 2 Rx Errorframe ECC: 1", "failed"},
      {"1.5 2 D 1", "failed"},
  };
  expect_lines(std::begin(cases), std::end(cases));
}

TEST(asc_line_rules, lines_that_are_not_frames_fail) {
  const LineCase cases[] = {
      {"", "failed"},
      {" \t\f", "failed"},
      {"\r", "failed"},
      {"date Wed Jun 12 03:14:15 pm 2024\r", "failed"},
      {"base dec  timestamps absolute\r", "failed"},
      {"internal events logged\r", "failed"},
      {"// version 9.0.0\r", "failed"},
      {"Begin Triggerblock Wed Jun 12 03:14:15 pm 2024\r", "failed"},
      {"   0.000000 Start of measurement\r", "failed"},
      {"   1.000000 1  100             Tx   d 2 01 02\r", "failed"},
      {"   1.000000 1  1A0             Rx   d 2 01 02\r", "failed"},
      {"   1.000000 CANFD   1 Rx 100 1 0 8 8 01 02 03 04 05 06 07 08\r", "failed"},
      {"End TriggerBlock\r", "failed"},
  };
  expect_lines(std::begin(cases), std::end(cases));
}

}  // namespace
