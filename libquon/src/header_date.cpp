/*
 * Reads the start date from a log's header line, such as "date Wed Jun 12 03:14:15 pm 2024", into
 * a DateTime, or into a message that quotes the line and names the first field that failed.
 * parse_header_date checks that the bytes are valid UTF-8. trim_white_space then cuts Unicode
 * White_Space from both ends, and parse_trimmed_date walks what is left from left to right with a
 * HeaderReader, whose pos only moves forward. Each field's range is checked as it is read. The
 * calendar date and its weekday are checked against each other only once the whole line has
 * matched.
 */
#include "libquon/src/header_date.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "libquon/src/text.hpp"

namespace libquon {

namespace {

// Used only in failure messages; the parse itself is written out field by field below.
constexpr std::string_view kDatePattern = "date %a %b %e %I:%M:%S %P %Y";

struct HeaderReader {
  std::string_view text;  // valid UTF-8
  size_t pos = 0;

  bool at_end() const { return pos == text.size(); }

  // The code point at pos and its length; the text is valid UTF-8.
  std::pair<UChar32, size_t> peek() const {
    int32_t i = 0;
    UChar32 c = 0;
    // The length is capped at 4, the longest UTF-8 sequence, and at the bytes left, so U8_NEXT
    // never reads past the end of text.
    const auto rest = static_cast<int32_t>(std::min<size_t>(text.size() - pos, 4));
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data() + pos), i, rest, c);
    return {c, static_cast<size_t>(i)};
  }

  void skip_white_space() {
    while (!at_end()) {
      const auto [c, n] = peek();
      if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return;
      pos += n;
    }
  }

  bool literal(std::string_view word) {
    if (text.substr(pos).starts_with(word)) {
      pos += word.size();
      return true;
    }
    return false;
  }

  // One of the names, three ASCII letters in any case; its index, or -1.
  int name_of(const std::array<std::string_view, 12>& names, size_t count) {
    // With fewer than three bytes left it fails without moving pos. Only ASCII capitals are
    // lowered, so any other byte must match exactly.
    if (text.size() - pos < 3) return -1;
    char lower[3];
    for (size_t i = 0; i < 3; ++i) {
      const char c = text[pos + i];
      lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (size_t i = 0; i < count; ++i) {
      if (std::string_view(lower, 3) == names[i]) {
        pos += 3;
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  // Optional white space, then one to max_digits ASCII digits.
  std::optional<unsigned> number(size_t max_digits) {
    skip_white_space();
    unsigned value = 0;
    size_t digits = 0;
    // The digit limit stops the read without failing: with max_digits 2, "123" gives 12 and leaves
    // "3" for the next field, which then fails.
    while (digits < max_digits && !at_end() && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    return value;
  }

  // Optional white space, then one to four digits, or a sign and any number of digits.
  std::optional<int64_t> year() {
    skip_white_space();
    if (!at_end() && (text[pos] == '+' || text[pos] == '-')) {
      const bool negative = text[pos] == '-';
      ++pos;
      int64_t value = 0;
      size_t digits = 0;
      while (!at_end() && text[pos] >= '0' && text[pos] <= '9') {
        value = std::min<int64_t>(value * 10 + (text[pos] - '0'), int64_t{1} << 40);  // saturates, stays out of range
        ++pos;
        ++digits;
      }
      if (digits == 0) return std::nullopt;
      return negative ? -value : value;
    }
    // The unsigned form has at most four digits, 0 to 9999, so only the signed form can reach the
    // range check in parse_trimmed_date.
    const auto value = number(4);
    if (!value) return std::nullopt;
    return *value;
  }
};

// The index order starts at sun = 0, matching weekday::c_encoding, where Sunday is 0; only the
// first 7 entries are searched.
constexpr std::array<std::string_view, 12> kWeekdays = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

std::expected<DateTime, std::string> parse_trimmed_date(std::string_view text) {
  HeaderReader r{text};
  auto fail = [&](std::string_view what) {
    return std::unexpected(
        fmt::format("the header line '{}' does not read as \"{}\": {}", clip_quote(text), kDatePattern, what));
  };
  // The match is case-sensitive, and trimming has already removed any leading space, so the line
  // must start with exactly "date".
  if (!r.literal("date")) return fail("it does not begin with \"date\"");
  r.skip_white_space();
  const int weekday = r.name_of(kWeekdays, 7);
  if (weekday < 0) return fail("expected a weekday such as Wed after \"date\"");
  r.skip_white_space();
  const int month = r.name_of(kMonths, 12);
  if (month < 0) return fail("expected a month such as Jun after the weekday");
  r.skip_white_space();
  const auto day = r.number(2);
  // This only bounds the day; whether it exists in that month (Feb 30) is checked by date.ok()
  // once the year is known.
  if (!day || *day < 1 || *day > 31) return fail("expected a day of the month from 1 to 31 after the month");
  r.skip_white_space();
  const auto hour = r.number(2);
  if (!hour || *hour < 1 || *hour > 12) return fail("expected an hour from 1 to 12 after the day");
  if (!r.literal(":")) return fail("expected ':' after the hour");
  const auto minute = r.number(2);
  if (!minute || *minute > 59) return fail("expected minutes from 0 to 59 after the hour");
  if (!r.literal(":")) return fail("expected ':' after the minutes");
  const auto second = r.number(2);
  // 60 is accepted, as a leap second reads.
  if (!second || *second > 60) return fail("expected seconds from 0 to 60 after the minutes");
  r.skip_white_space();
  bool pm = false;
  if (r.text.size() - r.pos >= 2) {
    // Setting bit 0x20 lowers ASCII capitals, so "PM", "Pm" and "pm" all match; only 'A'/'a',
    // 'P'/'p' and 'M'/'m' can become those letters.
    const char a = static_cast<char>(r.text[r.pos] | 0x20);
    const char m = static_cast<char>(r.text[r.pos + 1] | 0x20);
    if ((a == 'a' || a == 'p') && m == 'm') {
      pm = a == 'p';
      r.pos += 2;
    } else {
      return fail("expected am or pm after the time");
    }
  } else {
    return fail("expected am or pm after the time");
  }
  r.skip_white_space();
  const auto year = r.year();
  if (!year) return fail("expected a year after am or pm");
  if (!r.at_end()) return fail("unexpected text after the year");
  // std::chrono::year spans -32767 to 32767, so a saturated signed year of 2^40 fails here.
  if (*year < static_cast<int>(std::chrono::year::min()) || *year > static_cast<int>(std::chrono::year::max())) {
    return fail("the year is out of range");
  }

  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(*year)},
                                         std::chrono::month{static_cast<unsigned>(month + 1)},
                                         std::chrono::day{*day}};
  if (!date.ok()) return fail("the day does not exist in that month");
  if (std::chrono::weekday{std::chrono::sys_days{date}}.c_encoding() != static_cast<unsigned>(weekday)) {
    return fail("the weekday does not agree with the date");
  }
  // 12 am becomes 0, 12 pm becomes 12, and 3 pm becomes 3 + 12 = 15.
  unsigned hour24 = *hour % 12;
  if (pm) hour24 += 12;
  return DateTime{static_cast<int32_t>(*year), static_cast<uint8_t>(month + 1), static_cast<uint8_t>(*day),
                  static_cast<uint8_t>(hour24), static_cast<uint8_t>(*minute), static_cast<uint8_t>(*second)};
}

// On return, length is the number of bytes U8_NEXT consumed. A negative c means an ill-formed
// sequence, which never counts as white space.
bool is_white_space_at(std::string_view text, size_t i, size_t& length) {
  int32_t j = 0;
  UChar32 c = 0;
  const auto rest = static_cast<int32_t>(std::min<size_t>(text.size() - i, 4));
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data() + i), j, rest, c);
  length = static_cast<size_t>(j);
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

// Removes Unicode White_Space from both ends of valid UTF-8.
std::string_view trim_white_space(std::string_view text) {
  size_t first = 0;
  size_t n = 0;
  while (first < text.size() && is_white_space_at(text, first, n)) first += n;
  size_t last = text.size();
  while (last > first) {
    size_t begin = last - 1;  // step back to the lead byte of the last character
    while (begin > first && (static_cast<uint8_t>(text[begin]) & 0xC0) == 0x80) --begin;
    // Example: a trailing U+3000 (three bytes) steps back over two continuation bytes to its lead
    // byte and decodes 3 bytes ending at last, so it is dropped. If the decoded character stops
    // short of last, trimming ends there.
    if (!is_white_space_at(text, begin, n) || begin + n != last) break;
    last = begin;
  }
  return text.substr(first, last - first);
}

}  // namespace

std::expected<DateTime, std::string> parse_header_date(std::string_view text) {
  // A scan with no copy, over bytes that the caller's search for the line's end has just read.
  if (!is_valid_utf8(text)) return std::unexpected("the header line is not valid UTF-8");
  // Trimming comes after validation because both trimming and the reader decode UTF-8 and assume
  // well-formed input.
  return parse_trimmed_date(trim_white_space(text));
}

}  // namespace libquon
