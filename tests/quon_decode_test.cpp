// End to end: the quon-decode driver on small fixtures, checked by its files, streams and JSON.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using quon_test::Exit;
using quon_test::quoted;
using quon_test::read_file;
using quon_test::run_shell;
using quon_test::TempDir;

namespace fs = std::filesystem;

// Fixture folder taken from QUON_TEST_DATA; every fixture path below is built from it.
const fs::path data_dir = QUON_TEST_DATA;

// Splits the text at each line feed and sorts the pieces, so that reports from chunks written in
// any order compare against one fixed list. Text after the last line feed is dropped, and the
// EXPECT fails the test; empty text gives an empty list.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The find in the condition sets end before each pass. start then moves past that line feed, so
  // it equals text.size() exactly when the text ends in one.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "the text does not end in a line feed";
  std::ranges::sort(lines);
  return lines;
}

// Builds the driver's command line: QUON_DECODE_BIN and then each argument, each made a single
// shell word by quoted, so spaces or quotes in the paths cannot split it.
std::string tool_command(const std::vector<std::string>& args) {
  std::string command = quoted(QUON_DECODE_BIN);
  for (const auto& a : args) command += " " + quoted(a);
  return command;
}

// Copies sizeof(T) bytes at offset at into a T, in host byte order. memcpy allows offsets that are
// not aligned, but nothing checks that at + sizeof(T) lies within bytes.
template <typename T>
T get(const std::string& bytes, size_t at) {
  T value{};
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// Samples of the channel named `name`, found through the record table.
std::vector<int32_t> samples_of(const std::string& ld, const std::string& name) {
  // The record count is the uint32 at 0x56. Records of 124 bytes start at 0xB62, so record k sits
  // at 0xB62 + 124k; for k = 2 that is 0xC5A.
  const auto count = get<uint32_t>(ld, 0x56);
  for (uint32_t k = 0; k < count; ++k) {
    const size_t at = 0xB62 + 124 * k;
    // The name is read as a NUL-terminated string starting 0x20 bytes into the record and must
    // match exactly.
    if (std::string(ld.c_str() + at + 0x20) != name) continue;
    std::vector<int32_t> samples;
    // Each record holds its sample count at +12 and the file offset of its int32 samples at +8, so
    // sample i is at that offset plus 4i.
    for (uint32_t i = 0; i < get<uint32_t>(ld, at + 12); ++i) {
      samples.push_back(get<int32_t>(ld, get<uint32_t>(ld, at + 8) + 4 * i));
    }
    return samples;
  }
  // An unknown name fails the test without stopping it, and the empty result then fails the
  // comparison as well.
  ADD_FAILURE() << "no channel " << name;
  return {};
}

// Runs the driver with --results on two logs, then checks its stdout, its sorted stderr reports,
// the whole JSON text, and the bytes of the first log's .ld and parts of both .ldx files.
TEST(quon_decode, writes_the_files_and_the_results_of_a_run) {
  TempDir work;
  const fs::path out = work.path / "out";
  fs::create_directory(out);
  const fs::path json = work.path / "results.json";
  const Exit exit = run_shell(tool_command({"--results", json.string(), (data_dir / "run.dbc").string(), out.string(),
                                            (data_dir / "first.asc").string(), (data_dir / "same_second.asc").string()}),
                              work.path);
  // Stops here on a non-zero status and shows stderr, because none of the later checks makes sense
  // without the output files.
  ASSERT_EQ(exit.status, 0) << exit.err;
  EXPECT_EQ(exit.out, "Post processing\nWrite to file...\nFinished!\nPost processing\nWrite to file...\nFinished!\n");
  // Every line that is no frame is reported, the header line too; chunks report in any order.
  EXPECT_EQ(sorted_lines(exit.err), (std::vector<std::string>{
                                        "Couldn't parse line: 'base dec  timestamps absolute\r'",
                                        "Couldn't parse line: 'date Wed Jun 12 03:14:15 pm 2024\r'",
                                        "Couldn't parse line: 'date Wed Jun 12 03:14:15 pm 2024\r'",
                                    }));

  // The machine's figures vary; the rest of the text is exact.
  std::string results = read_file(json);
  // Thread count and page size depend on the machine, so they become T and P. The whole JSON can
  // then be compared exactly, with pages/chunk and chunk size left as 0.
  results = std::regex_replace(results, std::regex("threads: [0-9]+ \u00B7 page size: [0-9]+"), "threads: T \u00B7 page size: P");
  const std::string stats = "threads: T \u00B7 page size: P \u00B7 pages/chunk: 0 \u00B7 chunk size: 0";
  // The second log starts in the same second as the first, so its .ld takes the _2 suffix; it has
  // no unknown ids, so it shows (none).
  EXPECT_EQ(results,
            "[\n"
            "  {\"file_name\": \"first.asc\", \"date\": \"2024-06-12T15:14:15Z\", \"unknown_ids_text\": \"0x10, 0x7FF\", "
            "\"unknown_id_count\": 2, \"error_frame_count\": 2, \"runtime_stats\": \"" + stats + "\", "
            "\"error_frames\": [{\"time\": 0.15, \"channel\": 1, \"ecc\": 21}, {\"time\": 0.75, \"channel\": 2, \"ecc\": 1}], "
            "\"ld_path\": \"" + (out / "2024-06-12T15-14-15Z.ld").string() + "\"},\n"
            "  {\"file_name\": \"same_second.asc\", \"date\": \"2024-06-12T15:14:15Z\", \"unknown_ids_text\": \"(none)\", "
            "\"unknown_id_count\": 0, \"error_frame_count\": 0, \"runtime_stats\": \"" + stats + "\", "
            "\"error_frames\": [], \"ld_path\": \"" + (out / "2024-06-12T15-14-15Z_2.ld").string() + "\"}\n"
            "]\n");

  const std::string ld = read_file(out / "2024-06-12T15-14-15Z.ld");
  // 0xB62 bytes before the record table, three 124-byte records, then 24 int32 samples (10 for
  // each of two channels and 4 for the third): 2914 + 372 + 96 = 3382 bytes.
  ASSERT_EQ(ld.size(), 0xB62u + 3 * 124 + 4 * (2 * 10 + 4));
  EXPECT_EQ(get<uint32_t>(ld, 0x56), 3u);
  EXPECT_EQ(samples_of(ld, "Rpm"),
            (std::vector<int32_t>{10000, 10000, 20000, 20000, 20000, 30000, 30000, 30000, 30000, 30000}));
  // Motorola start bit 23, 8 bits: data byte 2, signed, times 0.5 minus 10.
  EXPECT_EQ(samples_of(ld, "Temp"), (std::vector<int32_t>{-10, -10, -68, -68, -68, 0, 0, 0, 0, 0}));
  // 4 Hz over T = 1 s with two decimal places; the frame at T lands in the last slot.
  EXPECT_EQ(samples_of(ld, "Speed"), (std::vector<int32_t>{10000, 10000, 10000, 20000}));
  EXPECT_NE(read_file(out / "2024-06-12T15-14-15Z.ldx").find("Value=\"0:1\""), std::string::npos);
  EXPECT_NE(read_file(out / "2024-06-12T15-14-15Z_2.ldx").find("Value=\"0:0.4\""), std::string::npos);
}

// Without --results, the output folder must hold exactly the log's .ld and .ldx, and no JSON is
// written anywhere in it.
TEST(quon_decode, writes_no_results_file_unless_asked) {
  TempDir work;
  const fs::path out = work.path / "out";
  fs::create_directory(out);
  const Exit exit =
      run_shell(tool_command({(data_dir / "run.dbc").string(), out.string(), (data_dir / "later.asc").string()}),
                work.path);
  EXPECT_EQ(exit.status, 0) << exit.err;
  // The only report is the log's date header, printed with its carriage return.
  EXPECT_EQ(exit.err, "Couldn't parse line: 'date Sat Feb  1 09:05:03 am 2025\r'\n");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(out)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"2025-02-01T09-05-03Z.ld", "2025-02-01T09-05-03Z.ldx"}));
}

// A DBC that cannot be opened ends the run with status 1, nothing on stdout and one Error line,
// and no results file is written even though --results was given.
TEST(quon_decode, fails_with_one_error_line_and_status_1) {
  TempDir work;
  const fs::path missing = work.path / "none.dbc";
  const fs::path json = work.path / "results.json";
  const Exit exit = run_shell(
      tool_command({"--results", json.string(), missing.string(), work.path.string(), (data_dir / "first.asc").string()}),
      work.path);
  EXPECT_EQ(exit.status, 1);
  EXPECT_EQ(exit.out, "");
  EXPECT_EQ(exit.err, "Error: Failed to read DBC: cannot open '" + missing.string() + "': No such file or directory\n");
  EXPECT_FALSE(fs::exists(json));

  // A single positional argument is a usage error, which gives status 2 and so stays apart from
  // run failures (status 1).
  const Exit usage = run_shell(tool_command({"only.dbc"}), work.path);
  EXPECT_EQ(usage.status, 2);
  EXPECT_TRUE(usage.err.starts_with("usage: quon-decode")) << usage.err;
}

// Each bad DBC must give status 1 and the same single Error line with and without --timings, and
// no case may leave a file in the output folder.
TEST(quon_decode, refuses_a_bad_dbc_alike_with_and_without_timings) {
  TempDir work;
  const fs::path out = work.path / "out";
  fs::create_directory(out);
  const fs::path missing = work.path / "none.dbc";
  const fs::path folder = work.path / "folder.dbc";
  fs::create_directory(folder);
  const fs::path pipe = work.path / "pipe.dbc";
  // Opening this named pipe for reading would block while no writer is there; the timeout below
  // covers that.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path latin = work.path / "latin.dbc";
  // The lone high byte makes this text invalid UTF-8, which the cases expect as a read failure,
  // not a parse failure.
  quon_test::write_file(latin, "VERSION \"caf\xE9\"\n");
  const fs::path binary = work.path / "binary.dbc";
  quon_test::write_file(binary, "\x01");
  // Readable by its owner alone; another user reaches it through an open folder.
  const fs::path owners_only = work.path / "owners-only.dbc";
  fs::copy_file(data_dir / "run.dbc", owners_only);
  fs::permissions(owners_only, fs::perms::owner_read | fs::perms::owner_write);
  // Opening both folders to all users lets the other user reach the file and the output folder, so
  // the only refusal left comes from the file's own mode.
  fs::permissions(work.path, fs::perms::all, fs::perm_options::add);
  fs::permissions(out, fs::perms::all, fs::perm_options::add);

  struct Case {
    fs::path dbc;
    std::string want;
    // Set when the case must run under a different user id, which only root can switch to.
    bool other_user = false;
  };
  const Case cases[] = {
      {missing, "Failed to read DBC: cannot open '" + missing.string() + "': No such file or directory"},
      {folder, "Failed to read DBC: cannot open '" + folder.string() + "': it is a folder, not a file"},
      {pipe, "Failed to read DBC: cannot open '" + pipe.string() + "': it is a named pipe, not a file"},
      {latin, "Failed to read DBC: '" + latin.string() + "' is not valid UTF-8 text"},
      {binary, "Failed to parse DBC: line 1, column 1: expected a statement keyword, found the byte 0x01"},
      {owners_only, "Failed to read DBC: cannot open '" + owners_only.string() + "': Permission denied", true},
  };
  for (const auto& c : cases) {
    for (const bool timings : {false, true}) {
      SCOPED_TRACE(c.dbc.string() + (timings ? " with --timings" : ""));
      // Switching users needs root; otherwise the case is left out for both timing variants, with
      // a note on stderr.
      if (c.other_user && ::geteuid() != 0) {
        std::cerr << "not root: " << c.dbc << " is not tried as another user\n";
        continue;
      }
      std::vector<std::string> args = {c.dbc.string(), out.string(), (data_dir / "first.asc").string()};
      // --timings goes before the positional arguments.
      if (timings) args.insert(args.begin(), "--timings");
      // A reader that waits on the pipe for a writer would hang here: the timeout ends it with 124.
      const std::string as_user = c.other_user ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
      const Exit exit = run_shell("timeout 20 " + as_user + tool_command(args), work.path);
      EXPECT_EQ(exit.status, 1);
      EXPECT_EQ(exit.out, "");
      EXPECT_EQ(exit.err, "Error: " + c.want + "\n");
    }
  }
  // After all the cases the output folder must still be empty, so no refused DBC left a partial
  // file.
  EXPECT_EQ(quon_test::names_in(out), std::vector<std::string>{});
}

// The run must end with status 1 and an error about reserving the .ld's space, and the disk must
// be left empty.
TEST(quon_decode, ends_a_run_on_a_full_disk_with_an_error_and_no_file_left) {
  // A 64 KiB tmpfs in a private mount namespace stands in for a full disk. The log's .ld needs
  // 83162 bytes: unreserved, the first write past the free space would kill the process.
  TempDir work;
  const fs::path disk = work.path / "disk";
  fs::create_directory(disk);
  // Exit 77 marks a failed mount so the test can skip. The driver's status is saved before ls -A
  // lists the disk on stderr, and the shell exits with that saved status.
  const std::string script =
      "mount -t tmpfs -o size=64k quon-full " + quoted(disk.string()) + " || exit 77; " +
      tool_command({(data_dir / "run.dbc").string(), disk.string(), (data_dir / "long_span.asc").string()}) +
      "; status=$?; ls -A " + quoted(disk.string()) + " >&2; exit $status";
  // unshare -rm maps the caller to root in a new user namespace with a private mount namespace, so
  // the mount needs no real root and goes away with the shell.
  const Exit exit = run_shell("unshare -rm sh -c " + quoted(script), work.path);
  // Status 77 or a complaint from unshare means this machine cannot host the test, so it is
  // skipped rather than failed.
  if (exit.status == 77 || exit.err.find("unshare") != std::string::npos) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << exit.err;
  }
  EXPECT_EQ(exit.status, 1);
  // The failure comes during writing, so Finished! is never printed.
  EXPECT_EQ(exit.out, "Post processing\nWrite to file...\n");
  // The header line's report, the error line, and an empty listing of the disk.
  EXPECT_EQ(exit.err, "Couldn't parse line: 'date Wed Jun 12 03:14:15 pm 2024\r'\nError: cannot reserve 83162 bytes for '" + (disk / "2024-06-12T15-14-15Z.ld").string() +
                          "': No space left on device\n");
}

}  // namespace
