#include "libquon/src/publish.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <span>
#include <utility>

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

// Whether renameat2 refused its flags themselves (the kernel or the file system lacks them), as
// opposed to refusing the names.
bool rename_flags_unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// What stood at the .ld's final name before the new .ld took it, and so how to put it back.
enum class OldLd {
  none,       // nothing: removing the new .ld restores the folder
  exchanged,  // swapped into the new file's hidden name: a second exchange swaps it back
  linked,     // still linked under `backup`: renaming that back restores it
  lost,       // replaced, with no way back (a file system with neither exchange nor hard links)
};

struct PlacedLd {
  OldLd old = OldLd::none;
  std::string backup;  // OldLd::linked: the old .ld's hidden second name
};

// Gives the new .ld its final name and keeps what stood there within reach, so that publish_pair
// can put it back should the .ldx fail.
std::expected<PlacedLd, std::string> place_ld(PendingFile& ld, const std::string& final_name,
                                              const std::filesystem::path& final_path, bool plain_renames) {
  const int dir = ld.dir;
  if (!plain_renames) {
    if (::renameat2(dir, ld.hidden_name.c_str(), dir, final_name.c_str(), RENAME_NOREPLACE) == 0) {
      ld.hidden_name.clear();
      return PlacedLd{};
    }
    if (errno == EEXIST &&
        ::renameat2(dir, ld.hidden_name.c_str(), dir, final_name.c_str(), RENAME_EXCHANGE) == 0) {
      return PlacedLd{.old = OldLd::exchanged, .backup = {}};  // `ld` now names the old .ld
    }
    if (!rename_flags_unsupported(errno)) {
      return std::unexpected(file_error("cannot publish", final_path, reason(errno)));
    }
  }
  // Without exchange: a second name keeps the old .ld while the new one is renamed over it.
  PlacedLd placed{.old = OldLd::lost, .backup = {}};
  while (true) {
    std::string backup = hidden_name_for(final_path);
    if (::linkat(dir, final_name.c_str(), dir, backup.c_str(), 0) == 0) {
      placed = PlacedLd{.old = OldLd::linked, .backup = std::move(backup)};
      break;
    }
    if (errno == EEXIST) continue;  // the random name clashed; draw another
    if (errno == ENOENT) placed.old = OldLd::none;
    break;
  }
  if (::renameat(dir, ld.hidden_name.c_str(), dir, final_name.c_str()) != 0) {
    const int error = errno;
    if (placed.old == OldLd::linked) ::unlinkat(dir, placed.backup.c_str(), 0);
    return std::unexpected(file_error("cannot publish", final_path, reason(error)));
  }
  ld.hidden_name.clear();
  return placed;
}

// Puts back what the .ld's final name held before place_ld. Nothing here allocates or throws.
void restore_ld(PendingFile& ld, const PlacedLd& placed, const std::string& final_name) {
  const int dir = ld.dir;
  switch (placed.old) {
    case OldLd::exchanged:
      // Swapped back, the new .ld holds the hidden name and goes with `ld`.
      if (::renameat2(dir, ld.hidden_name.c_str(), dir, final_name.c_str(), RENAME_EXCHANGE) == 0) return;
      // The old .ld is kept, over the new one if it can be, else under its hidden name.
      ::renameat(dir, ld.hidden_name.c_str(), dir, final_name.c_str());
      ld.hidden_name.clear();
      return;
    case OldLd::linked:
      // Should that fail, the old .ld stays under its hidden name and the new one goes.
      if (::renameat(dir, placed.backup.c_str(), dir, final_name.c_str()) != 0) ::unlinkat(dir, final_name.c_str(), 0);
      return;
    case OldLd::none:
    case OldLd::lost:
      // Without the old .ld, no .ld at all is better than one beside a .ldx it does not match.
      ::unlinkat(dir, final_name.c_str(), 0);
      return;
  }
}

// Renames both files over their final names, under the folder's lock: the pair a name shows is
// always one log's. The .ld goes first, with what stood at its name kept aside; should the .ldx's
// rename fail (a name another user owns in a sticky folder, a mount point, an I/O error), the .ld's
// name is put back as it was. Other Quon processes wait on the lock; other programs that change
// these names meanwhile are not guarded against.
std::expected<void, std::string> publish_pair(PendingFile& ld, PendingFile& ldx,
                                              const std::filesystem::path& ld_path,
                                              const std::filesystem::path& ldx_path, bool plain_renames) {
  const FolderLock folder(ld.dir);
  const std::lock_guard process(publishing());
  const std::string ld_name = ld_path.filename().native();
  const std::string ldx_name = ldx_path.filename().native();
  if (auto linked = link_hidden(ld, ld_path); !linked) return linked;
  if (auto linked = link_hidden(ldx, ldx_path); !linked) return linked;
  // An exchange would swap a folder at the .ld's name out to a hidden name, and a rename of a file
  // over a folder fails: a folder at either name is refused before anything moves.
  for (const auto& [name, path] : {std::pair{&ld_name, &ld_path}, std::pair{&ldx_name, &ldx_path}}) {
    struct stat info{};
    if (::fstatat(ld.dir, name->c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
      return std::unexpected(file_error("cannot publish", *path, reason(EISDIR)));
    }
  }
  auto placed = place_ld(ld, ld_name, ld_path, plain_renames);
  if (!placed) return std::unexpected(std::move(placed.error()));
  if (::renameat(ldx.dir, ldx.hidden_name.c_str(), ldx.dir, ldx_name.c_str()) != 0) {
    const int error = errno;
    restore_ld(ld, *placed, ld_name);
    return std::unexpected(file_error("cannot publish", ldx_path, reason(error)));
  }
  ldx.hidden_name.clear();
  // An exchanged old .ld goes with `ld`, under the hidden name it now holds.
  if (placed->old == OldLd::linked) ::unlinkat(ld.dir, placed->backup.c_str(), 0);
  return {};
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
  if (auto checked = check_ld(work, ld_path, log_name); !checked) return checked;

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
  clock.lap(&WriteTimes::create);

  if (auto filled = write_ld(work, std::span(mapping.data, mapping.length)); !filled) return filled;
  clock.lap(&WriteTimes::fill);

  PendingFile ldx;
  if (auto made = create_pending(ldx, dir.fd, ldx_path, options.named_temporaries); !made) return made;
  if (auto written = write_all(ldx, ldx_text(end), ldx_path); !written) return written;
  mapping.release();
  clock.lap(&WriteTimes::ldx);

  if (auto published = publish_pair(ld, ldx, ld_path, ldx_path, options.plain_renames); !published) {
    return published;
  }
  clock.lap(&WriteTimes::publish);
  return {};
}

void stop_publishing() {
  // Locked for good: the program ends without unlocking it.
  publishing().lock();
}

}  // namespace libquon
