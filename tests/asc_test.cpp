#include "libquon/src/asc.hpp"

#include <bit>
#include <random>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using libquon::asc::LineKind;
using libquon::asc::Lexed;
using libquon::asc::TokenKind;

std::string lex_all(std::string_view input) { return quon_test::lex_all(input, {.max_tokens = 100, .check_spans = false}); }

TEST(asc_lexer, cuts_inputs_into_tokens_and_errors) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\f ", ""},
      {"  12.5", "F12.5"},
      {"12.5.6", "F12.5 !1 I6"},
      {"12.", "I12 !1"},
      {"12.a", "I12 !1 !1"},
      {"0012", "I12"},
      {"4294967295", "I4294967295"},
      {"4294967296", "!10"},
      {"0000000000000042", "I42"},    // sixteen characters convert
      {"00000000000000042", "!17"},   // seventeen do not
      {"99999999999999999999", "!20"},
      {"1e5", "I1 !1 I5"},
      {"-7", "!1 I7"},
      {"+7", "!1 I7"},
      {"100Rx", "I100 Rx"},
      {"Rx D", "Rx D"},
      {"Rxy", "Rx !1"},
      {"DLC", "D !1 !1"},
      {"rx RX d Tx", "!1 !1 !1 !1 !1 !1 !1"},
      {"Errorframe ECC:", "EF"},
      {"Errorframe ECC:10", "EF I10"},
      {"Errorframe  ECC:", "!11 !1 !1 !1 !1"},
      {"ErrorFrame", "!5 !1 !1 !1 !1 !1"},
      {"Err", "!3"},
      {"1.5\r\n", "F1.5 !1"},
      {"1\x0B" "2", "I1 !1 I2"},
      {"caf\xC3\xA9", "!1 !1 !1 !1 !1"},
      {"0.000001", "F1e-06"},
      {"1234567.123456", "F1234567.123456"},
      // Non-ASCII decimal digits (Arabic-Indic three, Devanagari four) lengthen the run and spoil it.
      {"\xD9\xA3", "!2"},
      {"12\xD9\xA3" "4 5", "!5 I5"},
      {"1.\xD9\xA3", "!4"},
      {"\xE0\xA5\xAA" "7", "!4"},
      // A sequence that starts like a digit and breaks off is an error over what matched.
      {"\xD9" "A", "!1 !1"},
      {"\xE0\xA5" "A", "!2 !1"},
      {"12\xD9" "A", "I12 !1 !1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(lex_all(c.input), c.want);
  }
}

TEST(asc_lexer, converts_floats_correctly_rounded) {
  struct Case {
    std::string_view input;
    double want;
  };
  const Case cases[] = {
      {"0.1", 0.1},
      {"12.345678", 12.345678},
      {"9007199254740993.0", 9007199254740992.0},  // ties to even past 2^53
      {"0.30000000000000002", 0.30000000000000004},
      {"0.30000000000000001", 0.3},
      {"123456789012345678901234567890.5", 123456789012345678901234567890.5},
      {"1797693134862315708145274237317043567981" "0000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000" "0000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000" "0000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000" "0000000000000000000000000000000000000000"
       "0000000000.0",
       __builtin_inf()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto lexer = libquon::asc::make_lexer(c.input);
    const auto n = libquon::asc::next_token(lexer);
    ASSERT_EQ(n.what, Lexed::token);
    ASSERT_EQ(n.token.kind, TokenKind::Float);
    EXPECT_EQ(n.token.float_value, c.want);
    EXPECT_EQ(n.end, c.input.data() + c.input.size());
  }
}

// A line's outcome, one word: "data t=<time> ch=<channel> id=<id> dlc=<dlc> data=<hex>",
// "error t=<time> ch=<channel> ecc=<ecc>" or "failed".
std::string describe(std::string_view text) {
  return quon_test::describe_line(libquon::asc::parse_line(text));
}

TEST(asc_line, reads_data_and_error_frames_and_rejects_the_rest) {
  struct Case {
    std::string_view line;
    std::string_view want;
  };
  const Case cases[] = {
      {"1.5 1 256 Rx D 8 1 2 3 4 5 6 7 8", "data t=1.5 ch=1 id=256 dlc=8 data=807060504030201"},
      {"   0.012345 1  1100            Rx   D 3 1 2 3\r", "data t=0.012345 ch=1 id=1100 dlc=3 data=30201"},
      {"1.5 1 256 Rx D 0\r", "data t=1.5 ch=1 id=256 dlc=0 data=0"},
      {"1.5 1 256 Rx D 0 junk \xFF", "data t=1.5 ch=1 id=256 dlc=0 data=0"},
      {"1.5 1 256 Rx D 2 1 2 Length = 0\r", "data t=1.5 ch=1 id=256 dlc=2 data=201"},
      {"1.5 1 256 Rx D 1 300", "data t=1.5 ch=1 id=256 dlc=1 data=2c"},
      {"1.5 257 256 Rx D 1 1", "data t=1.5 ch=1 id=256 dlc=1 data=1"},
      {"1.5 1 256 Rx D 264 1 2 3 4 5 6 7 8", "data t=1.5 ch=1 id=256 dlc=8 data=807060504030201"},
      {"1.5 1 256 Rx D 256 9", "data t=1.5 ch=1 id=256 dlc=0 data=0"},
      {"1.5 1 2147483904 Rx D 1 1", "data t=1.5 ch=1 id=2147483904 dlc=1 data=1"},
      {"1.5 1 256 1 2 1 7", "data t=1.5 ch=1 id=256 dlc=1 data=7"},
      {"1.5 1 256 D Rx 1 7", "data t=1.5 ch=1 id=256 dlc=1 data=7"},
      {"1.5 1 256 Rx D 9 1 2 3 4 5 6 7 8 9", "failed"},
      {"1.5 1 256 Rx D 2 1 2.5", "failed"},
      {"1.5 1 256 Rx D 3 1 2\r", "failed"},
      {"1.5 1 256 Rx D 3 1 2", "failed"},
      {"1.5 1 256 Tx D 1 1", "failed"},
      {"1.5 1 256 Rx d 1 1", "failed"},
      {"1.5 1 25A Rx D 1 1", "failed"},
      {"1.5 1 256x Rx D 1 1", "failed"},
      {"1.5 1 Rx 256 D 1 1", "failed"},
      {"1 1 256 Rx D 1 1", "failed"},
      {"1.5 1.0 256 Rx D 1 1", "failed"},
      {"", "failed"},
      {"   \t", "failed"},
      {"\r", "failed"},
      {"date Wed Jun 12 03:14:15 pm 2024\r", "failed"},
      {"// a comment", "failed"},
      {"base dec  timestamps absolute\r", "failed"},
      {"1.5 2 Errorframe ECC: 10110\r", "error t=1.5 ch=2 ecc=22"},
      {"1.5 258 Errorframe ECC: 0", "error t=1.5 ch=2 ecc=0"},
      {"1.5 2 Errorframe ECC: 12", "error t=1.5 ch=2 ecc=2"},
      {"1.5 2 Errorframe ECC: 100000000", "error t=1.5 ch=2 ecc=1"},
      {"1.5 2 Errorframe ECC: 11111111", "error t=1.5 ch=2 ecc=255"},
      {"1.5 2 Errorframe ECC: 9", "error t=1.5 ch=2 ecc=9"},
      {"1.5 2 Errorframe ECC:", "failed"},
      {"1.5 2 Errorframe ECC: x", "failed"},
      {"1.5 2 ErrorFrame ECC: 1", "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(describe(c.line), c.want);
  }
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

std::string outcome(const libquon::asc::Line& line) {
  switch (line.kind) {
    case LineKind::data_frame:
      return fmt::format("data t={:#x} ch={} id={} dlc={} data={:x}", std::bit_cast<uint64_t>(line.frame.time),
                         line.frame.channel, line.frame.id, line.frame.dlc, line.frame.data);
    case LineKind::error_frame:
      return fmt::format("error t={:#x} ch={} ecc={}", std::bit_cast<uint64_t>(line.error_frame.time),
                         line.error_frame.channel, line.error_frame.ecc);
    case LineKind::failed:
      break;
  }
  return "failed";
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
    const std::string want = outcome(reference_line(line));
    ASSERT_EQ(outcome(libquon::asc::parse_line(line)), want);
    const std::string buffer = line + "\n123456789 1.5 77 " + std::string(80, '7');
    ASSERT_EQ(outcome(libquon::asc::parse_line(std::string_view(buffer).substr(0, line.size()),
                                               buffer.data() + buffer.size())),
              want);
    // Found in the same pass: the line ends at its LF, or at the end of the buffer without one.
    const char* line_end = nullptr;
    ASSERT_EQ(outcome(libquon::asc::parse_next_line(buffer.data(), buffer.data() + buffer.size(), line_end)), want);
    ASSERT_EQ(line_end - buffer.data(), static_cast<ptrdiff_t>(line.size()));
    ASSERT_EQ(outcome(libquon::asc::parse_next_line(line.data(), line.data() + line.size(), line_end)), want);
    ASSERT_EQ(line_end, line.data() + line.size());
  }
}

}  // namespace
