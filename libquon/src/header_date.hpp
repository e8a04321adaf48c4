// The date of a log's header line, read by its pattern "date %a %b %e %I:%M:%S %P %Y".
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "libquon/src/frames.hpp"

namespace libquon {

// Reads the header line's date: "date Wed Jun 12 03:14:15 pm 2024" -> 2024-06-12 15:14:15. The
// message quotes at most a couple of hundred bytes of the line, however long it is.
std::expected<DateTime, std::string> parse_header_date(std::string_view text);

}  // namespace libquon
