#include <gtest/gtest.h>
TEST(lib, placeholder) {}
