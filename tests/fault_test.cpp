// Hostile inputs and ordinary faults around a decode run: each ends in a message that says what
// happened, never in a crash, a hang, a memory blow-up or a half-written file.
#include "libquon/src/run.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <new>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <link.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tbb/task.h>
#include <tbb/task_arena.h>

#include "support.hpp"

#include "libquon/src/text.hpp"

// Allocation failure seam: while armed, one chosen allocation made on the run's thread (outside
// pool tasks) or in a pool task throws std::bad_alloc, as when memory runs out there. The decode's
// own chunk threads never fail here: they are std::threads outside the pool.
namespace alloc_seam {
enum class Where { run_thread, pool };
std::atomic<int64_t> countdown{-1};  // allocations left before the failing one; below 0: disarmed
std::atomic<int64_t> counted{0};     // allocations seen where one may fail
Where where = Where::run_thread;
thread_local bool on_run_thread = false;
thread_local bool asking_the_pool = false;  // the pool may allocate while it answers

// Asking a thread the pool has never seen whether it runs a task would make it one of the pool's
// own (current_context() sets the pool up on that thread, and tears it down at the thread's end):
// the chunk threads would then race the pool's set-up and tear-down. Such a thread runs no task.
bool in_pool_task() {
  if (tbb::this_task_arena::current_thread_index() == tbb::task_arena::not_initialized) return false;
  return tbb::task::current_context() != nullptr;
}

// Where the pool library's code lies. Its own allocations never fail here: its scheduler is not
// written to survive an exception thrown inside it, and how many it makes depends on timing.
struct PoolCode {
  uintptr_t begin[8] = {};
  uintptr_t end[8] = {};
  int count = 0;
};
const PoolCode pool_code = [] {
  PoolCode code;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto& found = *static_cast<PoolCode*>(data);
        if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "/libtbb.so") == nullptr) return 0;
        for (int i = 0; i < info->dlpi_phnum && found.count < 8; ++i) {
          const auto& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
          found.begin[found.count] = info->dlpi_addr + segment.p_vaddr;
          found.end[found.count] = found.begin[found.count] + segment.p_memsz;
          ++found.count;
        }
        return 0;
      },
      &code);
  return code;
}();

bool called_from_pool_code(const void* caller) {
  const auto address = reinterpret_cast<uintptr_t>(caller);
  for (int i = 0; i < pool_code.count; ++i) {
    if (address >= pool_code.begin[i] && address < pool_code.end[i]) return true;
  }
  return false;
}

bool may_fail() {
  if (asking_the_pool) return false;
  asking_the_pool = true;
  const bool in_task = in_pool_task();
  asking_the_pool = false;
  return where == Where::run_thread ? on_run_thread && !in_task : in_task;
}
}  // namespace alloc_seam

// Out of line, so that GCC does not see free() meet a pointer from new.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (alloc_seam::countdown.load(std::memory_order_relaxed) >= 0 &&
      !alloc_seam::called_from_pool_code(__builtin_return_address(0)) && alloc_seam::may_fail()) {
    alloc_seam::counted.fetch_add(1, std::memory_order_relaxed);
    if (alloc_seam::countdown.fetch_sub(1) == 0) throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using quon_test::Exit;
using quon_test::names_in;
using quon_test::quoted;
using quon_test::read_file;
using quon_test::TempDir;
using quon_test::write_file;

namespace fs = std::filesystem;
using libquon::Progress;
using libquon::Report;
using libquon::RunOutcome;

const fs::path data_dir = QUON_TEST_DATA;
const fs::path run_dbc = data_dir / "run.dbc";
const fs::path first_log = data_dir / "first.asc";
constexpr std::string_view kFirstStamp = "2024-06-12T15-14-15Z";

template <typename T>
T get(const std::string& bytes, size_t at) {
  T value{};
  if (at + sizeof value <= bytes.size()) std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// A .ld file's channels by name: record fields and samples, read through the records' offsets,
// so that two files compare channel by channel and a difference names the channel it is in.
std::map<std::string, std::vector<int64_t>> channels_of(const std::string& ld) {
  std::map<std::string, std::vector<int64_t>> channels;
  const auto count = get<uint32_t>(ld, 0x56);
  for (uint32_t k = 0; k < count; ++k) {
    const size_t at = 0xB62 + size_t{124} * k;
    if (at + 124 > ld.size()) break;
    std::vector<int64_t> fields;
    for (const size_t field : {0x16, 0x18, 0x1C, 0x1E}) fields.push_back(get<uint16_t>(ld, at + field));
    fields.push_back(get<uint32_t>(ld, at + 0x0C));
    const std::string unit(ld.c_str() + at + 0x48);
    fields.insert(fields.end(), unit.begin(), unit.end());
    for (uint32_t i = 0; i < get<uint32_t>(ld, at + 0x0C); ++i) {
      fields.push_back(get<int32_t>(ld, get<uint32_t>(ld, at + 0x08) + 4 * size_t{i}));
    }
    channels[std::string(ld.c_str() + at + 0x20)] = std::move(fields);
  }
  return channels;
}

struct RunRecord {
  RunOutcome outcome = std::unexpected(std::string("no outcome posted"));
  size_t outcomes = 0;
  size_t progress = 0;
  std::string stdout_text;
};

// One run on a thread of its own, as the app starts it. A run that does not end within
// `limit` fails the test; `unblock` is then called to let the worker go before it is joined.
RunRecord run(const fs::path& dbc, std::vector<fs::path> logs, const fs::path& output_dir,
              std::chrono::seconds limit = std::chrono::seconds(60), const std::function<void()>& unblock = {}) {
  RunRecord record;
  auto job = quon_test::decode_job(dbc, std::move(logs), output_dir, [&record](Report report) {
    if (std::holds_alternative<Progress>(report)) {
      ++record.progress;
    } else {
      ++record.outcomes;
      record.outcome = std::get<RunOutcome>(std::move(report));
    }
  });
  testing::internal::CaptureStdout();
  auto worker = std::async(std::launch::async, [job = std::move(job)]() mutable { libquon::decode_worker(std::move(job)); });
  if (worker.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the run did not end within " << limit.count() << " s";
    if (unblock) unblock();
  }
  worker.get();
  record.stdout_text = testing::internal::GetCapturedStdout();
  EXPECT_EQ(record.outcomes, 1u);
  return record;
}

std::string error_of(const RunRecord& record) { return record.outcome ? std::string("(success)") : record.outcome.error(); }

// A named pipe nobody writes: opening it for reading the ordinary way would wait forever. Should
// a run hang on it anyway, a writer opened without waiting lets that open return.
struct Fifo {
  fs::path path;
  explicit Fifo(fs::path p) : path(std::move(p)) { EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0); }
  std::function<void()> unblock() const {
    return [p = path] {
      const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    };
  }
};

// ---- The output folder ------------------------------------------------------------------------

TEST(faults, output_folder_that_cannot_take_files_ends_the_run_with_the_reason) {
  TempDir work;
  const fs::path removed = work.path / "removed";  // picked, then deleted before the run
  fs::create_directory(removed);
  fs::remove(removed);
  const fs::path file = work.path / "a-file";
  write_file(file, "x");
  const fs::path under_file = file / "out";  // its parent is a regular file

  struct Case {
    fs::path dir;
    std::string reason;
  };
  const Case cases[] = {
      {removed, "No such file or directory"},
      {under_file, "Not a directory"},
      {file, "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.string());
    const auto record = run(run_dbc, {first_log}, c.dir);
    EXPECT_EQ(error_of(record), "cannot create '" + (c.dir / kFirstStamp).string() + ".ld': " + c.reason);
    EXPECT_EQ(record.stdout_text, "Post processing\nWrite to file...\n");
    EXPECT_EQ(record.progress, 0u);
  }
  EXPECT_EQ(names_in(work.path), std::vector<std::string>{"a-file"});
}

TEST(faults, output_folder_without_write_permission_ends_the_run) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes through permission bits; the read-only mount test covers this";
  TempDir work;
  const fs::path out = work.path / "out";
  fs::create_directory(out);
  fs::permissions(out, fs::perms::owner_read | fs::perms::owner_exec);
  const auto record = run(run_dbc, {first_log}, out);
  EXPECT_EQ(error_of(record), "cannot create '" + (out / kFirstStamp).string() + ".ld': Permission denied");
}

// ---- The log ----------------------------------------------------------------------------------

TEST(faults, log_that_is_gone_or_not_a_file_ends_the_run_without_waiting) {
  TempDir work;
  const fs::path out = work.path / "out";
  fs::create_directory(out);
  const fs::path gone = work.path / "gone.asc";  // picked, then deleted
  write_file(gone, read_file(first_log));
  fs::remove(gone);
  const fs::path folder = work.path / "folder.asc";
  fs::create_directory(folder);
  const Fifo fifo(work.path / "pipe.asc");
  const fs::path empty = work.path / "empty.asc";
  write_file(empty, "");

  struct Case {
    fs::path log;
    std::string want;
  };
  const Case cases[] = {
      {gone, "Cannot open the log '" + gone.string() + "': No such file or directory"},
      {folder, "Cannot open the log '" + folder.string() + "': it is a folder, not a file"},
      {fifo.path, "Cannot open the log '" + fifo.path.string() + "': it is a named pipe, not a file"},
      {"/dev/null", "Cannot open the log '/dev/null': it is a device, not a file"},
      {empty, "The log '" + empty.string() + "' has no header line: it holds no carriage return (the file is empty)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log.string());
    const auto record = run(run_dbc, {first_log, c.log}, out, std::chrono::seconds(20), fifo.unblock());
    EXPECT_EQ(error_of(record), c.want);
    EXPECT_EQ(record.progress, 1u);  // the first log was done
  }
}

TEST(faults, log_truncated_after_picking_decodes_the_lines_left) {
  // Cut inside a data line: the cut line has no line end and goes without a report, and the
  // files are those of the log that ends before it.
  TempDir work;
  const std::string log = read_file(first_log);
  const size_t third_frame = log.find("0.120000");
  ASSERT_NE(third_frame, std::string::npos);
  const fs::path cut = work.path / "cut.asc";
  const fs::path whole_lines = work.path / "lines.asc";
  write_file(cut, log);
  fs::resize_file(cut, third_frame + 12);  // "0.120000 1 2" is left of the line
  write_file(whole_lines, log.substr(0, third_frame));
  const fs::path out_cut = work.path / "out-cut";
  const fs::path out_lines = work.path / "out-lines";
  fs::create_directory(out_cut);
  fs::create_directory(out_lines);

  testing::internal::CaptureStderr();
  const auto record = run(run_dbc, {cut}, out_cut);
  const std::string reports = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(record.outcome) << error_of(record);
  // The two header lines only, from different chunks and so in either order; not the cut line.
  const std::string date_report = "Couldn't parse line: 'date Wed Jun 12 03:14:15 pm 2024\r'\n";
  const std::string base_report = "Couldn't parse line: 'base dec  timestamps absolute\r'\n";
  EXPECT_TRUE(reports == date_report + base_report || reports == base_report + date_report) << reports;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(run(run_dbc, {whole_lines}, out_lines).outcome);
  testing::internal::GetCapturedStderr();
  const std::string ld = std::string(kFirstStamp) + ".ld";
  EXPECT_EQ(read_file(out_cut / ld).size(), read_file(out_lines / ld).size());
  EXPECT_EQ(channels_of(read_file(out_cut / ld)), channels_of(read_file(out_lines / ld)));
  EXPECT_EQ(channels_of(read_file(out_cut / ld)).size(), 3u);
}

TEST(faults, log_whose_times_jump_to_huge_values_is_refused_before_anything_is_allocated) {
  // Message 256 (2 signals) runs at 10 Hz: a frame at 1e12 s asks for 1e13 samples per channel.
  // Id 999 is not in the DBC: a log of it alone has no channels, only an end time.
  TempDir work;
  const fs::path out = work.path / "out";
  fs::create_directory(out);
  const fs::path old_ld = out / (std::string(kFirstStamp) + ".ld");
  const fs::path old_ldx = out / (std::string(kFirstStamp) + ".ldx");
  write_file(old_ld, "an older .ld");
  write_file(old_ldx, "an older .ldx");
  const std::string no_end = "a frame time is too large to be read as a number of seconds, so the log has no end time";
  const auto length = [](const std::string& bytes) {
    return "the .ld file would be " + bytes + " bytes long, and a .ld file must stay below 4 GiB (4294967296 bytes)";
  };
  struct Case {
    std::string time;
    std::string id;
    std::string reason;
  };
  const std::string beyond_doubles = "1" + std::string(400, '0') + ".0";  // reads as infinity
  const Case cases[] = {
      {"1000000000000.000000", "256", length("80000000003162")},  // 0xB62 + 2 records + 4 * 2 * 1e13
      {"1" + std::string(300, '0') + ".5", "256", length("more than 18446744073709551615")},
      {beyond_doubles, "256", no_end},
      {beyond_doubles, "999", no_end},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time.substr(0, 20) + " " + c.id);
    const fs::path log = work.path / "jump.asc";
    write_file(log, "date Wed Jun 12 03:14:15 pm 2024\r\n"
                    "0.000000 1 " + c.id + " Rx D 8 16 39 0 0 0 0 0 0\r\n" +
                        c.time + " 1 " + c.id + " Rx D 8 16 39 0 0 0 0 0 0\r\n");
    testing::internal::CaptureStderr();
    const auto record = run(run_dbc, {log}, out);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(error_of(record), "cannot write '" + old_ld.string() + "' for log '" + log.string() + "': " + c.reason);
    EXPECT_EQ(names_in(out), (std::vector<std::string>{old_ld.filename().string(), old_ldx.filename().string()}));
    EXPECT_EQ(read_file(old_ld), "an older .ld");
    EXPECT_EQ(read_file(old_ldx), "an older .ldx");
  }
  // Nothing near the size of those files was ever held: the process peaked far below a GiB.
  rusage usage{};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 1024L * 1024L);  // KiB
}

// ---- The DBC ----------------------------------------------------------------------------------

// The fixture DBC with filler messages the logs never use, grown to at least `bytes`.
std::string huge_dbc(size_t bytes) {
  const std::string base = read_file(run_dbc);
  const size_t attributes = base.find("BA_DEF_ ");
  std::string text = base.substr(0, attributes);
  text.reserve(bytes + base.size());
  for (uint32_t i = 0; text.size() < bytes; ++i) {
    const std::string n = std::to_string(1000 + i);
    text += "BO_ " + n + " Filler" + n + ": 8 ECU\n SG_ A" + n + " : 0|16@1+ (0.1,0) [0|6553.5] \"unit\" ECU\n SG_ B" +
            n + " : 16|16@0- (1,-40) [-40|215] \"degC\" ECU\n\n";
  }
  return text + base.substr(attributes);
}

TEST(faults, dbc_that_is_empty_junk_or_not_a_file_ends_the_run_with_the_reason) {
  TempDir work;
  const fs::path out = work.path / "out";
  fs::create_directory(out);
  const fs::path empty = work.path / "empty.dbc";
  write_file(empty, "");
  const fs::path binary = work.path / "binary.dbc";
  std::string junk;
  for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 7919 + 13) % 256);
  write_file(binary, junk);
  const fs::path controls = work.path / "controls.dbc";  // valid UTF-8, but no DBC
  write_file(controls, std::string("\x01\x02\x03 BO_ \x7f", 9));
  const fs::path huge_junk = work.path / "huge-junk.dbc";  // 50 MB on one line
  write_file(huge_junk, std::string(50u << 20, '#'));
  const fs::path folder = work.path / "folder.dbc";
  fs::create_directory(folder);
  const Fifo fifo(work.path / "pipe.dbc");

  struct Case {
    fs::path dbc;
    std::string want;
  };
  const Case cases[] = {
      // An empty DBC is a DBC without messages; the first data frame asks for an attribute it lacks.
      {empty, "The DBC has no default value for the attribute \"Frequency\"."},
      {binary, "Failed to read DBC: '" + binary.string() + "' is not valid UTF-8 text"},
      {controls, "Failed to parse DBC: line 1, column 1: expected a statement keyword, found the byte 0x01"},
      {huge_junk, "Failed to parse DBC: line 1, column 1: expected a statement keyword, found '" + std::string(64, '#') +
                      "\u2026'"},
      {folder, "Failed to read DBC: cannot open '" + folder.string() + "': it is a folder, not a file"},
      {fifo.path, "Failed to read DBC: cannot open '" + fifo.path.string() + "': it is a named pipe, not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dbc.string());
    testing::internal::CaptureStderr();
    const auto record = run(c.dbc, {first_log}, out, std::chrono::seconds(60), fifo.unblock());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(error_of(record), c.want);
    EXPECT_TRUE(names_in(out).empty());
  }
}

TEST(faults, dbc_of_50_mb_decodes_like_the_small_one) {
  // A short log against a huge DBC: one chunk per line, and no chunk may cost a DBC's worth of
  // memory, or a few thousand lines would exhaust any machine.
  TempDir work;
  const fs::path big = work.path / "big.dbc";
  write_file(big, huge_dbc(50u << 20));
  std::string log = "date Wed Jun 12 03:14:15 pm 2024\r\n";
  for (int i = 0; i < 20; ++i) log += std::to_string(i) + ".500000 1 256 Rx D 2 1 2\r\n";
  const fs::path many_lines = work.path / "many-lines.asc";
  write_file(many_lines, log);
  const fs::path out_big = work.path / "out-big";
  const fs::path out_small = work.path / "out-small";
  fs::create_directory(out_big);
  fs::create_directory(out_small);

  const auto record = run(big, {many_lines}, out_big, std::chrono::seconds(240));
  ASSERT_TRUE(record.outcome) << error_of(record);
  ASSERT_TRUE(run(run_dbc, {many_lines}, out_small).outcome);
  const std::string ld = std::string(kFirstStamp) + ".ld";
  EXPECT_EQ(read_file(out_big / ld).size(), read_file(out_small / ld).size());
  EXPECT_EQ(channels_of(read_file(out_big / ld)), channels_of(read_file(out_small / ld)));
  rusage usage{};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
  // KiB: the parsed DBC takes about 200 MB; a copy for each of the 22 chunks would be 4 GB.
  EXPECT_LT(usage.ru_maxrss, 1536L * 1024L);
}

// ---- Runs one after another -------------------------------------------------------------------

TEST(faults, two_runs_back_to_back_on_one_folder_leave_the_second_runs_files) {
  TempDir work;
  const fs::path out = work.path / "out";
  fs::create_directory(out);
  const auto first = run(run_dbc, {first_log}, out);
  ASSERT_TRUE(first.outcome) << error_of(first);
  const std::string ld = std::string(kFirstStamp) + ".ld";
  const std::string first_ld = read_file(out / ld);
  const std::string first_ldx = read_file(out / (std::string(kFirstStamp) + ".ldx"));
  write_file(out / ld, first_ld + std::string(10000, '\xff'));  // a longer stale file must be cut

  const auto second = run(run_dbc, {first_log}, out);
  ASSERT_TRUE(second.outcome) << error_of(second);
  EXPECT_EQ(second.outcome->at(0).ld_path, out / ld);  // each run names its files afresh
  EXPECT_EQ(names_in(out), (std::vector<std::string>{ld, std::string(kFirstStamp) + ".ldx"}));
  EXPECT_EQ(read_file(out / ld).size(), first_ld.size());
  EXPECT_EQ(channels_of(read_file(out / ld)), channels_of(first_ld));
  EXPECT_EQ(read_file(out / (std::string(kFirstStamp) + ".ldx")), first_ldx);
}

// ---- The output files under attack (the real program) ------------------------------------------

// What a child quon-decode runs under.
struct ChildSetup {
  rlim_t file_size = RLIM_INFINITY;      // RLIMIT_FSIZE, bytes
  rlim_t address_space = RLIM_INFINITY;  // RLIMIT_AS, bytes
  bool closed_pipes = false;             // stdout and stderr a pipe whose reading end is already closed
  uid_t user = 0;                        // runs as this user and the group of that number; 0: as the test
  std::string program = QUON_DECODE_BIN;  // the quon-decode to run
};

// A user the tests run quon-decode as beside root, to share a folder with it.
constexpr uid_t kOtherUser = 65534;

struct Child {
  pid_t pid = -1;
  fs::path err;  // its standard error, unless closed_pipes
};

// Starts quon-decode with `args`; its standard streams go to files of `dir`, named after `tag`.
Child start_decode(const std::vector<std::string>& args, const fs::path& dir, const std::string& tag,
                   const ChildSetup& setup = {}) {
  Child child;
  child.err = dir / (tag + ".err");
  std::vector<std::string> words = {setup.program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int out = -1;
  int err = -1;
  if (setup.closed_pipes) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    out = ends[1];
    err = ::dup(ends[1]);
    child.err.clear();
  } else {
    out = ::open((dir / (tag + ".out")).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    err = ::open(child.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  child.pid = ::fork();
  if (child.pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    const rlimit size{setup.file_size, setup.file_size};
    const rlimit space{setup.address_space, setup.address_space};
    if (::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::setrlimit(RLIMIT_FSIZE, &size) != 0 ||
        ::setrlimit(RLIMIT_AS, &space) != 0) {
      ::_exit(126);
    }
    const uid_t user = setup.user;
    if (user != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
                      ::setresuid(user, user, user) != 0)) {
      ::_exit(126);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  EXPECT_GT(child.pid, 0);
  return child;
}

// The child's wait status; a child still running after `limit` is killed and fails the test.
int wait_for(const Child& child, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(child.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "quon-decode did not end within " << limit.count() << " s (a hang)";
      ::kill(child.pid, SIGKILL);
      ::waitpid(child.pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return status;
}

// A folder's entries by name: a file's bytes, or what the entry is instead.
std::map<std::string, std::string> folder_state(const fs::path& dir) {
  std::map<std::string, std::string> state;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const auto status = fs::symlink_status(entry.path());
    std::string& what = state[entry.path().filename().string()];
    if (fs::is_symlink(status)) {
      what = "symlink to " + fs::read_symlink(entry.path()).string();
    } else if (fs::is_fifo(status)) {
      what = "named pipe";
    } else if (fs::is_directory(status)) {
      what = "folder";
    } else {
      what = read_file(entry.path());
    }
  }
  return state;
}

// The pair of files one log gives, made by an ordinary run into a folder of its own.
struct Pair {
  std::string ld;
  std::string ldx;
};

Pair reference_pair(const fs::path& log, const fs::path& work) {
  const fs::path out = work / ("reference-" + log.stem().string());
  fs::create_directories(out);
  const Child child = start_decode({run_dbc.string(), out.string(), log.string()}, work, "reference");
  EXPECT_EQ(wait_for(child), 0);
  return {read_file(out / (std::string(kFirstStamp) + ".ld")), read_file(out / (std::string(kFirstStamp) + ".ldx"))};
}

std::map<std::string, std::string> folder_with(const Pair& pair) {
  return {{std::string(kFirstStamp) + ".ld", pair.ld}, {std::string(kFirstStamp) + ".ldx", pair.ldx}};
}

// A multiplexor among the fixture DBC's signals: a log with that message fails at the write.
fs::path multiplexed_dbc(const fs::path& work) {
  std::string text = read_file(run_dbc);
  const size_t at = text.find(" SG_ Temp : ");
  text.replace(at, 12, " SG_ Temp M : ");
  const fs::path path = work / "multiplexed.dbc";
  write_file(path, text);
  return path;
}

// A log of two frames far apart: few lines, but a .ld of 8 bytes per 0.1 s between them.
fs::path long_log(const fs::path& work, const std::string& last_time) {
  const fs::path path = work / ("long-" + last_time + ".asc");
  write_file(path, "date Wed Jun 12 03:14:15 pm 2024\r\n"
                   "0.000000 1 256 Rx D 8 16 39 0 0 0 0 0 0\r\n" +
                       last_time + " 1 256 Rx D 8 16 39 0 0 0 0 0 0\r\n");
  return path;
}

TEST(faults, hostile_output_folders_and_limits_end_soundly) {
  TempDir work;
  const Pair first = reference_pair(first_log, work.path);
  const Pair second = reference_pair(data_dir / "same_second.asc", work.path);
  ASSERT_FALSE(first.ld.empty());
  const fs::path outside = work.path / "outside";
  fs::create_directory(outside);
  const std::string ld = std::string(kFirstStamp) + ".ld";
  const std::string ldx = std::string(kFirstStamp) + ".ldx";
  const fs::path mux_dbc = multiplexed_dbc(work.path);
  const fs::path huge_log = long_log(work.path, "40000000.000000");  // a 3.2 GB .ld
  fs::permissions(work.path, fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));  // others pass
  // The other user may not reach the build or the source tree (a clone inside a private folder), so
  // its runs take copies of the program and its inputs from `work`, which it can pass.
  const fs::path copies = work.path / "copies";
  const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  fs::create_directory(copies);
  fs::permissions(copies, readable);
  const auto reachable = [&](const fs::path& file) {
    const fs::path copy = copies / file.filename();
    if (!fs::exists(copy)) {
      fs::copy_file(file, copy);
      fs::permissions(copy, readable);
    }
    return copy;
  };

  // Every case writes `log` into a folder prepared by `plant`; the folder then holds `want`, or,
  // when `want` is empty, exactly what it held before the run.
  struct Case {
    std::string what;
    std::function<void(const fs::path& out)> plant;
    fs::path dbc = run_dbc;
    fs::path log = first_log;
    ChildSetup setup = {};
    int status = 0;
    std::string error;  // the last line of standard error, "" for none; X stands for the folder
    std::optional<std::map<std::string, std::string>> want;
  };
  const auto previous_pair = [&](const fs::path& out) {
    write_file(out / ld, second.ld);
    write_file(out / ldx, second.ldx);
  };
  // A folder any user writes to, where each may remove or replace only their own files (like /tmp),
  // holding the previous pair, which is root's; the run is another user's.
  const auto shared_folder = [&](const fs::path& out) {
    previous_pair(out);
    fs::permissions(out, fs::perms::all | fs::perms::sticky_bit);
  };
  const Case cases[] = {
      {"a shared sticky folder: another user's .ldx, no .ld",
       [&](const fs::path& out) {
         shared_folder(out);
         fs::remove(out / ld);
       },
       run_dbc, first_log, {.user = kOtherUser}, 1, "Error: cannot publish 'X/" + ldx + "': Operation not permitted",
       std::nullopt},
      {"a shared sticky folder: another user's pair", shared_folder, run_dbc, first_log, {.user = kOtherUser}, 1,
       "Error: cannot publish 'X/" + ld + "': Operation not permitted", std::nullopt},
      {"a shared sticky folder: one's own .ld beside another user's .ldx",
       [&](const fs::path& out) {
         shared_folder(out);
         ASSERT_EQ(::chown((out / ld).c_str(), kOtherUser, kOtherUser), 0);
       },
       run_dbc, first_log, {.user = kOtherUser}, 1, "Error: cannot publish 'X/" + ldx + "': Operation not permitted",
       std::nullopt},
      {"symlinks to outside files at both names",
       [&](const fs::path& out) {
         write_file(outside / "a", "outside a");
         write_file(outside / "b", "outside b");
         fs::create_symlink(outside / "a", out / ld);
         fs::create_symlink(outside / "b", out / ldx);
       },
       run_dbc, first_log, {}, 0, "", folder_with(first)},
      {"hard links to outside files at both names",
       [&](const fs::path& out) {
         write_file(outside / "c", "outside c");
         write_file(outside / "d", "outside d");
         fs::create_hard_link(outside / "c", out / ld);
         fs::create_hard_link(outside / "d", out / ldx);
       },
       run_dbc, first_log, {}, 0, "", folder_with(first)},
      {"a named pipe at the .ldx, /dev/zero at the .ld",
       [&](const fs::path& out) {
         fs::create_symlink("/dev/zero", out / ld);
         ASSERT_EQ(::mkfifo((out / ldx).c_str(), 0600), 0);
       },
       run_dbc, first_log, {}, 0, "", folder_with(first)},
      {"a failed re-run: multiplexed DBC", previous_pair, mux_dbc, first_log, {}, 1,
       "Error: Multiplex not implemented", std::nullopt},
      {"a failed re-run: a disk too full for the .ld (file-size limit)", previous_pair, run_dbc, first_log,
       {.file_size = 3000}, 1, "Error: cannot size 'X/" + ld + "' to 3382 bytes: File too large", std::nullopt},
      {"a file-size limit, nothing before", [](const fs::path&) {}, run_dbc, first_log, {.file_size = 3000}, 1,
       "Error: cannot size 'X/" + ld + "' to 3382 bytes: File too large", std::nullopt},
      {"an address-space limit below the .ld's size", previous_pair, run_dbc, huge_log,
       {.address_space = rlim_t{600} << 20}, 1, "Error: cannot map 'X/" + ld + "': Cannot allocate memory",
       std::nullopt},
      {"closed pipes for standard output and error", previous_pair, run_dbc, first_log, {.closed_pipes = true}, 0,
       "", folder_with(first)},
  };
#if defined(__SANITIZE_ADDRESS__)
  const bool address_limits_work = false;  // the sanitizer reserves terabytes of address space
#else
  const bool address_limits_work = true;
#endif
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!address_limits_work && c.setup.address_space != RLIM_INFINITY) continue;
    if (c.setup.user != 0 && ::geteuid() != 0) continue;  // only root runs a program as another user
    const fs::path out = work.path / ("out" + std::to_string(round++));
    fs::create_directory(out);
    c.plant(out);
    const auto before = folder_state(out);
    const auto outside_before = folder_state(outside);
    ChildSetup setup = c.setup;
    fs::path dbc = c.dbc;
    fs::path log = c.log;
    if (setup.user != 0) {
      setup.program = reachable(QUON_DECODE_BIN).string();
      dbc = reachable(dbc);
      log = reachable(log);
    }
    const Child child = start_decode({dbc.string(), out.string(), log.string()}, work.path, "case", setup);
    const int status = wait_for(child);
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    if (!child.err.empty()) {
      std::string err = read_file(child.err);
      std::string want = c.error;
      if (const size_t x = want.find("X/"); x != std::string::npos) want.replace(x, 1, out.string());
      const size_t last_line = err.rfind('\n', err.size() >= 2 ? err.size() - 2 : 0);
      const std::string last = err.empty() ? "" : err.substr(last_line == std::string::npos ? 0 : last_line + 1);
      if (want.empty()) {
        EXPECT_FALSE(last.starts_with("Error: ")) << err;
      } else {
        EXPECT_EQ(last, want + "\n");
      }
    }
    EXPECT_EQ(folder_state(out), c.want ? *c.want : before);
    EXPECT_EQ(folder_state(outside), outside_before);
  }
}

TEST(faults, two_runs_into_one_folder_at_once_always_leave_one_whole_pair) {
  // Both logs start in the same second, so both runs write the same two names.
  TempDir work;
  const fs::path second_log = data_dir / "same_second.asc";
  const Pair first = reference_pair(first_log, work.path);
  const Pair second = reference_pair(second_log, work.path);
  ASSERT_NE(first.ldx, second.ldx);
  const fs::path out = work.path / "out";
  fs::create_directory(out);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Child a = start_decode({run_dbc.string(), out.string(), first_log.string()}, work.path, "a");
    const Child b = start_decode({run_dbc.string(), out.string(), second_log.string()}, work.path, "b");
    EXPECT_EQ(wait_for(a), 0) << read_file(a.err);
    EXPECT_EQ(wait_for(b), 0) << read_file(b.err);
    const auto state = folder_state(out);
    ASSERT_TRUE(state == folder_with(first) || state == folder_with(second))
        << "the folder holds " << state.size() << " names, not one log's pair";
  }
}

TEST(faults, run_killed_while_it_writes_leaves_the_folder_as_it_was) {
  // A .ld of 400 MB takes long enough to fill that the run is caught with its unnamed file open.
  TempDir work;
  const Pair first = reference_pair(first_log, work.path);
  const fs::path log = long_log(work.path, "5000000.000000");
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    const fs::path out = work.path / ("out-" + std::to_string(signal));
    fs::create_directory(out);
    write_file(out / (std::string(kFirstStamp) + ".ld"), first.ld);
    write_file(out / (std::string(kFirstStamp) + ".ldx"), first.ldx);
    const auto before = folder_state(out);
    const Child child = start_decode({run_dbc.string(), out.string(), log.string()}, work.path, "killed");
    // The run's files are open in the folder, still without names, from creation to publishing.
    const fs::path fds = fs::path("/proc") / std::to_string(child.pid) / "fd";
    const std::string unnamed = out.string() + "/#";
    bool caught = false;
    for (int tries = 0; tries < 20000 && !caught; ++tries) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(fds, ec)) {
        if (fs::read_symlink(entry.path(), ec).string().starts_with(unnamed)) caught = true;
      }
      if (!caught) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(caught) << "the run was never seen writing";
    ::kill(child.pid, signal);
    const int status = wait_for(child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "wait status " << status;
    EXPECT_EQ(folder_state(out), before);
  }
}

// ---- Memory running out ---------------------------------------------------------------------

struct SeamRun {
  RunOutcome outcome = std::unexpected(std::string("no outcome posted"));
  bool fired = false;
  int64_t counted = 0;
};

// Runs `body` on a thread of its own while allocation number `fail_at` (counted on that thread,
// or in the pool's tasks) fails.
int64_t with_failing_allocation(int64_t fail_at, alloc_seam::Where where, const std::function<void()>& body) {
  alloc_seam::where = where;
  alloc_seam::counted = 0;
  std::thread worker([&body, fail_at] {
    alloc_seam::on_run_thread = true;
    alloc_seam::countdown = fail_at;
    body();
    alloc_seam::countdown = -1;
    alloc_seam::on_run_thread = false;
  });
  worker.join();
  return alloc_seam::counted;
}

SeamRun run_failing_allocation(const fs::path& out, std::vector<fs::path> logs, int64_t fail_at,
                               alloc_seam::Where where) {
  SeamRun run;
  auto job = quon_test::decode_job(run_dbc, std::move(logs), out, [&run](Report report) {
    if (auto* outcome = std::get_if<RunOutcome>(&report)) run.outcome = std::move(*outcome);
  });
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  run.counted = with_failing_allocation(fail_at, where, [&job] { libquon::decode_worker(std::move(job)); });
  run.fired = run.counted > fail_at;
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return run;
}

TEST(faults, memory_running_out_in_a_run_ends_it_with_a_message_and_publishes_nothing) {
  using alloc_seam::Where;
  ASSERT_GT(alloc_seam::pool_code.count, 0) << "the pool library's code was not found";
  TempDir work;
  const fs::path out = work.path / "out";
  fs::create_directory(out);
  const std::vector<std::string> pair = {std::string(kFirstStamp) + ".ld", std::string(kFirstStamp) + ".ldx"};
  const std::string dbc_message = "Not enough memory to read the DBC '" + libquon::display_path(run_dbc) + "'";
  const std::string log_message = "Not enough memory to decode the log '" + libquon::display_path(first_log) + "'";

  // The run thread's allocations in order: the DBC's, decode's (its chunk threads start there),
  // then the result's and the write's; each fails here in turn. The pool's count varies from run to
  // run, so its allocations are tried 3 times.
  const int64_t dbc_count = run_failing_allocation(out, {}, int64_t{1} << 40, Where::run_thread).counted;
  const SeamRun whole = run_failing_allocation(out, {first_log}, int64_t{1} << 40, Where::run_thread);
  ASSERT_TRUE(whole.outcome) << whole.outcome.error();
  const SeamRun pool = run_failing_allocation(out, {first_log}, int64_t{1} << 40, Where::pool);
  ASSERT_TRUE(pool.outcome) << pool.outcome.error();
  ASSERT_GT(pool.counted, 0) << "no pool task allocated";

  struct Case {
    std::string where;
    Where seam;
    int64_t first;
    int64_t end;
    std::string message;
  };
  const Case cases[] = {
      {"reading the DBC", Where::run_thread, 0, dbc_count, dbc_message},
      {"decode, the result and the write", Where::run_thread, dbc_count, whole.counted, log_message},
      {"pool tasks: the sort, the end time and the fill", Where::pool, 0, 3 * pool.counted, log_message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    int failures = 0;
    for (int64_t k = c.first; k < c.end; ++k) {
      fs::remove_all(out);
      fs::create_directory(out);
      const int64_t fail_at = c.seam == Where::pool ? k % pool.counted : k;
      const SeamRun run = run_failing_allocation(out, {first_log}, fail_at, c.seam);
      if (!run.fired) {
        ASSERT_TRUE(run.outcome) << run.outcome.error();
        ASSERT_EQ(names_in(out), pair);
        continue;
      }
      SCOPED_TRACE("allocation " + std::to_string(fail_at) + " failed");
      ++failures;
      ASSERT_FALSE(run.outcome) << "a run that ran out of memory succeeded";
      ASSERT_EQ(run.outcome.error(), c.message);
      ASSERT_TRUE(names_in(out).empty()) << "a run that ran out of memory published files";
    }
    EXPECT_GT(failures, 0);
  }
}

// ---- Mounted file systems (root only; skipped where no mount can be made) ---------------------

// Runs the shell `script` in a private mount namespace (its mounts go with it); status 77 when
// no such namespace can be made here.
Exit in_mount_namespace(const std::string& script, const fs::path& work) {
  const fs::path err = work / "stderr.txt";
  const int raw = std::system(("unshare -rm sh -c " + quoted(script) + " 2>" + quoted(err.string())).c_str());
  Exit exit;
  exit.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  exit.err = read_file(err);
  if (exit.err.find("unshare") != std::string::npos) exit.status = 77;
  return exit;
}

// Runs quon-decode in a private mount namespace after `mount_options` mounts a tmpfs on `disk`;
// status 77 when the mount cannot be made. The namespace takes the mount with it.
Exit decode_on_tmpfs(const fs::path& disk, const std::string& mount_options, const fs::path& log,
                     const fs::path& work) {
  const std::string script = "mount -t tmpfs -o " + mount_options + " quon-fault " + quoted(disk.string()) +
                             " 2>/dev/null || exit 77; " + quoted(QUON_DECODE_BIN) + " " + quoted(run_dbc.string()) +
                             " " + quoted(disk.string()) + " " + quoted(log.string()) + " >/dev/null; status=$?; ls -A " +
                             quoted(disk.string()) + " >&2; exit $status";
  return in_mount_namespace(script, work);
}

std::string without_line_reports(const std::string& err) {
  std::string out;
  size_t start = 0;
  for (size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = err.substr(start, end - start + 1);
    if (!line.starts_with("Couldn't parse line: ")) out += line;
  }
  return out + err.substr(start);
}

TEST(faults, read_only_output_folder_ends_the_run_with_the_reason) {
  TempDir work;
  const fs::path disk = work.path / "disk";
  fs::create_directory(disk);
  const Exit exit = decode_on_tmpfs(disk, "ro,size=64k", first_log, work.path);
  if (exit.status == 77) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_EQ(exit.status, 1);
  EXPECT_EQ(without_line_reports(exit.err),
            "Error: cannot create '" + (disk / kFirstStamp).string() + ".ld': Read-only file system\n");
}

// Runs quon-decode on `log` into `out` in a private mount namespace where `file` is mounted over
// `name`; status 77 when that mount cannot be made. The namespace takes the mount with it.
Exit decode_with_file_mounted(const fs::path& file, const fs::path& name, const fs::path& out, const fs::path& log,
                              const fs::path& work) {
  const std::string script = "mount --bind " + quoted(file.string()) + " " + quoted(name.string()) +
                             " 2>/dev/null || exit 77; " + quoted(QUON_DECODE_BIN) + " " + quoted(run_dbc.string()) +
                             " " + quoted(out.string()) + " " + quoted(log.string()) + " >/dev/null";
  return in_mount_namespace(script, work);
}

TEST(faults, ldx_name_that_is_a_mount_point_leaves_the_older_ld_byte_for_byte) {
  // A file mounted over the .ldx's name refuses its rename (EBUSY) once the .ld has its name.
  TempDir work;
  const Pair first = reference_pair(first_log, work.path);
  const std::string ld = std::string(kFirstStamp) + ".ld";
  const std::string ldx = std::string(kFirstStamp) + ".ldx";
  write_file(work.path / "busy", "busy");
  for (const bool older_ld : {true, false}) {
    SCOPED_TRACE(older_ld ? "an older .ld" : "no .ld");
    const fs::path out = work.path / (older_ld ? "with-ld" : "without-ld");
    fs::create_directory(out);
    write_file(out / ldx, first.ldx);
    if (older_ld) write_file(out / ld, first.ld);
    const auto before = folder_state(out);
    const Exit exit = decode_with_file_mounted(work.path / "busy", out / ldx, out, data_dir / "same_second.asc", work.path);
    if (exit.status == 77) GTEST_SKIP() << "cannot mount a file over another here";
    EXPECT_EQ(exit.status, 1);
    EXPECT_EQ(without_line_reports(exit.err),
              "Error: cannot publish '" + (out / ldx).string() + "': Device or resource busy\n");
    EXPECT_EQ(folder_state(out), before);
  }
}

TEST(faults, disk_that_fills_up_at_the_side_file_leaves_no_partial_ld) {
  // The .ld of first.asc takes one 4 KiB page: a one-page tmpfs holds it and has no room left
  // for the .ldx. (quon_decode_test covers a disk too small for the .ld itself.)
  TempDir work;
  const fs::path disk = work.path / "disk";
  fs::create_directory(disk);
  const Exit exit = decode_on_tmpfs(disk, "size=4k", first_log, work.path);
  if (exit.status == 77) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_EQ(exit.status, 1);
  // The error line, then an empty listing of the disk: the .ld is gone again.
  EXPECT_EQ(without_line_reports(exit.err),
            "Error: cannot write '" + (disk / kFirstStamp).string() + ".ldx': No space left on device\n");
}

}  // namespace
