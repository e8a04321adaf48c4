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

std::string display_path(const std::filesystem::path& path) { return repair_utf8(path.native()); }

std::string file_error(std::string_view action, const std::filesystem::path& path, std::string_view reason) {
  std::string text(action);
  text += " '";
  text += display_path(path);
  text += "': ";
  text += reason;
  return text;
}

std::string clip_quote(std::string_view bytes, size_t max_bytes) {
  if (bytes.size() <= max_bytes) return repair_utf8(bytes);
  // Step back over continuation bytes so a character is never split; a cut inside an ill-formed
  // run only shortens it, and the repair below shows what is left as U+FFFD.
  size_t cut = max_bytes;
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  for (size_t back = 0; back < 3 && cut > 0 && (s[cut] & 0xC0) == 0x80; ++back) --cut;
  std::string out = repair_utf8(bytes.substr(0, cut));
  out += "\u2026";
  return out;
}

std::string shortest_positional(double value) {
  // Fixed notation of the shortest round-trip digits; large magnitudes need many characters.
  char buffer[400];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc{}) return {};
  return std::string(buffer, end);
}

}  // namespace libquon
