// The small DBC the log fuzz targets decode against: every kind of signal the channel fill
// handles (little- and big-endian, signed, 64-bit, zero-sized, multiplexed, IEEE float and
// double), a message and a signal attribute of their own, a standard and an extended id.
#pragma once

#include <cstdlib>
#include <string_view>
#include <utility>

#include "libquon/src/dbc.hpp"

namespace quon_fuzz {

inline constexpr std::string_view kFuzzDbcText = R"(VERSION ""

NS_ :

BS_:

BU_: ECU

BO_ 256 Engine: 8 ECU
 SG_ Rpm : 0|16@1+ (1,0) [0|65535] "rpm" ECU
 SG_ Temp : 23|8@0- (0.5,-10) [-74|53.5] "degC" ECU
 SG_ Odd : 61|7@0+ (3,1) [0|0] "" ECU

BO_ 512 Speed: 8 ECU
 SG_ Speed : 0|16@1+ (0.01,0) [0|655.35] "km/h" ECU
 SG_ Whole : 0|64@1- (1e300,0) [0|0] "" ECU
 SG_ Empty : 3|0@1+ (1,0) [0|0] "" ECU

BO_ 2147484672 Extended: 8 ECU
 SG_ Mode M : 0|8@1+ (1,0) [0|255] "" ECU
 SG_ Value m1 : 8|16@1+ (0.5,0) [0|0] "" ECU

BO_ 768 Single: 8 ECU
 SG_ Single : 7|32@0- (2,1) [0|0] "" ECU
 SG_ Beside : 32|16@1- (1,0) [0|0] "" ECU

BO_ 769 Double: 8 ECU
 SG_ Double : 0|64@1+ (0.5,-3) [0|0] "" ECU

BO_ 7 Slow: 1 ECU
 SG_ LongNameOfASignalThatIsCutInTheRecord : 0|8@1- (-1,0) [0|0] "unit_longer" ECU

BA_DEF_ BO_ "Frequency" INT 0 65535;
BA_DEF_ SG_ "ld_shift" INT 0 65535;
BA_DEF_ SG_ "ld_scale" INT 0 65535;
BA_DEF_ SG_ "ld_decimal_places" INT 0 65535;
BA_DEF_DEF_ "Frequency" 10;
BA_DEF_DEF_ "ld_shift" 7;
BA_DEF_DEF_ "ld_scale" 0;
BA_DEF_DEF_ "ld_decimal_places" 1;
BA_ "Frequency" BO_ 512 4;
BA_ "Frequency" BO_ 7 0;
BA_ "ld_decimal_places" SG_ 512 Speed 2;
BA_ "ld_decimal_places" SG_ 256 Rpm 400;
SIG_VALTYPE_ 768 Single : 1;
SIG_VALTYPE_ 769 Double : 2;
)";

// The text above, parsed once; a text that no longer parses stops the target at once.
inline const libquon::dbc::Database& fuzz_dbc() {
  static const libquon::dbc::Database db = [] {
    auto parsed = libquon::dbc::parse_dbc(kFuzzDbcText);
    if (!parsed) std::abort();
    return std::move(*parsed);
  }();
  return db;
}

// A failed invariant: trap, so the fuzzer keeps the input.
inline void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace quon_fuzz
