// Headless driver: one decode run from the command line, for tests and benchmarks.
#include <cstdio>

int main() {
  std::fputs("quon-decode: not written yet\n", stderr);
  return 1;
}
