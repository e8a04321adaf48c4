#include "libquon/src/dbc.hpp"

namespace libquon::dbc {

std::expected<Database, std::string> parse_dbc(std::string_view) {
  return std::unexpected("the DBC reader is not written yet");
}

}  // namespace libquon::dbc
