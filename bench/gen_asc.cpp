// Writes a synthetic ASC log of a chosen size, and optionally the DBC it was made from.
//   gen-asc SIZE_MB LOG_PATH [DBC_PATH]
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/synth.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: gen-asc SIZE_MB LOG_PATH [DBC_PATH]\n");
    return 2;
  }
  const uint64_t megabytes = std::strtoull(argv[1], nullptr, 10);
  const auto db = quon_bench::synthetic_dbc();
  std::FILE* log = std::fopen(argv[2], "wb");
  if (log == nullptr) {
    std::fprintf(stderr, "gen-asc: cannot create '%s': %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  const bool ok = quon_bench::write_log(log, db, megabytes << 20);
  if (std::fclose(log) != 0 || !ok) {
    std::fprintf(stderr, "gen-asc: cannot write '%s': %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  if (argc > 3) {
    const std::string text = quon_bench::dbc_text(db);
    std::FILE* dbc = std::fopen(argv[3], "wb");
    if (dbc == nullptr || std::fwrite(text.data(), 1, text.size(), dbc) != text.size() || std::fclose(dbc) != 0) {
      std::fprintf(stderr, "gen-asc: cannot write '%s': %s\n", argv[3], std::strerror(errno));
      return 1;
    }
  }
  return 0;
}
