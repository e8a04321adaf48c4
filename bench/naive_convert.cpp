// The baseline a quick converter would be: one thread, strtod/strtoul per line, frames appended
// per id into a std::unordered_map. It reads the same dialect, skips what does not parse and
// prints how many frames it kept; it writes no output files.
//   naive-convert LOG
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One parsed line. data holds byte i of the frame at bits 8i to 8i+7.
struct Frame {
  double time;
  uint64_t data;
  uint32_t id;
  uint8_t channel;
  uint8_t dlc;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: naive-convert LOG\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    std::fprintf(stderr, "naive-convert: cannot open '%s': %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  const auto size = static_cast<size_t>(info.st_size);
  const char* text = static_cast<const char*>(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
  if (text == MAP_FAILED) {
    std::fprintf(stderr, "naive-convert: cannot map '%s': %s\n", argv[1], std::strerror(errno));
    return 1;
  }

  // Frames are bucketed per id; Errorframe lines go to errors instead.
  std::unordered_map<uint32_t, std::vector<Frame>> frames;
  std::vector<Frame> errors;
  std::string line;
  size_t kept = 0;
  for (size_t pos = 0; pos < size;) {
    const char* lf = static_cast<const char*>(std::memchr(text + pos, '\n', size - pos));
    // A last line without an LF ends at the file's end.
    const size_t end = lf != nullptr ? static_cast<size_t>(lf - text) : size;
    line.assign(text + pos, end - pos);  // strtod needs a terminated string
    // After a last line without an LF, pos becomes size + 1, which ends the loop.
    pos = end + 1;

    const char* p = line.c_str();
    char* next = nullptr;
    Frame f{};
    f.time = std::strtod(p, &next);
    // Lines that do not begin with a number, such as the header lines, are skipped.
    if (next == p) continue;
    p = next;
    f.channel = static_cast<uint8_t>(std::strtoul(p, &next, 10));
    if (next == p) continue;
    p = next;
    while (*p == ' ') ++p;
    // An error frame keeps only its time and channel; id, dlc and data stay 0.
    if (std::strncmp(p, "Errorframe", 10) == 0) {
      errors.push_back(f);
      continue;
    }
    // Ids are read in base 10 only. A hex line such as "1A0 Rx d 8 0A …" reads id 1, takes "A0"
    // and "Rx" as the two words, then fails at the dlc and is dropped.
    f.id = static_cast<uint32_t>(std::strtoul(p, &next, 10));
    if (next == p) continue;
    p = next;
    char dir[8];
    char type[8];
    int used = 0;
    // Reads two words of up to 7 characters, such as "Rx" and "D", without checking them; %n gives
    // how far to advance.
    if (std::sscanf(p, "%7s %7s%n", dir, type, &used) != 2) continue;
    p += used;
    f.dlc = static_cast<uint8_t>(std::strtoul(p, &next, 10));
    // Only a dlc of 0 to 8 (classic CAN) is accepted; a dlc of 0 keeps data at 0.
    if (next == p || f.dlc > 8) continue;
    p = next;
    bool ok = true;
    for (unsigned i = 0; i < f.dlc; ++i) {
      const unsigned long byte = std::strtoul(p, &next, 10);
      if (next == p) {
        ok = false;
        break;
      }
      // Bytes are decimal, and any value above 255 keeps only its low 8 bits. The bytes "1 2" give
      // data 0x0201.
      f.data |= static_cast<uint64_t>(byte & 0xFF) << (8 * i);
      p = next;
    }
    if (!ok) continue;
    // operator[] creates an id's vector the first time that id appears.
    frames[f.id].push_back(f);
    ++kept;
  }
  // kept counts data frames only, not error frames.
  std::printf("%zu frames, %zu ids, %zu error frames\n", kept, frames.size(), errors.size());
  return 0;
}
