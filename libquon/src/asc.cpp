#include "libquon/src/asc.hpp"
