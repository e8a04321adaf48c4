// The DBC reader on any bytes: it must return a model or a message, never crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libquon/src/dbc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto db = libquon::dbc::parse_dbc(text);
  // A rejected text must say what went wrong, in a message that stays short whatever the text.
  if (!db && (db.error().empty() || db.error().size() > 1024)) __builtin_trap();
  return 0;
}
