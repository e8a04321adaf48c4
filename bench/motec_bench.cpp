// The channel fill and the .ld writer alone, on a log built in memory: how fast frames become
// samples in the mapped file, apart from reading the log.
#include <bit>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "libquon/src/motec.hpp"
#include "libquon/src/publish.hpp"

namespace {

// One frame's data with IEEE fields as a sensor would send them: a big-endian float in bytes 0-3
// (-1000 to 1000) and, over the whole word, a little-endian double whose top byte 0x40 keeps it
// between 2 and 2^17. Random bits as floats would mostly saturate, which real data does not.
uint64_t float_frame(std::mt19937_64& random) {
  const float value = std::uniform_real_distribution<float>(-1000.0f, 1000.0f)(random);
  const uint64_t bits = std::byteswap(std::bit_cast<uint32_t>(value));
  return (random() & 0x00FFFFFF00000000) | uint64_t{0x40} << 56 | bits;
}

// `ids` messages with 4 signals each, one frame every 10 ms for `seconds`, sampled at `frequency`
// Hz. Integer signals: two little-, two big-endian. With `floats`: a big-endian float, a
// little-endian i16, a big-endian u16 and a little-endian double over the whole frame.
libquon::DecodeOutput synthetic_log(uint32_t ids, double seconds, uint16_t frequency, bool floats = false) {
  libquon::DecodeOutput output;
  std::mt19937_64 random(7);
  const auto frame_count = static_cast<uint64_t>(seconds * 100);
  for (uint32_t id = 1; id <= ids; ++id) {
    auto& message = output.messages[id];
    message.id = id;
    message.frequency = frequency;
    for (int s = 0; s < 4; ++s) {
      libquon::ChannelSignal signal;
      signal.name = "signal_" + std::to_string(id) + "_" + std::to_string(s);
      signal.unit = "unit";
      signal.start_bit = s < 2 ? 16 * s : 16 * s + 7;
      signal.size = s == 3 ? 12 : 16;
      signal.byte_order = s < 2 ? libquon::dbc::ByteOrder::little_endian : libquon::dbc::ByteOrder::big_endian;
      signal.value_type = s % 2 == 0 ? libquon::dbc::ValueType::unsigned_int : libquon::dbc::ValueType::signed_int;
      if (floats) {
        constexpr uint64_t starts[] = {7, 32, 55, 0};
        constexpr uint64_t sizes[] = {32, 16, 16, 64};
        constexpr libquon::dbc::ValueType types[] = {
            libquon::dbc::ValueType::float32, libquon::dbc::ValueType::signed_int,
            libquon::dbc::ValueType::unsigned_int, libquon::dbc::ValueType::float64};
        signal.start_bit = starts[s];
        signal.size = sizes[s];
        signal.value_type = types[s];
        signal.byte_order = s % 2 == 0 ? libquon::dbc::ByteOrder::big_endian : libquon::dbc::ByteOrder::little_endian;
      }
      signal.factor = 0.1;
      signal.offset = -40.0;
      signal.ld_scale = 1;
      signal.ld_decimal_places = 1;
      signal.ld_shift = 400;
      message.signals.push_back(signal);
    }
    libquon::FrameList frames;
    frames.reserve(frame_count);
    for (uint64_t i = 0; i < frame_count; ++i) {
      frames.push_back({.time = static_cast<double>(i) * 0.01 + 0.001 * id / ids, .data = floats ? float_frame(random) : random(), .id = id});
    }
    output.frames[id] = libquon::frame_runs(std::move(frames));
  }
  return output;
}

void write_files(benchmark::State& state) {
  const auto ids = static_cast<uint32_t>(state.range(0));
  const double seconds = static_cast<double>(state.range(1));
  const auto output = synthetic_log(ids, seconds, 100);
  std::string pattern = (std::filesystem::temp_directory_path() / "quon-bench-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  const auto ld = dir / "bench.ld";
  for (auto _ : state) {
    const auto written = libquon::write_motec_files(output, ld, "bench.asc");
    if (!written) state.SkipWithError(written.error().c_str());
  }
  const uint64_t frames = static_cast<uint64_t>(ids) * static_cast<uint64_t>(seconds * 100);
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["file MB"] = static_cast<double>(std::filesystem::file_size(ld)) / 1e6;
  std::filesystem::remove_all(dir);
}

// 200 ids x 80 000 frames = 16 M frames, about what a 1 GB log holds; 256 MB of samples.
BENCHMARK(write_files)->Args({200, 800})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace



namespace {
// The same fill into ordinary memory that is already paged in: the mapping's own cost is the
// difference to write_files.
void fill_into_memory(benchmark::State& state) {
  const auto output =
      synthetic_log(static_cast<uint32_t>(state.range(0)), static_cast<double>(state.range(1)), 100, state.range(2) != 0);
  const double end = libquon::end_time(output.frames);
  const auto work = libquon::build_work_list(output, end);
  std::vector<std::byte> file(work.file_length, std::byte{1});
  const auto slices = libquon::ld_slices(work, file);
  for (auto _ : state) {
    if (!libquon::fill_channels(work.blocks, slices.records, slices.data)) state.SkipWithError("fill failed");
  }
}
BENCHMARK(fill_into_memory)->ArgNames({"ids", "seconds", "floats"})->Args({200, 800, 0})->Args({200, 800, 1})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
}  // namespace
BENCHMARK_MAIN();
