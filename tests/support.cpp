/*
 * Implements the shared test helpers. TempDir makes a unique folder with mkdtemp and empties and
 * removes it when it goes out of scope. run_shell runs a command line through std::system with
 * both streams redirected into files, which it reads back into an Exit and then deletes. The other
 * helpers read and write files, list folders, find the DBC corpus from the environment, and build
 * small DBC models and decode jobs.
 */
#include "support.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quon_test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "quon-test-XXXXXX").string();
  // mkdtemp fills in the six X characters in place, so it needs the string's mutable buffer, and
  // it creates the folder with access for its owner alone.
  path = ::mkdtemp(pattern.data());
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Owner permissions go back on first, so that folders a test made read-only can still be
  // emptied; errors are ignored, so the destructor never throws.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path, ignored);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened leaves the stream failed, so the range is empty.
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

fs::path write_test_file(std::string_view file_name, std::string_view bytes) {
  const auto path = fs::path(testing::TempDir()) / file_name;
  write_file(path, bytes);
  return path;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  // Wraps the text in single quotes, and each quote inside becomes close, escaped quote, reopen:
  // it's gives 'it'\''s'.
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

Exit run_shell(const std::string& command, const fs::path& dir) {
  const fs::path out = dir / "stdout.txt";
  const fs::path err = dir / "stderr.txt";
  // Each stream goes to its own file in dir, so stdout and stderr stay separate and complete even
  // when a command writes a lot to both.
  const int raw = std::system((command + " >" + quoted(out.string()) + " 2>" + quoted(err.string())).c_str());
  Exit exit;
  // A command ended by a signal gives -1, which no exit code can equal.
  exit.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  exit.out = read_file(out);
  exit.err = read_file(err);
  fs::remove(out);
  fs::remove(err);
  return exit;
}

fs::path dbc_corpus_dir() {
  const char* named = std::getenv("QUON_DBC_CORPUS");
  // An unset or empty variable falls back to QUON_DEFAULT_DBC_CORPUS; a relative path is made
  // absolute against the current folder.
  if (named == nullptr || *named == '\0') return QUON_DEFAULT_DBC_CORPUS;
  return fs::absolute(named);
}

std::optional<std::string> dbc_corpus_missing() {
  const fs::path dir = dbc_corpus_dir();
  std::error_code error;
  // An error while checking the path counts as a missing corpus.
  if (fs::is_directory(dir, error)) return std::nullopt;
  return fmt::format(
      "the real-world DBC corpus is not there: no folder '{}'; set QUON_DBC_CORPUS to the folder "
      "that holds it to run this test",
      dir.string());
}

bool dbc_corpus_required() {
  const char* required = std::getenv("QUON_REQUIRE_DBC_CORPUS");
  // Only the exact value "1" makes the corpus required.
  return required != nullptr && std::string_view(required) == "1";
}

libquon::dbc::Database defaults_only_dbc() {
  libquon::dbc::Database db;
  for (const char* name : {"Frequency", "ld_shift", "ld_scale", "ld_decimal_places"}) {
    db.attribute_defaults.push_back({name, libquon::dbc::AttributeValue{uint64_t{1}}});
  }
  return db;
}

libquon::dbc::Message dbc_message(uint32_t id, std::vector<std::string> signal_names) {
  libquon::dbc::Message m;
  m.id = id;
  m.extended = (id & 0x80000000u) != 0;
  m.name = fmt::format("M{}", id);
  for (auto& name : signal_names) {
    libquon::dbc::Signal s;
    s.name = std::move(name);
    s.size = 8;
    m.signals.push_back(std::move(s));
  }
  return m;
}

libquon::DecodeJob decode_job(const fs::path& dbc, std::vector<fs::path> logs, const fs::path& output_dir,
                              std::function<void(libquon::Report)> post) {
  libquon::DecodeJob job;
  job.dbc_path = dbc;
  // file_count is taken before logs is moved into asc_paths.
  job.file_count = logs.size();
  job.asc_paths = std::move(logs);
  job.output_dir = output_dir;
  job.post = std::move(post);
  return job;
}

}  // namespace quon_test
