// The DBC reader: a hand-written scanner over the bytes, one small function per statement.
//
// The file is a sequence of statements, each starting with a keyword. Most end in ';' and may
// span lines (comment texts hold line breaks); VERSION, BS_, BU_, BO_ and SG_ are
// line-oriented and end at the line end. A keyword the reader does not know is skipped.
#include "libquon/src/dbc.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>
#include <fmt/format.h>

#include "libquon/src/tables.hpp"
#include "libquon/src/text.hpp"

namespace libquon::dbc {

namespace {

// PERF: byte classes come from one table lookup each instead of a ladder of comparisons.
enum : uint8_t {
  kSpace = 1,    // blank or line break
  kName = 2,     // may appear in a name: anything visible but the DBC's punctuation
  kKeyword = 4,  // A-Z a-z 0-9 _
  kDigit = 8,
  kNumberTail = 16,  // may not follow a number directly: A-Z a-z 0-9 _ . and non-ASCII
};

constexpr std::array<uint8_t, 256> make_classes() {
  std::array<uint8_t, 256> t{};
  for (int c : {' ', '\t', '\r', '\n', '\f', '\v'}) t[c] |= kSpace;
  for (int c = 0x21; c < 0x7F; ++c) t[c] |= kName;
  for (int c : {'"', ',', ':', ';', '|', '@', '(', ')', '[', ']'}) t[c] &= ~kName;
  for (int c = 0x80; c < 0x100; ++c) t[c] |= kName | kNumberTail;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kKeyword | kDigit | kNumberTail;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kKeyword | kNumberTail;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kKeyword | kNumberTail;
  t['_'] |= kKeyword | kNumberTail;
  t['.'] |= kNumberTail;
  return t;
}
constexpr std::array<uint8_t, 256> kClass = make_classes();

bool is(char c, uint8_t cls) { return (kClass[static_cast<uint8_t>(c)] & cls) != 0; }

// Every piece of the file a message quotes is clipped to this many bytes, so that a message stays
// short whatever the file holds: at most five pieces, with room for the longest real names.
constexpr size_t kMaxQuoted = 64;

// A piece of the file as a message quotes it: 'EngineSpeed'.
std::string quoted(std::string_view text) { return "'" + clip_quote(text, kMaxQuoted) + "'"; }

struct ValueTypeSite {
  std::string_view id;      // the message id as written
  std::string_view signal;  // the signal name as written
  std::string_view type;    // the value type as written
};

// Where the reader stands, and the first failure it met. A failure is recorded once, as plain
// positions and static phrases; the message text is built only at the edge.
struct Reader {
  const char* begin = nullptr;  // after a byte-order mark
  const char* p = nullptr;
  const char* end = nullptr;
  bool line_mode = false;  // inside a line-oriented statement: a line feed ends it
  // The statement being read, for messages: its keyword and up to four of its parts.
  std::array<std::string_view, 5> context{};
  size_t context_size = 0;
  // The failure.
  const char* fail_pos = nullptr;
  std::string_view fail_what;
  std::string fail_found;  // empty: describe the bytes at fail_pos
  std::string_view fail_preposition = " of ";
  Database db;
  // Where each SIG_VALTYPE_ wrote its parts, parallel to db.signal_value_types: they are applied
  // after the whole file is read, and a failure points back at them.
  std::vector<ValueTypeSite> value_type_sites;
};

void set_context(Reader& r, std::string_view keyword) {
  r.context[0] = keyword;
  r.context_size = 1;
}

void add_context(Reader& r, std::string_view part) {
  if (r.context_size < r.context.size()) r.context[r.context_size++] = part;
}

[[nodiscard]] bool fail(Reader& r, std::string_view what) {
  r.fail_pos = r.p;
  r.fail_what = what;
  return false;
}

[[nodiscard]] bool fail_at(Reader& r, const char* pos, std::string_view what, std::string found) {
  r.fail_pos = pos;
  r.fail_what = what;
  r.fail_found = std::move(found);
  return false;
}

// Skips blanks, line breaks (not in line mode) and "//" comments to the end of their line.
void skip_space(Reader& r) {
  const char* p = r.p;
  const char* const end = r.end;
  for (;;) {
    while (p != end && is(*p, kSpace) && !(r.line_mode && *p == '\n')) ++p;
    if (end - p >= 2 && p[0] == '/' && p[1] == '/') {
      const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
      p = nl ? static_cast<const char*>(nl) : end;
      continue;
    }
    break;
  }
  r.p = p;
}

bool at_line_end(const Reader& r) { return r.p == r.end || *r.p == '\n'; }

// Requires the end of the line (after blanks and a comment) to close a line-oriented statement.
[[nodiscard]] bool expect_line_end(Reader& r, std::string_view what) {
  skip_space(r);
  return at_line_end(r) || fail(r, what);
}

[[nodiscard]] bool expect(Reader& r, char c, std::string_view what) {
  skip_space(r);
  if (r.p != r.end && *r.p == c) {
    ++r.p;
    return true;
  }
  return fail(r, what);
}

// True when the next token is the character c (consumed).
bool accept(Reader& r, char c) {
  skip_space(r);
  if (r.p != r.end && *r.p == c) {
    ++r.p;
    return true;
  }
  return false;
}

bool peek(Reader& r, char c) {
  skip_space(r);
  return r.p != r.end && *r.p == c;
}

std::string_view name_run(const char* p, const char* end) {
  const char* s = p;
  while (s != end && is(*s, kName)) ++s;
  return {p, static_cast<size_t>(s - p)};
}

[[nodiscard]] bool read_name(Reader& r, std::string_view& out, std::string_view what) {
  skip_space(r);
  out = name_run(r.p, r.end);
  if (out.empty()) return fail(r, what);
  r.p += out.size();
  return true;
}

// A keyword-like word (A-Z a-z 0-9 _, not starting with a digit), or empty.
std::string_view keyword_at(const char* p, const char* end) {
  const char* s = p;
  if (s == end || !is(*s, kKeyword) || is(*s, kDigit)) return {};
  while (s != end && is(*s, kKeyword)) ++s;
  return {p, static_cast<size_t>(s - p)};
}


// Digits to an unsigned 64-bit value; false on overflow (the digits are still stepped over).
const char* scan_digits(const char* p, const char* end, uint64_t& value, bool& overflow) {
  uint64_t v = 0;
  overflow = false;
  for (; p != end && is(*p, kDigit); ++p) {
    const auto d = static_cast<uint64_t>(*p - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
    v = v * 10 + d;
  }
  value = v;
  return p;
}

// An unsigned decimal integer of at most `bits` bits. A sign, fraction or letter glued to it is
// an error: "12abc" is no number.
[[nodiscard]] bool read_unsigned(Reader& r, uint64_t& out, std::string_view what, int bits = 64) {
  skip_space(r);
  const char* s = r.p;
  if (s != r.end && *s == '+') ++s;
  if (s == r.end || !is(*s, kDigit)) return fail(r, what);
  bool overflow = false;
  const char* e = scan_digits(s, r.end, out, overflow);
  if (e != r.end && is(*e, kNumberTail)) return fail(r, what);
  if (overflow || (bits < 64 && out >> bits != 0)) [[unlikely]] {
    return fail_at(r, r.p, what,
                   fmt::format("{}, which does not fit in {} bits",
                               quoted(std::string_view(r.p, static_cast<size_t>(e - r.p))), bits));
  }
  r.p = e;
  return true;
}

[[nodiscard]] bool read_u32(Reader& r, uint32_t& out, std::string_view what) {
  uint64_t v = 0;
  if (!read_unsigned(r, v, what, 32)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// A message id (32 bits), also named in messages about the rest of the statement.
[[nodiscard]] bool read_message_id(Reader& r, uint32_t& out) {
  skip_space(r);
  const char* text = r.p;
  if (!read_u32(r, out, "the message id")) return false;
  add_context(r, std::string_view(text, static_cast<size_t>(r.p - text)));
  return true;
}

// A signed integer: -2^63 up to 2^64 - 1. A value above INT64_MAX keeps its 64-bit pattern, so
// the raw values of 64-bit unsigned signals survive.
[[nodiscard]] bool read_integer(Reader& r, int64_t& out, std::string_view what) {
  skip_space(r);
  const char* s = r.p;
  const bool negative = s != r.end && *s == '-';
  if (s != r.end && (*s == '-' || *s == '+')) ++s;
  if (s == r.end || !is(*s, kDigit)) return fail(r, what);
  uint64_t v = 0;
  bool overflow = false;
  const char* e = scan_digits(s, r.end, v, overflow);
  if (e != r.end && is(*e, kNumberTail)) return fail(r, what);
  if (overflow || (negative && v > uint64_t{1} << 63)) [[unlikely]] {
    return fail_at(r, r.p, what,
                   fmt::format("{}, which does not fit in 64 bits",
                               quoted(std::string_view(r.p, static_cast<size_t>(e - r.p)))));
  }
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  r.p = e;
  return true;
}

// The extent of a decimal number: sign, digits, fraction, exponent. Returns p when there is none.
struct NumberShape {
  const char* end;
  bool negative;
  bool has_fraction_or_exponent;
};

NumberShape scan_number(const char* p, const char* end) {
  const char* s = p;
  NumberShape shape{p, false, false};
  if (s != end && (*s == '+' || *s == '-')) {
    shape.negative = *s == '-';
    ++s;
  }
  const char* digits = s;
  while (s != end && is(*s, kDigit)) ++s;
  size_t count = static_cast<size_t>(s - digits);
  if (s != end && *s == '.') {
    ++s;
    const char* f = s;
    while (s != end && is(*s, kDigit)) ++s;
    count += static_cast<size_t>(s - f);
    shape.has_fraction_or_exponent = true;
  }
  if (count == 0) return shape;
  if (s != end && (*s == 'e' || *s == 'E')) {
    const char* t = s + 1;
    if (t != end && (*t == '+' || *t == '-')) ++t;
    if (t != end && is(*t, kDigit)) {
      while (t != end && is(*t, kDigit)) ++t;
      s = t;
      shape.has_fraction_or_exponent = true;
    }
  }
  shape.end = s;
  return shape;
}

// PERF: most DBC numbers are short plain decimals ("0.01", "250"). Up to 15 digits read as an
// integer m below 10^15 < 2^53, and with k <= 15 of them after the point, m and 10^k are both
// exact doubles, so one IEEE division gives m / 10^k correctly rounded. Longer numbers and
// exponents go to std::from_chars.
bool fast_decimal(const char* p, const char* end, double& out) {
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint64_t m = 0;
  int digits = 0;
  int fraction = -1;
  for (; p != end; ++p) {
    if (*p == '.') {
      fraction = 0;
      continue;
    }
    if (*p < '0' || *p > '9') return false;  // an exponent
    if (++digits > 15) return false;
    m = m * 10 + static_cast<uint64_t>(*p - '0');
    if (fraction >= 0) ++fraction;
  }
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  double v = static_cast<double>(m);
  if (fraction > 0) v /= kPow10[fraction];
  out = negative ? -v : v;
  return true;
}

[[nodiscard]] bool read_double(Reader& r, double& out, std::string_view what) {
  skip_space(r);
  const NumberShape shape = scan_number(r.p, r.end);
  if (shape.end == r.p || (shape.end != r.end && is(*shape.end, kNumberTail))) {
    return fail(r, what);
  }
  if (!fast_decimal(r.p, shape.end, out)) {
    const char* s = *r.p == '+' ? r.p + 1 : r.p;
    const auto [ptr, ec] = std::from_chars(s, shape.end, out);
    if (ec == std::errc::result_out_of_range) [[unlikely]] {
      return fail_at(r, r.p, what,
                     fmt::format("{}, which is beyond the range of a double",
                                 quoted({r.p, static_cast<size_t>(shape.end - r.p)})));
    }
    if (ec != std::errc{} || ptr != shape.end) return fail(r, what);
  }
  r.p = shape.end;
  return true;
}

// A quoted string; `\"` and `\\` are escapes, anything else (';', line breaks) is text. `raw` is
// the string as written, quotes included, for messages.
[[nodiscard]] bool read_string(Reader& r, std::string& out, std::string_view what,
                               std::string_view* raw = nullptr) {
  skip_space(r);
  const char* open = r.p;
  if (open == r.end || *open != '"') return fail(r, what);
  const char* s = open + 1;
  // PERF: find the closing quote with memchr; only a backslash before it needs a slow pass.
  for (;;) {
    const void* q = std::memchr(s, '"', static_cast<size_t>(r.end - s));
    if (q == nullptr) [[unlikely]] {
      r.fail_preposition = " in ";
      return fail_at(r, open, "a closing '\"' for the string that opens here", "end of file");
    }
    const char* quote = static_cast<const char*>(q);
    // The quote is escaped when an odd number of backslashes precede it.
    size_t backslashes = 0;
    while (quote - backslashes > open + 1 && *(quote - backslashes - 1) == '\\') ++backslashes;
    if (backslashes % 2 == 1) {
      s = quote + 1;
      continue;
    }
    const std::string_view body(open + 1, static_cast<size_t>(quote - open - 1));
    if (body.find('\\') == std::string_view::npos) {
      out.assign(body);
    } else {
      out.clear();
      out.reserve(body.size());
      for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\\' && i + 1 < body.size() && (body[i + 1] == '"' || body[i + 1] == '\\')) {
          ++i;
        }
        out.push_back(body[i]);
      }
    }
    if (raw) *raw = std::string_view(open, static_cast<size_t>(quote + 1 - open));
    r.p = quote + 1;
    return true;
  }
}

// An attribute value; its kind follows the literal: "12" -> u64, "-12" -> i64, "1.5" / "1e3" ->
// double, a quoted string -> text.
[[nodiscard]] bool read_attribute_value(Reader& r, AttributeValue& out, std::string_view what) {
  skip_space(r);
  if (r.p != r.end && *r.p == '"') {
    std::string text;
    if (!read_string(r, text, what)) return false;
    out = std::move(text);
    return true;
  }
  const NumberShape shape = scan_number(r.p, r.end);
  if (shape.end == r.p) return fail(r, what);
  if (shape.has_fraction_or_exponent) {
    double v = 0;
    if (!read_double(r, v, what)) return false;
    out = v;
  } else if (shape.negative) {
    int64_t v = 0;
    if (!read_integer(r, v, what)) return false;
    out = v;
  } else {
    uint64_t v = 0;
    if (!read_unsigned(r, v, what)) return false;
    out = v;
  }
  return true;
}

bool starts_with(const char* p, const char* end, std::string_view word) {
  return static_cast<size_t>(end - p) >= word.size() &&
         std::memcmp(p, word.data(), word.size()) == 0;
}

const char* next_line(const char* p, const char* end) {
  const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
  return nl ? static_cast<const char*>(nl) + 1 : end;
}

// The byte after the next '"' (escapes do not matter for counting).
const char* next_quote(const char* p, const char* end) {
  const void* q = std::memchr(p, '"', static_cast<size_t>(end - p));
  return q ? static_cast<const char*>(q) + 1 : end;
}

// The number of SG_ lines from p on, blank lines between them included.
size_t count_signal_lines(const char* p, const char* end) {
  size_t count = 0;
  for (;;) {
    while (p != end && is(*p, kSpace)) ++p;
    if (!starts_with(p, end, "SG_ ")) return count;
    ++count;
    p = next_line(p, end);
  }
}

// The statements --------------------------------------------------------------------------------

bool read_version(Reader& r) {
  set_context(r, "VERSION");
  return read_string(r, r.db.version, "the quoted version text") &&
         expect_line_end(r, "the end of the line after the version text");
}

// NS_ : followed by the list of keywords the file may use, usually one per indented line. The
// list names keywords only, so it ends at the first word that is BS_, BU_ or BO_ (the statements
// that follow it) or at anything that is not a keyword.
bool read_new_symbols(Reader& r) {
  set_context(r, "NS_");
  if (!expect(r, ':', "':' after NS_")) return false;
  for (;;) {
    skip_space(r);
    const std::string_view word = keyword_at(r.p, r.end);
    if (word.empty() || word == "BS_" || word == "BU_" || word == "BO_") return true;
    // The keyword must stand alone, not start a name such as "CM_x:" or a statement.
    if (r.p + word.size() != r.end && is(r.p[word.size()], kName)) return true;
    r.p += word.size();
  }
}

// BS_: with an optional bit timing that nobody uses any more; the rest of the line is skipped.
bool read_bit_timing(Reader& r) {
  set_context(r, "BS_");
  if (!expect(r, ':', "':' after BS_")) return false;
  const void* nl = std::memchr(r.p, '\n', static_cast<size_t>(r.end - r.p));
  r.p = nl ? static_cast<const char*>(nl) : r.end;
  return true;
}

bool read_nodes(Reader& r) {
  set_context(r, "BU_");
  if (!expect(r, ':', "':' after BU_")) return false;
  for (;;) {
    skip_space(r);
    if (at_line_end(r)) return true;
    std::string_view node;
    if (!read_name(r, node, "a node name")) return false;
    r.db.nodes.emplace_back(node);
    accept(r, ',');
  }
}

bool is_statement_keyword(std::string_view word);

// Whether only blanks stand between p and the start of its line.
bool at_line_start(const Reader& r, const char* p) {
  for (; p != r.begin; --p) {
    const char c = p[-1];
    if (c == '\n') return true;
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  return true;
}

// Whether a statement the reader knows starts at p.
bool statement_at(const Reader& r, const char* p) {
  const std::string_view word = keyword_at(p, r.end);
  return (p + word.size() == r.end || !is(p[word.size()], kName)) && is_statement_keyword(word);
}

// The pairs of VAL_ and VAL_TABLE_ up to their ';'. Real files often drop that ';': the list then
// ends at the end of the file or where a line starts with the next statement.
bool read_value_pairs(Reader& r, std::vector<std::pair<int64_t, std::string>>& values) {
  for (;;) {
    if (accept(r, ';') || r.p == r.end) return true;
    if (at_line_start(r, r.p) && statement_at(r, r.p)) return true;
    int64_t value = 0;
    std::string text;
    if (!read_integer(r, value, "a value or ';'")) return false;
    if (!read_string(r, text, "the quoted description after the value")) return false;
    values.emplace_back(value, std::move(text));
  }
}

bool read_value_table(Reader& r) {
  set_context(r, "VAL_TABLE_");
  std::string_view name;
  if (!read_name(r, name, "the value table's name")) return false;
  add_context(r, name);
  ValueTable& table = r.db.value_tables.emplace_back();
  table.name = name;
  return read_value_pairs(r, table.values);
}

bool read_message(Reader& r) {
  set_context(r, "BO_");
  Message m;
  if (!read_message_id(r, m.id)) return false;
  m.extended = (m.id & 0x80000000u) != 0;
  std::string_view name;
  if (!read_name(r, name, "the message name")) return false;
  add_context(r, name);
  m.name = name;
  if (!expect(r, ':', "':' after the name")) return false;
  if (!read_unsigned(r, m.size, "the message size in bytes")) return false;
  skip_space(r);
  if (!at_line_end(r)) {
    std::string_view transmitter;
    if (!read_name(r, transmitter, "the transmitting node")) return false;
    m.transmitter = transmitter;
  }
  if (!expect_line_end(r, "the end of the line after the transmitting node")) return false;
  // PERF: the message's signals follow on their own lines; allocate their list once.
  m.signals.reserve(count_signal_lines(r.p, r.end));
  r.db.messages.push_back(std::move(m));
  return true;
}

// The marker between a signal's name and its ':': M, mN or mNM. Some files write the
// multiplexor as a lone lower-case m beside mN signals; it means M.
bool read_multiplexer(Reader& r, Multiplexer& out) {
  static constexpr std::string_view what =
      "a multiplexer marker (M, mN or mNM) or ':' after the name";
  skip_space(r);
  const std::string_view word = name_run(r.p, r.end);
  if (word == "M" || word == "m") {
    out.kind = MultiplexKind::multiplexor;
  } else if (word.size() >= 2 && word[0] == 'm' && is(word[1], kDigit)) {
    bool overflow = false;
    const char* word_end = word.data() + word.size();
    const char* e = scan_digits(word.data() + 1, word_end, out.switch_value, overflow);
    if (e == word_end) {
      out.kind = MultiplexKind::multiplexed;
    } else if (e + 1 == word_end && *e == 'M') {
      out.kind = MultiplexKind::multiplexed_multiplexor;
    } else {
      return fail(r, what);
    }
    if (overflow) {
      return fail_at(r, r.p, what, fmt::format("{}, which does not fit in 64 bits", quoted(word)));
    }
  } else {
    return fail(r, what);
  }
  r.p += word.size();
  return true;
}

bool read_signal(Reader& r) {
  set_context(r, "SG_");
  const char* keyword = r.p - 3;
  std::string_view name;
  if (!read_name(r, name, "the signal name")) return false;
  add_context(r, name);
  if (r.db.messages.empty()) {
    r.fail_preposition = " before ";
    return fail_at(r, keyword, "a BO_ message", "none");
  }
  Signal s;
  s.name = name;
  if (!peek(r, ':') && !read_multiplexer(r, s.multiplexer)) return false;
  if (!expect(r, ':', "':' after the name")) return false;
  if (!read_unsigned(r, s.start_bit, "the start bit")) return false;
  if (!expect(r, '|', "'|' between the start bit and the size")) return false;
  if (!read_unsigned(r, s.size, "the size in bits")) return false;
  if (!expect(r, '@', "'@' after the size")) return false;
  skip_space(r);
  if (r.p != r.end && (*r.p == '0' || *r.p == '1')) {
    s.byte_order = *r.p++ == '0' ? ByteOrder::big_endian : ByteOrder::little_endian;
  } else {
    return fail(r, "the byte order (0 or 1) after '@'");
  }
  skip_space(r);
  if (r.p != r.end && (*r.p == '+' || *r.p == '-')) {
    s.value_type = *r.p++ == '-' ? ValueType::signed_int : ValueType::unsigned_int;
  } else {
    return fail(r, "the value type ('+' or '-') after the byte order");
  }
  if (!expect(r, '(', "'(' before the factor") ||
      !read_double(r, s.factor, "the factor") ||
      !expect(r, ',', "',' between the factor and the offset") ||
      !read_double(r, s.offset, "the offset") ||
      !expect(r, ')', "')' after the offset") ||
      !expect(r, '[', "'[' before the signal's [min|max] range") ||
      !read_double(r, s.minimum, "the minimum in the signal's [min|max] range") ||
      !expect(r, '|', "'|' in the signal's [min|max] range") ||
      !read_double(r, s.maximum, "the maximum in the signal's [min|max] range") ||
      !expect(r, ']', "']' closing the signal's [min|max] range") ||
      !read_string(r, s.unit, "the quoted unit")) {
    return false;
  }
  // Receivers: names up to the line end, separated by blanks or commas.
  for (;;) {
    skip_space(r);
    if (at_line_end(r)) break;
    std::string_view receiver;
    if (!read_name(r, receiver, "a receiving node or the end of the line")) return false;
    s.receivers.emplace_back(receiver);
    accept(r, ',');
  }
  r.db.messages.back().signals.push_back(std::move(s));
  return true;
}

// Names separated by blanks or commas up to the statement's ';' (BO_TX_BU_, EV_, SIG_GROUP_).
bool read_names_to_semicolon(Reader& r, std::vector<std::string>& names, std::string_view what) {
  while (!accept(r, ';')) {
    std::string_view name;
    if (!read_name(r, name, what)) return false;
    names.emplace_back(name);
    accept(r, ',');
  }
  return true;
}

bool read_message_transmitters(Reader& r) {
  set_context(r, "BO_TX_BU_");
  MessageTransmitters t;
  if (!read_message_id(r, t.message_id)) return false;
  if (!expect(r, ':', "':' after the message id")) return false;
  if (!read_names_to_semicolon(r, t.nodes, "a node name or ';'")) return false;
  r.db.message_transmitters.push_back(std::move(t));
  return true;
}

bool read_environment_variable(Reader& r) {
  set_context(r, "EV_");
  EnvironmentVariable v;
  std::string_view name;
  if (!read_name(r, name, "the variable's name")) return false;
  add_context(r, name);
  v.name = name;
  std::string_view access_type;
  if (!expect(r, ':', "':' after the name") ||
      !read_u32(r, v.type, "the variable type (0, 1 or 2)") ||
      !expect(r, '[', "'[' before the [min|max] range") ||
      !read_double(r, v.minimum, "the minimum in the [min|max] range") ||
      !expect(r, '|', "'|' in the [min|max] range") ||
      !read_double(r, v.maximum, "the maximum in the [min|max] range") ||
      !expect(r, ']', "']' closing the [min|max] range") ||
      !read_string(r, v.unit, "the quoted unit") ||
      !read_double(r, v.initial_value, "the initial value") ||
      !read_unsigned(r, v.ev_id, "the variable's id") ||
      !read_name(r, access_type, "the access type")) {
    return false;
  }
  v.access_type = access_type;
  if (!read_names_to_semicolon(r, v.access_nodes, "an accessing node or ';'")) return false;
  r.db.environment_variables.push_back(std::move(v));
  return true;
}

bool read_signal_group(Reader& r) {
  set_context(r, "SIG_GROUP_");
  SignalGroup g;
  std::string_view name;
  if (!read_message_id(r, g.message_id)) return false;
  if (!read_name(r, name, "the group's name")) return false;
  add_context(r, name);
  g.name = name;
  if (!read_unsigned(r, g.repetitions, "the repetitions")) return false;
  if (!expect(r, ':', "':' after the repetitions")) return false;
  if (!read_names_to_semicolon(r, g.signal_names, "a signal name or ';'")) return false;
  r.db.signal_groups.push_back(std::move(g));
  return true;
}

// The object word after CM_ or BA_: BU_, BO_, SG_ or EV_; empty when something else follows.
std::string_view object_word(Reader& r) {
  skip_space(r);
  const std::string_view word = keyword_at(r.p, r.end);
  if (word == "BU_" || word == "BO_" || word == "SG_" || word == "EV_") {
    r.p += word.size();
    return word;
  }
  return {};
}

bool read_comment(Reader& r) {
  set_context(r, "CM_");
  Comment c;
  const std::string_view object = object_word(r);
  std::string_view name;
  if (!object.empty()) add_context(r, object);
  if (object.empty()) {
    c.object = ObjectKind::network;
  } else if (object == "BO_" || object == "SG_") {
    c.object = object == "BO_" ? ObjectKind::message : ObjectKind::signal;
    if (!read_message_id(r, c.message_id)) return false;
    if (object == "SG_") {
      if (!read_name(r, name, "the signal name")) return false;
      add_context(r, name);
    }
  } else {
    c.object = object == "BU_" ? ObjectKind::node : ObjectKind::environment_variable;
    if (!read_name(r, name, object == "BU_" ? "the node name" : "the variable's name")) {
      return false;
    }
    add_context(r, name);
  }
  c.name = name;
  if (!read_string(r, c.text, object.empty()
                                  ? "the object (BU_, BO_, SG_ or EV_) or the quoted comment"
                                  : "the quoted comment")) {
    return false;
  }
  if (!expect(r, ';', "';' after the comment")) return false;
  r.db.comments.push_back(std::move(c));
  return true;
}

bool read_attribute_definition(Reader& r, bool relation) {
  set_context(r, relation ? "BA_DEF_REL_" : "BA_DEF_");
  AttributeDefinition d;
  skip_space(r);
  const std::string_view object = keyword_at(r.p, r.end);
  if (relation) {
    if (object == "BU_BO_REL_") {
      d.object = ObjectKind::node_message;
    } else if (object == "BU_SG_REL_") {
      d.object = ObjectKind::node_signal;
    } else if (object == "BU_EV_REL_") {
      d.object = ObjectKind::node_environment_variable;
    } else {
      return fail(r, "the relation (BU_BO_REL_, BU_SG_REL_ or BU_EV_REL_)");
    }
    r.p += object.size();
  } else if (!object.empty()) {
    if (object == "BU_") {
      d.object = ObjectKind::node;
    } else if (object == "BO_") {
      d.object = ObjectKind::message;
    } else if (object == "SG_") {
      d.object = ObjectKind::signal;
    } else if (object == "EV_") {
      d.object = ObjectKind::environment_variable;
    } else {
      return fail(r, "the object (BU_, BO_, SG_ or EV_) or the quoted attribute name");
    }
    r.p += object.size();
  }
  std::string_view raw;
  if (!read_string(r, d.name, "the quoted attribute name", &raw)) return false;
  add_context(r, raw);
  skip_space(r);
  const std::string_view type = keyword_at(r.p, r.end);
  if (type == "INT" || type == "HEX" || type == "FLOAT") {
    d.type = type == "INT" ? AttributeType::integer
                           : type == "HEX" ? AttributeType::hex : AttributeType::floating;
    r.p += type.size();
    if (!read_double(r, d.minimum, "the minimum") || !read_double(r, d.maximum, "the maximum")) {
      return false;
    }
  } else if (type == "STRING") {
    d.type = AttributeType::string;
    r.p += type.size();
  } else if (type == "ENUM") {
    d.type = AttributeType::enumeration;
    r.p += type.size();
    if (!peek(r, ';')) {
      do {
        if (!read_string(r, d.enum_values.emplace_back(), "a quoted enum value")) return false;
      } while (accept(r, ','));
    }
  } else {
    return fail(r, "the value type (INT, HEX, FLOAT, STRING or ENUM)");
  }
  if (!expect(r, ';', "';' after the definition")) return false;
  r.db.attribute_definitions.push_back(std::move(d));
  return true;
}

bool read_attribute_default(Reader& r, bool relation) {
  set_context(r, relation ? "BA_DEF_DEF_REL_" : "BA_DEF_DEF_");
  AttributeDefault d;
  std::string_view raw;
  if (!read_string(r, d.name, "the quoted attribute name", &raw)) return false;
  add_context(r, raw);
  if (!read_attribute_value(r, d.value, "the default value (a number or a quoted text)") ||
      !expect(r, ';', "';' after the value")) {
    return false;
  }
  (relation ? r.db.relation_attribute_defaults : r.db.attribute_defaults).push_back(std::move(d));
  return true;
}

constexpr std::string_view kValueWhat = "the value (a number or a quoted text)";

bool read_attribute(Reader& r) {
  set_context(r, "BA_");
  std::string name;
  std::string_view raw;
  if (!read_string(r, name, "the quoted attribute name", &raw)) return false;
  add_context(r, raw);
  const std::string_view object = object_word(r);
  if (object.empty()) {
    NetworkAttribute a{std::move(name), {}};
    if (!read_attribute_value(r, a.value, "the object (BU_, BO_, SG_ or EV_) or the value") ||
        !expect(r, ';', "';' after the value")) {
      return false;
    }
    r.db.network_attributes.push_back(std::move(a));
    return true;
  }
  add_context(r, object);
  if (object == "BU_") {
    NodeAttribute a{std::move(name), {}, {}};
    std::string_view node;
    if (!read_name(r, node, "the node name")) return false;
    a.node = node;
    if (!read_attribute_value(r, a.value, kValueWhat)) return false;
    if (!expect(r, ';', "';' after the value")) return false;
    r.db.node_attributes.push_back(std::move(a));
  } else if (object == "BO_") {
    MessageAttribute a{std::move(name), 0, {}};
    if (!read_message_id(r, a.message_id)) return false;
    if (!read_attribute_value(r, a.value, kValueWhat) ||
        !expect(r, ';', "';' after the value")) {
      return false;
    }
    r.db.message_attributes.push_back(std::move(a));
  } else if (object == "SG_") {
    SignalAttribute a{std::move(name), 0, {}, {}};
    std::string_view signal;
    if (!read_message_id(r, a.message_id)) return false;
    if (!read_name(r, signal, "the signal name")) return false;
    add_context(r, signal);
    a.signal_name = signal;
    if (!read_attribute_value(r, a.value, kValueWhat) ||
        !expect(r, ';', "';' after the value")) {
      return false;
    }
    r.db.signal_attributes.push_back(std::move(a));
  } else {
    EnvironmentVariableAttribute a{std::move(name), {}, {}};
    std::string_view variable;
    if (!read_name(r, variable, "the variable's name")) return false;
    a.env_var_name = variable;
    if (!read_attribute_value(r, a.value, kValueWhat) ||
        !expect(r, ';', "';' after the value")) {
      return false;
    }
    r.db.environment_variable_attributes.push_back(std::move(a));
  }
  return true;
}

// BA_REL_ "name" BU_SG_REL_ node SG_ id signal value;  (BU_BO_REL_ node id; BU_EV_REL_ node var)
bool read_relation_attribute(Reader& r) {
  set_context(r, "BA_REL_");
  RelationAttribute a;
  std::string_view raw;
  if (!read_string(r, a.name, "the quoted attribute name", &raw)) return false;
  add_context(r, raw);
  skip_space(r);
  const std::string_view relation = keyword_at(r.p, r.end);
  if (relation == "BU_BO_REL_") {
    a.object = ObjectKind::node_message;
  } else if (relation == "BU_SG_REL_") {
    a.object = ObjectKind::node_signal;
  } else if (relation == "BU_EV_REL_") {
    a.object = ObjectKind::node_environment_variable;
  } else {
    return fail(r, "the relation (BU_BO_REL_, BU_SG_REL_ or BU_EV_REL_)");
  }
  r.p += relation.size();
  std::string_view node;
  if (!read_name(r, node, "the node name")) return false;
  a.node = node;
  if (a.object == ObjectKind::node_signal) {
    skip_space(r);
    if (keyword_at(r.p, r.end) != "SG_") return fail(r, "SG_ after the node name");
    r.p += 3;
  }
  if (a.object == ObjectKind::node_environment_variable) {
    std::string_view variable;
    if (!read_name(r, variable, "the variable's name")) return false;
    a.env_var_name = variable;
  } else if (!read_message_id(r, a.message_id)) {
    return false;
  }
  if (a.object == ObjectKind::node_signal) {
    std::string_view signal;
    if (!read_name(r, signal, "the signal name")) return false;
    a.signal_name = signal;
  }
  if (!read_attribute_value(r, a.value, kValueWhat) || !expect(r, ';', "';' after the value")) {
    return false;
  }
  r.db.relation_attributes.push_back(std::move(a));
  return true;
}

// VAL_ id signal (value "text")* ;   or   VAL_ variable (value "text")* ;
bool read_value_descriptions(Reader& r) {
  set_context(r, "VAL_");
  ValueDescription d;
  skip_space(r);
  std::string_view name;
  if (r.p != r.end && is(*r.p, kDigit)) {
    if (!read_message_id(r, d.message_id)) return false;
    if (!read_name(r, name, "the signal name")) return false;
    d.signal_name = name;
  } else {
    if (!read_name(r, name, "the message id or an environment variable's name")) return false;
    d.env_var_name = name;
  }
  add_context(r, name);
  if (!read_value_pairs(r, d.values)) return false;
  r.db.value_descriptions.push_back(std::move(d));
  return true;
}

// SIG_VALTYPE_ id signal : type ;   kept here, applied to its signal once the file is read.
bool read_signal_value_type(Reader& r) {
  set_context(r, "SIG_VALTYPE_");
  SignalValueType t;
  ValueTypeSite site;
  skip_space(r);
  const char* id = r.p;
  if (!read_message_id(r, t.message_id)) return false;
  site.id = std::string_view(id, static_cast<size_t>(r.p - id));
  if (!read_name(r, site.signal, "the signal name")) return false;
  add_context(r, site.signal);
  t.signal_name = site.signal;
  accept(r, ':');
  skip_space(r);
  const char* type = r.p;
  static constexpr std::string_view what = "the value type (0, 1 or 2)";
  if (!read_u32(r, t.type, what)) return false;
  if (t.type > 2) {
    r.p = type;
    return fail(r, what);
  }
  site.type = std::string_view(type, static_cast<size_t>(r.p - type));
  if (!expect(r, ';', "';' after the value type")) return false;
  r.db.signal_value_types.push_back(std::move(t));
  r.value_type_sites.push_back(site);
  return true;
}

// SG_MUL_VAL_ id signal switch a-b, c-d ;
bool read_extended_multiplexing(Reader& r) {
  set_context(r, "SG_MUL_VAL_");
  ExtendedMultiplexing x;
  std::string_view signal;
  std::string_view switch_name;
  if (!read_message_id(r, x.message_id) ||
      !read_name(r, signal, "the signal name")) {
    return false;
  }
  add_context(r, signal);
  x.signal_name = signal;
  if (!read_name(r, switch_name, "the multiplexor's name")) return false;
  x.switch_name = switch_name;
  do {
    uint64_t low = 0;
    uint64_t high = 0;
    // The '-' is read on its own, so "1-1" is two numbers, not 1 and -1.
    if (!read_unsigned(r, low, "the first value of a range") ||
        !expect(r, '-', "'-' between the values of a range") ||
        !read_unsigned(r, high, "the last value of a range")) {
      return false;
    }
    x.ranges.emplace_back(low, high);
  } while (accept(r, ','));
  if (!expect(r, ';', "',' or ';' after a range")) return false;
  r.db.extended_multiplexing.push_back(std::move(x));
  return true;
}

// A statement the reader does not keep (SGTYPE_, CAT_, FILTER, ENVVAR_DATA_, or one it does not
// know): skipped to its ';', quoted strings included, or to the next line that starts with a
// statement the reader knows, for a line-oriented one.
bool skip_statement(Reader& r) {
  const char* p = r.p;
  while (p != r.end) {
    const char c = *p;
    if (c == ';') {
      r.p = p + 1;
      return true;
    }
    if (c == '"') {
      r.p = p;
      std::string ignored;
      if (!read_string(r, ignored, "")) return false;
      p = r.p;
      continue;
    }
    ++p;
    if (c == '\n') {
      const char* s = p;
      while (s != r.end && (*s == ' ' || *s == '\t' || *s == '\r')) ++s;
      if (is_statement_keyword(keyword_at(s, r.end))) {
        r.p = s;
        return true;
      }
    }
  }
  r.p = p;
  return true;
}

using StatementReader = bool (*)(Reader&);

struct Statement {
  std::string_view keyword;
  StatementReader read;
};

// Every keyword the reader knows. Those whose content the model does not hold are skipped like
// unknown ones, but they still mark where a skipped line-oriented statement ends.
constexpr Statement kStatements[] = {
    {"VERSION", read_version},
    {"NS_", read_new_symbols},
    {"BS_", read_bit_timing},
    {"BU_", read_nodes},
    {"VAL_TABLE_", read_value_table},
    {"BO_", read_message},
    {"SG_", read_signal},
    {"BO_TX_BU_", read_message_transmitters},
    {"EV_", read_environment_variable},
    {"SIG_GROUP_", read_signal_group},
    {"CM_", read_comment},
    {"BA_DEF_", [](Reader& r) { return read_attribute_definition(r, false); }},
    {"BA_DEF_REL_", [](Reader& r) { return read_attribute_definition(r, true); }},
    {"BA_DEF_DEF_", [](Reader& r) { return read_attribute_default(r, false); }},
    {"BA_DEF_DEF_REL_", [](Reader& r) { return read_attribute_default(r, true); }},
    {"BA_", read_attribute},
    {"BA_REL_", read_relation_attribute},
    {"VAL_", read_value_descriptions},
    {"SIG_VALTYPE_", read_signal_value_type},
    {"SG_MUL_VAL_", read_extended_multiplexing},
    {"ENVVAR_DATA_", skip_statement},
    {"EV_DATA_", skip_statement},
    {"SGTYPE_", skip_statement},
    {"SGTYPE_VAL_", skip_statement},
    {"BA_DEF_SGTYPE_", skip_statement},
    {"BA_SGTYPE_", skip_statement},
    {"SIG_TYPE_REF_", skip_statement},
    {"SIGTYPE_VALTYPE_", skip_statement},
    {"CAT_DEF_", skip_statement},
    {"CAT_", skip_statement},
    {"FILTER", skip_statement},
};

bool is_line_oriented(std::string_view keyword) {
  return keyword == "VERSION" || keyword == "BS_" || keyword == "BU_" || keyword == "BO_" ||
         keyword == "SG_";
}

StatementReader find_statement(std::string_view word) {
  // PERF: a short linear scan; SG_ and BA_ are the common ones, so test them first.
  if (word == "SG_") return read_signal;
  if (word == "BA_") return read_attribute;
  for (const Statement& s : kStatements) {
    if (s.keyword == word) return s.read;
  }
  return nullptr;
}

bool is_statement_keyword(std::string_view word) {
  return !word.empty() && find_statement(word) != nullptr;
}

bool read_statements(Reader& r) {
  for (;;) {
    r.line_mode = false;
    skip_space(r);
    if (r.p == r.end) return true;
    r.context_size = 0;
    const std::string_view word = keyword_at(r.p, r.end);
    if (word.empty() || (r.p + word.size() != r.end && is(r.p[word.size()], kName))) {
      return fail(r, "a statement keyword");
    }
    r.p += word.size();
    set_context(r, word);
    const StatementReader read = find_statement(word);
    r.line_mode = is_line_oriented(word);
    if (!(read ? read(r) : skip_statement(r))) return false;
  }
}

// "line L, column C": lines count line feeds; columns count characters (not UTF-8 continuation
// bytes) from the line start.
std::string position_text(const char* begin, const char* pos) {
  size_t line = 1;
  const char* line_start = begin;
  for (const char* s = begin; s != pos; ++s) {
    if (*s == '\n') {
      ++line;
      line_start = s + 1;
    }
  }
  size_t column = 1;
  for (const char* s = line_start; s != pos; ++s) {
    if ((static_cast<uint8_t>(*s) & 0xC0) != 0x80) ++column;
  }
  return fmt::format("line {}, column {}", line, column);
}

std::string found_text(const Reader& r) {
  const char* p = r.fail_pos;
  if (p == r.end) return "end of file";
  if (*p == '\n' || (*p == '\r' && p + 1 != r.end && p[1] == '\n')) return "end of line";
  // A number as far as it goes ("2" of "2+"), unless letters are glued to it ("12abc").
  const NumberShape number = scan_number(p, r.end);
  std::string_view run = name_run(p, r.end);
  if (number.end != p && (number.end == r.end || !is(*number.end, kNumberTail))) {
    run = std::string_view(p, static_cast<size_t>(number.end - p));
  }
  if (run.empty()) {
    const auto byte = static_cast<uint8_t>(*p);
    if (byte < 0x20 || byte == 0x7F) return fmt::format("the byte 0x{:02X}", byte);
    run = std::string_view(p, 1);
  }
  return quoted(run);
}

// A part of the statement's context, clipped like any quote; a quoted string (an attribute name)
// keeps both its quotes.
std::string context_part(std::string_view part) {
  if (part.size() >= 2 && part.front() == '"' && part.back() == '"') {
    return '"' + clip_quote(part.substr(1, part.size() - 2), kMaxQuoted) + '"';
  }
  return clip_quote(part, kMaxQuoted);
}

std::string failure_text(const Reader& r) {
  std::string context;
  for (size_t i = 0; i < r.context_size; ++i) {
    if (i) context += ' ';
    context += context_part(r.context[i]);
  }
  std::string text = position_text(r.begin, r.fail_pos) + ": expected ";
  text += r.fail_what;
  if (!context.empty()) {
    text += r.fail_preposition;
    text += context;
  }
  text += ", found ";
  text += r.fail_found.empty() ? found_text(r) : r.fail_found;
  return text;
}

// PERF: the model is larger than its text, and lists grown by doubling move every record about
// once more and touch twice the memory (the 5 MB benchmark ran at 60 MB/s that way, 150 MB/s
// without). A quick pass over the line starts counts the statements, so that the big lists are
// allocated once. The counts only reserve: a miscount (a comment line that looks like a
// statement) costs nothing but a little speed.
void reserve_lists(Reader& r, const char* p, const char* end) {
  Database& db = r.db;
  size_t messages = 0, comments = 0, values = 0, network = 0, node = 0, message = 0, signal = 0,
         value_types = 0;
  while (p != end) {
    while (p != end && (*p == ' ' || *p == '\t')) ++p;
    if (starts_with(p, end, "BA_ ")) {
      // BA_ "name" object ...: the object word follows the quoted name.
      const char* s = p + 4;
      while (s != end && *s == ' ') ++s;
      if (s != end && *s == '"') s = next_quote(s + 1, end);
      while (s != end && *s == ' ') ++s;
      if (starts_with(s, end, "SG_")) {
        ++signal;
      } else if (starts_with(s, end, "BO_")) {
        ++message;
      } else if (starts_with(s, end, "BU_")) {
        ++node;
      } else {
        ++network;
      }
    } else if (starts_with(p, end, "BO_ ")) {
      ++messages;
    } else if (starts_with(p, end, "CM_ ")) {
      ++comments;
    } else if (starts_with(p, end, "VAL_ ")) {
      ++values;
    } else if (starts_with(p, end, "SIG_VALTYPE_ ")) {
      ++value_types;
    }
    p = next_line(p, end);
  }
  db.messages.reserve(messages);
  db.comments.reserve(comments);
  db.value_descriptions.reserve(values);
  db.network_attributes.reserve(network);
  db.node_attributes.reserve(node);
  db.message_attributes.reserve(message);
  db.signal_attributes.reserve(signal);
  db.signal_value_types.reserve(value_types);
  r.value_type_sites.reserve(value_types);
}

using SignalIndex = uint32_t;  // into ValueTypeIndex::signals
constexpr SignalIndex kNone = std::numeric_limits<SignalIndex>::max();

// One signal in the index of SIG_VALTYPE_. The signals that one (message id, signal name) names
// are usually one; more where the id or the name within a message is written twice. A statement
// treats them alike, so its checks and the type it gives are kept once, on the first of them (the
// head), which chains the others in file order.
struct IndexedSignal {
  Signal* signal = nullptr;  // stays put while the statements are applied
  uint32_t message_id = 0;
  bool head = false;
  bool decided = false;             // head: an earlier statement gave their type
  SignalIndex next = kNone;         // the next signal of the same id and name
  SignalIndex last = 0;             // head: the last of the chain
  SignalIndex not_32_bits = kNone;  // head: the first of them that type 1 does not fit
  SignalIndex not_64_bits = kNone;  // head: the first of them that type 2 does not fit
};

using NameKey = std::pair<uint32_t, std::string_view>;

NameKey key_of(const NameKey& key) { return key; }
NameKey key_of(const IndexedSignal* s) { return {s->message_id, s->signal->name}; }

// PERF: the table holds pointers to the heads and is searched by (id, name), so a slot is 8 bytes,
// not the 32 of a (key, value) pair: its cache misses are most of the time this index costs.
struct NameHash {
  using is_transparent = void;
  template <typename T>
  size_t operator()(const T& key) const {
    return absl::Hash<NameKey>{}(key_of(key));
  }
};

struct NameEqual {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return key_of(a) == key_of(b);
  }
};

// The messages and signals indexed once, so that each SIG_VALTYPE_ finds its signals by hash.
struct ValueTypeIndex {
  absl::flat_hash_map<uint32_t, size_t> first_message;  // id -> index of its first BO_
  std::vector<IndexedSignal> signals;  // file order; reserved whole, the table points into it
  absl::flat_hash_set<IndexedSignal*, NameHash, NameEqual> heads;
};

ValueTypeIndex index_signals(std::vector<Message>& messages) {
  size_t count = 0;
  for (const Message& m : messages) count += m.signals.size();
  // A signal takes far more than 4 bytes of the model, so their count fits 32 bits wherever the
  // model fits in memory.
  if (count >= kNone) throw std::bad_alloc();
  ValueTypeIndex index;
  index.signals.reserve(count);
  for (size_t i = 0; i < messages.size(); ++i) {
    Message& message = messages[i];
    try_emplace_safely(index.first_message, message.id, i);
    for (Signal& signal : message.signals) {
      index.signals.push_back({.signal = &signal, .message_id = message.id});
    }
  }
  // PERF: sized once for every signal (abseil fills a table to 7/8), so it never grows.
  index.heads = decltype(index.heads)(count + count / 7 + 1);
  // PERF: the table's slots are met in random order; asking early for the slot of a signal some
  // way ahead lets its cache miss overlap the work on the ones before it.
  constexpr size_t kAhead = 16;
  for (SignalIndex at = 0; at < count; ++at) {
    if (at + kAhead < count) index.heads.prefetch(key_of(&index.signals[at + kAhead]));
    IndexedSignal& s = index.signals[at];
    make_room_for_key(index.heads);
    const auto [slot, added] = index.heads.insert(&s);
    IndexedSignal& head = **slot;
    if (added) {
      s.head = true;
    } else {
      index.signals[head.last].next = at;
    }
    head.last = at;
    const uint64_t size = s.signal->size;
    if (size != 32 && head.not_32_bits == kNone) head.not_32_bits = at;
    if (size != 64 && head.not_64_bits == kNone) head.not_64_bits = at;
  }
  return index;
}

// Applies each SIG_VALTYPE_ to its signal in every message with its id (duplicate ids are kept,
// and users take the first). The statement may stand before or after its message, so this runs
// once the whole file is read. The first statement for a signal decides its type; each one must
// still name a signal that exists and fit its size.
bool apply_value_types(Reader& r) {
  const auto& types = r.db.signal_value_types;
  if (types.empty()) return true;
  ValueTypeIndex index = index_signals(r.db.messages);
  size_t guess = 0;
  for (size_t t = 0; t < types.size(); ++t) {
    const SignalValueType& type = types[t];
    const ValueTypeSite& site = r.value_type_sites[t];
    set_context(r, "SIG_VALTYPE_");
    add_context(r, site.id);
    add_context(r, site.signal);
    const NameKey key{type.message_id, type.signal_name};
    // PERF: files list their SIG_VALTYPE_ in the order of the signals, so the signal after the
    // one found last is tried before the table; a head is the only one of its name and id.
    IndexedSignal* head = nullptr;
    if (guess < index.signals.size() && index.signals[guess].head &&
        key_of(&index.signals[guess]) == key) {
      head = &index.signals[guess];
    } else if (const auto found = index.heads.find(key); found != index.heads.end()) {
      head = *found;
    } else {
      const auto message = index.first_message.find(type.message_id);
      if (message == index.first_message.end()) {
        return fail_at(r, site.id.data(), "the id of a BO_ message",
                       fmt::format("{}, which no BO_ message has", quoted(site.id)));
      }
      return fail_at(r, site.signal.data(), "a signal of the message",
                     fmt::format("{}, which is not a signal of BO_ {} {}", quoted(site.signal),
                                 clip_quote(site.id, kMaxQuoted),
                                 clip_quote(r.db.messages[message->second].name, kMaxQuoted)));
    }
    guess = static_cast<size_t>(head - index.signals.data()) + 1;
    const SignalIndex misfit = type.type == 1 ? head->not_32_bits
                               : type.type == 2 ? head->not_64_bits
                                                : kNone;
    if (misfit != kNone) {
      return fail_at(r, site.type.data(),
                     "a value type that fits the signal's size (1 needs 32 bits, 2 needs 64)",
                     fmt::format("{} for a signal of {} bits", quoted(site.type),
                                 index.signals[misfit].signal->size));
    }
    if (head->decided) continue;
    head->decided = true;
    if (type.type == 0) continue;  // keeps the sign of the SG_ line
    const ValueType value_type = type.type == 1 ? ValueType::float32 : ValueType::float64;
    for (SignalIndex i = static_cast<SignalIndex>(guess - 1); i != kNone;
         i = index.signals[i].next) {
      index.signals[i].signal->value_type = value_type;
    }
  }
  return true;
}

}  // namespace

std::expected<Database, std::string> parse_dbc(std::string_view text) {
  Reader r;
  r.begin = text.data();
  r.end = text.data() + text.size();
  if (text.starts_with("\xEF\xBB\xBF")) r.begin += 3;
  r.p = r.begin;
  reserve_lists(r, r.begin, r.end);
  if (!read_statements(r) || !apply_value_types(r)) return std::unexpected(failure_text(r));
  return std::move(r.db);
}

}  // namespace libquon::dbc
