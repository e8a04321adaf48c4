#include "libquon/src/asc.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <system_error>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace libquon::asc {

namespace {

// What the first byte of a token selects.
enum ByteClass : uint8_t { c_error, c_blank, c_digit, c_r, c_d, c_e, c_high };

// PERF: one table look-up picks the rule, in place of a ladder of comparisons.
constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> t{};
  for (auto& c : t) c = c_error;
  t[' '] = t['\t'] = t['\n'] = t['\f'] = c_blank;  // CR and VT are not blanks
  for (int c = '0'; c <= '9'; ++c) t[c] = c_digit;
  t['R'] = c_r;
  t['D'] = c_d;
  t['E'] = c_e;
  for (int c = 0x80; c < 0x100; ++c) t[c] = c_high;  // may start a non-ASCII decimal digit
  return t;
}();

inline bool is_ascii_digit(uint8_t c) { return static_cast<uint8_t>(c - '0') < 10; }

// The UTF-8 forms of every non-ASCII decimal digit and of their proper prefixes, so that a run can
// take such a digit and a broken-off sequence can be cut where it stopped looking like one.
struct DigitTables {
  std::array<bool, 256> lead{};
  std::vector<uint64_t> full;      // key: length << 32 | bytes, big-endian
  std::vector<uint64_t> prefixes;  // proper prefixes, same keys
};

uint64_t key_of(const uint8_t* bytes, size_t length) {
  uint64_t packed = 0;
  for (size_t i = 0; i < length; ++i) packed = packed << 8 | bytes[i];
  return static_cast<uint64_t>(length) << 32 | packed;
}

const DigitTables& digit_tables() {
  static const DigitTables tables = [] {
    DigitTables t;
    u_enumCharTypes(
        [](const void* context, UChar32 start, UChar32 limit, UCharCategory type) -> UBool {
          if (type != U_DECIMAL_DIGIT_NUMBER) return true;
          auto& t = *static_cast<DigitTables*>(const_cast<void*>(context));
          for (UChar32 c = std::max<UChar32>(start, 0x80); c < limit; ++c) {
            uint8_t bytes[4];
            int32_t n = 0;
            U8_APPEND_UNSAFE(bytes, n, c);
            t.lead[bytes[0]] = true;
            t.full.push_back(key_of(bytes, static_cast<size_t>(n)));
            for (int32_t k = 1; k < n; ++k) t.prefixes.push_back(key_of(bytes, static_cast<size_t>(k)));
          }
          return true;
        },
        &t);
    std::ranges::sort(t.full);
    std::ranges::sort(t.prefixes);
    return t;
  }();
  return tables;
}

struct DigitMatch {
  size_t length = 0;  // bytes of the whole digit, or of the longest prefix that could still be one
  bool complete = false;
};

// Whether a non-ASCII decimal digit starts at p. Only reached for bytes >= 0x80, which are rare.
DigitMatch unicode_digit(const uint8_t* p, const uint8_t* end) {
  const auto& t = digit_tables();
  if (!t.lead[*p]) return {};
  size_t matched = 0;
  for (size_t k = 1; k <= 4 && p + k <= end; ++k) {
    const uint64_t key = key_of(p, k);
    if (std::ranges::binary_search(t.full, key)) return {k, true};
    if (!std::ranges::binary_search(t.prefixes, key)) break;
    matched = k;
  }
  return {matched, false};
}

// Moves p over a run of digits; clears ascii when a non-ASCII digit is taken.
inline void scan_digits(const uint8_t*& p, const uint8_t* end, bool& ascii) {
  for (;;) {
    while (p < end && is_ascii_digit(*p)) ++p;  // PERF: the common case, a tight loop
    if (p < end && *p >= 0x80) [[unlikely]] {
      const auto m = unicode_digit(p, end);
      if (m.complete) {
        p += m.length;
        ascii = false;
        continue;
      }
    }
    return;
  }
}

inline bool digit_at(const uint8_t* p, const uint8_t* end) {
  if (p >= end) return false;
  if (is_ascii_digit(*p)) return true;
  return *p >= 0x80 && unicode_digit(p, end).complete;
}

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Digits "." digits, all ASCII, to the nearest double.
double convert_float(const uint8_t* begin, const uint8_t* dot, const uint8_t* end) {
  const size_t fraction_digits = static_cast<size_t>(end - dot - 1);
  const size_t digits = static_cast<size_t>(end - begin - 1);
  if (digits <= 19 && fraction_digits <= 22) {
    // PERF: Clinger's fast path. An integer mantissa below 2^53 and a power of ten up to 1e22 are
    // both exact doubles, so one IEEE division gives the correctly rounded result.
    uint64_t mantissa = 0;
    for (const uint8_t* p = begin; p < end; ++p) {
      if (p != dot) mantissa = mantissa * 10 + (*p - '0');
    }
    if (mantissa <= (uint64_t{1} << 53)) return static_cast<double>(mantissa) / kPow10[fraction_digits];
  }
  double value = 0.0;
  const auto* first = reinterpret_cast<const char*>(begin);
  const auto [ptr, ec] = std::from_chars(first, reinterpret_cast<const char*>(end), value,
                                         std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the double range: the nearest double is infinity, or 0 for a text below the least
    // subnormal (only possible when every digit before the full stop is 0).
    const bool whole_part = std::any_of(begin, dot, [](uint8_t c) { return c != '0'; });
    return whole_part ? __builtin_inf() : 0.0;
  }
  return value;
}

Next token_of(Lexer& lexer, const uint8_t* begin, const uint8_t* end, Token token) {
  lexer.position = reinterpret_cast<const char*>(end);
  return {Lexed::token, token, reinterpret_cast<const char*>(begin), lexer.position};
}

Next error_of(Lexer& lexer, const uint8_t* begin, const uint8_t* end) {
  lexer.position = reinterpret_cast<const char*>(end);
  return {Lexed::error, {}, reinterpret_cast<const char*>(begin), lexer.position};
}

Next lex_number(Lexer& lexer, const uint8_t* start, const uint8_t* end) {
  const uint8_t* p = start;
  bool ascii = true;
  scan_digits(p, end, ascii);
  const uint8_t* dot = nullptr;
  if (p < end && *p == '.' && digit_at(p + 1, end)) {
    dot = p;
    ++p;
    scan_digits(p, end, ascii);
  }
  // The conversions take ASCII digits only: any other digit spoils the whole run.
  if (!ascii) [[unlikely]] return error_of(lexer, start, p);
  if (dot != nullptr) {
    Token t{TokenKind::Float, 0, convert_float(start, dot, p)};
    return token_of(lexer, start, p, t);
  }
  if (p - start > 16) [[unlikely]] return error_of(lexer, start, p);
  uint64_t value = 0;
  for (const uint8_t* q = start; q < p; ++q) value = value * 10 + (*q - '0');  // 16 digits fit
  if (value > 0xFFFFFFFFu) [[unlikely]] return error_of(lexer, start, p);
  return token_of(lexer, start, p, Token{TokenKind::Int, static_cast<uint32_t>(value), 0.0});
}

}  // namespace

Next next_token(Lexer& lexer) {
  const auto* p = reinterpret_cast<const uint8_t*>(lexer.position);
  const auto* end = reinterpret_cast<const uint8_t*>(lexer.end);
  while (p < end && kClass[*p] == c_blank) ++p;
  if (p == end) {
    lexer.position = lexer.end;
    return {Lexed::end, {}, lexer.end, lexer.end};
  }
  switch (kClass[*p]) {
    case c_digit:
      return lex_number(lexer, p, end);
    case c_r:
      if (p + 1 < end && p[1] == 'x') return token_of(lexer, p, p + 2, Token{TokenKind::Rx});
      return error_of(lexer, p, p + 1);
    case c_d:
      return token_of(lexer, p, p + 1, Token{TokenKind::D});
    case c_e: {
      static constexpr std::string_view kWord = "Errorframe ECC:";
      size_t n = 1;
      while (n < kWord.size() && p + n < end && p[n] == static_cast<uint8_t>(kWord[n])) ++n;
      if (n == kWord.size()) return token_of(lexer, p, p + n, Token{TokenKind::Errorframe});
      return error_of(lexer, p, p + n);
    }
    case c_high: {
      const auto m = unicode_digit(p, end);
      if (m.complete) return lex_number(lexer, p, end);
      return error_of(lexer, p, p + std::max<size_t>(m.length, 1));
    }
    default:
      return error_of(lexer, p, p + 1);
  }
}

namespace {

inline bool next_int(Lexer& lexer, uint32_t& value) {
  const Next n = next_token(lexer);
  if (n.what != Lexed::token || n.token.kind != TokenKind::Int) return false;
  value = n.token.int_value;
  return true;
}

// The ECC byte: digit i of the value (i = 0 for the last digit) lands at bit i mod 8.
uint8_t ecc_byte(uint32_t digits) {
  uint8_t ecc = 0;
  for (unsigned i = 0; digits != 0; ++i, digits /= 10) {
    ecc |= static_cast<uint8_t>((digits % 10) << (i % 8));
  }
  return ecc;
}

}  // namespace

Line parse_line(std::string_view text) {
  Line line;
  Lexer lexer = make_lexer(text);
  const Next time = next_token(lexer);
  if (time.what != Lexed::token || time.token.kind != TokenKind::Float) return line;
  uint32_t channel = 0;
  if (!next_int(lexer, channel)) return line;
  const Next third = next_token(lexer);
  if (third.what != Lexed::token) return line;

  if (third.token.kind == TokenKind::Int) {
    // Data frame: the direction and the frame type may be any tokens.
    if (next_token(lexer).what != Lexed::token) return line;
    if (next_token(lexer).what != Lexed::token) return line;
    uint32_t dlc_value = 0;
    if (!next_int(lexer, dlc_value)) return line;
    const auto dlc = static_cast<uint8_t>(dlc_value);
    if (dlc > 8) return line;
    uint64_t data = 0;
    for (unsigned i = 0; i < dlc; ++i) {
      uint32_t byte = 0;
      if (!next_int(lexer, byte)) return line;
      data |= static_cast<uint64_t>(static_cast<uint8_t>(byte)) << (8 * i);
    }
    line.kind = LineKind::data_frame;
    line.frame = CanFrame{time.token.float_value, data, third.token.int_value, static_cast<uint8_t>(channel), dlc};
    return line;
  }

  if (third.token.kind == TokenKind::Errorframe) {
    uint32_t digits = 0;
    if (!next_int(lexer, digits)) return line;
    line.kind = LineKind::error_frame;
    line.error_frame = ErrorFrame{time.token.float_value, static_cast<uint8_t>(channel), ecc_byte(digits)};
  }
  return line;
}

}  // namespace libquon::asc
