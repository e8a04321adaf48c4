/*
 * Checks how libquon reads text CAN logs against a DBC Database. parse_chunk turns one run of
 * lines into error frames, frames grouped by id, and a catalogue that marks each id known or
 * unknown. chunk_bounds cuts a log into chunks that end just after line feeds. decode opens a
 * file, reads its start date from the header, sizes chunks from the processor count and page size,
 * parses them on threads and sorts each id's frames by time. Results are compared as the canonical
 * text of describe_output, so a test can demand one result for every way of cutting a log.
 * Unparsable lines are reported on stderr, which the tests capture to compare or discard.
 */
#include "libquon/src/lib.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libquon/src/text.hpp"

#include "support.hpp"

namespace {

using libquon::dbc::AttributeValue;
using libquon::dbc::Database;

// A small DBC: message 256 (signals A, B), an extended message 0x400 and a second message
// under key 256 that must never be used.
Database test_dbc() {
  Database db;
  // Defaults fill in attributes that a message or signal lacks. The catalogue expected below shows
  // them as hz=10 for the extended message and dp=1 for signal A.
  db.attribute_defaults = {
      {"Frequency", AttributeValue{uint64_t{10}}},
      {"ld_shift", AttributeValue{uint64_t{65537}}},  // stored as its low 16 bits: 1
      {"ld_scale", AttributeValue{uint64_t{2}}},
      {"ld_decimal_places", AttributeValue{uint64_t{1}}},
      {"Frequency", AttributeValue{std::string("only the first default counts")}},
  };
  libquon::dbc::Message m256;
  m256.id = 256;
  m256.name = "Engine";
  // A is a big-endian, signed, 16-bit signal starting at bit 7, scaled by 0.5 with offset -40. The
  // expected text prints these enum values as order=1 and type=1.
  libquon::dbc::Signal a;
  a.name = "A";
  a.start_bit = 7;
  a.size = 16;
  a.byte_order = libquon::dbc::ByteOrder::big_endian;
  a.value_type = libquon::dbc::ValueType::signed_int;
  a.factor = 0.5;
  a.offset = -40;
  a.unit = "degC";
  libquon::dbc::Signal b;
  b.name = "B";
  b.start_bit = 16;
  b.size = 8;
  // In the expected text this prints as mux=2/3. B's byte order and value type keep their
  // defaults, printed as order=0 and type=0.
  b.multiplexer = {libquon::dbc::MultiplexKind::multiplexed, 3};
  m256.signals = {a, b};
  libquon::dbc::Message ext;
  // Bit 31 is set in the id as well as the extended flag: 0x80000000 + 0x400 = 2147484672, which
  // is the number a log line must carry to match this message.
  ext.id = 0x80000400u;
  ext.extended = true;
  ext.name = "Extended";
  ext.signals = {a};
  // Shadow copies Engine's id 256, so two messages share one key. The expected catalogue lists
  // both A and B under 256, which is Engine's signal list and not Shadow's lone B.
  libquon::dbc::Message shadow = m256;
  shadow.name = "Shadow";
  shadow.signals = {b};
  db.messages = {m256, ext, shadow};
  // Message 256's own Frequency replaces the default but keeps only its low 16 bits, like
  // ld_shift: 70000 − 65536 = 4464, the hz=4464 expected for 256.
  db.message_attributes = {
      {"Frequency", 256, AttributeValue{uint64_t{70000}}},
      {"Frequency", 256, AttributeValue{std::string("ignored: only the first value counts")}},
  };
  // B's own value shows up as dp=3, while A keeps the default dp=1.
  db.signal_attributes = {
      {"ld_decimal_places", 256, "B", AttributeValue{uint64_t{3}}},
      {"ld_shift", 256, "A", AttributeValue{uint64_t{9}}},  // per-signal shift is never read
      {"ld_scale", 256, "A", AttributeValue{uint64_t{9}}},
  };
  return db;
}

// Prints a catalogue entry on one line: the id, the frequency, then each signal in list order with
// its enums as integers. An empty unit leaves two spaces before "mux". The decode tests also use
// it to compare against the catalogue that parse_chunk builds.
std::string describe(const libquon::MessageChannels& m) {
  std::string out = fmt::format("id={} hz={}", m.id, m.frequency);
  for (const auto& s : m.signals) {
    out += fmt::format(" [{} {} mux={}/{} start={} size={} order={} type={} f={} o={} shift={} scale={} dp={}]", s.name,
                       s.unit, static_cast<int>(s.multiplexer.kind), s.multiplexer.switch_value, s.start_bit, s.size,
                       static_cast<int>(s.byte_order), static_cast<int>(s.value_type), s.factor, s.offset, s.ld_shift,
                       s.ld_scale, s.ld_decimal_places);
  }
  return out;
}

// A canonical text of the parts of a result that must not depend on how the log was cut.
template <typename Output>
std::string describe_output(const Output& out) {
  // A template because the results of both parse_chunk and decode have error_frames, frames,
  // messages and unknown_ids. Error frames come first, in list order. Each id found in any of the
  // other three then gets one entry, in map order, with its frames in list order, its data in hex,
  // and a known or unknown tag.
  std::string text;
  for (const auto& e : out.error_frames) text += fmt::format("error {} {} {}\n", e.time, e.channel, e.ecc);
  std::map<uint32_t, std::string> ids;
  for (const auto& [id, frames] : out.frames) {
    std::string& t = ids[id];
    for (const auto& f : frames) t += fmt::format(" ({} {} {} {:x})", f.time, f.channel, f.dlc, f.data);
  }
  for (const auto& [id, m] : out.messages) ids[id] += "\n  known " + describe(m);
  for (const uint32_t id : out.unknown_ids) ids[id] += "\n  unknown";
  for (const auto& [id, t] : ids) text += fmt::format("id {}:{}\n", id, t);
  return text;
}

// Splits the text at LF and drops each LF. A final LF adds no empty line, and an empty text gives
// no lines. When no LF is left, the length npos − start makes substr take the rest of the text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t lf = text.find('\n', start);
    lines.push_back(text.substr(start, lf - start));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return lines;
}

// ---- parse_chunk -------------------------------------------------------------------------------

TEST(parse_chunk, empty_chunk_gives_empty_output_and_no_report) {
  // Stderr is captured to show that an empty chunk reports no unparsable line.
  testing::internal::CaptureStderr();
  const auto out = libquon::parse_chunk(test_dbc(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(describe_output(*out), "");
}

TEST(parse_chunk, groups_frames_by_id_and_builds_the_catalogue) {
  // Out-of-order times, an error frame, an unknown id, the extended id written in decimal and a
  // final line without LF, all in one chunk.
  const std::string chunk =
      "2.0 1 256 Rx D 2 1 2\r\n"
      "1.0 1 999 Rx D 1 5\r\n"
      "1.5 3 Errorframe ECC: 101\r\n"
      "1.0 1 256 Rx D 0\r\n"
      "3.0 2 2147484672 Rx D 1 9\r\n"
      "0.5 1 1024 Rx D 1 8\r\n"
      "4.0 1 999 Rx D 1 6";  // the last line may lack its LF
  testing::internal::CaptureStderr();
  const auto out = libquon::parse_chunk(test_dbc(), chunk);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // In the expectation, ECC 101 reads as binary and gives 5. Data bytes fill from the lowest byte
  // up: "2 1 2" is length 2 with data 1 + 2 × 256 = 0x201.
  ASSERT_TRUE(out.has_value()) << out.error();
  // Lists keep line order (no sort here); the extended message matches only with bit 31 set.
  EXPECT_EQ(describe_output(*out),
            "error 1.5 3 5\n"
            "id 256: (2 1 2 201) (1 1 0 0)\n"
            "  known id=256 hz=4464 "
            "[A degC mux=0/0 start=7 size=16 order=1 type=1 f=0.5 o=-40 shift=1 scale=2 dp=1] "
            "[B  mux=2/3 start=16 size=8 order=0 type=0 f=1 o=0 shift=1 scale=2 dp=3]\n"
            "id 999: (1 1 1 5) (4 1 1 6)\n"
            "  unknown\n"
            "id 1024: (0.5 1 1 8)\n"
            "  unknown\n"
            "id 2147484672: (3 2 1 9)\n"
            "  known id=2147484672 hz=10 "
            "[A degC mux=0/0 start=7 size=16 order=1 type=1 f=0.5 o=-40 shift=1 scale=2 dp=1]\n");
}

// ---- chunk_bounds ------------------------------------------------------------------------------

TEST(chunk_bounds, follows_the_worked_examples) {
  struct Case {
    std::string name;
    std::string log;
    uint64_t chunk_bytes;
    std::vector<uint64_t> want;
  };
  const std::string ten = "123456789\n";
  std::string five_lines;
  for (int i = 0; i < 5; ++i) five_lines += ten;
  // The expected bounds follow one rule. Each bound after 0 is one past the first LF at or after
  // the previous bound plus chunk_bytes, or the log's size when no such LF exists, and the list
  // ends at that size. For 16: 0+16 finds the LF at 19, giving 20; 20+16 finds the LF at 39,
  // giving 40; 40+16 runs past the end, giving 50. For 41: the LF at 49 gives 50, and the next
  // search from 91 finds nothing, which adds the empty chunk from 50 to 50.
  const Case cases[] = {
      {"16", five_lines, 16, {0, 20, 40, 50}},
      {"41: empty last chunk", five_lines, 41, {0, 50, 50}},
      {"60: one chunk", five_lines, 60, {0, 50}},
      {"0: a chunk per line", "ab\ncd\n", 0, {0, 3, 6, 6}},
      {"0 without a final LF", "ab\ncd", 0, {0, 3, 5}},
      {"empty log", "", 0, {0, 0}},
      {"no LF after the step", "ab\ncdefgh", 4, {0, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(libquon::chunk_bounds(c.log, c.chunk_bytes), c.want);
  }

  // Ten million bytes of 50-byte lines, 4096-byte pages, 8 processors: 305 pages per chunk.
  std::string big(10'000'000, 'x');
  // Every fiftieth byte is an LF, at indices 49, 99 and so on, so each line is 50 bytes and the
  // log ends in LF.
  for (size_t i = 49; i < big.size(); i += 50) big[i] = '\n';
  // 10,000,000 / 4096 is 2441 whole pages, and 2441 / 8 is 305. Each step of 1,249,280 bytes
  // starts 30 bytes into a line (1,249,280 mod 50 = 30), so each bound lands on the next line end:
  // 1,249,300, then 2,498,600 and so on. The last step runs past the end and gives 10,000,000.
  EXPECT_EQ(libquon::chunk_bounds(big, 305 * 4096),
            (std::vector<uint64_t>{0, 1'249'300, 2'498'600, 3'747'900, 4'997'200, 6'246'500, 7'495'800, 8'745'100,
                                   9'994'400, 10'000'000}));
}


// ---- decode ------------------------------------------------------------------------------------

std::filesystem::path write_log(std::string_view name, std::string_view bytes) {
  return quon_test::write_test_file(fmt::format("quon-lib-test-{}.asc", name), bytes);
}

// Ends in CR LF. decode reads the date from the bytes before the first CR, here 2024-06-12
// 15:14:15 on the 24-hour clock.
constexpr std::string_view kHeader = "date Wed Jun 12 03:14:15 pm 2024\r\n";

TEST(decode, sorts_each_ids_frames_and_keeps_error_frames_in_file_order) {
  std::string log(kHeader);
  log +=
      "base dec  timestamps absolute\r\n"
      "   2.000000 1  256  Rx   D 1 2\r\n"
      "   1.000000 1  256  Rx   D 1 1\r\n"
      "   3.000000 1  Errorframe ECC: 1\r\n"
      "   0.500000 1  777  Rx   D 0\r\n"
      "   2.500000 2  Errorframe ECC: 10\r\n"
      "   3.000000 1  256  Rx   D 1 3\r\n";
  const auto path = write_log("sorted", log);
  testing::internal::CaptureStderr();
  // Small pages and three threads cut this short log into several chunks, so the frames of 256 may
  // fall in different ones.
  const auto out = libquon::decode(test_dbc(), path, {.threads = 3, .page_size = 64});
  // The header line is a line like any other to the chunk parser.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Couldn't parse line: 'date Wed Jun 12 03:14:15 pm 2024\r'\n"
            "Couldn't parse line: 'base dec  timestamps absolute\r'\n");
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->start, (libquon::DateTime{2024, 6, 12, 15, 14, 15}));
  EXPECT_EQ(out->threads, 3u);
  EXPECT_EQ(out->page_size, 64u);
  EXPECT_EQ(out->pages_per_chunk, log.size() / 64 / 3);
  EXPECT_EQ(out->chunk_bytes, out->pages_per_chunk * 64);
  // Error frames keep file order although their times run backwards, and ECC "10" reads as binary
  // 2. The known entry for 256 must equal the one parse_chunk builds from a single frame.
  EXPECT_EQ(describe_output(*out),
            "error 3 1 1\n"
            "error 2.5 2 2\n"
            "id 256: (1 1 1 1) (2 1 1 2) (3 1 1 3)\n"
            "  known " + describe(libquon::parse_chunk(test_dbc(), "1.0 1 256 Rx D 0\n")->messages.begin()->second) +
                "\n"
                "id 777: (0.5 1 0 0)\n"
                "  unknown\n");
  std::filesystem::remove(path);
}

TEST(decode, sorts_every_ids_frames_by_time_whatever_their_magnitudes) {
  // Enough frames for a radix sort to do the work, with times over many binary exponents.
  std::mt19937_64 random(7);
  std::string log(kHeader);
  std::vector<double> written;
  for (int i = 0; i < 20'000; ++i) {
    // The fixed seed keeps the log the same on every run. One whole part in seven is 0, and
    // shifting the rest right by up to 26 bits spreads the times from fractions of a second up to
    // about 10^8 seconds, across many binary exponents.
    const int whole = static_cast<int>(random() % 7) == 0 ? 0 : static_cast<int>(random() % 100'000'000);
    const int fraction = static_cast<int>(random() % 1'000'000);
    const std::string time = fmt::format("{}.{:06}", whole >> (random() % 27), fraction);
    log += fmt::format("{} 1 {} Rx D 1 {}\r\n", time, i % 3 == 0 ? 256 : 5, i % 256);
    // Only id 256's times are kept, read back with stod. The exact comparison below needs decode
    // to produce the same doubles as stod for the same text.
    if (i % 3 == 0) written.push_back(std::stod(time));
  }
  log += "0.0 1 256 Rx D 0\r\n";
  written.push_back(0.0);
  std::ranges::sort(written);
  const auto path = write_log("sort", log);
  for (const uint64_t threads : {1u, 5u}) {
    SCOPED_TRACE(threads);
    testing::internal::CaptureStderr();
    const auto out = libquon::decode(test_dbc(), path, {.threads = threads, .page_size = 4096});
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out.has_value()) << out.error();
    std::vector<double> got;
    for (const auto& f : out->frames.at(256)) got.push_back(f.time);
    EXPECT_EQ(got, written);
    EXPECT_TRUE(std::ranges::is_sorted(out->frames.at(5), {}, &libquon::CanFrame::time));  // unknown id
    // Two of every three loop lines carry id 5. written holds one time beyond the loop's lines for
    // 256, the added 0.0, hence the minus one.
    EXPECT_EQ(out->frames.at(5).size(), 20'000u - (written.size() - 1));
  }
  std::filesystem::remove(path);
}

// A log of exactly the given length: the header, then CR LF lines of one data frame each, long
// ones, so that a chunk per line stays a few hundred threads.
constexpr size_t kLineLength = 250;

// Each line is exactly 250 bytes: 23 characters of frame, 225 spaces, then CR LF. Whole lines go
// in while they fit, then spaces pad the log to the exact length. That gives (length − 34) / 250
// frames after the 34-byte header, and requires length to be at least the header's size.
std::string log_of_length(size_t length) {
  std::string log(kHeader);
  const std::string line = "1.000000 1 256 Rx D 1 7" + std::string(kLineLength - 25, ' ') + "\r\n";
  while (log.size() + line.size() <= length) log += line;
  log.append(length - log.size(), ' ');
  return log;
}

TEST(decode, sizes_chunks_by_pages_and_processors_as_in_the_worked_examples) {
  struct Case {
    size_t length;
    uint64_t threads;
    uint64_t want_pages_per_chunk;
  };
  // pages_per_chunk is the log's whole pages divided by the processors, rounded down. 28,672 /
  // 4096 = 7 pages, and 7 / 4 = 1. 30,000 holds 7 pages, and 7 / 8 = 0. 32,768 holds 8 pages, one
  // per processor, while one byte less holds 7. 100,000 holds 24 pages, and 24 / 3 = 8. A chunk
  // size of 0 makes chunk_bounds give a chunk per line.
  const Case cases[] = {
      {28'672, 4, 1},  // seven pages, four processors
      {30'000, 8, 0},  // seven pages, eight processors: no whole page per chunk
      {32'768, 8, 1},
      {32'767, 8, 0},
      {100'000, 3, 8},  // 24 pages
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes, {} processors", c.length, c.threads));
    const auto path = write_log("sizes", log_of_length(c.length));
    testing::internal::CaptureStderr();
    const auto out = libquon::decode(test_dbc(), path, {.threads = c.threads, .page_size = 4096});
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->threads, c.threads);
    EXPECT_EQ(out->page_size, 4096u);
    EXPECT_EQ(out->pages_per_chunk, c.want_pages_per_chunk);
    EXPECT_EQ(out->chunk_bytes, c.want_pages_per_chunk * 4096);
    EXPECT_EQ(out->frames.at(256).size(), (c.length - kHeader.size()) / kLineLength);
    std::filesystem::remove(path);
  }
}

TEST(decode, sizes_chunks_by_the_processors_available_to_the_process_and_the_system_page_size) {
  const auto path = write_log("figures", std::string(kHeader) + "1.0 1 256 Rx D 0\r\n");
  testing::internal::CaptureStderr();
  // Without options, the checks below expect the processor count of the process's affinity mask
  // and the page size from sysconf.
  const auto out = libquon::decode(test_dbc(), path);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out.has_value()) << out.error();
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(out->threads, static_cast<uint64_t>(CPU_COUNT(&set)));
  EXPECT_EQ(out->page_size, static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(out->pages_per_chunk, 0u);  // a tiny log is shorter than one page per processor
  EXPECT_EQ(out->chunk_bytes, 0u);
  EXPECT_EQ(out->frames.at(256).size(), 1u);
  std::filesystem::remove(path);
}

// The header line is the log's bytes up to its first carriage return, wherever that is.
TEST(decode, reads_the_date_from_the_bytes_up_to_the_first_carriage_return) {
  constexpr std::string_view kPattern = "does not read as \"date %a %b %e %I:%M:%S %P %Y\"";
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<libquon::DateTime> want;
    std::string error = {};  // without a date: the message with {} for the log's path
  };
  const libquon::DateTime june_12{2024, 6, 12, 15, 14, 15};
  // Each error names the log by a {} filled in below; the {{}} in fmt::format leaves that {} in
  // the text. Blank LF lines before "date" are trimmed as white space, while a header running over
  // LF lines up to a later CR fails on the text after the year. The long header is quoted by its
  // first 200 bytes, the 33 of the date and its blank plus 167 x's, then an ellipsis.
  const Case cases[] = {
      {"cr-only-header", "date Wed Jun 12 03:14:15 pm 2024\r1.0 1 256 Rx D 0\r\n", june_12},
      {"header-only", "date Wed Jun 12 03:14:15 pm 2024\r", june_12},
      {"blank-lf-lines-first", "\n \t\n\ndate Wed Jun 12 03:14:15 pm 2024\r\n", june_12},
      {"empty", "", {}, "The log '{}' has no header line: it holds no carriage return (the file is empty)"},
      {"lf-only", "date Wed Jun 12 03:14:15 pm 2024\n1.0 1 256 Rx D 0\n", {},
       "The log '{}' has no header line: it holds no carriage return (its lines must end in CR LF)"},
      {"lf-first-line", "date Wed Jun 12 03:14:15 pm 2024\n1.0 1 256 Rx D 0\r\n", {},
       fmt::format("Cannot read the start date of the log '{{}}': the header line 'date Wed Jun 12 03:14:15 pm 2024\n"
                   "1.0 1 256 Rx D 0' {}: unexpected text after the year", kPattern)},
      {"cr-far-down", "date Wed Jun 12 03:14:15 pm 2024\n1.0 1 256 Rx D 0\n2.0 1 256 Rx D 0\r\n", {},
       fmt::format("Cannot read the start date of the log '{{}}': the header line 'date Wed Jun 12 03:14:15 pm 2024\n"
                   "1.0 1 256 Rx D 0\n2.0 1 256 Rx D 0' {}: unexpected text after the year", kPattern)},
      {"blank-first-line", "\r\ndate Wed Jun 12 03:14:15 pm 2024\r\n", {},
       fmt::format("Cannot read the start date of the log '{{}}': the header line '' {}: it does not begin with \"date\"",
                   kPattern)},
      {"date-further-down", "base hex\r\ndate Wed Jun 12 03:14:15 pm 2024\r\n", {},
       fmt::format("Cannot read the start date of the log '{{}}': the header line 'base hex' {}: it does not begin "
                   "with \"date\"", kPattern)},
      {"byte-order-mark", "\xEF\xBB\xBF" "date Wed Jun 12 03:14:15 pm 2024\r\n", {},
       fmt::format("Cannot read the start date of the log '{{}}': the header line '\xEF\xBB\xBF" "date Wed Jun 12 "
                   "03:14:15 pm 2024' {}: it does not begin with \"date\"", kPattern)},
      {"weekday", "date Thu Jun 12 03:14:15 pm 2024\r\n", {},
       fmt::format("Cannot read the start date of the log '{{}}': the header line 'date Thu Jun 12 03:14:15 pm 2024' "
                   "{}: the weekday does not agree with the date", kPattern)},
      {"trailing-text", "date Wed Jun 12 03:14:15 pm 2024 CEST\r\n", {},
       fmt::format("Cannot read the start date of the log '{{}}': the header line 'date Wed Jun 12 03:14:15 pm 2024 "
                   "CEST' {}: unexpected text after the year", kPattern)},
      {"bad-utf8", "date \xFF\r\n", {}, "Cannot read the start date of the log '{}': the header line is not valid UTF-8"},
      // The message quotes a bounded part of a long header, cut at a character boundary.
      {"long-header", "date Wed Jun 12 03:14:15 pm 2024 " + std::string(5000, 'x') + "\r\n", {},
       fmt::format("Cannot read the start date of the log '{{}}': the header line 'date Wed Jun 12 03:14:15 pm 2024 {}"
                   "\u2026' {}: unexpected text after the year", std::string(167, 'x'), kPattern)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = write_log(c.name, c.bytes);
    testing::internal::CaptureStderr();
    const auto out = libquon::decode(test_dbc(), path, {.threads = 2, .page_size = 4096});
    testing::internal::GetCapturedStderr();
    if (c.want) {
      ASSERT_TRUE(out.has_value()) << out.error();
      EXPECT_EQ(out->start, *c.want);
    } else {
      ASSERT_FALSE(out.has_value());
      // fmt::runtime is needed because the expected message is a runtime string, not a
      // compile-time format.
      EXPECT_EQ(out.error(), fmt::format(fmt::runtime(c.error), libquon::display_path(path)));
    }
    std::filesystem::remove(path);
  }
}

TEST(decode, the_header_line_is_reported_like_any_unparsable_line) {
  const auto path = write_log("cr-only", "date Wed Jun 12 03:14:15 pm 2024\r1.0 1 256 Rx D 0\r\n2.0 1 256 Rx D 0");
  testing::internal::CaptureStderr();
  // One thread on 1-byte pages makes the chunk size the whole log, so there is one chunk. The
  // chunk parser splits at LF only, so the header and the first frame, joined by a bare CR, form
  // one unparsable line, and only the 2.0 frame remains; the last line needs no LF.
  const auto out = libquon::decode(test_dbc(), path, {.threads = 1, .page_size = 1});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Couldn't parse line: 'date Wed Jun 12 03:14:15 pm 2024\r1.0 1 256 Rx D 0\r'\n");
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->frames.at(256).size(), 1u);
  EXPECT_EQ(out->frames.at(256)[0].time, 2.0);
  std::filesystem::remove(path);
}

TEST(decode, a_log_it_cannot_open_or_map_is_named_in_the_message) {
  struct Case {
    std::string name;
    bool folder;      // a folder of that name, or nothing at all
    std::string want;  // the message with {} for the log's path
  };
  const Case cases[] = {
      {"missing", false, "Cannot open the log '{}': No such file or directory"},
      {"missing-\xFF", false, "Cannot open the log '{}': No such file or directory"},  // shows as U+FFFD
      {"folder", true, "Cannot open the log '{}': it is a folder, not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = std::filesystem::path(testing::TempDir()) / fmt::format("quon-lib-test-{}.asc", c.name);
    if (c.folder) std::filesystem::create_directories(path);
    const auto out = libquon::decode(test_dbc(), path);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), fmt::format(fmt::runtime(c.want), libquon::display_path(path)));
    // For the missing cases nothing was created, and std::filesystem::remove then returns false
    // without throwing.
    std::filesystem::remove(path);
  }
}

// An LF-only log with one stray CR far down: its "header" is nearly the whole log, and the
// message still quotes only the start of it.
TEST(decode, a_header_of_many_megabytes_gives_a_short_message) {
  std::string log = "date Wed Jun 12 03:14:15 pm 2024\n";
  while (log.size() < (size_t{64} << 20)) log += "1.000000 1 256 Rx D 8 1 2 3 4 5 6 7 8\n";
  // A single CR LF after at least 64 MiB of LF-only lines makes the header almost the whole log.
  log += "\r\n";
  const auto path = write_log("stray_cr", log);
  const auto out = libquon::decode(test_dbc(), path);
  ASSERT_FALSE(out.has_value());
  EXPECT_LT(out.error().size(), 500u);
  EXPECT_TRUE(out.error().ends_with("\u2026' does not read as \"date %a %b %e %I:%M:%S %P %Y\": unexpected text after the year"))
      << out.error();
  std::filesystem::remove(path);
}

// Memory running out on the chunk threads ends the decode with a message, not the process. The
// child process gets an address-space limit that the log's many distinct ids overrun.
TEST(decode, running_out_of_memory_on_the_chunk_threads_is_a_failure_with_a_message) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves address space beyond any such limit";
#else
  std::string log(kHeader);
  for (uint32_t id = 0; id < 3'000'000; ++id) log += fmt::format("1.0 1 {} Rx D 0\r\n", id + 5000);
  const auto path = write_log("out_of_memory", log);
  const std::string want = fmt::format("Not enough memory to decode the log '{}'", libquon::display_path(path));
  // Only the child gets the limit, so the test process keeps its address space. The child leaves
  // through _exit, which skips atexit handlers and stdio flushing, and reports its result as the
  // exit status.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // What the process uses now, plus a little: the log's mapping fits, its ids do not.
    long pages = 0;
    // The first field of /proc/self/statm is the total virtual size in pages, the same measure
    // that RLIMIT_AS limits.
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{400} << 20);
    const rlimit rl{limit, limit};
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(3);
    // Two threads put the allocations on chunk threads, where running out must still come back as
    // this message.
    const auto out = libquon::decode(test_dbc(), path, {.threads = 2});
    ::_exit(out ? 2 : out.error() == want ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another message, 2: no failure, 3: no limit set";
  std::filesystem::remove(path);
#endif
}

// A log with everything in it: ids in several chunks, out-of-order times, error frames going back
// in time, unknown ids, junk lines and a last line without LF.
std::string invariance_log() {
  // 120 frames go round four ids. Frames where i % 17 == 3 (i = 3, 20, 37, …) jump 0.5 s ahead.
  // Error frames on every tenth frame count back from 5.0, with ECC 1011 read as binary 11. Junk
  // lines at i = 0, 25, 50, 75 and 100 give the five junk reports expected later.
  std::string log(kHeader);
  log += "base dec  timestamps absolute\r\n";
  for (int i = 0; i < 120; ++i) {
    const double t = i * 0.01 + ((i % 17 == 3) ? 0.5 : 0.0);  // some frames jump ahead in time
    const uint32_t ids[] = {256, 999, 2147484672u, 1024};
    log += fmt::format("   {:.6f} 1  {}  Rx   D 2 {} {}\r\n", t, ids[i % 4], i, 255 - i);
    if (i % 10 == 0) log += fmt::format("   {:.6f} 2  Errorframe ECC: 1011\r\n", 5.0 - i * 0.01);
    if (i % 25 == 0) log += "// a junk line\r\n";
  }
  log += "   9.000000 1  256  Rx   D 1 7";
  return log;
}

// Another program cutting the log short while it is decoded: the decode either finished before the
// cut or fails with the reason, and never takes the zeros past the cut for the log's lines.
TEST(decode, a_log_cut_short_while_it_is_read_is_refused_with_the_reason) {
  std::string log(kHeader);
  for (int i = 0; log.size() < (size_t{24} << 20); ++i) {
    log += fmt::format("{:>10.6f} 1  256             Rx   D 8 1 2 3 4 5 6 7 8\r\n", i * 0.001);
  }
  const auto path = write_log("cut_while_read", log);
  const std::string want = fmt::format(
      "The log '{}' got shorter while it was being read (it was {} bytes long when opened); decode it again "
      "once nothing writes to it",
      libquon::display_path(path), log.size());
  // Each round rewrites the full log, starts a decode on another thread, waits 0, 3, … 21 ms, then
  // cuts the file to a third. Timing decides whether the decode had finished or fails with exactly
  // this message, so the count of refusals is only recorded as a property, not checked.
  int refused = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    quon_test::write_file(path, log);
    auto decoded = std::async(std::launch::async, [&] { return libquon::decode(test_dbc(), path, {.threads = 2}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
    std::filesystem::resize_file(path, log.size() / 3);
    const auto out = decoded.get();
    if (!out) {
      EXPECT_EQ(out.error(), want);
      ++refused;
    }
  }
  RecordProperty("refused", refused);
  std::filesystem::remove(path);
}

// Long per-id lists (tens of thousands of frames in each of a few megabyte-sized chunks) move
// from the heap to the chunks' own storage part-way; the result must not show where that happened.
TEST(decode, long_lists_give_the_same_result_for_any_chunk_size) {
  std::string log(kHeader);
  for (int i = 0; i < 200000; ++i) {
    const uint32_t ids[] = {256, 256, 999, 1024, 256, 2147484672u, 999};
    // Every 5003rd line, starting at i = 7, jumps 0.2505 s ahead, so the lists need sorting. Each
    // line carries three data bytes taken from i.
    const double t = i * 0.001 + ((i % 5003 == 7) ? 0.2505 : 0.0);
    log += fmt::format("{:>10.6f} 1  {:<15} Rx   D 3 {} {} {}\r\n", t, ids[i % 7], i % 256, (i >> 8) % 256, i % 7);
  }
  const auto path = write_log("long_lists", log);
  std::string whole;
  {
    testing::internal::CaptureStderr();
    // The whole log is parsed as one chunk, then stable_sort orders each id's frames by time and
    // keeps file order among equal times. decode must match that order under every thread count.
    auto reference = libquon::parse_chunk(test_dbc(), log);  // one chunk, lists on the heap only
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reference.has_value());
    for (auto& [id, frames] : reference->frames) {
      std::ranges::stable_sort(frames, {}, &libquon::CanFrame::time);
    }
    whole = describe_output(*reference);
  }
  for (const uint64_t threads : {1u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    testing::internal::CaptureStderr();
    // Each thread count cuts the log at different places, and the sorted text must still equal the
    // reference.
    const auto out = libquon::decode(test_dbc(), path, {.threads = threads, .page_size = 4096});
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(describe_output(*out), whole);
  }
  std::filesystem::remove(path);
}

TEST(decode, gives_the_same_result_for_any_chunk_size) {
  const auto path = write_log("invariance", invariance_log());
  // pages_per_chunk is size / page / threads, so 2^30 threads give 0 and thus a chunk per line.
  const libquon::DecodeOptions cuts[] = {
      {.threads = 1, .page_size = 1},            // one chunk
      {.threads = 1u << 30, .page_size = 4096},  // one line per chunk
      {.threads = 3, .page_size = 1},            // a few chunks
      {.threads = 7, .page_size = 64},
  };
  std::string first;
  std::vector<std::string> first_reports;
  for (const auto& cut : cuts) {
    SCOPED_TRACE(fmt::format("threads {} page {}", cut.threads, cut.page_size));
    testing::internal::CaptureStderr();
    const auto out = libquon::decode(test_dbc(), path, cut);
    auto reports = lines_of(testing::internal::GetCapturedStderr());
    // The reports come from chunk threads, so they are compared as a sorted list: which lines were
    // reported matters, not in what order.
    std::ranges::sort(reports);
    ASSERT_TRUE(out.has_value()) << out.error();
    const std::string text = describe_output(*out);
    // The first cut's results become the reference; its text is never empty, since the log holds
    // frames.
    if (first.empty()) {
      first = text;
      first_reports = reports;
      EXPECT_EQ(out->frames.at(256).back().time, 9.0);
      EXPECT_EQ(reports.size(), 7u);  // header, base line, five junk lines
    } else {
      EXPECT_EQ(text, first);
      EXPECT_EQ(reports, first_reports);
    }
  }

  // The failure is the same too: the catalogue fails at the first data frame wherever it lies.
  Database db = test_dbc();
  // attribute_defaults[2] is the ld_scale default; a signed integer there is the wrong type, as
  // the message shows.
  db.attribute_defaults[2].value = int64_t{2};
  for (const auto& cut : cuts) {
    testing::internal::CaptureStderr();
    const auto out = libquon::decode(db, path, cut);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "Bad ld_scale value type, expected Uint.");
  }
  std::filesystem::remove(path);
}

TEST(decode, the_earliest_failing_line_gives_the_message_wherever_the_chunks_fall) {
  // Message 300's own Frequency and the decimal places of message 400 and of the extended message
  // are mistyped; 256 is fine.
  Database db = test_dbc();
  db.messages.push_back(quon_test::dbc_message(300, {"A"}));
  db.messages.push_back(quon_test::dbc_message(400, {"A"}));
  db.message_attributes.push_back({"Frequency", 300, AttributeValue{std::string("fast")}});
  db.signal_attributes.push_back({"ld_decimal_places", 400, "A", AttributeValue{1.5}});
  // 2.0 is a whole number but still a double, so it fails like the 1.5 above.
  db.signal_attributes.push_back({"ld_decimal_places", 0x80000400u, "A", AttributeValue{2.0}});
  const auto frames_of = [](int count, uint32_t id) {
    std::string text;
    // Each line has time i.0, channel 1, length 1 and data byte i. Ids print in decimal, so
    // 0x80000400u appears as 2147484672.
    for (int i = 0; i < count; ++i) text += fmt::format("{}.0 1 {} Rx D 1 {}\r\n", i, id, i);
    return text;
  };
  struct Case {
    std::string_view name;
    std::string log;
    std::string_view want;
  };
  const std::string header(kHeader);
  // The "junk" line is only reported and does not fail the decode. In "the earlier of two",
  // message 400 comes first in the file, so its decimal places give the message although 300 fails
  // later. When every line fails, the first line, for 300, decides.
  const Case cases[] = {
      {"only the last line fails", header + frames_of(40, 256) + "junk\r\n50.0 1 300 Rx D 0\r\n",
       "Bad Frequency value type, expected Uint."},
      {"only the last line fails, without a line feed", header + frames_of(40, 256) + "50.0 1 300 Rx D 0",
       "Bad Frequency value type, expected Uint."},
      {"the earlier of two", header + frames_of(20, 256) + "30.0 1 400 Rx D 0\r\n" + frames_of(20, 256) +
                                 "50.0 1 300 Rx D 0\r\n",
       "Bad ld_decimal_places value type, expected Uint."},
      {"every line fails, the first half on one message and the rest on another",
       header + frames_of(25, 300) + frames_of(25, 0x80000400u), "Bad Frequency value type, expected Uint."},
  };
  // These cuts range from one chunk to a chunk per line, so the failing lines fall at the start,
  // middle or end of a chunk. Every cut must return the same message.
  const libquon::DecodeOptions cuts[] = {
      {.threads = 1, .page_size = 1},     // one chunk
      {.threads = 2, .page_size = 4096},  // a chunk per line, two processors
      {.threads = 3, .page_size = 1},     // three chunks and a short one
      {.threads = 4, .page_size = 1},
      {.threads = 4, .page_size = 64},
      {.threads = 1u << 30, .page_size = 1},
      {.threads = 1u << 30, .page_size = 4096},
  };
  for (const auto& c : cases) {
    const auto path = write_log("earliest", c.log);
    for (const auto& cut : cuts) {
      SCOPED_TRACE(fmt::format("{}: threads {} page {}", c.name, cut.threads, cut.page_size));
      testing::internal::CaptureStderr();
      const auto out = libquon::decode(db, path, cut);
      testing::internal::GetCapturedStderr();
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error(), c.want);
    }
    std::filesystem::remove(path);
  }
}

}  // namespace
