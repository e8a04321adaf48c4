// Writes a synthetic ASC log of a chosen size, and optionally the DBC it was made from.
//   gen-asc SIZE_MB LOG_PATH [DBC_PATH]
//   gen-asc SIZE_MB LOG_PATH --from DBC_PATH   (frames of an existing DBC's messages, at the rates
//                                               of its Frequency attribute)
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "bench/synth.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: gen-asc SIZE_MB LOG_PATH [DBC_PATH]\n");
    return 2;
  }
  const uint64_t megabytes = std::strtoull(argv[1], nullptr, 10);
  const bool from_file = argc > 4 && std::string(argv[3]) == "--from";
  libquon::dbc::Database db;
  if (from_file) {
    std::string text;
    std::FILE* f = std::fopen(argv[4], "rb");
    if (f == nullptr) {
      std::fprintf(stderr, "gen-asc: cannot open '%s': %s\n", argv[4], std::strerror(errno));
      return 1;
    }
    char buffer[1 << 16];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    std::fclose(f);
    auto parsed = libquon::dbc::parse_dbc(text);
    if (!parsed) {
      std::fprintf(stderr, "gen-asc: cannot parse '%s': %s\n", argv[4], parsed.error().c_str());
      return 1;
    }
    db = std::move(*parsed);
  } else {
    db = quon_bench::synthetic_dbc();
  }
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
  if (argc > 3 && !from_file) {
    const std::string text = quon_bench::dbc_text(db);
    std::FILE* dbc = std::fopen(argv[3], "wb");
    if (dbc == nullptr || std::fwrite(text.data(), 1, text.size(), dbc) != text.size() || std::fclose(dbc) != 0) {
      std::fprintf(stderr, "gen-asc: cannot write '%s': %s\n", argv[3], std::strerror(errno));
      return 1;
    }
  }
  return 0;
}
