// Headless driver: one decode run from the command line, for tests and benchmarks.
//
//   quon-decode [--results FILE.json] DBC OUTPUT_DIR LOG...
//   quon-decode --timings DBC OUTPUT_DIR LOG...
//
// Runs the run on a worker thread as the app does; its reports are queued and handled in order
// on the main thread. Exit status 0 on success, 1 with "Error: {message}" on stderr on failure.
// With --timings it writes the same files but runs each log's steps itself, one after another on
// the main thread, and prints the wall time of each phase on stderr (for benchmarks); logs of one
// start second replace each other there.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "libquon/src/lib.hpp"
#include "libquon/src/publish.hpp"
#include "libquon/src/run.hpp"
#include "libquon/src/text.hpp"

namespace {

// Reports in posting order, handed from the worker to the main thread.
struct ReportQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<libquon::Report> reports;
};

void append_json_string(std::string& out, std::string_view text) {
  const std::string valid = libquon::repair_utf8(text);
  out += '"';
  for (const char c : valid) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void append_json_number(std::string& out, double value) {
  out += std::isfinite(value) ? libquon::shortest_positional(value) : std::string("null");
}

std::string results_json(const std::vector<libquon::FileResult>& results) {
  std::string out = "[";
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    out += i == 0 ? "\n  {" : ",\n  {";
    out += "\"file_name\": ";
    append_json_string(out, r.file_name);
    out += ", \"date\": ";
    append_json_string(out, r.date);
    out += ", \"unknown_ids_text\": ";
    append_json_string(out, r.unknown_ids_text);
    fmt::format_to(std::back_inserter(out), ", \"unknown_id_count\": {}, \"error_frame_count\": {}",
                   r.unknown_id_count, r.error_frame_count);
    out += ", \"runtime_stats\": ";
    append_json_string(out, r.runtime_stats);
    out += ", \"error_frames\": [";
    for (size_t e = 0; e < r.error_frames->size(); ++e) {
      const auto& frame = (*r.error_frames)[e];
      out += e == 0 ? "{\"time\": " : ", {\"time\": ";
      append_json_number(out, frame.time);
      fmt::format_to(std::back_inserter(out), ", \"channel\": {}, \"ecc\": {}}}", frame.channel, frame.ecc);
    }
    out += "], \"ld_path\": ";
    append_json_string(out, r.ld_path.native());
    out += '}';
  }
  out += results.empty() ? "]\n" : "\n]\n";
  return out;
}

bool write_file(const std::string& path, std::string_view text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "Error: %s\n", libquon::file_error("cannot create", path, std::strerror(errno)).c_str());
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const int write_error = errno;
  if (std::fclose(file) != 0 || !written) {
    const char* reason = std::strerror(written ? errno : write_error);
    std::fprintf(stderr, "Error: %s\n", libquon::file_error("cannot write", path, reason).c_str());
    return false;
  }
  return true;
}

int usage() {
  std::fputs("usage: quon-decode [--results FILE.json] DBC OUTPUT_DIR LOG...\n"
             "       quon-decode --timings DBC OUTPUT_DIR LOG...\n",
             stderr);
  return 2;
}

double seconds_since(std::chrono::steady_clock::time_point& start) {
  const auto now = std::chrono::steady_clock::now();
  const double s = std::chrono::duration<double>(now - start).count();
  start = now;
  return s;
}

// The steps of one run, timed phase by phase; the files are written and published as the run does.
int run_timed(const std::vector<std::string>& args) {
  auto clock = std::chrono::steady_clock::now();
  const auto dbc = libquon::read_dbc_file(args[0]);
  if (!dbc) {
    std::fprintf(stderr, "Error: %s\n", dbc.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "dbc read + parse     %8.3f s\n", seconds_since(clock));
  for (size_t i = 2; i < args.size(); ++i) {
    libquon::DecodeTimes times;
    auto output = libquon::decode(*dbc, args[i], {.times = &times});
    if (!output) {
      std::fprintf(stderr, "Error: %s\n", output.error().c_str());
      return 1;
    }
    seconds_since(clock);
    uint64_t frames = 0;
    for (const auto& [id, list] : output->frames) frames += list.size();
    const std::filesystem::path ld_path = std::filesystem::path(args[1]) / (libquon::file_stamp(output->start) + ".ld");
    libquon::WriteTimes write;
    if (auto written = libquon::write_motec_files(*output, ld_path, libquon::display_path(args[i]), {.times = &write});
        !written) {
      std::fprintf(stderr, "Error: %s\n", written.error().c_str());
      return 1;
    }
    clock = std::chrono::steady_clock::now();  // the write timed its own phases
    output = {};
    const double t_free = seconds_since(clock);
    std::fprintf(stderr,
                 "%s: %llu frames, %u channels, .ld %llu bytes\n"
                 "  map+parse+merge    %8.3f s (map+parse %.3f s)\n"
                 "  sort               %8.3f s\n"
                 "  end time+work list %8.3f s\n"
                 "  create .ld+header  %8.3f s\n"
                 "  fill+write         %8.3f s\n"
                 "  ldx                %8.3f s\n"
                 "  publish            %8.3f s\n"
                 "  free frames        %8.3f s\n",
                 libquon::display_path(args[i]).c_str(), static_cast<unsigned long long>(frames), write.channel_count,
                 static_cast<unsigned long long>(write.file_length), times.map_parse_merge, times.map_parse, times.sort,
                 write.work_list, write.create, write.fill, write.ldx, write.publish, t_free);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A report or progress line that cannot be written (a closed pipe) is lost and the run goes on;
  // a file past the size limit fails with EFBIG and ends the run with an error, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string results_path;
  if (!args.empty() && args[0] == "--results") {
    if (args.size() < 2) return usage();
    results_path = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (!args.empty() && args[0] == "--timings") {
    args.erase(args.begin());
    if (args.size() < 3) return usage();
    return run_timed(args);
  }
  if (args.size() < 3) return usage();

  ReportQueue queue;
  libquon::DecodeJob job;
  job.dbc_path = args[0];
  job.output_dir = args[1];
  job.asc_paths.assign(args.begin() + 2, args.end());
  job.file_count = job.asc_paths.size();
  job.post = [&queue](libquon::Report report) {
    {
      const std::lock_guard lock(queue.mutex);
      queue.reports.push_back(std::move(report));
    }
    queue.ready.notify_one();
  };

  std::thread worker;
  try {
    worker = std::thread(libquon::decode_worker, std::move(job));
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Error: cannot start the worker thread: %s\n", e.what());
    return 1;
  }
  libquon::RunOutcome outcome;
  while (true) {
    std::unique_lock lock(queue.mutex);
    queue.ready.wait(lock, [&] { return !queue.reports.empty(); });
    libquon::Report report = std::move(queue.reports.front());
    queue.reports.pop_front();
    lock.unlock();
    // Progress reports only matter to a window; the outcome ends the run.
    if (auto* end = std::get_if<libquon::RunOutcome>(&report)) {
      outcome = std::move(*end);
      break;
    }
  }
  worker.join();

  if (!outcome) {
    std::fprintf(stderr, "Error: %s\n", outcome.error().c_str());
    return 1;
  }
  if (!results_path.empty() && !write_file(results_path, results_json(*outcome))) return 1;
  return 0;
}
