// A whole file mapped read-only into memory, released when the record goes.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace libquon {

struct MappedFile {
  int fd = -1;
  const char* data = nullptr;  // null for an empty file, which cannot be mapped
  size_t size = 0;

  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return {data, size}; }
};

// Opens the file and maps all of it read-only; the error names the file and gives the system's reason.
std::expected<MappedFile, std::string> map_file(const std::filesystem::path& path);

// Tells the system the mapping will be read front to back, and soon.
std::expected<void, std::string> advise_sequential_read(const MappedFile& file, const std::filesystem::path& path);

}  // namespace libquon
