#include "libquon/src/lib.hpp"

namespace libquon {

std::expected<FrameOutput, std::string> parse_chunk(const dbc::Database&, std::string_view) {
  return std::unexpected("not written yet");
}

std::expected<DateTime, std::string> parse_header_date(std::string_view) {
  return std::unexpected("not written yet");
}

std::vector<uint64_t> chunk_bounds(std::string_view, uint64_t) { return {}; }

std::expected<DecodeOutput, std::string> decode(const dbc::Database&, const std::filesystem::path&,
                                                const DecodeOptions&) {
  return std::unexpected("not written yet");
}

}  // namespace libquon
