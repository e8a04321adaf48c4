// Helpers shared by the engine's test programs: temporary folders, files, shell commands, small
// DBC models and the real-world DBC corpus.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "libquon/src/asc.hpp"
#include "libquon/src/dbc.hpp"
#include "libquon/src/lib.hpp"
#include "libquon/src/run.hpp"

namespace quon_test {

// A fresh folder under the system's temporary folder, removed with everything in it at the end
// of its scope (after its owner's write permission is given back, so read-only tests clean up).
struct TempDir {
  std::filesystem::path path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// The whole file, or an empty string when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Writes (or replaces) the file with exactly these bytes.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Writes the bytes to a file of that name in GoogleTest's temporary folder and gives its path.
std::filesystem::path write_test_file(std::string_view file_name, std::string_view bytes);

// The names of a folder's entries, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

// The text as one shell word.
std::string quoted(const std::string& text);

struct Exit {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a shell command line with its streams caught in files of `dir` (removed afterwards).
Exit run_shell(const std::string& command, const std::filesystem::path& dir);

// The real-world DBC corpus: the folder $QUON_DBC_CORPUS names, else shared/corpus/dbc beside the
// source tree.
std::filesystem::path dbc_corpus_dir();

// Why the tests that read the corpus cannot run (which folder was looked at, how to name another),
// or nothing when the folder is there.
std::optional<std::string> dbc_corpus_missing();

// Whether a missing corpus fails those tests instead of skipping them: QUON_REQUIRE_DBC_CORPUS=1,
// set where the corpus must be present (CI).
bool dbc_corpus_required();

// Ends the calling test when the corpus is absent: skipped, or failed where it is required.
#define QUON_NEEDS_DBC_CORPUS()                                   \
  do {                                                            \
    if (const auto missing = ::quon_test::dbc_corpus_missing()) { \
      if (::quon_test::dbc_corpus_required()) FAIL() << *missing; \
      GTEST_SKIP() << *missing;                                   \
    }                                                             \
  } while (false)

// A DBC holding only the four catalogue attribute defaults, each 1.
libquon::dbc::Database defaults_only_dbc();

// A message named M<id> with 8-bit signals of these names; extended when bit 31 of the id is set.
libquon::dbc::Message dbc_message(uint32_t id, std::vector<std::string> signal_names);

// A run's job as the app hands it over: the logs in pick order, their count, and where reports go.
libquon::DecodeJob decode_job(const std::filesystem::path& dbc, std::vector<std::filesystem::path> logs,
                              const std::filesystem::path& output_dir, std::function<void(libquon::Report)> post);

}  // namespace quon_test
