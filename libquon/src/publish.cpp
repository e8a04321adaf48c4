#include "libquon/src/publish.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "libquon/src/motec.hpp"
#include "libquon/src/text.hpp"

namespace libquon {

namespace {

std::string reason(int error) { return std::strerror(error); }

// Held while names change, so that a program that ends mid-run (stop_publishing) never ends
// between the .ld's rename and the .ldx's.
std::mutex& publishing() {
  static std::mutex mutex;
  return mutex;
}

// A shared read-write mapping, unmapped when the record goes.
struct Mapping {
  std::byte* data = nullptr;
  size_t length = 0;

  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { release(); }
  void release() {
    if (data != nullptr) ::munmap(data, length);
    data = nullptr;
  }
};

// One output file before it is published. An unnamed file (O_TMPFILE) vanishes with its
// descriptor; a file under a hidden name is removed when the record goes, unless published.
struct PendingFile {
  FileDescriptor file;
  int dir = -1;               // the output folder's descriptor, owned by the caller
  std::string hidden_name;    // the name in the folder, while there is one

  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    if (!hidden_name.empty()) ::unlinkat(dir, hidden_name.c_str(), 0);
  }
};

// A hidden name for a file on its way to `final_path`: ".x.ld.3f9a…". It is random; the rare
// clash with a name in use is refused (O_EXCL, link) and a new name drawn.
std::string hidden_name_for(const std::filesystem::path& final_path) {
  const uint64_t random = (uint64_t{::arc4random()} << 32) | ::arc4random();
  return fmt::format(".{}.{:016x}", final_path.filename().native(), random);
}

// Whether open() refused O_TMPFILE itself (the kernel or the file system lacks it), as opposed
// to refusing the folder.
bool tmpfile_unsupported(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// A new empty file in the folder for `final_path`, opened for reading and writing with mode
// 0666 less the umask: unnamed where the file system allows, else under a hidden name.
std::expected<void, std::string> create_pending(PendingFile& pending, int dir, const std::filesystem::path& final_path,
                                                bool named) {
  pending.dir = dir;
  if (!named) {
    const int fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) {
      pending.file = FileDescriptor(fd);
      return {};
    }
    if (!tmpfile_unsupported(errno)) return std::unexpected(file_error("cannot create", final_path, reason(errno)));
  }
  while (true) {
    std::string name = hidden_name_for(final_path);
    const int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      pending.file = FileDescriptor(fd);
      pending.hidden_name = std::move(name);
      return {};
    }
    if (errno != EEXIST) return std::unexpected(file_error("cannot create", final_path, reason(errno)));
  }
}

// Sizes the .ld to `length` with its blocks reserved and maps it.
std::expected<void, std::string> size_and_map(const PendingFile& pending, Mapping& mapping, uint64_t length,
                                              const std::filesystem::path& path) {
  const int fd = pending.file.fd;
  const std::string size_action = fmt::format("cannot size '{}' to {} bytes", display_path(path), length);
  if (length > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(size_action + ": " + reason(EFBIG));
  }
  while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return std::unexpected(size_action + ": " + reason(errno));
  }
  // A length change alone leaves a sparse file, and a write into a mapped hole on a full disk
  // kills the process with SIGBUS. Reserving the blocks makes a full disk an error here.
  int reserved;
  while ((reserved = ::posix_fallocate(fd, 0, static_cast<off_t>(length))) == EINTR) {
  }
  if (reserved != 0) {
    return std::unexpected(file_error(fmt::format("cannot reserve {} bytes for", length), path, reason(reserved)));
  }
  void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) return std::unexpected(file_error("cannot map", path, reason(errno)));
  mapping.data = static_cast<std::byte*>(mapped);
  mapping.length = length;
  return {};
}

std::expected<void, std::string> write_all(const PendingFile& pending, std::string_view text,
                                           const std::filesystem::path& path) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(pending.file.fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_error("cannot write", path, reason(errno)));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Gives an unnamed file a hidden name in the folder, the first step of publishing it.
std::expected<void, std::string> link_hidden(PendingFile& pending, const std::filesystem::path& final_path) {
  if (!pending.hidden_name.empty()) return {};
  const std::string proc_path = fmt::format("/proc/self/fd/{}", pending.file.fd);
  while (true) {
    std::string name = hidden_name_for(final_path);
    // Through /proc any user may link an unnamed file; AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH,
    // so it is only the way for a process without /proc.
    int linked = ::linkat(AT_FDCWD, proc_path.c_str(), pending.dir, name.c_str(), AT_SYMLINK_FOLLOW);
    if (linked != 0 && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
      linked = ::linkat(pending.file.fd, "", pending.dir, name.c_str(), AT_EMPTY_PATH);
    }
    if (linked == 0) {
      pending.hidden_name = std::move(name);
      return {};
    }
    if (errno != EEXIST) return std::unexpected(file_error("cannot publish", final_path, reason(errno)));
  }
}

// The folder's advisory lock, held while one pair changes names. A file system without such
// locks (errors other than EINTR) goes unlocked: each name still changes whole.
struct FolderLock {
  int dir = -1;
  bool locked = false;
  explicit FolderLock(int folder) : dir(folder) {
    while (::flock(dir, LOCK_EX) != 0) {
      if (errno != EINTR) return;
    }
    locked = true;
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() {
    if (locked) ::flock(dir, LOCK_UN);
  }
};

// Renames both files over their final names, under the folder's lock: the pair a name shows is
// always one log's. Everything that can fail or allocate happens before the first rename, so
// the renames either all happen or, barring an I/O error, none does.
std::expected<void, std::string> publish_pair(std::span<PendingFile* const> files,
                                              std::span<const std::filesystem::path> final_paths,
                                              std::span<const std::string> final_names, int dir) {
  const FolderLock folder(dir);
  const std::lock_guard process(publishing());
  for (size_t i = 0; i < files.size(); ++i) {
    if (auto linked = link_hidden(*files[i], final_paths[i]); !linked) return linked;
  }
  // A folder in the way is the one thing that makes a rename of a file over a name fail.
  for (size_t i = 0; i < files.size(); ++i) {
    struct stat info{};
    if (::fstatat(dir, final_names[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
      return std::unexpected(file_error("cannot publish", final_paths[i], reason(EISDIR)));
    }
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (::renameat(dir, files[i]->hidden_name.c_str(), dir, final_names[i].c_str()) != 0) {
      return std::unexpected(file_error("cannot publish", final_paths[i], reason(errno)));
    }
    files[i]->hidden_name.clear();
  }
  return {};
}

// The message list holds a multiplexed signal where samples are due; the fill would refuse it.
bool refuses_multiplexed(const WorkList& work) {
  for (const auto& block : work.blocks) {
    if (block.sample_count == 0) continue;
    for (const auto& signal : block.message->signals) {
      if (signal.multiplexer.kind != dbc::MultiplexKind::plain) return true;
    }
  }
  return false;
}

struct PhaseClock {
  WriteTimes* times;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  void lap(double WriteTimes::*phase) {
    if (times == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    times->*phase = std::chrono::duration<double>(now - last).count();
    last = now;
  }
};

}  // namespace

std::expected<void, std::string> write_motec_files(const DecodeOutput& output, const std::filesystem::path& ld_path,
                                                   std::string_view log_name, const WriteOptions& options) {
  PhaseClock clock{options.times};
  const double end = end_time(output.frames);
  const WorkList work = build_work_list(output, end);
  if (options.times != nullptr) {
    options.times->channel_count = work.channel_count;
    options.times->file_length = work.file_length;
  }
  clock.lap(&WriteTimes::work_list);
  if (work.length_overflows || work.file_length >= (uint64_t{1} << 32)) {
    const std::string size = work.length_overflows ? std::string("more than 18446744073709551615")
                                                   : fmt::format("{}", work.file_length);
    return std::unexpected(fmt::format(
        "cannot write '{}' for log '{}': the .ld file would be {} bytes long, and a .ld file must stay below "
        "4 GiB (4294967296 bytes)",
        display_path(ld_path), log_name, size));
  }
  if (refuses_multiplexed(work)) return std::unexpected("Multiplex not implemented");

  std::filesystem::path ldx_path = ld_path;
  ldx_path.replace_extension("ldx");
  std::filesystem::path dir_path = ld_path.parent_path();
  if (dir_path.empty()) dir_path = ".";
  FileDescriptor dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0 && errno == EACCES) {
    // A folder one may write but not list still takes files; only its lock is out of reach.
    dir = FileDescriptor(::open(dir_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (dir.fd < 0) return std::unexpected(file_error("cannot create", ld_path, reason(errno)));

  PendingFile ld;
  Mapping mapping;
  if (auto made = create_pending(ld, dir.fd, ld_path, options.named_temporaries); !made) return made;
  if (auto sized = size_and_map(ld, mapping, work.file_length, ld_path); !sized) return sized;
  const std::span<std::byte> bytes(mapping.data, mapping.length);
  write_ld_header(bytes.first(kLdHeaderSize), work.channel_count);
  std::vector<std::span<std::byte>> record_slices;
  std::vector<std::span<std::byte>> data_slices;
  record_slices.reserve(work.blocks.size());
  data_slices.reserve(work.blocks.size());
  for (const auto& block : work.blocks) {
    const size_t s_count = block.message->signals.size();
    record_slices.push_back(bytes.subspan(kLdHeaderSize + size_t{kLdRecordSize} * block.first_channel,
                                          kLdRecordSize * s_count));
    data_slices.push_back(bytes.subspan(block.data_offset, 4 * block.sample_count * s_count));
  }
  clock.lap(&WriteTimes::create);

  if (auto filled = fill_channels(work.blocks, record_slices, data_slices, end); !filled) return filled;
  clock.lap(&WriteTimes::fill);

  PendingFile ldx;
  if (auto made = create_pending(ldx, dir.fd, ldx_path, options.named_temporaries); !made) return made;
  if (auto written = write_all(ldx, ldx_text(end), ldx_path); !written) return written;
  mapping.release();
  clock.lap(&WriteTimes::ldx);

  PendingFile* const files[] = {&ld, &ldx};
  const std::filesystem::path final_paths[] = {ld_path, ldx_path};
  const std::string final_names[] = {ld_path.filename().native(), ldx_path.filename().native()};
  if (auto published = publish_pair(files, final_paths, final_names, dir.fd); !published) return published;
  clock.lap(&WriteTimes::publish);
  return {};
}

void stop_publishing() {
  // Locked for good: the program ends without unlocking it.
  publishing().lock();
}

}  // namespace libquon
