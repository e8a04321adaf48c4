// A whole file mapped read-only into memory, released when the record goes.
//
// A mapped file that gets shorter (another program truncates it) would end the process with
// SIGBUS at the first read past its new end. So every mapping made here is watched: such a read
// finds zero bytes from the cut on instead, and was_cut() tells the reader that the bytes it has
// are not the file's.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace libquon {

// A file descriptor with one owner, closed when the record goes.
struct FileDescriptor {
  int fd = -1;

  FileDescriptor() = default;
  explicit FileDescriptor(int owned) : fd(owned) {}
  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();
};

struct MappedFile {
  FileDescriptor descriptor;  // kept open for the life of the mapping
  const char* data = nullptr;  // null for an empty file, which cannot be mapped
  size_t size = 0;
  int watch = -1;  // the mapping's slot among the watched ones, or -1

  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return {data, size}; }

  // True once a read found the file shorter than when it was mapped.
  bool was_cut() const;
};

// Opens a regular file read-only and never waits: a named pipe would block the open until some
// writer came. The error is the reason in words: the system's, or what the path is instead.
std::expected<FileDescriptor, std::string> open_regular_file(const std::filesystem::path& path);

// Opens the file and maps all of it read-only; the error names the file and gives the system's reason.
std::expected<MappedFile, std::string> map_file(const std::filesystem::path& path);

// Tells the system the mapping will be read front to back, and soon.
std::expected<void, std::string> advise_sequential_read(const MappedFile& file, const std::filesystem::path& path);

}  // namespace libquon
