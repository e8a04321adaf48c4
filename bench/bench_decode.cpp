// End to end: libquon::decode of a 1 GiB synthetic log on all available processors. The log is
// generated under bench/data on first use and kept there (the folder is not committed).
#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/synth.hpp"
#include "libquon/src/lib.hpp"

namespace {

constexpr uint64_t kLogBytes = uint64_t{1} << 30;

const std::filesystem::path& log_path() {
  static const std::filesystem::path path = [] {
    const std::filesystem::path p = std::filesystem::path(QUON_BENCH_DATA) / "synthetic-1g.asc";
    std::error_code ec;
    if (std::filesystem::file_size(p, ec) < kLogBytes || ec) {
      std::filesystem::create_directories(p.parent_path());
      std::FILE* f = std::fopen(p.c_str(), "wb");
      if (f == nullptr || !quon_bench::write_log(f, quon_bench::synthetic_dbc(), kLogBytes) || std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write %s\n", p.c_str());
      }
    }
    return p;
  }();
  return path;
}

void decode(benchmark::State& state) {
  const auto db = quon_bench::synthetic_dbc();
  const auto& path = log_path();
  const auto size = std::filesystem::file_size(path);
  uint64_t frames = 0;
  for (auto _ : state) {
    auto out = libquon::decode(db, path);
    if (!out) {
      state.SkipWithError(out.error().c_str());
      return;
    }
    state.counters["threads"] = static_cast<double>(out->threads);
    frames = 0;
    for (const auto& [id, list] : out->frames) frames += list.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(decode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

// A 30 KB log: shorter than processors x page size, so every line is a chunk of its own.
void decode_small_log(benchmark::State& state) {
  const auto db = quon_bench::synthetic_dbc();
  const std::filesystem::path path = std::filesystem::path(QUON_BENCH_DATA) / "synthetic-30k.asc";
  std::filesystem::create_directories(path.parent_path());
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    const bool ok = quon_bench::write_log(f, db, 30'000);
    if (std::fclose(f) != 0 || !ok) state.SkipWithError("cannot write the small log");
  }
  for (auto _ : state) {
    auto out = libquon::decode(db, path);
    if (!out) {
      state.SkipWithError(out.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(decode_small_log)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
