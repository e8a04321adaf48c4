// One parse_chunk over a whole log file on one thread, for profilers (callgrind, perf) that want
// a short, deterministic run without a benchmark loop around it.
//   parse-file LOG [REPEAT]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench/synth.hpp"
#include "libquon/src/lib.hpp"
#include "libquon/src/mapped_file.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: parse-file LOG [REPEAT]\n");
    return 2;
  }
  const int repeat = argc > 2 ? std::atoi(argv[2]) : 1;
  const auto db = quon_bench::synthetic_dbc();
  auto file = libquon::map_file(argv[1]);
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().c_str());
    return 1;
  }
  for (int i = 0; i < repeat; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = libquon::parse_chunk(db, file->bytes());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!out) {
      std::fprintf(stderr, "%s\n", out.error().c_str());
      return 1;
    }
    size_t frames = 0;
    for (const auto& [id, list] : out->frames) frames += list.size();
    std::printf("%.1f MB/s, %.2f M frames/s (%zu frames)\n", static_cast<double>(file->size) / 1e6 / s,
                static_cast<double>(frames) / 1e6 / s, frames);
  }
  return 0;
}
