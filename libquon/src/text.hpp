// Small text helpers shared by the engine and the app.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace libquon {

// The bytes as UTF-8, each maximal ill-formed subpart replaced by U+FFFD.
std::string repair_utf8(std::string_view bytes);

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// A path as it shows in a message: its bytes as UTF-8, invalid ones as U+FFFD.
std::string display_path(const std::filesystem::path& path);

// A file error as messages give it: file_error("cannot create", "/out/x.ld", "Permission denied")
// -> "cannot create '/out/x.ld': Permission denied", the path shown by display_path.
std::string file_error(std::string_view action, const std::filesystem::path& path, std::string_view reason);

// Input quoted in a message: at most `max_bytes` of it (cut at a character boundary, then "…"),
// repaired as repair_utf8 does, so a message never grows with the input.
std::string clip_quote(std::string_view bytes, size_t max_bytes = 200);

// The shortest decimal text that reads back as the same double, never in exponent form:
// 12.0 -> "12", 0.00005 -> "0.00005", 1.1000000000000014 -> "1.1000000000000014".
std::string shortest_positional(double value);

}  // namespace libquon
