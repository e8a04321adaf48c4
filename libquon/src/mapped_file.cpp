#include "libquon/src/mapped_file.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "libquon/src/pages.hpp"
#include "libquon/src/text.hpp"

namespace libquon {

namespace {

// ---- Watched mappings ----------------------------------------------------------------------------
//
// A read past the end of a file that was cut while mapped raises SIGBUS. The handler looks the
// address up among the watched mappings; for one of them it puts zero pages over the rest of the
// mapping, from the faulting page on (all of it lies past the new end), marks the mapping cut and
// returns, so the read runs again and finds zeros. Any other SIGBUS goes to the handler that was
// there before, or ends the process as it would have. The table is fixed and lock-free, as a
// signal handler needs.

struct Watch {
  std::atomic<bool> taken{false};
  std::atomic<uintptr_t> begin{0};  // 0 while the slot watches nothing
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> cut{false};
};

constexpr int kWatches = 64;
Watch g_watches[kWatches];
uintptr_t g_page_size = 4096;
struct sigaction g_previous {};

void on_sigbus(int signal, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  for (auto& watch : g_watches) {
    const uintptr_t begin = watch.begin.load(std::memory_order_acquire);
    const uintptr_t end = watch.end.load(std::memory_order_acquire);
    if (begin == 0 || address < begin || address >= end) continue;
    const uintptr_t page = address & ~(g_page_size - 1);
    void* zeros = ::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros == MAP_FAILED) break;
    watch.cut.store(true, std::memory_order_release);
    return;
  }
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(signal, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(signal);
    return;
  }
  // The default action: a fault repeats on return and ends the process; a sent signal is raised again.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(SIGBUS, &fallback, nullptr);
  if (info->si_code <= 0) ::raise(SIGBUS);
}

void install_sigbus_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_page_size = std::max<uintptr_t>(page_size(), 1);  // the handler may not start a static's first use
    struct sigaction action {};
    action.sa_sigaction = on_sigbus;
    action.sa_flags = SA_SIGINFO;
    ::sigemptyset(&action.sa_mask);
    // The old action is read first, so the handler never sees it half written.
    ::sigaction(SIGBUS, nullptr, &g_previous);
    ::sigaction(SIGBUS, &action, nullptr);  // without it a cut file ends the process, as before
  });
}

// A slot watching [data, data + size), or -1 when all are taken (the mapping then goes unwatched).
int watch_mapping(const char* data, size_t size) {
  install_sigbus_handler();
  for (int i = 0; i < kWatches; ++i) {
    bool expected = false;
    if (!g_watches[i].taken.compare_exchange_strong(expected, true)) continue;
    g_watches[i].cut.store(false);
    g_watches[i].end.store(reinterpret_cast<uintptr_t>(data) + size, std::memory_order_release);
    g_watches[i].begin.store(reinterpret_cast<uintptr_t>(data), std::memory_order_release);
    return i;
  }
  return -1;
}

void unwatch(int slot) {
  if (slot < 0) return;
  g_watches[slot].begin.store(0, std::memory_order_release);
  g_watches[slot].taken.store(false, std::memory_order_release);
}

}  // namespace

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    FileDescriptor old(std::move(*this));
    fd = std::exchange(other.fd, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd >= 0) ::close(fd);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : descriptor(std::move(other.descriptor)),
      data(std::exchange(other.data, nullptr)),
      size(std::exchange(other.size, 0)),
      watch(std::exchange(other.watch, -1)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    MappedFile old(std::move(*this));
    descriptor = std::move(other.descriptor);
    data = std::exchange(other.data, nullptr);
    size = std::exchange(other.size, 0);
    watch = std::exchange(other.watch, -1);
  }
  return *this;
}

// The descriptor member closes after this body has unmapped the file.
MappedFile::~MappedFile() {
  unwatch(watch);
  if (data != nullptr) ::munmap(const_cast<char*>(data), size);
}

bool MappedFile::was_cut() const { return watch >= 0 && g_watches[watch].cut.load(std::memory_order_acquire); }

std::expected<FileDescriptor, std::string> open_regular_file(const std::filesystem::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.fd < 0) return std::unexpected(std::strerror(errno));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return std::unexpected(std::strerror(errno));
  if (S_ISREG(info.st_mode)) return file;
  const char* kind = S_ISDIR(info.st_mode)    ? "a folder"
                     : S_ISFIFO(info.st_mode) ? "a named pipe"
                     : S_ISSOCK(info.st_mode) ? "a socket"
                                              : "a device";
  return std::unexpected(fmt::format("it is {}, not a file", kind));
}

std::expected<MappedFile, std::string> map_file(const std::filesystem::path& path) {
  MappedFile file;
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(fmt::format("Cannot open the log '{}': {}", display_path(path), opened.error()));
  file.descriptor = std::move(*opened);
  struct stat info {};
  if (::fstat(file.descriptor.fd, &info) != 0) {
    return std::unexpected(
        fmt::format("Cannot read the size of the log '{}': {}", display_path(path), std::strerror(errno)));
  }
  if (static_cast<uintmax_t>(info.st_size) > std::numeric_limits<size_t>::max()) {
    return std::unexpected(fmt::format("The log '{}' is too large to map into memory", display_path(path)));
  }
  const auto size = static_cast<size_t>(info.st_size);
  if (size == 0) return file;
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.descriptor.fd, 0);
  if (address == MAP_FAILED) {
    return std::unexpected(fmt::format("Cannot map the log '{}' into memory: {}", display_path(path), std::strerror(errno)));
  }
  file.data = static_cast<const char*>(address);
  file.size = size;
  file.watch = watch_mapping(file.data, file.size);
  return file;
}

std::expected<void, std::string> advise_sequential_read(const MappedFile& file, const std::filesystem::path& path) {
  if (file.data == nullptr) return {};
  auto* address = const_cast<char*>(file.data);
  for (const int advice : {MADV_SEQUENTIAL, MADV_WILLNEED}) {
    if (::madvise(address, file.size, advice) != 0) {
      return std::unexpected(fmt::format("Cannot advise the system how the log '{}' will be read: {}",
                                         display_path(path), std::strerror(errno)));
    }
  }
  return {};
}

}  // namespace libquon
