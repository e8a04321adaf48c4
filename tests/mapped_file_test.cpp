/*
 * Checks how a mapped log behaves when its file shrinks underneath it. Reads past the new end
 * yield zeros instead of a SIGBUS, and only the cut mapping reports the cut. Moving a MappedFile
 * carries that watch with it. A SIGBUS from a mapping made with plain mmap, outside map_file,
 * still ends the process.
 */
#include "libquon/src/mapped_file.hpp"

#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using quon_test::TempDir;
using quon_test::write_file;

TEST(mapped_file, a_file_cut_while_mapped_reads_as_zeros_past_the_cut_and_says_so) {
  TempDir dir;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const auto path = dir.path / "log.asc";
  const auto other_path = dir.path / "other.asc";
  write_file(path, std::string(3 * page, 'a'));
  write_file(other_path, std::string(page, 'b'));
  auto file = libquon::map_file(path);
  auto other = libquon::map_file(other_path);
  ASSERT_TRUE(file && other);
  EXPECT_FALSE(file->was_cut());

  // Cutting to page + 10 leaves the second page partly backed, so offsets 2 * page + 5 and 3 *
  // page - 1 fall in pages wholly past the new end, where a plain shared mapping would fault.
  std::filesystem::resize_file(path, page + 10);
  const volatile char* bytes = file->data;
  EXPECT_EQ(bytes[page + 9], 'a');  // still in the file
  EXPECT_EQ(bytes[2 * page + 5], 0);  // past the cut: zeros, not SIGBUS
  EXPECT_EQ(bytes[3 * page - 1], 0);
  EXPECT_TRUE(file->was_cut());
  EXPECT_FALSE(other->was_cut());
  EXPECT_EQ(other->data[page - 1], 'b');

  // A moved-to record keeps watching; the slot is free again once the mapping goes.
  libquon::MappedFile moved = std::move(*file);
  EXPECT_TRUE(moved.was_cut());
  EXPECT_FALSE(file->was_cut());
}

TEST(mapped_file, a_sigbus_elsewhere_still_ends_the_process) {
  // The threadsafe style runs the statement in a freshly executed child, so the handler that
  // map_file installs there belongs to that child alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const auto path = dir.path / "plain.bin";
  write_file(path, std::string(2 * page, 'c'));
  EXPECT_DEATH(
      {
        auto watched = libquon::map_file(path);  // the handler is in place
        const int fd = ::open(path.c_str(), O_RDWR);
        void* plain = ::mmap(nullptr, 2 * page, PROT_READ, MAP_SHARED, fd, 0);
        std::filesystem::resize_file(path, 0);
        const volatile char* bytes = static_cast<const char*>(plain);
        (void)bytes[page];
        std::exit(0);  // not reached
      },
      "");
}

}  // namespace
