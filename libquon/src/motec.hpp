// MoTeC output: channel data and the .ld and .ldx files.
#pragma once

namespace libquon {}
