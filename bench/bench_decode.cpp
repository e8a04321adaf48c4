// End to end: libquon::decode of a 1 GiB synthetic log on all available processors. The log is
// generated under bench/data on first use and kept there (the folder is not committed).
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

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
void decode_once(benchmark::State& state, const libquon::dbc::Database& db, const std::filesystem::path& path) {
  for (auto _ : state) {
    auto out = libquon::decode(db, path);
    if (!out) {
      state.SkipWithError(out.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
}

void decode_small_log(benchmark::State& state) {
  const auto db = quon_bench::synthetic_dbc();
  const std::filesystem::path path = std::filesystem::path(QUON_BENCH_DATA) / "synthetic-30k.asc";
  std::filesystem::create_directories(path.parent_path());
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    const bool ok = quon_bench::write_log(f, db, 30'000);
    if (std::fclose(f) != 0 || !ok) state.SkipWithError("cannot write the small log");
  }
  decode_once(state, db, path);
}
BENCHMARK(decode_small_log)->Unit(benchmark::kMillisecond)->UseRealTime();

// A file under bench/data with the given text, written once per process.
std::filesystem::path data_file(const std::string& name, const std::string& text) {
  const std::filesystem::path path = std::filesystem::path(QUON_BENCH_DATA) / name;
  std::filesystem::create_directories(path.parent_path());
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  return path;
}

// Standard error sent to /dev/null while it lives: the line reports cost their writes, not a terminal.
struct QuietStderr {
  int saved = ::dup(2);
  QuietStderr() {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    ::dup2(saved, 2);
    ::close(saved);
  }
};

// A large generated DBC: `messages` messages of `signals` signals with `attributes` signal
// attributes each (ld_decimal_places first), against a log of `frames` frames that cycles
// through every message. Attributes 0 is the same DBC without them: the ratio of the two is the
// cost of the attribute look-ups.
void decode_large_dbc(benchmark::State& state) {
  const auto messages = static_cast<uint32_t>(state.range(0));
  const auto signals = static_cast<uint32_t>(state.range(1));
  const auto attributes = static_cast<uint32_t>(state.range(2));
  const auto frames = static_cast<uint32_t>(state.range(3));
  using libquon::dbc::AttributeValue;
  libquon::dbc::Database db;
  db.attribute_defaults = {{"Frequency", AttributeValue{uint64_t{100}}},
                           {"ld_shift", AttributeValue{uint64_t{0}}},
                           {"ld_scale", AttributeValue{uint64_t{1}}},
                           {"ld_decimal_places", AttributeValue{uint64_t{0}}}};
  const std::string_view names[] = {"ld_decimal_places", "ld_scale", "ld_shift"};
  for (uint32_t m = 0; m < messages; ++m) {
    libquon::dbc::Message message;
    message.id = m;
    message.name = fmt::format("M{}", m);
    message.size = 8;
    for (uint32_t s = 0; s < signals; ++s) {
      libquon::dbc::Signal signal;
      signal.name = fmt::format("S{}_{}", m, s);
      signal.start_bit = (s * 8) % 64;
      signal.size = 8;
      message.signals.push_back(signal);
      for (uint32_t a = 0; a < attributes; ++a) {
        db.signal_attributes.push_back({std::string(names[a % 3]), m, signal.name, AttributeValue{uint64_t{2}}});
      }
    }
    db.messages.push_back(std::move(message));
  }
  std::string log = "date Wed Jun 12 03:14:15 pm 2024\r\n";
  for (uint32_t f = 0; f < frames; ++f) {
    log += fmt::format("{:.6f} 1 {} Rx D 8 1 2 3 4 5 6 7 8\r\n", f * 0.0001, f % messages);
  }
  const auto path = data_file(fmt::format("large-dbc-{}-{}-{}-{}.asc", messages, signals, attributes, frames), log);
  const QuietStderr quiet;  // the header line is reported like any line that is not a frame
  decode_once(state, db, path);
}
BENCHMARK(decode_large_dbc)
    ->Args({2000, 10, 0, 50'000})
    ->Args({2000, 10, 2, 50'000})
    ->Args({10'000, 8, 0, 100'000})
    ->Args({10'000, 8, 1, 100'000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 20 MB logs of the same size: frames, every line unparsable (blank CR LF lines), and every line
// unparsable in another dialect (hexadecimal ids). The ratios to the first are the cost of the
// line reports.
void decode_unparsable_lines(benchmark::State& state) {
  constexpr size_t kBytes = size_t{20} << 20;
  const std::string_view kinds[] = {"frames", "blank", "hex"};
  const auto kind = kinds[state.range(0)];
  std::string log = "date Wed Jun 12 03:14:15 pm 2024\r\n";
  for (uint64_t n = 0; log.size() < kBytes; ++n) {
    if (kind == "frames") {
      log += fmt::format("{:.6f} 1 {} Rx D 8 1 2 3 4 5 6 7 8\r\n", n * 0.0001, 256 + n % 50);
    } else if (kind == "blank") {
      log += "\r\n";
    } else {
      log += fmt::format("{:.6f} 1 {:X} Rx d 8 0A 1B 2C 3D 4E 5F 6A 7B\r\n", n * 0.0001, 0x1A0 + n % 50);
    }
  }
  const auto path = data_file(fmt::format("lines-{}-20m.asc", kind), log);
  const QuietStderr quiet;
  decode_once(state, quon_bench::synthetic_dbc(), path);
  state.SetLabel(std::string(kind));
}
BENCHMARK(decode_unparsable_lines)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
