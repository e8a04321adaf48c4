/*
 * Checks the DBC reader, parse_dbc, against two kinds of input: real files read from the test
 * corpus, and short texts written inline in each test. Each test parses its text into a Database
 * and compares the records the reader filled (messages and signals, attributes, comments, value
 * descriptions, multiplexing and value types) with what the text states. Error tests compare the
 * whole error text, including line and column, and check that the text stays short even when the
 * input holds 2 MB pieces. The last tests parse cut, mutated and random bytes and check only that
 * each call returns a model or an error. The small helpers here read a corpus file, parse it with
 * non-fatal checks, and find a message or signal by key.
 */
#include "libquon/src/dbc.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "support.hpp"

namespace {

using namespace libquon::dbc;

// Opens the file in binary mode, so carriage returns and bytes that are not UTF-8 reach the reader
// exactly as stored. A file that cannot be opened gives an empty string, which parse_corpus then
// reports.
std::string read_corpus(std::string_view name) {
  std::ifstream in(quon_test::dbc_corpus_dir() / name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Uses non-fatal EXPECTs, so one bad file does not stop the rest of a table-driven test. On
// failure it returns an empty Database; the caller's later count or ASSERT_NE checks then fail
// instead of reading a missing value. error() is only called when there is no value.
Database parse_corpus(std::string_view name) {
  const std::string text = read_corpus(name);
  EXPECT_FALSE(text.empty()) << name;
  auto db = parse_dbc(text);
  EXPECT_TRUE(db.has_value()) << name << ": " << (db ? "" : db.error());
  return db ? std::move(*db) : Database{};
}

// Same pattern as parse_corpus, for inline text: a parse error is reported with its message, and
// an empty Database comes back so the test can go on.
Database parse_ok(std::string_view text) {
  auto db = parse_dbc(text);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error());
  return db ? std::move(*db) : Database{};
}

// Linear scan that returns the first message with this id, or nullptr. The reader keeps duplicate
// ids in file order, so a later message with the same id is never returned here.
const Message* find_message(const Database& db, uint32_t id) {
  for (const Message& m : db.messages) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

// Returns the first signal with exactly this name, compared with case, or nullptr. A name written
// twice in one message gives its first occurrence.
const Signal* find_signal(const Message& m, std::string_view name) {
  for (const Signal& s : m.signals) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

TEST(dbc_reader, every_corpus_file_parses_whole) {
  QUON_NEEDS_DBC_CORPUS();
  // Counts of messages and signals as the files hold them; abs.dbc is Windows-1252, which the
  // reader takes as bytes like any other text.
  struct Case {
    // Path relative to the corpus directory.
    std::string_view file;
    // Expected totals as stored in the file. A Windows-1252 file is counted just like a UTF-8 one.
    size_t messages;
    // Sum of signals over all messages of the file, not the signals of one message.
    size_t signals;
  };
  const Case cases[] = {
      {"cantools/abs.dbc", 18, 89},
      {"cantools/foobar.dbc", 5, 8},
      {"cantools/j1939.dbc", 2, 2},
      {"cantools/multiplex_2.dbc", 4, 19},
      {"opendbc/ESR.dbc", 80, 868},
      {"opendbc/FORD_CADS.dbc", 81, 811},
      {"opendbc/bmw_e9x_e8x.dbc", 326, 165},
      {"opendbc/cadillac_ct6_powertrain.dbc", 35, 81},
      {"opendbc/gm_global_a_lowspeed_1818125.dbc", 367, 3210},
      {"opendbc/gwm_haval_h6_phev_2024.dbc", 27, 135},
      {"opendbc/hyundai_2015_ccan.dbc", 113, 1154},
      {"opendbc/mercedes_benz_e350_2010.dbc", 16, 97},
      {"opendbc/psa_aee2010_r3.dbc", 108, 536},
      {"opendbc/rivian_primary_actuator.dbc", 67, 392},
      {"opendbc/tesla_can.dbc", 44, 572},
      {"opendbc/toyota_prius_2010_pt.dbc", 26, 78},
      {"opendbc/vw_mqb.dbc", 113, 1348},
  };
  // Counts every .dbc file under the corpus directory, recursively. The extension is compared
  // exactly, so a file ending in upper-case .DBC would not be counted.
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(quon_test::dbc_corpus_dir())) {
    files += entry.path().extension() == ".dbc";
  }
  // Ties the table to the directory: adding a corpus file without a row here makes this check
  // fail, so every file in the corpus gets parsed.
  EXPECT_EQ(files, std::size(cases)) << "a corpus file is missing from this table";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Each file is parsed whole; the counts below catch statements that were dropped or split
    // apart even when the parse itself succeeds.
    const Database db = parse_corpus(c.file);
    size_t signals = 0;
    for (const Message& m : db.messages) signals += m.signals.size();
    EXPECT_EQ(db.messages.size(), c.messages);
    EXPECT_EQ(signals, c.signals);
  }
}

TEST(dbc_reader, extended_id_sets_bit_31_and_keeps_the_number_as_written) {
  QUON_NEEDS_DBC_CORPUS();
  const Database db = parse_corpus("cantools/foobar.dbc");
  ASSERT_GE(db.messages.size(), 5u);
  const Message& foo = db.messages[0];
  // 2147558192 is 2^31 + 74544: bit 31 marks the extended frame, and the stored id is the number
  // exactly as the file writes it, not a masked value.
  EXPECT_EQ(foo.id, 2147558192u);
  EXPECT_TRUE(foo.extended);
  EXPECT_EQ(foo.name, "Foo");
  EXPECT_EQ(foo.size, 8u);
  EXPECT_EQ(foo.transmitter, "FOO");
  // SG_ Foo : 0|12@0- (0.01,250) [229.53|270.47] "degK"  BAR
  ASSERT_EQ(foo.signals.size(), 2u);
  // From the SG_ line above: "0|12" gives start bit 0 and size 12, "@0" gives big endian, "-"
  // gives signed_int, "(0.01,250)" gives factor and offset, and "[229.53|270.47]" gives minimum
  // and maximum.
  const Signal& s = foo.signals[0];
  EXPECT_EQ(s.name, "Foo");
  EXPECT_EQ(s.start_bit, 0u);
  EXPECT_EQ(s.size, 12u);
  EXPECT_EQ(s.byte_order, ByteOrder::big_endian);
  EXPECT_EQ(s.value_type, ValueType::signed_int);
  EXPECT_EQ(s.factor, 0.01);
  EXPECT_EQ(s.offset, 250.0);
  EXPECT_EQ(s.minimum, 229.53);
  EXPECT_EQ(s.maximum, 270.47);
  EXPECT_EQ(s.unit, "degK");
  EXPECT_EQ(s.receivers, std::vector<std::string>{"BAR"});
  EXPECT_EQ(s.multiplexer.kind, MultiplexKind::plain);

  const Message& standard = db.messages[4];
  EXPECT_EQ(standard.id, 780u);
  EXPECT_FALSE(standard.extended);
  // A size of 64 bytes is more than classic CAN's 8; the reader stores the number as written.
  EXPECT_EQ(db.messages[3].size, 64u);  // CAN FD
  // Bit 30 alone is no extended id (Vector's pseudo-message for unplaced signals).
  const Database ford = parse_corpus("opendbc/FORD_CADS.dbc");
  // 0x40000000 is 2^30. Only bit 31 makes an id extended, so this message stays standard, even
  // though the number is bigger than any 29-bit id.
  const Message* independent = find_message(ford, 0x40000000);
  ASSERT_NE(independent, nullptr);
  EXPECT_FALSE(independent->extended);
  EXPECT_EQ(independent->size, 0u);
  EXPECT_EQ(independent->name, "VECTOR__INDEPENDENT_SIG_MSG");
}

TEST(dbc_reader, sig_valtype_makes_float_signals) {
  QUON_NEEDS_DBC_CORPUS();
  // SIG_VALTYPE_ 2147558192 Bar : 1;  on  SG_ Bar : 24|32@0- (0.1,0) [0|5] "m"  FOO
  const Database foobar = parse_corpus("cantools/foobar.dbc");
  const Message* foo = find_message(foobar, 2147558192u);
  ASSERT_NE(foo, nullptr);
  // Only the SIG_VALTYPE_ statement changes Bar; Foo in the same message keeps the type from its
  // SG_ sign.
  EXPECT_EQ(find_signal(*foo, "Bar")->value_type, ValueType::float32);
  EXPECT_EQ(find_signal(*foo, "Foo")->value_type, ValueType::signed_int);

  // Value types are applied after the whole file is read. The SIG_VALTYPE_ for Early comes before
  // its BO_ and still applies, and Single applies to both messages that share id 1.
  const Database db = parse_ok(
      "SIG_VALTYPE_ 1 Early : 2;\n"  // before its message
      "BO_ 1 A: 8 N\n"
      " SG_ Early : 0|64@1+ (1,0) [0|0] \"\" N\n"
      " SG_ Single : 7|32@0- (1,0) [0|0] \"\" N\n"
      " SG_ Plain : 32|32@1- (1,0) [0|0] \"\" N\n"
      " SG_ First : 32|32@1+ (1,0) [0|0] \"\" N\n"
      "BO_ 1 Duplicate: 8 N\n"
      " SG_ Single : 0|32@1+ (1,0) [0|0] \"\" N\n"
      "SIG_VALTYPE_ 1 Single : 1;\n"
      "SIG_VALTYPE_ 1 Plain : 0;\n"
      "SIG_VALTYPE_ 1 First : 1;\n"
      "SIG_VALTYPE_ 1 First : 0;\n");  // the first statement for a signal decides
  // Early has 64 bits and type 2, giving float64. Single and First have 32 bits and type 1, giving
  // float32. Type 0 on Plain leaves it signed_int. First's later "0" is ignored because the
  // earlier statement already decided.
  ASSERT_EQ(db.messages.size(), 2u);
  const auto& a = db.messages[0].signals;
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].value_type, ValueType::float64);
  EXPECT_EQ(a[1].value_type, ValueType::float32);
  EXPECT_EQ(a[2].value_type, ValueType::signed_int);  // 0 keeps the sign of the SG_ line
  EXPECT_EQ(a[3].value_type, ValueType::float32);
  EXPECT_EQ(db.messages[1].signals[0].value_type, ValueType::float32);  // every message of the id
  // All five SIG_VALTYPE_ statements are kept as records, including the overruled one for First,
  // even though only the first statement per signal sets a type.
  EXPECT_EQ(db.signal_value_types.size(), 5u);

  // A name written twice in one message, and statements in any order.
  const Database twice = parse_ok(
      "BO_ 7 A: 8 N\n"
      " SG_ Z : 0|64@1+ (1,0) [0|0] \"\" N\n"
      " SG_ Y : 0|32@1+ (1,0) [0|0] \"\" N\n"
      " SG_ X : 0|32@1+ (1,0) [0|0] \"\" N\n"
      " SG_ Y : 32|32@1+ (1,0) [0|0] \"\" N\n"
      "SIG_VALTYPE_ 7 X : 1;\n"
      "SIG_VALTYPE_ 7 Y : 1;\n"
      "SIG_VALTYPE_ 7 Z : 2;\n"
      "SIG_VALTYPE_ 7 Y : 0;\n");
  // In message 7 the name Y appears twice, at bits 0 and 32. "Y : 1" sets both to float32, the
  // later "Y : 0" changes neither, and Z's statement coming after X's and Y's does not matter.
  ASSERT_EQ(twice.messages.size(), 1u);
  const auto& s = twice.messages[0].signals;
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].value_type, ValueType::float64);
  EXPECT_EQ(s[1].value_type, ValueType::float32);
  EXPECT_EQ(s[2].value_type, ValueType::float32);
  EXPECT_EQ(s[3].value_type, ValueType::float32);
}

// Forms seen in real files whose meaning is plain, though not as the format writes them.
TEST(dbc_reader, tolerates_common_slips_of_real_files) {
  struct Case {
    std::string_view text;
    // Counts of value descriptions and value tables that each text must produce, with no parse
    // error.
    size_t value_descriptions;  // parsed VAL_ statements
    // Parsed VAL_TABLE_ statements.
    size_t value_tables;
  };
  // Each case has a VAL_ or VAL_TABLE_ without its ';'. The missing end is found at the next
  // keyword that starts a line, even after leading spaces, or at the end of the file. A keyword
  // inside a quoted text does not end it.
  const Case cases[] = {
      // VAL_ without its ';', ended by the next statement at a line start.
      {"VAL_ 320 Req 2 \"PERMANENT\" 1 \"TEMPORARY\" 0 \"NONE\"\nVAL_ 320 Mode 0 \"Off\" ;\n", 2, 0},
      {"VAL_ 320 Req 1 \"A\" 0 \"B\"\r\n  CM_ BO_ 320 \"x\";\n", 1, 0},
      // ... or by the end of the file, with or without a line break.
      {"VAL_ 320 Req 2 \"PERMANENT\" 1 \"TEMPORARY\"", 1, 0},
      {"VAL_ 320 Req 2 \"P\"\n\n// trailing comment\n", 1, 0},
      {"VAL_ 320 Req\nBA_ \"x\" 1;\n", 1, 0},
      // The same for VAL_TABLE_.
      {"VAL_TABLE_ OnOff 1 \"On\" 0 \"Off\"\nVAL_TABLE_ Gear 0 \"P\";\n", 0, 2},
      {"VAL_TABLE_ OnOff 1 \"On\" 0 \"Off\"", 0, 1},
      // A description text that holds a line starting with a keyword is still text.
      {"VAL_ 320 Req 1 \"two\nVAL_ lines\" 0 \"B\";\n", 1, 0},
  };
  // Each case must parse without error and give the expected record counts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Any parse error fails the case through parse_ok.
    const Database db = parse_ok(c.text);
    EXPECT_EQ(db.value_descriptions.size(), c.value_descriptions);
    EXPECT_EQ(db.value_tables.size(), c.value_tables);
  }
  // Parsing the first case again checks the pairs themselves: values keep their file order, and a
  // statement ended by the next line does not take that line's words as values.
  const Database first = parse_ok(cases[0].text);
  ASSERT_EQ(first.value_descriptions.size(), 2u);
  EXPECT_EQ(first.value_descriptions[0].values,
            (std::vector<std::pair<int64_t, std::string>>{
                {2, "PERMANENT"}, {1, "TEMPORARY"}, {0, "NONE"}}));
  EXPECT_EQ(first.value_descriptions[1].signal_name, "Mode");

  // A lone lower-case m marks the multiplexor.
  const Database mux = parse_ok(
      "BO_ 1 MO2: 8 N\n"
      " SG_ MO2_Mp_Code m : 6|2@1+ (1,0) [0|3] \"\" N\n"
      " SG_ MO2_Value m0 : 8|8@1+ (1,0) [0|0] \"\" N\n");
  ASSERT_EQ(mux.messages.size(), 1u);
  ASSERT_EQ(mux.messages[0].signals.size(), 2u);
  EXPECT_EQ(mux.messages[0].signals[0].multiplexer.kind, MultiplexKind::multiplexor);
  EXPECT_EQ(mux.messages[0].signals[0].start_bit, 6u);
  EXPECT_EQ(mux.messages[0].signals[1].multiplexer.kind, MultiplexKind::multiplexed);
}

TEST(dbc_reader, multiplexer_markers_give_each_role) {
  QUON_NEEDS_DBC_CORPUS();
  // BO_ 2349072126 ExtendedTypes: S9 m5, S10 m0, S0 m3M, S11 M.
  const Database db = parse_corpus("cantools/multiplex_2.dbc");
  // 2349072126 is above 2^31, so its message is an extended one.
  const Message* m = find_message(db, 2349072126u);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->extended);
  // Expected role and switch value for each named signal of the message.
  struct Case {
    std::string_view signal;
    MultiplexKind kind;
    // The N of an mN marker. The test expects 0 for a plain multiplexor.
    uint64_t switch_value;
  };
  // m5 is multiplexed with switch 5, m0 with switch 0. m3M is multiplexed on 3 and is also a
  // multiplexor itself. M alone is a multiplexor with switch value 0.
  const Case cases[] = {
      {"S9", MultiplexKind::multiplexed, 5},
      {"S10", MultiplexKind::multiplexed, 0},
      {"S0", MultiplexKind::multiplexed_multiplexor, 3},
      {"S11", MultiplexKind::multiplexor, 0},
  };
  // Each signal is looked up by name; a missing one stops the test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    const Signal* s = find_signal(*m, c.signal);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->multiplexer.kind, c.kind);
    EXPECT_EQ(s->multiplexer.switch_value, c.switch_value);
  }
  // [-3.4E+038|3.4E+038]: exponents with a sign and leading zeros.
  EXPECT_EQ(find_signal(*m, "S10")->minimum, -3.4e38);
  EXPECT_EQ(find_signal(*m, "S10")->maximum, 3.4e38);
  // SG_MUL_VAL_ 2349006590 S1 S0 1-1, 3-3;
  ASSERT_EQ(db.extended_multiplexing.size(), 12u);
  const ExtendedMultiplexing& x = db.extended_multiplexing[4];
  EXPECT_EQ(x.message_id, 2349006590u);
  EXPECT_EQ(x.signal_name, "S1");
  EXPECT_EQ(x.switch_name, "S0");
  EXPECT_EQ(x.ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 1}, {3, 3}}));
}

// The kind of an attribute value comes from how the literal is written, not from its BA_DEF_ type.
// A quoted text becomes a string, digits without a sign become uint64, a minus sign gives int64,
// and a dot or exponent gives double.
TEST(dbc_reader, attribute_value_kind_follows_the_literal) {
  QUON_NEEDS_DBC_CORPUS();
  const Database db = parse_corpus("cantools/foobar.dbc");
  // BA_ "DBName" "TheBusName"; BA_ "Baudrate" 125000; BA_ "AFloat" 33.5;
  ASSERT_GE(db.network_attributes.size(), 3u);
  EXPECT_EQ(db.network_attributes[0].name, "DBName");
  EXPECT_EQ(db.network_attributes[0].value, AttributeValue(std::string("TheBusName")));
  EXPECT_EQ(db.network_attributes[1].value, AttributeValue(uint64_t{125000}));
  EXPECT_EQ(db.network_attributes[2].value, AttributeValue(33.5));
  // BA_DEF_DEF_  "AFloat" 0; is an integer literal although the attribute is FLOAT.
  ASSERT_GE(db.attribute_defaults.size(), 3u);
  EXPECT_EQ(db.attribute_defaults[2].name, "AFloat");
  // The default 0 stays uint64 even though AFloat is defined as FLOAT. Code that reads it must
  // accept the kind the literal gave.
  EXPECT_EQ(db.attribute_defaults[2].value, AttributeValue(uint64_t{0}));
  // BA_ "BAR" BU_ FIE "FUM";
  ASSERT_GE(db.node_attributes.size(), 1u);
  EXPECT_EQ(db.node_attributes[0].node, "FIE");
  EXPECT_EQ(db.node_attributes[0].value, AttributeValue(std::string("FUM")));
  // Relation attributes stay apart from the plain ones.
  ASSERT_EQ(db.relation_attributes.size(), 2u);
  // A relation attribute keeps node, message id and signal name together, and is stored apart from
  // the plain per-object lists.
  EXPECT_EQ(db.relation_attributes[0].object, ObjectKind::node_signal);
  EXPECT_EQ(db.relation_attributes[0].node, "FOO");
  EXPECT_EQ(db.relation_attributes[0].message_id, 2147558192u);
  EXPECT_EQ(db.relation_attributes[0].signal_name, "Bar");
  EXPECT_EQ(db.relation_attributes[0].value, AttributeValue(uint64_t{200}));
  EXPECT_EQ(db.relation_attribute_defaults.size(), 2u);
  // BA_DEF_ BO_ "VFrameFormat" ENUM "StandardCAN","ExtendedCAN",...;
  ASSERT_GE(db.attribute_definitions.size(), 7u);
  // Definitions keep file order, so index 6 is the VFrameFormat definition. Its ENUM values are
  // read in full: there are 16 of them, and the last is ExtendedCAN_FD.
  const AttributeDefinition& frame_format = db.attribute_definitions[6];
  EXPECT_EQ(frame_format.object, ObjectKind::message);
  EXPECT_EQ(frame_format.type, AttributeType::enumeration);
  ASSERT_EQ(frame_format.enum_values.size(), 16u);
  EXPECT_EQ(frame_format.enum_values[15], "ExtendedCAN_FD");
  EXPECT_EQ(db.attribute_definitions[2].type, AttributeType::floating);
  EXPECT_EQ(db.attribute_definitions[2].maximum, 100.0);

  // Boundary literals: 1e3 becomes the double 1000.0, 18446744073709551615 is UINT64_MAX and still
  // fits uint64, and -9223372036854775808 is INT64_MIN and still fits int64. One step past either
  // limit is an error, as the error test shows.
  const Database inline_db = parse_ok(
      "BA_DEF_ BO_ \"Frequency\" INT 0 65535;\n"
      "BA_DEF_DEF_ \"Frequency\" 100;\n"
      "BA_DEF_DEF_ \"Offset\" -12;\n"
      "BA_DEF_DEF_ \"Gain\" 1e3;\n"
      "BA_DEF_DEF_ \"Big\" 18446744073709551615;\n"
      "BA_DEF_DEF_ \"Lowest\" -9223372036854775808;\n"
      "BA_ \"Frequency\" BO_ 513 50;\n");
  ASSERT_EQ(inline_db.attribute_defaults.size(), 5u);
  EXPECT_EQ(inline_db.attribute_defaults[0].value, AttributeValue(uint64_t{100}));
  EXPECT_EQ(inline_db.attribute_defaults[1].value, AttributeValue(int64_t{-12}));
  EXPECT_EQ(inline_db.attribute_defaults[2].value, AttributeValue(1000.0));
  EXPECT_EQ(inline_db.attribute_defaults[3].value, AttributeValue(UINT64_MAX));
  EXPECT_EQ(inline_db.attribute_defaults[4].value, AttributeValue(INT64_MIN));
  ASSERT_EQ(inline_db.message_attributes.size(), 1u);
  EXPECT_EQ(inline_db.message_attributes[0].message_id, 513u);
  EXPECT_EQ(inline_db.message_attributes[0].value, AttributeValue(uint64_t{50}));
}

// Attribute values may come before the defaults in a file; the two lists are filled independently
// and each keeps its own file order.
TEST(dbc_reader, attribute_values_before_their_defaults_keep_file_order) {
  QUON_NEEDS_DBC_CORPUS();
  // FORD_CADS writes its BA_ statements before its BA_DEF_DEF_ ones.
  const Database db = parse_corpus("opendbc/FORD_CADS.dbc");
  EXPECT_EQ(db.attribute_defaults.size(), 57u);
  // 2275 is the total of BA_ values across the four object kinds, so a value put in the wrong list
  // would not change the sum, but one that was dropped would.
  ASSERT_EQ(db.message_attributes.size() + db.signal_attributes.size() +
                db.node_attributes.size() + db.network_attributes.size(),
            2275u);
  // BA_ "GenMsgCycleTime" BO_ 34 1000;  BA_ "GenSigVtEn" SG_ 34 IPMA_PCAN_DataRangeCheck "...";
  EXPECT_EQ(db.message_attributes[0].name, "GenMsgCycleTime");
  EXPECT_EQ(db.message_attributes[0].message_id, 34u);
  EXPECT_EQ(db.message_attributes[0].value, AttributeValue(uint64_t{1000}));
  EXPECT_EQ(db.signal_attributes[0].name, "GenSigVtEn");
  EXPECT_EQ(db.signal_attributes[0].message_id, 34u);
  EXPECT_EQ(db.signal_attributes[0].signal_name, "IPMA_PCAN_DataRangeCheck");
  EXPECT_EQ(db.signal_attributes[0].value, AttributeValue(std::string("IPMA_PCAN_DataRangeCheck")));
  // BA_DEF_DEF_ "EventRateOfChange" 10000;  and a range written with an exponent.
  bool found_default = false;
  for (const AttributeDefault& d : db.attribute_defaults) {
    if (d.name == "EventRateOfChange") {
      found_default = true;
      EXPECT_EQ(d.value, AttributeValue(uint64_t{10000}));
    }
  }
  EXPECT_TRUE(found_default);
  for (const AttributeDefinition& d : db.attribute_definitions) {
    if (d.name == "GenSigStartValue") {
      // The range maximum is written with an exponent and must come out as exactly 1e9.
      EXPECT_EQ(d.maximum, 1e9);
    }
  }
}

TEST(dbc_reader, comments_unescape_quotes_and_keep_line_breaks) {
  QUON_NEEDS_DBC_CORPUS();
  const Database foobar = parse_corpus("cantools/foobar.dbc");
  // Comments keep file order. Index 2 is a signal comment carrying both the message id and the
  // signal name.
  ASSERT_EQ(foobar.comments.size(), 3u);
  EXPECT_EQ(foobar.comments[0].object, ObjectKind::node);
  EXPECT_EQ(foobar.comments[0].name, "BAR");
  // The file writes \"1\"; the stored text has plain quotes.
  EXPECT_EQ(foobar.comments[0].text, "fam \"1\"");
  EXPECT_EQ(foobar.comments[2].object, ObjectKind::signal);
  EXPECT_EQ(foobar.comments[2].message_id, 2147558192u);
  EXPECT_EQ(foobar.comments[2].name, "Bar");
  EXPECT_EQ(foobar.comments[2].text, "Bar.");

  const Database psa = parse_corpus("opendbc/psa_aee2010_r3.dbc");
  bool found = false;
  for (const Comment& c : psa.comments) {
    if (c.name != "P153_Com_bTrqInacc") continue;
    found = true;
    EXPECT_EQ(c.message_id, 520u);
    // The line break inside the quoted comment is kept as a real newline and is not turned into a
    // space.
    EXPECT_EQ(c.text,
              "P153: Indicates to the torque consumers that the accuracy of the\n"
              "torque data output is not guaranteed by the CMM.");
  }
  EXPECT_TRUE(found);

  const Database db = parse_ok(
      "CM_ \"network; with a semicolon\";\n"
      "CM_ EV_ Ignition \"a \\\\ backslash, a \\\"quote\\\" and \\n kept\";\n");
  ASSERT_EQ(db.comments.size(), 2u);
  EXPECT_EQ(db.comments[0].object, ObjectKind::network);
  EXPECT_EQ(db.comments[0].text, "network; with a semicolon");
  EXPECT_EQ(db.comments[1].object, ObjectKind::environment_variable);
  EXPECT_EQ(db.comments[1].name, "Ignition");
  EXPECT_EQ(db.comments[1].text, "a \\ backslash, a \"quote\" and \\n kept");
}

TEST(dbc_reader, file_without_header_starts_with_its_first_message) {
  QUON_NEEDS_DBC_CORPUS();
  const Database db = parse_corpus("opendbc/gwm_haval_h6_phev_2024.dbc");
  // With no VERSION or BU_ statement, version stays empty and nodes stays empty, and parsing
  // starts at the first BO_.
  EXPECT_EQ(db.version, "");
  EXPECT_TRUE(db.nodes.empty());
  ASSERT_FALSE(db.messages.empty());
  EXPECT_EQ(db.messages[0].id, 96u);
  EXPECT_EQ(db.messages[0].name, "CAR_OVERALL_SIGNALS2");
  EXPECT_EQ(db.messages[0].size, 64u);
  // SG_ GAS_POSITION : 79|8@0+ (0.393700787,0) [0|255] "%" XXX
  const Signal* gas = find_signal(db.messages[0], "GAS_POSITION");
  ASSERT_NE(gas, nullptr);
  // From the SG_ line above: start bit 79, "@0" big endian, and the factor exactly as written.
  EXPECT_EQ(gas->start_bit, 79u);
  EXPECT_EQ(gas->byte_order, ByteOrder::big_endian);
  EXPECT_EQ(gas->factor, 0.393700787);
  EXPECT_EQ(gas->unit, "%");
}

TEST(dbc_reader, carriage_returns_stay_out_of_names_and_units) {
  QUON_NEEDS_DBC_CORPUS();
  const Database db = parse_corpus("opendbc/ESR.dbc");
  // The node names must equal the words exactly; a carriage return from a CRLF line end would make
  // these comparisons fail.
  EXPECT_EQ(db.nodes, (std::vector<std::string>{"Gateway", "ESR"}));
  const Message* target = find_message(db, 1343);
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->name, "Target64");
  EXPECT_EQ(target->transmitter, "Vector__XXX");
  // SG_ CAN_TX_TRACK_WIDTH : 37|4@0+ (0.5,0) [0|7.5] "" Vector__XXX
  const Signal* width = find_signal(*target, "CAN_TX_TRACK_WIDTH");
  ASSERT_NE(width, nullptr);
  EXPECT_EQ(width->start_bit, 37u);
  EXPECT_EQ(width->size, 4u);
  EXPECT_EQ(width->byte_order, ByteOrder::big_endian);
  EXPECT_EQ(width->value_type, ValueType::unsigned_int);
  EXPECT_EQ(width->factor, 0.5);
  EXPECT_EQ(width->maximum, 7.5);
  // The last receiver on a line is the one most likely to pick up a trailing carriage return.
  EXPECT_EQ(width->receivers, std::vector<std::string>{"Vector__XXX"});
}

TEST(dbc_reader, small_statements_fill_their_records) {
  // The text starts with a UTF-8 byte order mark, and a // comment follows VERSION. Neither may
  // disturb the statements that follow.
  const Database db = parse_ok(
      "\xEF\xBB\xBFVERSION \"1.0\" // written by hand\n"
      "\n"
      "NS_ :\n"
      "BS_:\n"
      "BU_: ECU Dash\n"
      "VAL_TABLE_ OnOff 1 \"On\" 0 \"Off\" ;\n"
      "BO_ 100 Engine: 8 ECU\n"
      " SG_ Speed : 7|32@0+ (0.25,0) [0|8000] \"rpm\"\n"
      " SG_ Temp\xC3\xA9 : 16|8@1- (1,-40) [-40|215] \"\xC2\xB0" "C\" ECU,Dash\n"
      "BO_ 100 Duplicate: 2 ECU\n"
      "BO_TX_BU_ 100 : ECU,Dash;\n"
      "EV_ Ignition: 0 [0|1] \"\" 0 1 DUMMY_NODE_VECTOR0 Vector__XXX;\n"
      "SIG_GROUP_ 100 Group 1 : Speed Temp\xC3\xA9;\n"
      "VAL_ 100 Speed -1 \"invalid\" 18446744073709551615 \"SNA\" ;\n"
      "VAL_ Ignition 0 \"off\" ;\n"
      "SIG_VALTYPE_ 100 Speed : 1;\n");
  EXPECT_EQ(db.version, "1.0");
  EXPECT_EQ(db.nodes, (std::vector<std::string>{"ECU", "Dash"}));
  ASSERT_EQ(db.value_tables.size(), 1u);
  EXPECT_EQ(db.value_tables[0].values,
            (std::vector<std::pair<int64_t, std::string>>{{1, "On"}, {0, "Off"}}));
  // The duplicate BO_ 100 is kept in file order; find_message would return only the first of the
  // two.
  ASSERT_EQ(db.messages.size(), 2u);  // a duplicate id is kept, in file order
  EXPECT_EQ(db.messages[1].name, "Duplicate");
  const Message& engine = db.messages[0];
  ASSERT_EQ(engine.signals.size(), 2u);
  // An SG_ line with no receiver list gives an empty list, not one empty name.
  EXPECT_TRUE(engine.signals[0].receivers.empty());
  // The SIG_VALTYPE_ at the end of the text turns Speed into float32.
  EXPECT_EQ(engine.signals[0].value_type, ValueType::float32);
  EXPECT_EQ(engine.signals[1].name, "Temp\xC3\xA9");
  EXPECT_EQ(engine.signals[1].unit, "\xC2\xB0" "C");
  EXPECT_EQ(engine.signals[1].offset, -40.0);
  EXPECT_EQ(engine.signals[1].receivers, (std::vector<std::string>{"ECU", "Dash"}));
  ASSERT_EQ(db.message_transmitters.size(), 1u);
  EXPECT_EQ(db.message_transmitters[0].nodes, (std::vector<std::string>{"ECU", "Dash"}));
  ASSERT_EQ(db.environment_variables.size(), 1u);
  EXPECT_EQ(db.environment_variables[0].name, "Ignition");
  EXPECT_EQ(db.environment_variables[0].access_type, "DUMMY_NODE_VECTOR0");
  ASSERT_EQ(db.signal_groups.size(), 1u);
  EXPECT_EQ(db.signal_groups[0].signal_names.size(), 2u);
  ASSERT_EQ(db.value_descriptions.size(), 2u);
  EXPECT_EQ(db.value_descriptions[0].values[0].first, -1);
  // 18446744073709551615 is 2^64 − 1. Stored as int64 it keeps its bits and reads as -1, the same
  // key as the literal -1 before it.
  EXPECT_EQ(db.value_descriptions[0].values[1].first, -1);  // 2^64 - 1 keeps its bits
  // VAL_ without a message id names an environment variable, not a signal.
  EXPECT_EQ(db.value_descriptions[1].env_var_name, "Ignition");
  ASSERT_EQ(db.signal_value_types.size(), 1u);
  EXPECT_EQ(db.signal_value_types[0].type, 1u);
}

TEST(dbc_reader, statements_it_does_not_keep_are_skipped_to_their_end) {
  // The tab-indented words after NS_ are a keyword list, not statements. SGTYPE_, CAT_DEF_ (with a
  // ';' inside its quotes), an unknown keyword with no ';', and a quoted text spanning lines are
  // all skipped. The BO_ and BA_ after them must still be read.
  const Database db = parse_ok(
      "NS_ :\n"
      "\tNS_DESC_\n"
      "\tCM_\n"
      "\tBA_DEF_\n"
      "\n"
      "BS_:\n"
      "SGTYPE_ Type : 8@1+ (1,0) [0|0] \"\" 0, Table;\n"
      "CAT_DEF_ 1 \"Category; with a semicolon\" 0;\n"
      "FUTURE_THING_ one two\n"
      "BO_ 1 A: 8 N\n"
      "NEW_STATEMENT_ \"spans\n lines\" ;\n"
      "BA_ \"x\" 1;\n");
  ASSERT_EQ(db.messages.size(), 1u);
  EXPECT_EQ(db.messages[0].name, "A");
  EXPECT_EQ(db.network_attributes.size(), 1u);
}

// Each error: the exact message a user sees after "Failed to parse DBC: ". Whatever the file
// holds, the message stays short: each piece of the file it quotes is clipped.
TEST(dbc_reader, errors_say_where_and_what) {
  // The text to parse, and the full error message expected for it.
  struct Case {
    std::string text;
    std::string want;
  };
  // 2 << 20 is 2,097,152 bytes, which is 2 MiB for each piece.
  const size_t huge = 2 << 20;
  const std::string name(huge, 'n');
  const std::string nines(huge, '9');
  const std::string zeros(huge, '0');
  const std::string invalid(huge, '\xFF');
  // How each of them shows in a message.
  const std::string name_shown = std::string(64, 'n') + "\u2026";
  const std::string nines_shown = std::string(64, '9') + "\u2026";
  const std::string zeros_shown = std::string(64, '0') + "\u2026";
  std::string invalid_shown;
  // Each 0xFF byte is not valid UTF-8 and shows as U+FFFD, 64 of them before the ellipsis, so the
  // error text itself stays valid UTF-8.
  for (int i = 0; i < 64; ++i) invalid_shown += "\uFFFD";
  invalid_shown += "\u2026";
  const std::string speed = "BO_ 100 Engine: 8 N\n SG_ Speed : 0|16@1+ (1,0) [0|0] \"\" N\n";
  // The column after a single line's first `prefix` characters.
  const auto column = [](const std::string& prefix) { return std::to_string(prefix.size() + 1); };
  // Columns count characters from the line start. In the first case, " SG_ EngineSpeed : 0|16@1+
  // (0.25,0) [0 " is 39 characters, so '8000' is at column 40.
  const Case cases[] = {
      {"BO_ 100 Engine: 8 ECU\n SG_ EngineSpeed : 0|16@1+ (0.25,0) [0 8000] \"rpm\" ECU\n",
       "line 2, column 40: expected '|' in the signal's [min|max] range of SG_ EngineSpeed, "
       "found '8000'"},
      {"BO_ 100 Engine: 8 ECU\n SG_ EngineSpeed : 0|16@1+ (0.25,0)\n",
       "line 2, column 36: expected '[' before the signal's [min|max] range of SG_ EngineSpeed, "
       "found end of line"},
      {"BO_ 100 Engine: 8 ECU\r\n SG_ S : 0|16@2+ (1,0) [0|0] \"\" ECU\r\n",
       "line 2, column 15: expected the byte order (0 or 1) after '@' of SG_ S, found '2'"},
      {"BO_ 100 Engine: 8 ECU\n SG_ S x3 : 0|8@1+ (1,0) [0|0] \"\" ECU\n",
       "line 2, column 8: expected a multiplexer marker (M, mN or mNM) or ':' after the name of "
       "SG_ S, found 'x3'"},
      {"BO_ 4294967296 Big: 8 ECU\n",
       "line 1, column 5: expected the message id of BO_, found '4294967296', which does not fit "
       "in 32 bits"},
      {"BO_ 1 A: 8 ECU\n SG_ S : 18446744073709551616|8@1+ (1,0) [0|0] \"\" ECU\n",
       "line 2, column 10: expected the start bit of SG_ S, found '18446744073709551616', which "
       "does not fit in 64 bits"},
      {"BO_ 1 A: 8 ECU\n SG_ S : 0|8@1+ (1e999,0) [0|0] \"\" ECU\n",
       "line 2, column 18: expected the factor of SG_ S, found '1e999', which is beyond the "
       "range of a double"},
      {"BO_ 100 Engine 8 ECU\n",
       "line 1, column 16: expected ':' after the name of BO_ 100 Engine, found '8'"},
      {"BO_ 100 Engine: 8 ECU extra\n",
       "line 1, column 23: expected the end of the line after the transmitting node of BO_ 100 "
       "Engine, found 'extra'"},
      {"VERSION \"\"\n SG_ S : 0|8@1+ (1,0) [0|0] \"\" ECU\n",
       "line 2, column 2: expected a BO_ message before SG_ S, found none"},
      {"CM_ BO_ 100 \"never closed;\n",
       "line 1, column 13: expected a closing '\"' for the string that opens here in CM_ BO_ 100, "
       "found end of file"},
      // A quote left open swallows text up to the next quote.
      {"CM_ BO_ 100 \"never closed;\nBA_ \"x\" 1;\n",
       "line 2, column 6: expected ';' after the comment of CM_ BO_ 100, found 'x'"},
      {"BA_ \"Frequency\" BO_ 100 50\nBA_ \"Frequency\" BO_ 200 50;\n",
       "line 2, column 1: expected ';' after the value of BA_ \"Frequency\" BO_ 100, found 'BA_'"},
      {"BA_DEF_DEF_ \"Offset\" -9223372036854775809;\n",
       "line 1, column 22: expected the default value (a number or a quoted text) of "
       "BA_DEF_DEF_ \"Offset\", found '-9223372036854775809', which does not fit in 64 bits"},
      {"BA_DEF_ BO_ \"Frequency\" INTEGER 0 65535;\n",
       "line 1, column 25: expected the value type (INT, HEX, FLOAT, STRING or ENUM) of BA_DEF_ "
       "\"Frequency\", found 'INTEGER'"},
      {"BA_ \"Frequency\" BO_ 100 fifty;\n",
       "line 1, column 25: expected the value (a number or a quoted text) of BA_ \"Frequency\" "
       "BO_ 100, found 'fifty'"},
      {"VAL_ 100 Gear 1 \"P\" 2.5 \"R\" ;\n",
       "line 1, column 21: expected a value or ';' of VAL_ 100 Gear, found '2.5'"},
      {"SG_MUL_VAL_ 100 S1 S0 1-1, 3;\n",
       "line 1, column 29: expected '-' between the values of a range of SG_MUL_VAL_ 100 S1, "
       "found ';'"},
      {"\xEF\xBB\xBF}\n", "line 1, column 1: expected a statement keyword, found '}'"},
      // A value description without ';' ends only at a statement that starts a line.
      {"VAL_ 320 Req 1 \"A\" VAL_ 320 Mode 0 \"B\";\n",
       "line 1, column 20: expected a value or ';' of VAL_ 320 Req, found 'VAL_'"},
      {"VAL_ 320 Req 1 \"A\"\n  Off 0 \"B\";\n",
       "line 2, column 3: expected a value or ';' of VAL_ 320 Req, found 'Off'"},
      {"VAL_TABLE_ T 1 \"A\"\nBO_X 1;\n",
       "line 2, column 1: expected a value or ';' of VAL_TABLE_ T, found 'BO_X'"},
      {"BO_ 1 A: 8 N\n SG_ S mm : 0|8@1+ (1,0) [0|0] \"\" N\n",
       "line 2, column 8: expected a multiplexer marker (M, mN or mNM) or ':' after the name of "
       "SG_ S, found 'mm'"},
      // SIG_VALTYPE_ checks, made once the whole file is read.
      {"BO_ 100 Engine: 8 N\n SG_ Speed : 0|16@1+ (1,0) [0|0] \"\" N\nSIG_VALTYPE_ 100 Speed : 1;\n",
       "line 3, column 26: expected a value type that fits the signal's size (1 needs 32 bits, 2 "
       "needs 64) of SIG_VALTYPE_ 100 Speed, found '1' for a signal of 16 bits"},
      {"BO_ 100 Engine: 8 N\n SG_ Speed : 0|32@1+ (1,0) [0|0] \"\" N\nSIG_VALTYPE_ 100 Speed : 2;\n",
       "line 3, column 26: expected a value type that fits the signal's size (1 needs 32 bits, 2 "
       "needs 64) of SIG_VALTYPE_ 100 Speed, found '2' for a signal of 32 bits"},
      {"SIG_VALTYPE_ 100 Speed : 1;\nBO_ 100 Engine: 8 N\n SG_ Speed : 0|64@1+ (1,0) [0|0] \"\" N\n",
       "line 1, column 26: expected a value type that fits the signal's size (1 needs 32 bits, 2 "
       "needs 64) of SIG_VALTYPE_ 100 Speed, found '1' for a signal of 64 bits"},
      // Every statement is checked, also after an earlier one decided the type, and against the
      // signal of that name in each message of the id.
      {"BO_ 100 Engine: 8 N\n SG_ Speed : 0|32@1+ (1,0) [0|0] \"\" N\nSIG_VALTYPE_ 100 Speed : 1;\n"
       "SIG_VALTYPE_ 100 Speed : 2;\n",
       "line 4, column 26: expected a value type that fits the signal's size (1 needs 32 bits, 2 "
       "needs 64) of SIG_VALTYPE_ 100 Speed, found '2' for a signal of 32 bits"},
      {"BO_ 100 Engine: 8 N\n SG_ Speed : 0|32@1+ (1,0) [0|0] \"\" N\nBO_ 100 Again: 8 N\n"
       " SG_ Speed : 0|8@1+ (1,0) [0|0] \"\" N\nSIG_VALTYPE_ 100 Speed : 1;\n",
       "line 5, column 26: expected a value type that fits the signal's size (1 needs 32 bits, 2 "
       "needs 64) of SIG_VALTYPE_ 100 Speed, found '1' for a signal of 8 bits"},
      {"BO_ 100 Engine: 8 N\nSIG_VALTYPE_ 999 Speed : 1;\n",
       "line 2, column 14: expected the id of a BO_ message of SIG_VALTYPE_ 999 Speed, found "
       "'999', which no BO_ message has"},
      {"BO_ 100 Engine: 8 N\n SG_ Speed : 0|32@1+ (1,0) [0|0] \"\" N\nSIG_VALTYPE_ 100 Sped : 1;\n",
       "line 3, column 18: expected a signal of the message of SIG_VALTYPE_ 100 Sped, found "
       "'Sped', which is not a signal of BO_ 100 Engine"},
      {"BO_ 100 Engine: 8 N\n SG_ Speed : 0|32@1+ (1,0) [0|0] \"\" N\nSIG_VALTYPE_ 100 Speed : 3;\n",
       "line 3, column 26: expected the value type (0, 1 or 2) of SIG_VALTYPE_ 100 Speed, found "
       "'3'"},
      {"BU_: ECU\n\x01", "line 2, column 1: expected a statement keyword, found the byte 0x01"},
      // Columns count characters, not bytes.
      {"BO_ 1 \xC3\x84nderung: x ECU\n",
       "line 1, column 17: expected the message size in bytes of BO_ 1 \xC3\x84nderung, found 'x'"},
      // Pieces of 2 MB: names, numbers, the word found, each quoted in part.
      {"BO_ 1 A: 8 N\n SG_ " + name + " : 0|8@2+ (1,0) [0|0] \"\" N\n",
       "line 2, column " + column(" SG_ " + name + " : 0|8@") +
           ": expected the byte order (0 or 1) after '@' of SG_ " + name_shown + ", found '2'"},
      {"BO_ 1 A: 8 N\n SG_ S : " + nines + "|8@1+ (1,0) [0|0] \"\" N\n",
       "line 2, column 10: expected the start bit of SG_ S, found '" + nines_shown +
           "', which does not fit in 64 bits"},
      {"BO_ 1 A: 8 N\n SG_ S m" + nines + " : 0|8@1+ (1,0) [0|0] \"\" N\n",
       "line 2, column 8: expected a multiplexer marker (M, mN or mNM) or ':' after the name of "
       "SG_ S, found 'm" + nines_shown.substr(1) + "', which does not fit in 64 bits"},
      {"BO_ 1 A: 8 N\n SG_ S : 0|8@1+ (1" + zeros + ",0) [0|0] \"\" N\n",
       "line 2, column 18: expected the factor of SG_ S, found '1" + zeros_shown.substr(1) +
           "', which is beyond the range of a double"},
      {"VAL_ 1 S " + nines + " \"x\";\n",
       "line 1, column 10: expected a value or ';' of VAL_ 1 S, found '" + nines_shown +
           "', which does not fit in 64 bits"},
      {"BO_ " + zeros + "100 Engine " + name + "\n",
       "line 1, column " + column("BO_ " + zeros + "100 Engine ") +
           ": expected ':' after the name of BO_ " + zeros_shown + " Engine, found '" + name_shown +
           "'"},
      {"BA_DEF_ BO_ \"" + name + "\" INTEGER 0 65535;\n",
       "line 1, column " + column("BA_DEF_ BO_ \"" + name + "\" ") +
           ": expected the value type (INT, HEX, FLOAT, STRING or ENUM) of BA_DEF_ \"" +
           name_shown + "\", found 'INTEGER'"},
      {"VAL_TABLE_ " + name + " 1 \"A\" x;\n",
       "line 1, column " + column("VAL_TABLE_ " + name + " 1 \"A\" ") +
           ": expected a value or ';' of VAL_TABLE_ " + name_shown + ", found 'x'"},
      // The most pieces one message quotes: the attribute, id and signal, and the word found.
      {"BA_ \"" + name + "\" SG_ " + zeros + "1 " + name + " " + name + ";\n",
       "line 1, column " + column("BA_ \"" + name + "\" SG_ " + zeros + "1 " + name + " ") +
           ": expected the value (a number or a quoted text) of BA_ \"" + name_shown + "\" SG_ " +
           zeros_shown + " " + name_shown + ", found '" + name_shown + "'"},
      // SIG_VALTYPE_ quotes its id and signal name twice.
      {speed + "SIG_VALTYPE_ 100 " + name + " : 1;\n",
       "line 3, column 18: expected a signal of the message of SIG_VALTYPE_ 100 " + name_shown +
           ", found '" + name_shown + "', which is not a signal of BO_ 100 Engine"},
      {speed + "SIG_VALTYPE_ 100 " + invalid + " : 1;\n",
       "line 3, column 18: expected a signal of the message of SIG_VALTYPE_ 100 " +
           invalid_shown + ", found '" + invalid_shown +
           "', which is not a signal of BO_ 100 Engine"},
      {"BO_ 100 " + name + ": 8 N\nSIG_VALTYPE_ " + zeros + "100 Sped : 1;\n",
       "line 2, column " + column("SIG_VALTYPE_ " + zeros + "100 ") +
           ": expected a signal of the message of SIG_VALTYPE_ " + zeros_shown +
           " Sped, found 'Sped', which is not a signal of BO_ " + zeros_shown + " " + name_shown},
      {speed + "SIG_VALTYPE_ " + zeros + "999 Speed : 1;\n",
       "line 3, column 14: expected the id of a BO_ message of SIG_VALTYPE_ " + zeros_shown +
           " Speed, found '" + zeros_shown + "', which no BO_ message has"},
      {speed + "SIG_VALTYPE_ 100 Speed : " + zeros + "1;\n",
       "line 3, column 26: expected a value type that fits the signal's size (1 needs 32 bits, 2 "
       "needs 64) of SIG_VALTYPE_ 100 Speed, found '" + zeros_shown + "' for a signal of 16 bits"},
  };
  // Each case must fail, with exactly the expected message.
  for (const Case& c : cases) {
    // The trace takes only the first 80 characters, because several cases are over 2 MB long.
    SCOPED_TRACE(c.text.substr(0, 80));
    const auto db = parse_dbc(c.text);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error(), c.want);
    // 1024 bytes is an upper bound. Even the case that quotes four 2 MB pieces must stay under it,
    // which holds only if each quoted piece is clipped.
    EXPECT_LE(db.error().size(), 1024u);
  }
}

// Whatever the bytes, the reader returns a model or an error: no crash, hang or runaway memory.
// (The sanitizer build runs these too.)
TEST(dbc_reader, every_cut_or_mutation_of_a_real_file_gives_a_model_or_an_error) {
  // Parses every prefix of a real file, from empty to whole, and then every single-byte change to
  // six chosen bytes. That is (size + 1) + 6 × size parses, and results are ignored: only
  // returning matters.
  QUON_NEEDS_DBC_CORPUS();
  // The sample is read once; each cut is a string_view prefix of it, so no copies are made.
  const std::string sample = read_corpus("cantools/foobar.dbc");
  // An empty sample would make both loops trivial and prove nothing.
  ASSERT_FALSE(sample.empty());
  // Every cut of a real file: statements truncated at each byte.
  for (size_t n = 0; n <= sample.size(); ++n) {
    (void)parse_dbc(std::string_view(sample).substr(0, n));
  }
  // Every byte of it replaced by a byte that often matters.
  std::string mutated = sample;
  // The inner loop leaves the last replacement in place, so the byte is restored before the next
  // position. That way each parse differs from the file in exactly one byte.
  for (size_t i = 0; i < sample.size(); ++i) {
    // Quote, semicolon, newline, backslash, minus and NUL; these are the bytes most likely to
    // change where a statement, string or number ends.
    for (char c : {'"', ';', '\n', '\\', '-', '\0'}) {
      mutated[i] = c;
      (void)parse_dbc(mutated);
    }
    // Puts the original byte back, so the next position starts from an unchanged file.
    mutated[i] = sample[i];
  }
}

// With a fixed seed the 3000 random texts are the same on every run, so a failure can be
// reproduced.
TEST(dbc_reader, any_input_gives_a_model_or_an_error) {
  // Random bytes, from DBC-like punctuation to anything at all.
  std::mt19937 random(12345);
  // DBC punctuation, digits, exponent and marker letters, and the two UTF-8 bytes of é; the even
  // rounds draw only from these.
  const std::string_view alphabet = "BO_SG_ :|@+-()[],;\"\\\r\n0123456789.eEmMx\xC3\xA9";
  // One buffer is reused across rounds; clear keeps its capacity.
  std::string text;
  // Even rounds build DBC-like text from the alphabet; odd rounds use any byte value.
  for (int round = 0; round < 3000; ++round) {
    text.clear();
    // Lengths run from 0 to 199 bytes, so the empty text is tried too.
    const size_t length = random() % 200;
    // random() returns a 32-bit value; the cast keeps its low byte.
    for (size_t i = 0; i < length; ++i) {
      text.push_back(round % 2 ? static_cast<char>(random())
                               : alphabet[random() % alphabet.size()]);
    }
    (void)parse_dbc(text);
  }
  // Huge numbers everywhere a number goes.
  const std::string huge(400, '9');
  // A 400-digit number in each place a number can appear: id, size, multiplexer, factor, range,
  // attribute value with either sign, exponent, value description and range bound. Each parse may
  // succeed or fail.
  for (const std::string& t : {
           "BO_ " + huge + " A: 8 N\n",
           "BO_ 1 A: " + huge + " N\n",
           "BO_ 1 A: 8 N\n SG_ S m" + huge + " : 0|8@1+ (1,0) [0|0] \"\" N\n",
           "BO_ 1 A: 8 N\n SG_ S : 0|8@1+ (" + huge + ",0) [0|0] \"\" N\n",
           "BO_ 1 A: 8 N\n SG_ S : 0|8@1+ (1,0) [0|0." + huge + "] \"\" N\n",
           "BA_ \"x\" " + huge + ";\n",
           "BA_ \"x\" -" + huge + ";\n",
           "BA_ \"x\" 1e-" + huge + ";\n",
           "VAL_ 1 S " + huge + " \"x\";\n",
           "SG_MUL_VAL_ 1 S M 0-" + huge + ";\n",
       }) {
    // The trace is kept to 40 characters; the 400 nines add nothing to it.
    SCOPED_TRACE(t.substr(0, 40));
    const auto db = parse_dbc(t);
    // If a parse succeeds anyway, it must not have produced more messages than the text holds.
    if (db) {
      EXPECT_LE(db->messages.size(), 1u);
    }
  }
  // A long decimal within range is a double, not an overflow.
  const auto db = parse_dbc("BO_ 1 A: 8 N\n SG_ S : 0|8@1+ (1,0) [0|0." + huge + "] \"\" N\n");
  // 0. followed by 400 nines is closer to 1.0 than to any smaller double, so it rounds to 1.0
  // rather than being reported as an overflow.
  ASSERT_TRUE(db.has_value()) << db.error();
  EXPECT_EQ(db->messages[0].signals[0].maximum, 1.0);
}

}  // namespace
