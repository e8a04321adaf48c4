// DBC parse speed: the largest real file of the corpus and a generated DBC of about 5 MB.
// Goal: at least 100 MB/s of DBC text, so that the DBC never shows in a run's time.
// Also one message of many float signals, with and without their SIG_VALTYPE_ statements.
// Goal: the statements cost less than the signals themselves (at most 2x the plain file).
#include "libquon/src/dbc.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A Vector-style DBC with a realistic mix: messages of 4 to 16 signals of both byte orders,
// comments, attributes and value descriptions, grown to `target_bytes`.
std::string generate_dbc(size_t target_bytes) {
  std::mt19937 random(2024);
  std::string text =
      "VERSION \"\"\n\nNS_ :\n\tNS_DESC_\n\tCM_\n\tBA_DEF_\n\tBA_\n\tVAL_\n\nBS_:\n\n"
      "BU_: ECU Dash Gateway Logger\n\n";
  std::string tail =
      "BA_DEF_ BO_ \"Frequency\" INT 0 65535;\nBA_DEF_ SG_ \"ld_decimal_places\" INT 0 65535;\n"
      "BA_DEF_DEF_ \"Frequency\" 100;\nBA_DEF_DEF_ \"ld_decimal_places\" 0;\n";
  for (uint32_t id = 1; text.size() + tail.size() < target_bytes; ++id) {
    const uint32_t key = id % 7 == 0 ? (0x80000000u | (id * 4099)) : id % 2048;
    text += fmt::format("BO_ {} Message_{}: 8 ECU\n", key, id);
    const int signals = 4 + static_cast<int>(random() % 13);
    for (int s = 0; s < signals; ++s) {
      const bool motorola = random() % 2;
      text += fmt::format(" SG_ Signal_{}_{} : {}|{}@{}{} ({},{}) [{}|{}] \"{}\" Dash,Logger\n", id,
                          s, random() % 64, 1 + random() % 16, motorola ? 0 : 1,
                          random() % 2 ? '+' : '-', 0.001 * (1 + random() % 1000),
                          -static_cast<int>(random() % 100), -static_cast<int>(random() % 50),
                          random() % 100000, s % 3 ? "km/h" : "");
      if (s % 4 == 0) {
        tail += fmt::format(
            "CM_ SG_ {} Signal_{}_{} \"Signal {} of message {}, \\\"quoted\\\".\";\n", key, id,
            s, s, id);
        tail += fmt::format(
            "VAL_ {} Signal_{}_{} 0 \"Off\" 1 \"On\" 2 \"Error\" 3 \"SNA\" ;\n", key, id, s);
      }
      tail += fmt::format("BA_ \"ld_decimal_places\" SG_ {} Signal_{}_{} {};\n", key, id, s, s % 4);
    }
    tail += fmt::format("BA_ \"Frequency\" BO_ {} {};\n", key, 10 * (1 + random() % 10));
    text += '\n';
  }
  return text + tail;
}

void parse(benchmark::State& state, const std::string& text) {
  if (!libquon::dbc::parse_dbc(text)) {
    state.SkipWithError("the DBC did not parse");
    return;
  }
  for (auto _ : state) {
    auto db = libquon::dbc::parse_dbc(text);
    benchmark::DoNotOptimize(db);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The corpus folder: $QUON_DBC_CORPUS when set, else shared/corpus/dbc beside the source tree.
std::filesystem::path dbc_corpus_dir() {
  const char* named = std::getenv("QUON_DBC_CORPUS");
  return named != nullptr && *named != '\0' ? std::filesystem::path(named) : QUON_DEFAULT_DBC_CORPUS;
}

void largest_corpus_file(benchmark::State& state) {
  static const std::filesystem::path path = dbc_corpus_dir() / "opendbc/FORD_CADS.dbc";
  static const std::string text = read_file(path);
  if (text.empty()) {
    static const std::string why =
        fmt::format("cannot read '{}'; set QUON_DBC_CORPUS to the corpus folder", path.string());
    state.SkipWithError(why.c_str());
    return;
  }
  parse(state, text);
}
BENCHMARK(largest_corpus_file)->Unit(benchmark::kMillisecond);

void generated_5_mb(benchmark::State& state) {
  static const std::string text = generate_dbc(5 << 20);
  parse(state, text);
}
BENCHMARK(generated_5_mb)->Unit(benchmark::kMillisecond);

// One message of `signals` 32-bit signals; with `value_types`, each is made a float by a
// SIG_VALTYPE_ at the end of the file.
std::string wide_message_dbc(int64_t signals, bool value_types) {
  std::string text = "VERSION \"\"\n\nBU_: ECU\n\nBO_ 1 Wide: 64 ECU\n";
  for (int64_t s = 0; s < signals; ++s) {
    text += fmt::format(" SG_ Float_{} : {}|32@1- (1,0) [0|0] \"\" ECU\n", s, 32 * (s % 16));
  }
  if (value_types) {
    text += '\n';
    for (int64_t s = 0; s < signals; ++s) text += fmt::format("SIG_VALTYPE_ 1 Float_{} : 1;\n", s);
  }
  return text;
}

void wide_message_plain(benchmark::State& state) {
  parse(state, wide_message_dbc(state.range(0), false));
}
BENCHMARK(wide_message_plain)->Arg(60'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void wide_message_with_value_types(benchmark::State& state) {
  parse(state, wide_message_dbc(state.range(0), true));
}
BENCHMARK(wide_message_with_value_types)->Arg(60'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
