#include "libquon/src/motec.hpp"
