// Single-thread speed of the lexer and of parse_chunk over a synthetic log held in memory.
#include <string>

#include <benchmark/benchmark.h>

#include "bench/synth.hpp"
#include "libquon/src/asc.hpp"
#include "libquon/src/lib.hpp"

namespace {

const libquon::dbc::Database& dbc() {
  static const auto db = quon_bench::synthetic_dbc();
  return db;
}

const std::string& log_text() {
  static const std::string log = quon_bench::make_log(dbc(), 64u << 20);
  return log;
}

// Every token of the log: the lexer alone, LF counting as a blank.
void lexer(benchmark::State& state) {
  const std::string& log = log_text();
  for (auto _ : state) {
    auto lx = libquon::asc::make_lexer(log);
    uint64_t tokens = 0;
    for (;;) {
      const auto next = libquon::asc::next_token(lx);
      if (next.what == libquon::asc::Lexed::end) break;
      tokens += next.what == libquon::asc::Lexed::token;
    }
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.size()));
}
BENCHMARK(lexer)->Unit(benchmark::kMillisecond);

// The whole chunk loop (lines, frames per id, catalogue) on one thread.
void parse_chunk(benchmark::State& state) {
  const std::string& log = log_text();
  for (auto _ : state) {
    auto out = libquon::parse_chunk(dbc(), log);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.size()));
}
BENCHMARK(parse_chunk)->Unit(benchmark::kMillisecond);

}  // namespace
