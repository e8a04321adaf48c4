#include "libquon/src/mapped_file.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace libquon {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : fd(std::exchange(other.fd, -1)), data(std::exchange(other.data, nullptr)), size(std::exchange(other.size, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    MappedFile old(std::move(*this));
    fd = std::exchange(other.fd, -1);
    data = std::exchange(other.data, nullptr);
    size = std::exchange(other.size, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data != nullptr) ::munmap(const_cast<char*>(data), size);
  if (fd >= 0) ::close(fd);
}

std::expected<MappedFile, std::string> map_file(const std::filesystem::path& path) {
  MappedFile file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) {
    return std::unexpected(fmt::format("Cannot open the log '{}': {}", path.string(), std::strerror(errno)));
  }
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) {
    return std::unexpected(
        fmt::format("Cannot read the size of the log '{}': {}", path.string(), std::strerror(errno)));
  }
  if (static_cast<uintmax_t>(info.st_size) > std::numeric_limits<size_t>::max()) {
    return std::unexpected(fmt::format("The log '{}' is too large to map into memory", path.string()));
  }
  const auto size = static_cast<size_t>(info.st_size);
  if (size == 0) return file;
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd, 0);
  if (address == MAP_FAILED) {
    return std::unexpected(fmt::format("Cannot map the log '{}' into memory: {}", path.string(), std::strerror(errno)));
  }
  file.data = static_cast<const char*>(address);
  file.size = size;
  return file;
}

std::expected<void, std::string> advise_sequential_read(const MappedFile& file, const std::filesystem::path& path) {
  if (file.data == nullptr) return {};
  auto* address = const_cast<char*>(file.data);
  for (const int advice : {MADV_SEQUENTIAL, MADV_WILLNEED}) {
    if (::madvise(address, file.size, advice) != 0) {
      return std::unexpected(fmt::format("Cannot advise the system how the log '{}' will be read: {}",
                                         path.string(), std::strerror(errno)));
    }
  }
  return {};
}

}  // namespace libquon
