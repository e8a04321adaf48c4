// Small text helpers shared by the engine and the app.
#pragma once

#include <string>
#include <string_view>

namespace libquon {

// The bytes as UTF-8, each maximal ill-formed subpart replaced by U+FFFD.
std::string repair_utf8(std::string_view bytes);

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The shortest decimal text that reads back as the same double, never in exponent form:
// 12.0 -> "12", 0.00005 -> "0.00005", 1.1000000000000014 -> "1.1000000000000014".
std::string shortest_positional(double value);

}  // namespace libquon
