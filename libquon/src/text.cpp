#include "libquon/src/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <utility>

#include <unicode/utf8.h>

namespace libquon {

namespace {

// Steps over one character at s[i]; returns its length and whether it is well-formed. An
// ill-formed sequence is stepped over by one maximal subpart, as Unicode recommends (ICU's rule).
// Four bytes hold any character or subpart, so U8_NEXT's int32 lengths never overflow.
std::pair<size_t, bool> next_char(const uint8_t* s, size_t i, size_t length) {
  const auto window = static_cast<int32_t>(std::min<size_t>(length - i, 4));
  int32_t j = 0;
  UChar32 c = 0;
  U8_NEXT(s + i, j, window, c);
  return {static_cast<size_t>(j), c >= 0};
}

}  // namespace

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t i = 0;
  while (i < bytes.size()) {
    if (s[i] < 0x80) {
      out += bytes[i++];
      continue;
    }
    const auto [n, ok] = next_char(s, i, bytes.size());
    if (ok) {
      out.append(bytes.data() + i, n);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += n;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t i = 0;
  while (i < bytes.size()) {
    if (s[i] < 0x80) {  // PERF: ASCII runs are the common case
      ++i;
      continue;
    }
    const auto [n, ok] = next_char(s, i, bytes.size());
    if (!ok) return false;
    i += n;
  }
  return true;
}

std::string shortest_positional(double value) {
  // Fixed notation of the shortest round-trip digits; large magnitudes need many characters.
  char buffer[400];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc{}) return {};
  return std::string(buffer, end);
}

}  // namespace libquon
