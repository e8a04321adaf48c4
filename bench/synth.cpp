/*
 * Builds a synthetic CAN database and writes ASC-style logs of its messages, either to a FILE or
 * into a string. synthetic_dbc makes 100 messages with Frequency attributes, and dbc_text renders
 * any Database back to DBC text. generate schedules every message in a min-heap of due times and
 * emits frame lines in time order, with extra unknown-id, error-frame and statistic lines mixed
 * in. It hands the text to a sink in batches of about 1 MiB, and write_log and make_log only
 * supply that sink. The same seed and database always give the same bytes, since every random
 * choice comes from one seeded mt19937_64.
 */
#include "bench/synth.hpp"

#include <functional>
#include <iterator>
#include <queue>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quon_bench {

using libquon::dbc::AttributeValue;

// Standard ids are 0x080 + 13·m; when m % 12 == 11 (m = 11, 23, …, 95, so 8 messages) the id is
// extended and carries bit 31 set.
libquon::dbc::Database synthetic_dbc(uint64_t seed) {
  std::mt19937_64 rng(seed);
  libquon::dbc::Database db;
  db.version = "";
  db.nodes = {"ECU", "GW"};
  db.attribute_defaults = {
      {"Frequency", AttributeValue{uint64_t{10}}},
      {"ld_shift", AttributeValue{uint64_t{0}}},
      {"ld_scale", AttributeValue{uint64_t{1}}},
      {"ld_decimal_places", AttributeValue{uint64_t{0}}},
  };
  // Rates as they come in real buses: a few fast messages, most at 10 to 100 Hz.
  const uint64_t rates[] = {1000, 1000, 500, 500, 500, 200, 200, 200, 200, 200};
  for (uint32_t m = 0; m < 100; ++m) {
    libquon::dbc::Message msg;
    const bool extended = m % 12 == 11;
    msg.id = extended ? (0x80000000u | (0x18FF0000u + m * 16)) : 0x080 + m * 13;
    msg.extended = extended;
    msg.name = fmt::format("Message_{}", m);
    msg.size = 8;
    msg.transmitter = "ECU";
    const unsigned signals = 2 + static_cast<unsigned>(rng() % 9);
    uint64_t bit = 0;
    // Signals are packed upward from bit 0, so the loop can stop before the drawn count once all
    // 64 bits are used.
    for (unsigned s = 0; s < signals && bit < 64; ++s) {
      libquon::dbc::Signal sig;
      sig.name = fmt::format("Signal_{}_{}", m, s);
      // The drawn width of 1 to 16 bits is clipped to the bits still free, so no signal runs past
      // bit 63.
      sig.size = std::min<uint64_t>(1 + rng() % 16, 64 - bit);
      sig.start_bit = bit;
      sig.byte_order = (m % 3 == 0) ? libquon::dbc::ByteOrder::big_endian : libquon::dbc::ByteOrder::little_endian;
      // A big-endian signal starts at bit 7 of its byte and takes whole bytes: a size of 10 at bit
      // 0 gets start 7 and moves bit to 16.
      if (sig.byte_order == libquon::dbc::ByteOrder::big_endian) sig.start_bit = (bit / 8) * 8 + 7;  // MSB of its byte
      sig.value_type = (s % 4 == 1) ? libquon::dbc::ValueType::signed_int : libquon::dbc::ValueType::unsigned_int;
      sig.factor = (s % 2 == 0) ? 0.1 : 1.0;
      sig.offset = (s % 5 == 0) ? -40.0 : 0.0;
      sig.maximum = 1000;
      sig.unit = (s % 2 == 0) ? "km/h" : "";
      sig.receivers = {"GW"};
      bit += (sig.byte_order == libquon::dbc::ByteOrder::big_endian) ? ((sig.size + 7) / 8) * 8 : sig.size;
      // Every third signal (s = 0, 3, 6) also gets ld_decimal_places = 2.
      if (s % 3 == 0) db.signal_attributes.push_back({"ld_decimal_places", msg.id, sig.name, AttributeValue{uint64_t{2}}});
      msg.signals.push_back(std::move(sig));
    }
    uint64_t rate = 0;
    // The first ten messages take the fixed fast rates; the rest draw from common, where 100 Hz is
    // the most likely.
    if (m < std::size(rates)) {
      rate = rates[m];
    } else {
      const uint64_t common[] = {100, 100, 100, 50, 50, 20, 20, 10, 10, 1};
      rate = common[rng() % std::size(common)];
    }
    // A rate of 10 needs no attribute, because rate_of falls back to the default of 10.
    if (rate != 10) db.message_attributes.push_back({"Frequency", msg.id, AttributeValue{rate}});
    db.messages.push_back(std::move(msg));
  }
  return db;
}

namespace {

// String attribute values are quoted as DBC expects; numbers are printed plainly.
std::string value_text(const AttributeValue& v) {
  return std::visit([](const auto& x) -> std::string {
    if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>) {
      return fmt::format("\"{}\"", x);
    } else {
      return fmt::format("{}", x);
    }
  }, v);
}

// Looks in order at the message's own Frequency, then the Frequency default, then 10.
uint64_t rate_of(const libquon::dbc::Database& db, uint32_t id) {
  for (const auto& a : db.message_attributes) {
    if (a.name == "Frequency" && a.message_id == id) return std::get<uint64_t>(a.value);
  }
  for (const auto& d : db.attribute_defaults) {
    if (d.name == "Frequency") return std::get<uint64_t>(d.value);
  }
  return 10;
}

using Sink = std::function<bool(std::string_view)>;

bool generate(const Sink& sink, const libquon::dbc::Database& db, uint64_t target_bytes, uint64_t seed) {
  std::mt19937_64 rng(seed);
  fmt::memory_buffer buf;
  auto out = std::back_inserter(buf);
  uint64_t written = 0;
  // written counts bytes already handed to the sink, and the buffer is cleared even when the sink
  // fails.
  auto flush = [&] {
    written += buf.size();
    const bool ok = sink(std::string_view(buf.data(), buf.size()));
    buf.clear();
    return ok;
  };

  fmt::format_to(out,
                 "date Wed Jun 12 03:14:15 pm 2024\r\n"
                 "base dec  timestamps absolute\r\n"
                 "internal events logged\r\n"
                 "// version 9.0.0\r\n"
                 "Begin Triggerblock Wed Jun 12 03:14:15 pm 2024\r\n"
                 "   0.000000 Start of measurement\r\n");

  // Each message at its own rate, with a random phase and a little jitter; frames come out in
  // time order, as a logger writes them.
  struct Due {
    uint64_t time_us;
    size_t message;
    // With std::greater this turns the priority_queue into a min-heap, so top() is always the
    // earliest due frame.
    bool operator>(const Due& o) const { return time_us > o.time_us; }
  };
  std::priority_queue<Due, std::vector<Due>, std::greater<>> queue;
  std::vector<uint64_t> period_us(db.messages.size());
  for (size_t m = 0; m < db.messages.size(); ++m) {
    // Period in microseconds; a rate of 0 is clamped to 1 Hz. For example, 200 Hz gives 5000 µs.
    period_us[m] = 1'000'000 / std::max<uint64_t>(rate_of(db, db.messages[m].id), 1);
    // The first frame lands at a random phase in [0, period), so messages of equal rate do not all
    // fire together.
    queue.push({rng() % period_us[m], m});
  }
  const uint32_t unknown_ids[] = {0x7E0, 0x7E8, 0x101, 0x5FF, 0x123, 0x0F0, 0x3AA, 0x681};

  auto frame_line = [&](uint64_t t, unsigned channel, uint32_t id, unsigned dlc) {
    // Seconds are right-aligned to 4 characters and microseconds take 6 digits, so t = 1234567
    // prints as "   1.234567". The id is decimal and left-aligned in 15 characters.
    fmt::format_to(out, "{:>4}.{:06} {}  {:<15} Rx   D {}", t / 1'000'000, t % 1'000'000, channel, id, dlc);
    uint64_t data = rng();
    // The data bytes come from one random word, low byte first.
    for (unsigned i = 0; i < dlc; ++i, data >>= 8) fmt::format_to(out, " {:>3}", data & 0xFF);
    fmt::format_to(out, "\r\n");
  };

  uint64_t line = 0;
  // The log stops once written plus buffered bytes reach the target, so it ends a few lines plus
  // the footer past target_bytes.
  while (written + buf.size() < target_bytes) {
    const Due due = queue.top();
    queue.pop();
    const auto& msg = db.messages[due.message];
    frame_line(due.time_us, 1, msg.id, static_cast<unsigned>(std::min<uint64_t>(msg.size, 8)));  // classic CAN
    const uint64_t period = period_us[due.message];
    // The next frame is due one period later, within ±1% jitter: a period of 10000 gives a gap of
    // 9900 plus 0 to 200 µs.
    queue.push({due.time_us + period - period / 100 + rng() % (period / 50 + 1), due.message});

    ++line;
    // After every 53rd frame, a frame with one of the listed ids follows on channel 2 at the same
    // time.
    if (line % 53 == 0) frame_line(due.time_us, 2, unknown_ids[rng() % std::size(unknown_ids)], 8);
    if (line % 20011 == 0) {
      // The error code is printed in binary.
      fmt::format_to(out, "{:>4}.{:06} 1  Errorframe ECC: {:b}\r\n", due.time_us / 1'000'000, due.time_us % 1'000'000,
                     rng() % 256);
    }
    if (line % 500009 == 0) {
      fmt::format_to(out, "{:>4}.{:06} 1  Statistic: D 0 R 0 XD 0 XR 0 E 0 O 0 B 0.00%\r\n", due.time_us / 1'000'000,
                     due.time_us % 1'000'000);
    }
    // A failing sink aborts generation at once, with no footer.
    if (buf.size() > (1u << 20) && !flush()) return false;
  }
  fmt::format_to(out, "End TriggerBlock\r\n");
  return flush();
}

}  // namespace

std::string dbc_text(const libquon::dbc::Database& db) {
  std::string t = "VERSION \"\"\n\nNS_ :\n\nBS_:\n\nBU_:";
  for (const auto& n : db.nodes) t += " " + n;
  t += "\n\n";
  for (const auto& m : db.messages) {
    t += fmt::format("BO_ {} {}: {} {}\n", m.id, m.name, m.size, m.transmitter);
    // Byte order maps to @1 for little-endian and @0 otherwise, and only signed_int signals get
    // '-'.
    for (const auto& s : m.signals) {
      t += fmt::format(" SG_ {} : {}|{}@{}{} ({},{}) [{}|{}] \"{}\" {}\n", s.name, s.start_bit, s.size,
                       s.byte_order == libquon::dbc::ByteOrder::little_endian ? 1 : 0,
                       s.value_type == libquon::dbc::ValueType::signed_int ? '-' : '+', s.factor, s.offset, s.minimum,
                       s.maximum, s.unit, fmt::join(s.receivers, ","));
    }
    t += "\n";
  }
  // All four attribute definitions are written whatever the database holds.
  t += "BA_DEF_ BO_ \"Frequency\" INT 0 65535;\n"
       "BA_DEF_ SG_ \"ld_shift\" INT 0 65535;\n"
       "BA_DEF_ SG_ \"ld_scale\" INT 0 65535;\n"
       "BA_DEF_ SG_ \"ld_decimal_places\" INT 0 65535;\n";
  for (const auto& d : db.attribute_defaults) t += fmt::format("BA_DEF_DEF_ \"{}\" {};\n", d.name, value_text(d.value));
  for (const auto& a : db.message_attributes) {
    t += fmt::format("BA_ \"{}\" BO_ {} {};\n", a.name, a.message_id, value_text(a.value));
  }
  for (const auto& a : db.signal_attributes) {
    t += fmt::format("BA_ \"{}\" SG_ {} {} {};\n", a.name, a.message_id, a.signal_name, value_text(a.value));
  }
  return t;
}

bool write_log(std::FILE* out, const libquon::dbc::Database& db, uint64_t target_bytes, uint64_t seed) {
  // Succeeds only if every fwrite wrote its whole batch.
  return generate([out](std::string_view s) { return std::fwrite(s.data(), 1, s.size(), out) == s.size(); }, db,
                  target_bytes, seed);
}

std::string make_log(const libquon::dbc::Database& db, uint64_t target_bytes, uint64_t seed) {
  std::string log;
  // The slack covers the final lines and footer written past the target, so the string should not
  // need to grow.
  log.reserve(target_bytes + (2u << 20));
  // This sink never fails, so generate's result is not checked.
  generate([&log](std::string_view s) { log += s; return true; }, db, target_bytes, seed);
  return log;
}

}  // namespace quon_bench
