// Synthetic inputs for the benchmarks: a DBC shaped like the real-world ones and ASC logs of
// any size in the dialect the decoder reads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "libquon/src/dbc.hpp"

namespace quon_bench {

// About a hundred messages (a few with extended ids) of 2 to 10 signals at rates from 1 to
// 1000 Hz, with the attributes Frequency, ld_shift, ld_scale and ld_decimal_places.
libquon::dbc::Database synthetic_dbc(uint64_t seed = 1);

// The database as DBC file text.
std::string dbc_text(const libquon::dbc::Database& db);

// Writes a log of at least target_bytes: header, CR LF lines, the messages' frames at their
// rates in time order, some unknown ids, error frames and junk lines.
bool write_log(std::FILE* out, const libquon::dbc::Database& db, uint64_t target_bytes, uint64_t seed = 1);

// The same log in memory.
std::string make_log(const libquon::dbc::Database& db, uint64_t target_bytes, uint64_t seed = 1);

}  // namespace quon_bench
