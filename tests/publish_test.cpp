/*
 * Tests write_motec_files, which writes a .ld and its .ldx beside it and publishes both under
 * their final names, each case run in the four ways listed in `ways`. SmallLog builds a
 * one-message decode output. After each call the tests check which names the folder holds: only
 * x.ld and x.ldx on success, old contents untouched on failure, and no hidden file left behind.
 * Some cases change process-wide state (umask, the file-size limit, SIGXFSZ handling, a bind
 * mount) and restore it around the one call they affect.
 */
#include "libquon/src/publish.hpp"

#include <csignal>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.hpp"

#include "libquon/src/motec.hpp"
#include "libquon/src/text.hpp"

namespace {

using quon_test::names_in;
using quon_test::read_file;
using quon_test::TempDir;
using quon_test::write_file;

namespace dbc = libquon::dbc;
namespace fs = std::filesystem;
using Options = libquon::WriteOptions;

// A log of one message at 100 Hz with one 8-bit signal and a frame at 10 s: a 7038-byte .ld.
struct SmallLog {
  libquon::DecodeOutput output;
  explicit SmallLog(double time = 10.0, uint16_t frequency = 100) {
    auto& m = output.messages[0x10];
    m.id = 0x10;
    m.frequency = frequency;
    libquon::ChannelSignal s;
    s.name = "v";
    s.size = 8;
    s.ld_scale = 1;
    m.signals = {s};
    // The span in runs points into the list this shared_ptr owns. Moving the pointer into storage
    // afterwards leaves the pointed-to list where it is, so the span stays valid for as long as
    // output lives.
    auto held = std::make_shared<const libquon::FrameList>(libquon::FrameList{{.time = time, .data = 7, .id = 0x10}});
    auto& runs = output.frames[0x10];
    runs.runs = {std::span<const libquon::CanFrame>(*held)};
    runs.storage = std::move(held);
  }
};

// The ways of making a file before it has its name (unnamed, or under a hidden O_EXCL name) and
// of publishing it (exchanging renames, or plain renames with a hard link keeping the old .ld).
struct Way {
  std::string name;
  Options options;
};
// Every test except the last two loops over all four entries, so each behaviour is checked in each
// way of making and publishing.
const Way ways[] = {
    {"unnamed files", {}},
    {"hidden names", {.named_temporaries = true}},
    {"unnamed files, plain renames", {.plain_renames = true}},
    {"hidden names, plain renames", {.named_temporaries = true, .plain_renames = true}},
};

TEST(publish, writes_both_files_with_mode_0666_less_the_umask_and_nothing_else) {
  const SmallLog log;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    TempDir dir;
    // A mask of 027 clears the group write bit and all of the others' bits, so 0666 becomes 0640,
    // the mode checked below.
    const mode_t old_mask = ::umask(027);
    const auto written = libquon::write_motec_files(log.output, dir.path / "x.ld", "x.asc", way.options);
    ::umask(old_mask);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"x.ld", "x.ldx"}));
    EXPECT_EQ(read_file(dir.path / "x.ld").size(), 7038u);
    EXPECT_EQ(read_file(dir.path / "x.ldx"), libquon::ldx_text(10.0));
    for (const char* name : {"x.ld", "x.ldx"}) {
      struct stat info{};
      ASSERT_EQ(::stat((dir.path / name).c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0640u) << name;
    }
  }
}

TEST(publish, replaces_what_holds_the_names_and_never_follows_or_opens_it) {
  const SmallLog log;
  struct Case {
    std::string what;
    std::function<void(const fs::path& name, const fs::path& outside)> plant;
  };
  // Each case plants the same kind of thing at both x.ld and x.ldx. Opening a named pipe for
  // writing blocks while it has no reader, so that case would hang if the write opened the old
  // name.
  const Case cases[] = {
      {"a longer file", [](const fs::path& name, const fs::path&) { write_file(name, std::string(10000, 'z')); }},
      {"a symlink to an outside file", [](const fs::path& name, const fs::path& outside) { fs::create_symlink(outside, name); }},
      {"a hard link to an outside file", [](const fs::path& name, const fs::path& outside) { fs::create_hard_link(outside, name); }},
      {"a dangling symlink", [](const fs::path& name, const fs::path& outside) { fs::create_symlink(outside.string() + "-gone", name); }},
      {"a named pipe", [](const fs::path& name, const fs::path&) { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }},
      {"a symlink to /dev/zero", [](const fs::path& name, const fs::path&) { fs::create_symlink("/dev/zero", name); }},
  };
  for (const auto& way : ways) {
    for (const auto& c : cases) {
      SCOPED_TRACE(way.name + ": " + c.what);
      TempDir work;
      const fs::path out = work.path / "out";
      fs::create_directory(out);
      const fs::path outside_ld = work.path / "outside.ld";
      const fs::path outside_ldx = work.path / "outside.ldx";
      write_file(outside_ld, "keep me");
      write_file(outside_ldx, "keep me too");
      // Symlinks and hard links are pointed at files outside `out`, so writing through an old name
      // would show up in the outside files' contents.
      c.plant(out / "x.ld", outside_ld);
      c.plant(out / "x.ldx", outside_ldx);
      const auto written = libquon::write_motec_files(log.output, out / "x.ld", "x.asc", way.options);
      ASSERT_TRUE(written) << written.error();
      // symlink_status does not follow links, so this passes only if the name was replaced by a
      // regular file rather than written through.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / "x.ld")));
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / "x.ldx")));
      EXPECT_EQ(read_file(out / "x.ld").size(), 7038u);
      EXPECT_EQ(read_file(out / "x.ldx"), libquon::ldx_text(10.0));
      // Unchanged outside files show that neither a link's target nor a hard link's shared inode
      // was written.
      EXPECT_EQ(read_file(outside_ld), "keep me");
      EXPECT_EQ(read_file(outside_ldx), "keep me too");
      // The outside files live in `work`, not `out`, so this listing sees only the published names
      // and any leftover temporary.
      EXPECT_EQ(names_in(out), (std::vector<std::string>{"x.ld", "x.ldx"}));
    }
  }
}

// Runs the write under a file-size limit of `bytes`, with SIGXFSZ ignored as the programs do.
std::expected<void, std::string> write_under_size_limit(const libquon::DecodeOutput& output, const fs::path& ld,
                                                        rlim_t bytes, const Options& options) {
  // With SIGXFSZ ignored, going past the limit makes the call fail with EFBIG ("File too large")
  // instead of ending the test process.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  // EXPECT is used because gtest's ASSERT can only return from void functions.
  EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Only the soft limit is lowered, so the old limit can be set again afterwards.
  small.rlim_cur = bytes;
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = libquon::write_motec_files(output, ld, "x.asc", options);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  return result;
}

TEST(publish, failed_log_changes_neither_name) {
  SmallLog muxed;
  // Marking the only signal as a multiplexor makes the write fail with "Multiplex not
  // implemented".
  muxed.output.messages[0x10].signals[0].multiplexer.kind = dbc::MultiplexKind::multiplexor;
  const SmallLog huge(100000.0, 65535);  // 6553500000 samples
  const SmallLog log;

  struct Case {
    std::string what;
    std::function<std::expected<void, std::string>(const fs::path& ld, const Options& options)> write;
    std::string want;  // the message, X standing for the folder
  };
  // In the size-limit case, the 1000-byte limit is below the 7038 bytes the .ld needs, so sizing
  // the file fails.
  const Case cases[] = {
      {"a multiplexed message with samples due",
       [&](const fs::path& ld, const Options& options) {
         return libquon::write_motec_files(muxed.output, ld, "x.asc", options);
       },
       "Multiplex not implemented"},
      {"a .ld of 4 GiB or more",
       [&](const fs::path& ld, const Options& options) {
         return libquon::write_motec_files(huge.output, ld, "x.asc", options);
       },
       "cannot write 'X/x.ld' for log 'x.asc': the .ld file would be 26214003038 bytes long, and a .ld file must "
       "stay below 4 GiB (4294967296 bytes)"},
      {"a disk too full for the .ld (a file-size limit)",
       [&](const fs::path& ld, const Options& options) { return write_under_size_limit(log.output, ld, 1000, options); },
       "cannot size 'X/x.ld' to 7038 bytes: File too large"},
      {"a folder at the .ldx's name",
       [&](const fs::path& ld, const Options& options) {
         // The loop below has already written a regular x.ldx, so it is removed before a folder
         // can take its name.
         fs::remove(ld.parent_path() / "x.ldx");
         fs::create_directory(ld.parent_path() / "x.ldx");
         return libquon::write_motec_files(log.output, ld, "x.asc", options);
       },
       "cannot publish 'X/x.ldx': Is a directory"},
  };
  for (const auto& way : ways) {
    for (const auto& c : cases) {
      SCOPED_TRACE(way.name + ": " + c.what);
      TempDir dir;
      // The old files are written before each case runs, so every case can check that a failure
      // left them as they were.
      write_file(dir.path / "x.ld", "old ld");
      write_file(dir.path / "x.ldx", "old ldx");
      const auto result = c.write(dir.path / "x.ld", way.options);
      ASSERT_FALSE(result);
      std::string want = c.want;
      // Only the X of the first "X/" is replaced, keeping the slash, so the expected message holds
      // the folder's real path.
      if (const size_t x = want.find("X/"); x != std::string::npos) want.replace(x, 1, dir.path.string());
      EXPECT_EQ(result.error(), want);
      EXPECT_EQ(read_file(dir.path / "x.ld"), "old ld");
      // In the folder case x.ldx is a directory and has no content to compare.
      if (fs::is_regular_file(dir.path / "x.ldx")) {
        EXPECT_EQ(read_file(dir.path / "x.ldx"), "old ldx");
      }
      // In the folder case, x.ldx in this listing is the planted folder itself.
      EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"x.ld", "x.ldx"}));  // no hidden file left
    }
  }
}

// A file mounted over a name (root only), unmounted when the record goes.
struct BindMount {
  fs::path target;
  bool mounted = false;
  BindMount(const fs::path& source, fs::path at) : target(std::move(at)) {
    // A failed mount, for example without root, leaves mounted false, and the test then skips.
    mounted = ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  // Copying is deleted so the destructor unmounts the target only once.
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  ~BindMount() {
    // MNT_DETACH detaches the mount at once, even if it is still in use.
    if (mounted) ::umount2(target.c_str(), MNT_DETACH);
  }
};

TEST(publish, a_failed_ldx_rename_puts_the_ld_name_back_as_it_was) {
  // A mount point at the .ldx's name refuses the rename (EBUSY), after the .ld has its name.
  const SmallLog log;
  for (const auto& way : ways) {
    // Each way runs once with an older .ld present and once without one.
    for (const bool old_ld : {true, false}) {
      SCOPED_TRACE(way.name + (old_ld ? ": an older .ld" : ": no .ld"));
      TempDir work;
      const fs::path out = work.path / "out";
      fs::create_directory(out);
      write_file(work.path / "busy", "busy");
      write_file(out / "x.ldx", "old ldx");
      if (old_ld) write_file(out / "x.ld", "old ld");
      const BindMount mount(work.path / "busy", out / "x.ldx");
      // GTEST_SKIP returns from the test body, so the remaining loop passes are skipped too.
      if (!mount.mounted) GTEST_SKIP() << "cannot mount a file over another here (needs root)";
      const auto result = libquon::write_motec_files(log.output, out / "x.ld", "x.asc", way.options);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "cannot publish '" + (out / "x.ldx").string() + "': Device or resource busy");
      // With an older .ld, its contents come back under the name. Without one, the new .ld is
      // removed, leaving only the mounted x.ldx.
      if (old_ld) {
        EXPECT_EQ(read_file(out / "x.ld"), "old ld");
        EXPECT_EQ(names_in(out), (std::vector<std::string>{"x.ld", "x.ldx"}));
      } else {
        EXPECT_EQ(names_in(out), std::vector<std::string>{"x.ldx"});
      }
    }
  }
}

TEST(publish, names_a_folder_that_cannot_take_files_by_the_final_path) {
  const SmallLog log;
  TempDir dir;
  write_file(dir.path / "file", "");
  struct Case {
    fs::path ld;
    std::string want;
  };
  // The cases are a missing parent folder, a parent that is a regular file, and a parent whose
  // name holds a byte that is not valid text. In each case the message names the full .ld path,
  // and the invalid byte appears in the message in a different form.
  const Case cases[] = {
      {dir.path / "no" / "x.ld", "cannot create '" + (dir.path / "no" / "x.ld").string() + "': No such file or directory"},
      {dir.path / "file" / "x.ld", "cannot create '" + (dir.path / "file" / "x.ld").string() + "': Not a directory"},
      {dir.path / "no\xFF" / "x.ld", "cannot create '" + dir.path.string() + "/no\xEF\xBF\xBD/x.ld': No such file or directory"},
  };
  for (const auto& c : cases) {
    // No options are passed, so this runs only in the default way.
    const auto result = libquon::write_motec_files(log.output, c.ld, "x.asc");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.want);
  }
  // file_error is also called directly to pin the same rewriting of the invalid byte.
  EXPECT_EQ(libquon::file_error("cannot open", "a/\xFF.dbc", "Permission denied"),
            "cannot open 'a/\xEF\xBF\xBD.dbc': Permission denied");
}

TEST(publish, reports_the_times_and_figures_of_the_write) {
  const SmallLog log;
  TempDir dir;
  libquon::WriteTimes times;
  // The times pointer goes in through the options, and the write fills in the counts and
  // durations.
  ASSERT_TRUE(libquon::write_motec_files(log.output, dir.path / "x.ld", "x.asc", {.times = &times}));
  EXPECT_EQ(times.channel_count, 1u);
  EXPECT_EQ(times.file_length, 7038u);
  // Durations depend on the machine, so the test checks only that each one is not negative.
  for (const double t : {times.work_list, times.create, times.fill, times.ldx, times.publish}) EXPECT_GE(t, 0.0);
}

}  // namespace
