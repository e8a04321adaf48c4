// The header date parser on any bytes: a date inside the calendar, or a message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libquon/src/header_date.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto date = libquon::parse_header_date(text);
  if (!date) {
    if (date.error().empty()) __builtin_trap();
    return 0;
  }
  const bool sane = date->month >= 1 && date->month <= 12 && date->day >= 1 && date->day <= 31 &&
                    date->hour <= 23 && date->minute <= 59 && date->second <= 60;
  if (!sane) __builtin_trap();
  return 0;
}
