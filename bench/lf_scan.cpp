// The floor for reading a log once with every core: count its LF bytes over the mapped file,
// one slice per available processor.
//   lf-scan LOG
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lf-scan LOG\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    std::fprintf(stderr, "lf-scan: cannot open '%s': %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  const auto size = static_cast<size_t>(info.st_size);
  // A read-only private mapping of the whole file. An empty file fails here, because mmap rejects
  // a length of 0.
  const char* text = static_cast<const char*>(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
  if (text == MAP_FAILED) {
    std::fprintf(stderr, "lf-scan: cannot map '%s': %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  ::madvise(const_cast<char*>(text), size, MADV_SEQUENTIAL);
  ::madvise(const_cast<char*>(text), size, MADV_WILLNEED);
  cpu_set_t set;
  CPU_ZERO(&set);
  ::sched_getaffinity(0, sizeof set, &set);
  // Uses the CPUs this process may run on, not all installed ones. If the affinity call fails, the
  // set stays empty and the max yields 1 thread.
  const size_t threads = static_cast<size_t>(std::max(CPU_COUNT(&set), 1));
  std::vector<uint64_t> counts(threads);
  std::vector<std::thread> workers;
  for (size_t t = 0; t < threads; ++t) {
    // Each worker writes only its own counts slot, so the threads share no written state.
    workers.emplace_back([&, t] {
      // Slices split on bytes, not lines, which is enough because each byte is counted exactly
      // once. With size 10 and 4 threads the slices are [0,2), [2,4), [4,6), [6,10): the last one
      // takes the remainder.
      const size_t begin = size / threads * t;
      const size_t end = t + 1 == threads ? size : size / threads * (t + 1);
      counts[t] = static_cast<uint64_t>(std::count(text + begin, text + end, '\n'));
    });
  }
  uint64_t total = 0;
  for (size_t t = 0; t < threads; ++t) {
    // Each join comes before reading that worker's count.
    workers[t].join();
    total += counts[t];
  }
  std::printf("%llu LF on %zu threads\n", static_cast<unsigned long long>(total), threads);
  return 0;
}
