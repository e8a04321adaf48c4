// The ASC dialect's tokens and lines, case by case: the lexer on its own, and every line read
// both on its own and inside a chunk (where the bytes after the line are readable and the line
// parser must still stop at the line feed).
#include "libquon/src/asc.hpp"
#include "libquon/src/lib.hpp"

#include <random>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using quon_test::defaults_only_dbc;

using libquon::asc::LineKind;
using libquon::asc::Lexed;
using libquon::asc::TokenKind;

// Every result of lexing the input, one word each: F<value>, I<value>, Rx, D, EF, and !<bytes>
// for an error; the end of input is implied. The text ends in " (bad span)" where a result's span
// does not follow the last one's, and in " (no end)" past 200 results.
std::string lex_all(std::string_view input) {
  auto lexer = libquon::asc::make_lexer(input);
  std::string out;
  const char* last_end = input.data();
  for (int guard = 0; guard < 200; ++guard) {
    const auto n = libquon::asc::next_token(lexer);
    if (n.what == Lexed::end) return out;
    if (n.begin < last_end || n.end <= n.begin || n.end > input.data() + input.size()) return out + " (bad span)";
    last_end = n.end;
    if (!out.empty()) out += ' ';
    if (n.what == Lexed::error) {
      out += fmt::format("!{}", n.end - n.begin);
      continue;
    }
    switch (n.token.kind) {
      case TokenKind::Float: out += fmt::format("F{}", n.token.float_value); break;
      case TokenKind::Int: out += fmt::format("I{}", n.token.int_value); break;
      case TokenKind::Rx: out += "Rx"; break;
      case TokenKind::D: out += "D"; break;
      case TokenKind::Errorframe: out += "EF"; break;
    }
  }
  return out + " (no end)";
}

// A line's outcome, one word: "data t=<time> ch=<channel> id=<id> dlc=<dlc> data=<hex>",
// "error t=<time> ch=<channel> ecc=<ecc>" or "failed". Times show in the shortest form that reads
// back as the same double, so two outcomes are the same text only when they are the same.
std::string describe_line(const libquon::asc::Line& line) {
  switch (line.kind) {
    case LineKind::data_frame:
      return fmt::format("data t={} ch={} id={} dlc={} data={:x}", line.frame.time, line.frame.channel,
                         line.frame.id, line.frame.dlc, line.frame.data);
    case LineKind::error_frame:
      return fmt::format("error t={} ch={} ecc={}", line.error_frame.time, line.error_frame.channel,
                         line.error_frame.ecc);
    case LineKind::failed:
      break;
  }
  return "failed";
}

struct LexCase {
  std::string_view input;
  std::string_view want;  // as lex_all renders the results
};

void expect_lexed(std::span<const LexCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(lex_all(c.input), c.want);
  }
}

TEST(asc_lexer, blanks_are_space_tab_line_feed_and_form_feed_only) {
  const LexCase cases[] = {
      {"", ""},
      {" \t\n\f ", ""},
      {"  12.5", "F12.5"},
      {"\f\t\n 7\n", "I7"},
      {"1\f2\t3\n4", "I1 I2 I3 I4"},
      {"\r", "!1"},
      {"\v", "!1"},
      {"1\r2", "I1 !1 I2"},
      {"1\x0B" "2", "I1 !1 I2"},
      {"\r\r\n", "!1 !1"},
      {"1.5\r\n", "F1.5 !1"},
      {"1.5\v\v2", "F1.5 !1 !1 I2"},
      {std::string_view("\0" "5", 2), "!1 I5"},
      {"\xA0" "5", "!1 I5"},  // a lone no-break-space byte is no blank
  };
  expect_lexed(cases);
}

TEST(asc_lexer, numbers_follow_the_float_and_int_rules) {
  const LexCase cases[] = {
      // A full stop makes a Float only when a digit follows it.
      {".5", "!1 I5"},
      {"5.", "I5 !1"},
      {"12.", "I12 !1"},
      {"12.a", "I12 !1 !1"},
      {"5. 5", "I5 !1 I5"},
      {"1..2", "I1 !1 !1 I2"},
      {"12.5.6", "F12.5 !1 I6"},
      {"1.2.3.4", "F1.2 !1 F3.4"},
      {"0.0", "F0"},
      {"000.500", "F0.5"},
      {"0.000001", "F1e-06"},
      {"1234567.123456", "F1234567.123456"},
      {"1,5", "I1 !1 I5"},
      {"12.5Rx", "F12.5 Rx"},
      {"100Rx", "I100 Rx"},
      {"7D", "I7 D"},
      // Sixteen characters at most, leading zeros included, and no value above 4294967295.
      {"0012", "I12"},
      {"123456789", "I123456789"},
      {"4294967295", "I4294967295"},
      {"4294967296", "!10"},
      {"12345678901", "!11"},
      {"0000004294967295", "I4294967295"},
      {"00000004294967295", "!17"},
      {"0000004294967296", "!16"},
      {"0000000000000000", "I0"},
      {"00000000000000000", "!17"},
      {"0000000012345678", "I12345678"},
      {"0000000000000042", "I42"},
      {"00000000000000042", "!17"},
      {"99999999999999999", "!17"},
      {"99999999999999999999", "!20"},
      {"4294967296 7", "!10 I7"},
      // Floats have no length limit.
      {"00000000000000000000001.5", "F1.5"},
      {"1.00000000000000000000000000000000000001", "F1"},
      // Signs, exponents and hex are not part of a number.
      {"-1.5", "!1 F1.5"},
      {"-7", "!1 I7"},
      {"+7", "!1 I7"},
      {"1e5", "I1 !1 I5"},
      {"1.5e-3", "F1.5 !1 !1 I3"},
      {"0x1F", "I0 !1 I1 !1"},
  };
  expect_lexed(cases);
}

TEST(asc_lexer, unicode_decimal_digits_lengthen_a_run_and_spoil_it) {
  const LexCase cases[] = {
      {"\xD9\xA3", "!2"},                         // Arabic-Indic three
      {"\xD9\xA3.\xD9\xA5", "!5"},                // Arabic-Indic 3.5
      {"1\xD9\xA3", "!3"},                        // ASCII and Arabic-Indic in one run
      {"\xD9\xA3" "1 2", "!3 I2"},
      {"12\xD9\xA3" "4 5", "!5 I5"},
      {"1.\xD9\xA3", "!4"},
      {"1.5\xD9\xA3 2", "!5 I2"},                 // in the fraction
      {"\xE0\xA5\xAA" "7", "!4"},                 // Devanagari four
      {"\xEF\xBC\x91", "!3"},                     // full-width digit one
      {"\xF0\x9D\x9F\x8E" "7", "!5"},             // mathematical bold digit zero: four bytes
      {"7\xF0\x9D\x9F\x8E", "!5"},
      {"\xDB\xB1\xDB\xB2.\xDB\xB3 Rx", "!7 Rx"},  // extended Arabic-Indic 12.3
      {"5.\xD9", "I5 !1 !1"},                     // a broken digit after a full stop makes no Float
      // Not decimal digits: superscript two and Roman numeral one are errors of one byte each.
      {"\xC2\xB2", "!1 !1"},
      {"1\xE2\x85\xA0", "I1 !1 !1 !1"},
  };
  expect_lexed(cases);
}

TEST(asc_lexer, a_broken_sequence_that_began_like_a_digit_is_one_error_over_what_matched) {
  const LexCase cases[] = {
      {"\xD9", "!1"},                            // lead byte of U+0660..U+0669 at the end
      {"\xD9" "A", "!1 !1"},
      {"12\xD9" "A", "I12 !1 !1"},
      {"\xD9\xA3\xD9", "!2 !1"},                 // a whole digit, then a broken one after the run
      {"\xE0\xA5" "A", "!2 !1"},
      {"\xE0\xA5\xA0", "!2 !1"},                 // U+0960 shares two bytes with the Devanagari digits
      {"\xF0\x9D\x9F" "A", "!3 !1"},             // three of the four bytes of U+1D7CE
      {"\xF0\x9D\x9F", "!3"},
      {"12\xEF\xBC" " 3", "I12 !2 I3"},          // full-width digit cut after two bytes
      {"\xC3\xA9", "!1 !1"},                     // é: its lead byte starts no digit
      {"caf\xC3\xA9", "!1 !1 !1 !1 !1"},
  };
  expect_lexed(cases);
}

TEST(asc_lexer, fixed_words_match_exactly_and_fail_over_what_matched) {
  const LexCase cases[] = {
      {"Rx D", "Rx D"},
      {"R", "!1"},
      {"RRx", "!1 Rx"},
      {"Rxy", "Rx !1"},
      {"R x", "!1 !1"},
      {"DD", "D D"},
      {"Dx", "D !1"},
      {"DLC", "D !1 !1"},
      {"rx RX d Tx", "!1 !1 !1 !1 !1 !1 !1"},
      {"E", "!1"},
      {"Err", "!3"},
      {"Errorframe ECC:", "EF"},
      {"Errorframe ECC:10", "EF I10"},
      {"Errorframe ECC", "!14"},
      {"Errorframe ECC:1", "EF I1"},
      {"Errorframe ECC::", "EF !1"},
      {"Errorframe  ECC:", "!11 !1 !1 !1 !1"},
      {"Errorframe\tECC:", "!10 !1 !1 !1 !1"},
      {"Errorframe", "!10"},
      {"ErrorframeECC:", "!10 !1 !1 !1 !1"},
      {"ERRORFRAME ECC:", "!1 !1 !1 !1 !1 !1 !1 !1 !1 !1 !1 !1 !1 !1"},
      {"Errorframe ecc:", "!11 !1 !1 !1 !1"},
      {"ErrorFrame", "!5 !1 !1 !1 !1 !1"},
      {"Errorframe ECC: Errorframe ECC:", "EF EF"},
  };
  expect_lexed(cases);
}

TEST(asc_lexer, floats_convert_to_the_nearest_double) {
  struct Case {
    std::string_view input;
    double want;
  };
  const std::string tiny_half_up = "0." + std::string(323, '0') + "3";   // nearer the least subnormal
  const std::string tiny_half_down = "0." + std::string(323, '0') + "2"; // nearer zero
  const std::string long_one = "0." + std::string(400, '9');
  const std::string above_max = "1797693134862315708145274237317043567981" + std::string(290, '0') + ".0";
  const Case cases[] = {
      {"0.1", 0.1},
      {"1.000000", 1.0},
      {"12.345678", 12.345678},
      {"12345678.12345678", 12345678.12345678},
      {"99999999.99999999", 99999999.99999999},
      {"9007199254740993.0", 9007199254740992.0},  // ties to even past 2^53
      {"0.30000000000000002", 0.30000000000000004},
      {"0.30000000000000001", 0.3},
      {"0.12345678901234567890", 0.12345678901234567890},
      {"123456789012345678901234567890.5", 123456789012345678901234567890.5},
      {"2.2250738585072011", 2.2250738585072011},
      {tiny_half_up, 4.9406564584124654e-324},
      {tiny_half_down, 0.0},
      {long_one, 1.0},
      {above_max, __builtin_inf()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    auto lexer = libquon::asc::make_lexer(c.input);
    const auto n = libquon::asc::next_token(lexer);
    ASSERT_EQ(n.what, Lexed::token);
    ASSERT_EQ(n.token.kind, TokenKind::Float);
    EXPECT_EQ(n.token.float_value, c.want);
    EXPECT_EQ(n.end, c.input.data() + c.input.size());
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

TEST(asc_line, common_data_frame_lines_and_their_near_misses) {
  const LineCase cases[] = {
      {"   1.000000 1  256             Rx   D 8  01  02  03  04  05  06  07  08  Length = 0 BitCount = 0 ID = 256\r",
       "data t=1 ch=1 id=256 dlc=8 data=807060504030201"},
      {"1.5\t1\t256\tRx\tD\t2\t1\t2\r", "data t=1.5 ch=1 id=256 dlc=2 data=201"},
      {"1.5 1 256 Rx D 8 1 2 3 4 5 6 7 8", "data t=1.5 ch=1 id=256 dlc=8 data=807060504030201"},
      {"   0.012345 1  1100            Rx   D 3 1 2 3\r", "data t=0.012345 ch=1 id=1100 dlc=3 data=30201"},
      {"1.5 1 256 Rx D 0\r", "data t=1.5 ch=1 id=256 dlc=0 data=0"},
      {"1.5 1 256 Rx D 0 junk \xFF", "data t=1.5 ch=1 id=256 dlc=0 data=0"},
      {"1.5 1 256 Rx D 2 1 2 Length = 0\r", "data t=1.5 ch=1 id=256 dlc=2 data=201"},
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
      {"1.5 1 256 Rx D 1 300", "data t=1.5 ch=1 id=256 dlc=1 data=2c"},
      {"1.5 1 256 Rx D 3 256 511 65793", "data t=1.5 ch=1 id=256 dlc=3 data=1ff00"},
      {"1.5 0 0 Rx D 0", "data t=1.5 ch=0 id=0 dlc=0 data=0"},
      {"1.5 4294967295 4294967295 Rx D 0", "data t=1.5 ch=255 id=4294967295 dlc=0 data=0"},
      {"1.5 257 256 Rx D 1 1", "data t=1.5 ch=1 id=256 dlc=1 data=1"},
      {"1.5 1 2147483904 Rx D 1 1", "data t=1.5 ch=1 id=2147483904 dlc=1 data=1"},
      {"1.5 1 0000000000000256 Rx D 0", "data t=1.5 ch=1 id=256 dlc=0 data=0"},
      {"1.5 1 256 Rx D 0000000000000008 1 2 3 4 5 6 7 8", "data t=1.5 ch=1 id=256 dlc=8 data=807060504030201"},
      {"1.5 1 256 Rx D 08 1 2 3 4 5 6 7 8", "data t=1.5 ch=1 id=256 dlc=8 data=807060504030201"},
      {"1.5 1 256 Rx D 520 1 2 3 4 5 6 7 8", "data t=1.5 ch=1 id=256 dlc=8 data=807060504030201"},
      {"1.5 1 256 Rx D 264 1 2 3 4 5 6 7 8", "data t=1.5 ch=1 id=256 dlc=8 data=807060504030201"},
      {"1.5 1 256 Rx D 256 9", "data t=1.5 ch=1 id=256 dlc=0 data=0"},
      {"0.12345678901234567890 1 256 Rx D 0", "data t=0.12345678901234568 ch=1 id=256 dlc=0 data=0"},
      {"123456789.5 1 256 Rx D 0", "data t=123456789.5 ch=1 id=256 dlc=0 data=0"},
      {"0001.5 1 256 Rx D 0", "data t=1.5 ch=1 id=256 dlc=0 data=0"},
      // Any token at the fourth and fifth places.
      {"1.5 1 256 Errorframe ECC: D 1 7", "data t=1.5 ch=1 id=256 dlc=1 data=7"},
      {"1.5 1 256 1.5 2.5 1 7", "data t=1.5 ch=1 id=256 dlc=1 data=7"},
      {"1.5 1 256 Rx Rx 1 7", "data t=1.5 ch=1 id=256 dlc=1 data=7"},
      {"1.5 1 256 D D 0", "data t=1.5 ch=1 id=256 dlc=0 data=0"},
      {"1.5 1 256 1 2 1 7", "data t=1.5 ch=1 id=256 dlc=1 data=7"},
      {"1.5 1 256 D Rx 1 7", "data t=1.5 ch=1 id=256 dlc=1 data=7"},
      {"1.5 1 256 Rx 1 7", "failed"},  // "1" is the fifth token, so DLC 7 wants seven bytes
      {"1.5 1 256 Tx D 1 7", "failed"},
      {"1.5 1 256 Tx D 1 1", "failed"},
      {"1.5 1 256 Rx d 1 1", "failed"},
      {"1.5 1 256 Rx DLC 1 7", "failed"},
      {"1.5 1 256 Rx \xD9\xA3 1 7", "failed"},
      {"1.5 1 256 Rx 12345678901234567 1 7", "failed"},
      // Time, channel and id.
      {"1 1 256 Rx D 0", "failed"},
      {"1 1 256 Rx D 1 1", "failed"},
      {".5 1 256 Rx D 0", "failed"},
      {"1.5e3 1 256 Rx D 0", "failed"},
      {"1.5. 1 256 Rx D 0", "failed"},
      {"-1.5 1 256 Rx D 0", "failed"},
      {"\xD9\xA1.5 1 256 Rx D 0", "failed"},
      {"1.5 1. 256 Rx D 0", "failed"},
      {"1.5 1.0 256 Rx D 0", "failed"},
      {"1.5 1.0 256 Rx D 1 1", "failed"},
      {"1.5 1 256. Rx D 0", "failed"},
      {"1.5 1 256.0 Rx D 0", "failed"},
      {"1.5 1 25A Rx D 1 1", "failed"},
      {"1.5 1 256x Rx D 1 1", "failed"},
      {"1.5 1 Rx 256 D 1 1", "failed"},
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
      {"1.5 1 256 Rx D 3 1 2\r", "failed"},
      {"1.5 1 256 Rx D 3 1 2", "failed"},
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

TEST(asc_line, long_data_frame_lines_read_like_short_ones) {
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

TEST(asc_line, error_frame_lines_and_the_ecc_digits) {
  const LineCase cases[] = {
      {"   1.500000 2  Errorframe ECC: 10110\r", "error t=1.5 ch=2 ecc=22"},
      {"1.5 2 Errorframe ECC: 10110\r", "error t=1.5 ch=2 ecc=22"},
      {"1.5 2 Errorframe ECC:10110", "error t=1.5 ch=2 ecc=22"},
      {"1.5 2 Errorframe ECC: 13", "error t=1.5 ch=2 ecc=3"},
      {"1.5 2 Errorframe ECC: 30", "error t=1.5 ch=2 ecc=6"},
      {"1.5 2 Errorframe ECC: 7", "error t=1.5 ch=2 ecc=7"},
      {"1.5 2 Errorframe ECC: 9", "error t=1.5 ch=2 ecc=9"},
      {"1.5 2 Errorframe ECC: 12", "error t=1.5 ch=2 ecc=2"},
      {"1.5 2 Errorframe ECC: 11111111", "error t=1.5 ch=2 ecc=255"},
      {"1.5 258 Errorframe ECC: 0", "error t=1.5 ch=2 ecc=0"},
      {"1.5 2 Errorframe ECC: 90000000", "error t=1.5 ch=2 ecc=128"},  // 9 << 7, cut to 8 bits
      {"1.5 2 Errorframe ECC: 100000000", "error t=1.5 ch=2 ecc=1"},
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
      {"1.5 2 Errorframe ECC: x", "failed"},
      {"1.5 Errorframe ECC: 1", "failed"},
      {"1 2 Errorframe ECC: 1", "failed"},
      {"1.5 2 3 Errorframe ECC: 1", "failed"},
      {"1.5 2 Rx Errorframe ECC: 1", "failed"},
      {"1.5 2 D 1", "failed"},
  };
  expect_lines(std::begin(cases), std::end(cases));
}

TEST(asc_line, lines_that_are_not_frames_fail) {
  const LineCase cases[] = {
      {"", "failed"},
      {" \t\f", "failed"},
      {"   \t", "failed"},
      {"\r", "failed"},
      {"date Wed Jun 12 03:14:15 pm 2024\r", "failed"},
      {"base dec  timestamps absolute\r", "failed"},
      {"internal events logged\r", "failed"},
      {"// version 9.0.0\r", "failed"},
      {"// a comment", "failed"},
      {"Begin Triggerblock Wed Jun 12 03:14:15 pm 2024\r", "failed"},
      {"   0.000000 Start of measurement\r", "failed"},
      {"   1.000000 1  100             Tx   d 2 01 02\r", "failed"},
      {"   1.000000 1  1A0             Rx   d 2 01 02\r", "failed"},
      {"   1.000000 CANFD   1 Rx 100 1 0 8 8 01 02 03 04 05 06 07 08\r", "failed"},
      {"End TriggerBlock\r", "failed"},
  };
  expect_lines(std::begin(cases), std::end(cases));
}

// The line forms applied token by token through the public lexer, the slow and obvious way; the
// line parser's quick paths must always come to the same result.
libquon::asc::Line reference_line(std::string_view text) {
  libquon::asc::Line line;
  auto lexer = libquon::asc::make_lexer(text);
  auto next = [&] { return libquon::asc::next_token(lexer); };
  auto is = [](const libquon::asc::Next& n, TokenKind kind) { return n.what == Lexed::token && n.token.kind == kind; };
  const auto time = next();
  if (!is(time, TokenKind::Float)) return line;
  const auto channel = next();
  if (!is(channel, TokenKind::Int)) return line;
  const auto third = next();
  if (is(third, TokenKind::Errorframe)) {
    const auto digits = next();
    if (!is(digits, TokenKind::Int)) return line;
    uint8_t ecc = 0;
    unsigned i = 0;
    for (uint32_t v = digits.token.int_value; v != 0; v /= 10, ++i) ecc |= static_cast<uint8_t>((v % 10) << (i % 8));
    line.kind = LineKind::error_frame;
    line.error_frame = {time.token.float_value, static_cast<uint8_t>(channel.token.int_value), ecc};
    return line;
  }
  if (!is(third, TokenKind::Int)) return line;
  if (next().what != Lexed::token || next().what != Lexed::token) return line;
  const auto dlc = next();
  if (!is(dlc, TokenKind::Int) || static_cast<uint8_t>(dlc.token.int_value) > 8) return line;
  uint64_t data = 0;
  for (unsigned i = 0; i < static_cast<uint8_t>(dlc.token.int_value); ++i) {
    const auto byte = next();
    if (!is(byte, TokenKind::Int)) return line;
    data |= static_cast<uint64_t>(static_cast<uint8_t>(byte.token.int_value)) << (8 * i);
  }
  line.kind = LineKind::data_frame;
  line.frame = {time.token.float_value, data, third.token.int_value, static_cast<uint8_t>(channel.token.int_value),
                static_cast<uint8_t>(dlc.token.int_value)};
  return line;
}

// Lines like a logger's, then bent at random: bytes that end runs (".", CR, VT, letters), blanks of
// every kind, non-ASCII digits and other UTF-8, long numbers and long blank runs. Each line is read
// alone and inside a buffer whose next bytes are digits, which must never be taken.
TEST(asc_line, agrees_with_the_token_by_token_reading_on_bent_lines) {
  const std::string_view shapes[] = {
      "   0.000462 1  141             Rx   D 8 160 200  83 110  98 111 160 163\r",
      "1234.567890 2  2365587472      Rx   D 3 1 2 3\r",
      "   1.5 1 256 Rx D 0\r",
      "  12.000001 1  Errorframe ECC: 10110\r",
      "0.1 1 2 Rx D 8 1 2 3 4 5 6 7 8",
      "1.5 1 256 Rx D 1 0000000000000300\r",
      "12345678.12345678 0000000000000257 0000000000000256 Rx D 8 4294967295 0000000000000001 300 4 5 6 7 8\r",
  };
  const std::string_view pieces[] = {".", " ", "\t", "\f", "\r", "\v", "\n", "x", "R", "Rx", "D", "E", "e", "-", "0",
                                     "9", "12", "00000000000000001", "4294967296", "99999999.999999999",
                                     "\xD9\xA3", "\xD9", "\xC3\xA9", "\xEF\xBC\x91", "\xFF",
                                     "                                        "};
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200000; ++round) {
    std::string line(shapes[rng() % std::size(shapes)]);
    if (rng() % 2 == 0) line.insert(0, rng() % 80, ' ');  // moves every token across word bounds
    const int edits = static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !line.empty(); ++e) {
      const size_t at = rng() % (line.size() + 1);
      const std::string_view piece = pieces[rng() % std::size(pieces)];
      switch (rng() % 4) {
        case 0: line.insert(at, piece); break;
        case 1: line.replace(std::min(at, line.size() - 1), 1, piece); break;
        case 2: line.erase(std::min(at, line.size() - 1), 1 + rng() % 3); break;
        default: line.resize(at); break;
      }
    }
    if (line.find('\n') != std::string::npos) line.resize(line.find('\n'));
    SCOPED_TRACE(fmt::format("{:?}", line));
    const std::string want = describe_line(reference_line(line));
    ASSERT_EQ(describe_line(libquon::asc::parse_line(line)), want);
    const std::string buffer = line + "\n123456789 1.5 77 " + std::string(80, '7');
    ASSERT_EQ(describe_line(libquon::asc::parse_line(std::string_view(buffer).substr(0, line.size()),
                                               buffer.data() + buffer.size())),
              want);
    // Found in the same pass: the line ends at its LF, or at the end of the buffer without one.
    const char* line_end = nullptr;
    ASSERT_EQ(describe_line(libquon::asc::parse_next_line(buffer.data(), buffer.data() + buffer.size(), line_end)), want);
    ASSERT_EQ(line_end - buffer.data(), static_cast<ptrdiff_t>(line.size()));
    ASSERT_EQ(describe_line(libquon::asc::parse_next_line(line.data(), line.data() + line.size(), line_end)), want);
    ASSERT_EQ(line_end, line.data() + line.size());
  }
}

}  // namespace
