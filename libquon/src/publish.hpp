// Writing a log's .ld and .ldx files, and publishing them whole.
//
// Both files are written as unnamed files in the output folder and only then given their names,
// together, under a lock on the folder. So a name shows either what it held before or a whole
// new file, never a file being written; the names are never opened, so a link or a pipe planted
// there is replaced, not followed; and a run that fails or is killed leaves the folder as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "libquon/src/frames.hpp"
#include "libquon/src/mapped_file.hpp"

namespace libquon {

// Wall-clock seconds of the write's phases and the .ld file's figures, for benchmarks.
struct WriteTimes {
  double work_list = 0.0;  // end time and work list
  double create = 0.0;     // create, size and map the .ld
  double fill = 0.0;       // its header, records and samples
  double ldx = 0.0;        // the .ldx, and the .ld's mapping released
  double publish = 0.0;    // both files given their names
  uint32_t channel_count = 0;
  uint64_t file_length = 0;
};

struct WriteOptions {
  WriteTimes* times = nullptr;
  // Tests only: write under hidden names made with O_EXCL, as on file systems without unnamed files.
  bool named_temporaries = false;
  // Tests only: publish as on file systems that refuse renameat2's flags (NFS, many FUSE ones).
  bool plain_renames = false;
};

// Writes the log's .ld file and its .ldx beside it, then publishes both as `ld_path` and the same
// path with the extension "ldx". Refuses, before creating anything, what check_ld refuses: an end
// time that is not finite, a .ld of 4 GiB or more, and a message with multiplexed signals that has
// samples due. On failure neither name changes, save on a file system with neither exchanging
// renames nor hard links: there a failed .ldx loses the older .ld. `log_name` names the log in
// messages.
std::expected<void, std::string> write_motec_files(const DecodeOutput& output, const std::filesystem::path& ld_path,
                                                   std::string_view log_name, const WriteOptions& options = {});

// Waits for a publish in progress to end and keeps any later one from starting, for good: for a
// program about to end while a run may still be writing.
void stop_publishing();

}  // namespace libquon
