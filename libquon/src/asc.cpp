#include "libquon/src/asc.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <system_error>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// ---- Word-at-a-time scanning --------------------------------------------------------------------
//
// PERF: runs of blanks and digits have unpredictable lengths (1 to 4 bytes mostly), so a byte loop
// mispredicts its exit once per run. Eight bytes are classified at once instead and the run's end
// is found with a count of trailing zeros. Words are read only within the caller's readable range;
// bytes past the logical end are looked at but never taken.

static_assert(std::endian::native == std::endian::little, "the word tricks assume little-endian loads");

constexpr uint64_t kOnes = 0x0101010101010101u;
constexpr uint64_t kHigh = 0x8080808080808080u;
constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Fu;

inline uint64_t load8(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// 0x80 in each byte that is zero, exactly (no borrow from neighbours).
inline uint64_t zero_bytes(uint64_t x) { return ~(((x & kLow7) + kLow7) | x | kLow7); }

inline uint64_t blank_bytes(uint64_t w) {
  return zero_bytes(w ^ (kOnes * ' ')) | zero_bytes(w ^ (kOnes * '\t')) | zero_bytes(w ^ (kOnes * '\n')) |
         zero_bytes(w ^ (kOnes * '\f'));
}

// 0x80 in each byte '0'..'9': at least 0x30 and below 0x3A, computed on 7 bits so nothing carries.
inline uint64_t digit_bytes(uint64_t w) {
  const uint64_t low = w & kLow7;
  return (low + kOnes * 0x50) & ~(low + kOnes * 0x46) & ~w & kHigh;
}

inline const uint8_t* skip_blanks(const uint8_t* p, const uint8_t* end, const uint8_t* readable) {
  while (readable - p >= 8) {
    const uint64_t other = ~blank_bytes(load8(p)) & kHigh;
    if (other != 0) return p + (std::countr_zero(other) >> 3);
    p += 8;
  }
  while (p < end && kClass[*p] == c_blank) ++p;
  return p;
}

// The end of the ASCII digit run at p, never past end.
inline const uint8_t* ascii_digits_end(const uint8_t* p, const uint8_t* end, const uint8_t* readable) {
  while (readable - p >= 8) {
    const uint64_t other = ~digit_bytes(load8(p)) & kHigh;
    if (other != 0) return std::min(p + (std::countr_zero(other) >> 3), end);
    p += 8;
    if (p >= end) return end;
  }
  while (p < end && is_ascii_digit(*p)) ++p;
  return p;
}

// The value of 1 to 8 ASCII digits at p.
inline uint64_t digits_value(const uint8_t* p, size_t length, const uint8_t* readable) {
  if (readable - p >= 8 && length <= 8) {
    // PERF: all digits in three multiplications. The digits go to the top bytes, so the bytes
    // below are leading zeros; pairs, then quads, then the eight are combined.
    uint64_t w = (load8(p) - kOnes * '0') << (8 * (8 - length));
    w = w * 10 + (w >> 8);
    w = (((w & 0x000000FF000000FFu) * 0x000F424000000064u) + (((w >> 16) & 0x000000FF000000FFu) * 0x0000271000000001u)) >> 32;
    return w;
  }
  uint64_t value = 0;
  for (size_t i = 0; i < length; ++i) value = value * 10 + (p[i] - '0');
  return value;
}

// Moves p over a run of digits; clears ascii when a non-ASCII digit is taken.
inline void scan_digits(const uint8_t*& p, const uint8_t* end, const uint8_t* readable, bool& ascii) {
  for (;;) {
    p = ascii_digits_end(p, end, readable);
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
constexpr uint64_t kPow10Int[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// Digits "." digits, all ASCII, to the nearest double.
[[gnu::noinline]] double convert_float_slow(const uint8_t* begin, const uint8_t* dot, const uint8_t* end) {
  const size_t fraction_digits = static_cast<size_t>(end - dot - 1);
  const size_t digits = static_cast<size_t>(end - begin - 1);
  if (digits <= 19 && fraction_digits <= 22) {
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

inline double convert_float(const uint8_t* begin, const uint8_t* dot, const uint8_t* end, const uint8_t* readable) {
  const auto whole = static_cast<size_t>(dot - begin);
  const auto fraction = static_cast<size_t>(end - dot - 1);
  if (whole <= 8 && fraction <= 8) {
    // PERF: Clinger's fast path. An integer mantissa up to 2^53 and a power of ten up to 1e22 are
    // both exact doubles, so one IEEE division gives the correctly rounded result.
    const uint64_t mantissa = digits_value(begin, whole, readable) * kPow10Int[fraction] +
                              digits_value(dot + 1, fraction, readable);
    if (mantissa <= (uint64_t{1} << 53)) return static_cast<double>(mantissa) / kPow10[fraction];
  }
  return convert_float_slow(begin, dot, end);
}

inline Next token_of(Lexer& lexer, const uint8_t* begin, const uint8_t* end, Token token) {
  lexer.position = reinterpret_cast<const char*>(end);
  return {Lexed::token, token, reinterpret_cast<const char*>(begin), lexer.position};
}

inline Next error_of(Lexer& lexer, const uint8_t* begin, const uint8_t* end) {
  lexer.position = reinterpret_cast<const char*>(end);
  return {Lexed::error, {}, reinterpret_cast<const char*>(begin), lexer.position};
}

inline Next lex_number(Lexer& lexer, const uint8_t* start, const uint8_t* end, const uint8_t* readable) {
  const uint8_t* p = start;
  bool ascii = true;
  scan_digits(p, end, readable, ascii);
  const uint8_t* dot = nullptr;
  if (p < end && *p == '.' && digit_at(p + 1, end)) {
    dot = p;
    ++p;
    scan_digits(p, end, readable, ascii);
  }
  // The conversions take ASCII digits only: any other digit spoils the whole run.
  if (!ascii) [[unlikely]] return error_of(lexer, start, p);
  if (dot != nullptr) return token_of(lexer, start, p, Token{TokenKind::Float, 0, convert_float(start, dot, p, readable)});
  const auto length = static_cast<size_t>(p - start);
  if (length > 16) [[unlikely]] return error_of(lexer, start, p);
  const uint64_t value = length <= 8 ? digits_value(start, length, readable)
                                     : digits_value(start, length - 8, readable) * kPow10Int[8] +
                                           digits_value(p - 8, 8, readable);
  if (value > 0xFFFFFFFFu) [[unlikely]] return error_of(lexer, start, p);
  return token_of(lexer, start, p, Token{TokenKind::Int, static_cast<uint32_t>(value), 0.0});
}

[[gnu::always_inline]] inline Next lex(Lexer& lexer) {
  const auto* end = reinterpret_cast<const uint8_t*>(lexer.end);
  const auto* readable = reinterpret_cast<const uint8_t*>(lexer.readable);
  const auto* p = skip_blanks(reinterpret_cast<const uint8_t*>(lexer.position), end, readable);
  if (p >= end) {
    lexer.position = lexer.end;
    return {Lexed::end, {}, lexer.end, lexer.end};
  }
  switch (kClass[*p]) {
    case c_digit:
      return lex_number(lexer, p, end, readable);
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
      if (m.complete) return lex_number(lexer, p, end, readable);
      return error_of(lexer, p, p + std::max<size_t>(m.length, 1));
    }
    default:
      return error_of(lexer, p, p + 1);
  }
}

}  // namespace

Next next_token(Lexer& lexer) { return lex(lexer); }

namespace {

// ---- Line forms --------------------------------------------------------------------------------
//
// PERF: the line forms know which token they want next. When the bytes at the position are a
// plain ASCII number (or Rx, or D) the token is taken on the spot; anything else goes through the
// full lexer, which gives the same token, so the two paths never disagree.

inline const uint8_t* bytes_of(const char* p) { return reinterpret_cast<const uint8_t*>(p); }
inline const char* chars_of(const uint8_t* p) { return reinterpret_cast<const char*>(p); }

[[gnu::noinline]] Next lex_slow(Lexer& lexer) { return lex(lexer); }

// Moves the position past blanks and returns it.
inline const uint8_t* skip_to_token(Lexer& lexer) {
  const auto* end = bytes_of(lexer.end);
  const uint8_t* p = skip_blanks(bytes_of(lexer.position), end, bytes_of(lexer.readable));
  if (p >= end) p = end;
  lexer.position = chars_of(p);
  return p;
}

// Whether the token after the blanks is a short ASCII Int, and its value.
inline bool quick_int(Lexer& lexer, uint32_t& value) {
  const auto* end = bytes_of(lexer.end);
  const auto* readable = bytes_of(lexer.readable);
  const uint8_t* p = skip_to_token(lexer);
  if (p < end && is_ascii_digit(*p)) [[likely]] {
    const uint8_t* q = ascii_digits_end(p, end, readable);
    // A following full stop may make a Float and a byte >= 0x80 may be a non-ASCII digit.
    if ((q == end || (*q != '.' && *q < 0x80)) && q - p <= 8) [[likely]] {
      value = static_cast<uint32_t>(digits_value(p, static_cast<size_t>(q - p), readable));
      lexer.position = chars_of(q);
      return true;
    }
  }
  return false;
}

inline bool take_int(Lexer& lexer, uint32_t& value) {
  if (quick_int(lexer, value)) [[likely]] return true;
  const Next n = lex_slow(lexer);
  if (n.what != Lexed::token || n.token.kind != TokenKind::Int) return false;
  value = n.token.int_value;
  return true;
}

inline bool take_float(Lexer& lexer, double& value) {
  const auto* end = bytes_of(lexer.end);
  const auto* readable = bytes_of(lexer.readable);
  const uint8_t* p = skip_to_token(lexer);
  if (p < end && is_ascii_digit(*p)) [[likely]] {
    const uint8_t* dot = ascii_digits_end(p, end, readable);
    if (dot + 1 < end && *dot == '.' && is_ascii_digit(dot[1])) [[likely]] {
      const uint8_t* q = ascii_digits_end(dot + 1, end, readable);
      if (q == end || *q < 0x80) [[likely]] {
        value = convert_float(p, dot, q, readable);
        lexer.position = chars_of(q);
        return true;
      }
    }
  }
  const Next n = lex_slow(lexer);
  if (n.what != Lexed::token || n.token.kind != TokenKind::Float) return false;
  value = n.token.float_value;
  return true;
}

// Any token at all (the direction and frame-type words of a data frame).
inline bool take_any(Lexer& lexer) {
  const auto* end = bytes_of(lexer.end);
  const uint8_t* p = skip_to_token(lexer);
  if (p < end && *p == 'D') [[likely]] {
    lexer.position = chars_of(p + 1);
    return true;
  }
  if (p + 1 < end && p[0] == 'R' && p[1] == 'x') [[likely]] {
    lexer.position = chars_of(p + 2);
    return true;
  }
  return lex_slow(lexer).what == Lexed::token;
}

// The ECC byte: digit i of the value (i = 0 for the last digit) lands at bit i mod 8.
uint8_t ecc_byte(uint32_t digits) {
  uint8_t ecc = 0;
  for (unsigned i = 0; digits != 0; ++i, digits /= 10) {
    ecc |= static_cast<uint8_t>((digits % 10) << (i % 8));
  }
  return ecc;
}

// ---- The common line, decided in one pass ------------------------------------------------------
//
// PERF: almost every line of a real log is a data frame written with ASCII digits, single spaces
// or runs of them, "Rx" and "D". For such a line the token boundaries are found from two bit masks
// (which of 64 bytes are digits, which are blanks) made with a few vector compares, so each token
// costs a couple of bit scans instead of a byte loop with an unpredictable exit. Whenever the line
// holds anything else (an error frame, a letter, a full stop after an Int, a byte >= 0x80 that
// might be a non-ASCII digit, a number too long for the quick conversions, a line that fails) the
// pass gives up and the full lexer decides, so both paths always agree.

// A 64-byte view of the line: bit i of the masks tells about byte base[i]; bytes at and after the
// line end are neither digits nor blanks.
struct Window {
  const uint8_t* base = nullptr;   // where the window starts in the line
  const uint8_t* bytes = nullptr;  // the same 64 bytes, readable (the mapping or a padded copy)
  uint64_t digit = 0;
  uint64_t blank = 0;
  size_t length = 0;  // bytes of the line inside the window, at most 64
  bool holds_end = false;   // the line ends inside the window, at base + length
  bool stop_at_lf = false;  // the line ends at its first LF (its end is not known beforehand)
  alignas(16) uint8_t copy[64 + 8];  // for the last bytes of a chunk: no read beyond what is readable
};

inline void classify(Window& w) {
#if defined(__SSE2__)
  uint64_t digit = 0;
  uint64_t blank = 0;
  uint64_t lf = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w.bytes + 16 * k));
    lf |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('\n'))))) << (16 * k);
    const __m128i t = _mm_sub_epi8(x, _mm_set1_epi8('0'));
    const __m128i d = _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(9)), t);  // '0'..'9'
    const __m128i b = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\t'))),
                                   _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\f'))));
    digit |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(d))) << (16 * k);
    blank |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(b))) << (16 * k);
  }
#else
  uint64_t digit = 0;
  uint64_t blank = 0;
  uint64_t lf = 0;
  for (size_t i = 0; i < 64; ++i) {
    digit |= static_cast<uint64_t>(is_ascii_digit(w.bytes[i])) << i;
    blank |= static_cast<uint64_t>(kClass[w.bytes[i]] == c_blank) << i;
    lf |= static_cast<uint64_t>(w.bytes[i] == '\n') << i;
  }
#endif
  if (w.stop_at_lf && lf != 0) {
    const auto at = static_cast<size_t>(std::countr_zero(lf));
    if (at < w.length) {
      w.length = at;
      w.holds_end = true;
    }
  }
  const uint64_t inside = w.length >= 64 ? ~uint64_t{0} : (uint64_t{1} << w.length) - 1;
  w.digit = digit & inside;
  w.blank = blank & inside;
}

inline void load_window(Window& w, const uint8_t* base, const uint8_t* end, const uint8_t* readable) {
  w.base = base;
  w.length = static_cast<size_t>(std::min<ptrdiff_t>(end - base, 64));
  w.holds_end = end - base <= 64;
  if (readable - base >= 64 + 8) {  // the value loads read up to 8 bytes past a token's start
    w.bytes = base;
  } else {
    std::memset(w.copy, 0, sizeof w.copy);
    std::memcpy(w.copy, base, static_cast<size_t>(std::min<ptrdiff_t>(readable - base, 64)));
    w.bytes = w.copy;
  }
  classify(w);
}

// The longest token the pass takes is 18 bytes (8 digits "." 9 digits); a token that starts with
// fewer than this many bytes left in the window makes the window move up to it first.
constexpr size_t kTokenRoom = 24;

// Moves i to the next token's first byte; false at the end of the line.
inline bool seek(Window& w, size_t& i, const uint8_t* end, const uint8_t* readable) {
  for (;;) {
    if (i >= w.length) return false;  // only when the window holds the line's end
    const uint64_t rest = ~w.blank >> i;
    const size_t s = rest == 0 ? 64 : i + static_cast<size_t>(std::countr_zero(rest));
    if (s + kTokenRoom <= 64 || w.holds_end) {
      i = s;
      return s < w.length;
    }
    load_window(w, w.base + s, end, readable);
    i = 0;
  }
}

inline size_t digit_run(const Window& w, size_t s) {
  return static_cast<size_t>(std::countr_zero(~(w.digit >> s)));
}

// The value of 1 to 8 ASCII digits at p, with 8 bytes readable at p.
inline uint64_t swar_digits(const uint8_t* p, size_t length) {
  uint64_t w = (load8(p) - kOnes * '0') << (8 * (8 - length));
  w = w * 10 + (w >> 8);
  return (((w & 0x000000FF000000FFu) * 0x000F424000000064u) +
          (((w >> 16) & 0x000000FF000000FFu) * 0x0000271000000001u)) >> 32;
}

// An Int token at i (a digit is there): its value, and i moved past it; false when unsure.
inline bool plain_int(Window& w, size_t& i, uint32_t& value) {
  const size_t s = i;
  const size_t run = digit_run(w, s);
  const size_t e = s + run;
  // A full stop may make a Float and a byte >= 0x80 may be a non-ASCII digit that lengthens the run.
  if (e < w.length && (w.bytes[e] == '.' || w.bytes[e] >= 0x80)) return false;
  uint64_t v = 0;
  if (run <= 8) {
    v = swar_digits(w.bytes + s, run);
  } else {
    if (run > 16) return false;
    v = swar_digits(w.bytes + s, run - 8) * kPow10Int[8] + swar_digits(w.bytes + e - 8, 8);
    if (v > 0xFFFFFFFFu) return false;
  }
  value = static_cast<uint32_t>(v);
  i = e;
  return true;
}

inline bool next_int(Window& w, size_t& i, const uint8_t* end, const uint8_t* readable, uint32_t& value) {
  if (!seek(w, i, end, readable) || !((w.digit >> i) & 1)) return false;
  return plain_int(w, i, value);
}

// The direction and frame-type words: "Rx" or "D" (any other token leaves it to the lexer).
inline bool next_word(Window& w, size_t& i, const uint8_t* end, const uint8_t* readable) {
  if (!seek(w, i, end, readable)) return false;
  const uint8_t c = w.bytes[i];
  if (c == 'D') {
    i += 1;
    return true;
  }
  if (c == 'R' && i + 1 < w.length && w.bytes[i + 1] == 'x') {
    i += 2;
    return true;
  }
  return false;
}

// A data frame line of the common shape; false when the full parser has to decide. With
// `line_end` set, the line ends at its first LF before `end`, and on success *line_end is where
// that LF is (or `end` when none is there).
bool parse_plain_data_frame(const uint8_t* line, const uint8_t* end, const uint8_t* readable, CanFrame& frame,
                            const uint8_t** line_end = nullptr) {
  Window w;
  w.stop_at_lf = line_end != nullptr;
  load_window(w, line, end, readable);
  size_t i = 0;

  // Time: digits "." digits, at most 8 + 8 so the mantissa conversion below is exact.
  if (!seek(w, i, end, readable) || !((w.digit >> i) & 1)) return false;
  const size_t whole = digit_run(w, i);
  const size_t dot = i + whole;
  if (whole > 8 || dot + 1 >= w.length || w.bytes[dot] != '.' || !((w.digit >> (dot + 1)) & 1)) return false;
  const size_t fraction = digit_run(w, dot + 1);
  const size_t time_end = dot + 1 + fraction;
  if (fraction > 8 || (time_end < w.length && w.bytes[time_end] >= 0x80)) return false;
  // PERF: the integer mantissa and 10^k are exact doubles (below 2^53 and 1e22), so one IEEE
  // division is the correctly rounded conversion.
  const uint64_t mantissa = swar_digits(w.bytes + i, whole) * kPow10Int[fraction] + swar_digits(w.bytes + dot + 1, fraction);
  if (mantissa > (uint64_t{1} << 53)) return false;
  frame.time = static_cast<double>(mantissa) / kPow10[fraction];
  i = time_end;

  uint32_t channel = 0;
  uint32_t id = 0;
  uint32_t dlc = 0;
  if (!next_int(w, i, end, readable, channel) || !next_int(w, i, end, readable, id)) return false;
  if (!next_word(w, i, end, readable) || !next_word(w, i, end, readable)) return false;
  if (!next_int(w, i, end, readable, dlc) || static_cast<uint8_t>(dlc) > 8) return false;
  uint64_t data = 0;
  for (unsigned k = 0; k < static_cast<uint8_t>(dlc); ++k) {
    uint32_t byte = 0;
    if (!next_int(w, i, end, readable, byte)) return false;
    data |= static_cast<uint64_t>(static_cast<uint8_t>(byte)) << (8 * k);
  }
  frame.data = data;
  frame.id = id;
  frame.channel = static_cast<uint8_t>(channel);
  frame.dlc = static_cast<uint8_t>(dlc);
  if (line_end != nullptr) {
    if (w.holds_end) {
      *line_end = w.base + w.length;
    } else {
      const uint8_t* from = w.base + 64;
      const auto* lf = static_cast<const uint8_t*>(std::memchr(from, '\n', static_cast<size_t>(end - from)));
      *line_end = lf != nullptr ? lf : end;
    }
  }
  return true;
}

}  // namespace

Line parse_line(std::string_view text) { return parse_line(text, text.data() + text.size()); }

namespace {
Line parse_uncommon_line(std::string_view text, const char* readable_end);
}  // namespace

Line parse_next_line(const char* begin, const char* end, const char*& line_end) {
  Line line;
  // PERF: an empty line, or one of a lone CR, is never a frame; a log of them is read as fast as
  // one of frames.
  if (begin < end && (*begin == '\n' || (*begin == '\r' && end - begin > 1 && begin[1] == '\n'))) [[unlikely]] {
    line_end = *begin == '\n' ? begin : begin + 1;
    return line;
  }
  const uint8_t* found = nullptr;
  if (parse_plain_data_frame(bytes_of(begin), bytes_of(end), bytes_of(end), line.frame, &found)) [[likely]] {
    line.kind = LineKind::data_frame;
    line_end = reinterpret_cast<const char*>(found);
    return line;
  }
  const auto* lf = static_cast<const char*>(std::memchr(begin, '\n', static_cast<size_t>(end - begin)));
  line_end = lf != nullptr ? lf : end;
  return parse_uncommon_line(std::string_view(begin, static_cast<size_t>(line_end - begin)), end);
}

Line parse_line(std::string_view text, const char* readable_end) {
  Line line;
  if (parse_plain_data_frame(bytes_of(text.data()), bytes_of(text.data() + text.size()), bytes_of(readable_end),
                             line.frame)) [[likely]] {
    line.kind = LineKind::data_frame;
    return line;
  }
  return parse_uncommon_line(text, readable_end);
}

namespace {

// A line that is no data frame of the common shape, read token by token.
Line parse_uncommon_line(std::string_view text, const char* readable_end) {
  Line line;
  Lexer lexer = make_lexer(text, readable_end);
  double time = 0.0;
  if (!take_float(lexer, time)) return line;
  uint32_t channel = 0;
  if (!take_int(lexer, channel)) return line;

  uint32_t id = 0;
  bool data_frame = quick_int(lexer, id);
  if (!data_frame) {
    const Next third = lex_slow(lexer);
    if (third.what != Lexed::token) return line;
    if (third.token.kind == TokenKind::Errorframe) {
      uint32_t digits = 0;
      if (!take_int(lexer, digits)) return line;
      line.kind = LineKind::error_frame;
      line.error_frame = ErrorFrame{time, static_cast<uint8_t>(channel), ecc_byte(digits)};
      return line;
    }
    if (third.token.kind != TokenKind::Int) return line;
    id = third.token.int_value;
  }

  // Data frame: the direction and the frame type may be any tokens.
  if (!take_any(lexer) || !take_any(lexer)) return line;
  uint32_t dlc_value = 0;
  if (!take_int(lexer, dlc_value)) return line;
  const auto dlc = static_cast<uint8_t>(dlc_value);
  if (dlc > 8) return line;
  uint64_t data = 0;
  for (unsigned i = 0; i < dlc; ++i) {
    uint32_t byte = 0;
    if (!take_int(lexer, byte)) return line;
    data |= static_cast<uint64_t>(static_cast<uint8_t>(byte)) << (8 * i);
  }
  line.kind = LineKind::data_frame;
  line.frame = CanFrame{time, data, id, static_cast<uint8_t>(channel), dlc};
  return line;
}

}  // namespace

}  // namespace libquon::asc
