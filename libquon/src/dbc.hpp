// The DBC model (CAN database) and its reader.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace libquon::dbc {

enum class ByteOrder : uint8_t { little_endian, big_endian };  // @1 / @0
// + / - of the SG_ line, or an IEEE 754 float declared by SIG_VALTYPE_ (: 1 single, : 2 double).
enum class ValueType : uint8_t { unsigned_int, signed_int, float32, float64 };

enum class MultiplexKind : uint8_t {
  plain,                    // no marker
  multiplexor,              // M
  multiplexed,              // mN
  multiplexed_multiplexor,  // mNM
};

struct Multiplexer {
  MultiplexKind kind = MultiplexKind::plain;
  uint64_t switch_value = 0;  // N of mN / mNM; 0 otherwise
};

struct Signal {
  std::string name;
  uint64_t start_bit = 0;  // as written: Intel = LSB, Motorola = MSB in byte s/8, bit s%8
  uint64_t size = 0;       // bits
  ByteOrder byte_order = ByteOrder::little_endian;
  ValueType value_type = ValueType::unsigned_int;  // a SIG_VALTYPE_ of 1 or 2 already applied
  double factor = 1.0;
  double offset = 0.0;
  double minimum = 0.0;  // physical range as written in [min|max]
  double maximum = 0.0;
  std::string unit;  // UTF-8, without the quotes
  std::vector<std::string> receivers;
  Multiplexer multiplexer;
};

struct Message {
  uint32_t id = 0;        // as written; bit 31 set means an extended id
  bool extended = false;  // bit 31 of id
  std::string name;
  uint64_t size = 0;  // bytes
  std::string transmitter;
  std::vector<Signal> signals;  // file order
};

// An attribute value; its kind follows the literal: 12 -> u64, -12 -> i64, 1.5 / 1e3 -> double,
// "text" -> string.
using AttributeValue = std::variant<uint64_t, int64_t, double, std::string>;

enum class ObjectKind : uint8_t {
  network,
  node,
  message,
  signal,
  environment_variable,
  node_message,  // BA_DEF_REL_ BU_BO_REL_
  node_signal,   // BA_DEF_REL_ BU_SG_REL_
  node_environment_variable,  // BA_DEF_REL_ BU_EV_REL_
};

enum class AttributeType : uint8_t { integer, hex, floating, string, enumeration };

struct AttributeDefinition {
  ObjectKind object = ObjectKind::network;
  std::string name;
  AttributeType type = AttributeType::integer;
  double minimum = 0.0;  // INT, HEX, FLOAT
  double maximum = 0.0;
  std::vector<std::string> enum_values;  // ENUM
};

struct AttributeDefault {
  std::string name;
  AttributeValue value;
};

struct NetworkAttribute {
  std::string name;
  AttributeValue value;
};

struct NodeAttribute {
  std::string name;
  std::string node;
  AttributeValue value;
};

struct MessageAttribute {
  std::string name;
  uint32_t message_id = 0;  // as written
  AttributeValue value;
};

struct SignalAttribute {
  std::string name;
  uint32_t message_id = 0;  // as written
  std::string signal_name;
  AttributeValue value;
};

struct Comment {
  ObjectKind object = ObjectKind::network;  // network, node, message, signal or environment_variable
  std::string name;         // node, signal or environment variable name; empty otherwise
  uint32_t message_id = 0;  // message and signal comments
  std::string text;         // unescaped
};

struct ValueDescription {
  uint32_t message_id = 0;   // signal descriptions
  std::string signal_name;   // empty for an environment variable's descriptions
  std::string env_var_name;  // set for an environment variable's descriptions
  // Raw value and its text; a value above INT64_MAX (64-bit signals) keeps its 64 bits.
  std::vector<std::pair<int64_t, std::string>> values;
};

struct ValueTable {
  std::string name;
  std::vector<std::pair<int64_t, std::string>> values;  // as in ValueDescription
};

// SIG_VALTYPE_ as written; the reader has already applied it to its signal's value_type.
struct SignalValueType {
  uint32_t message_id = 0;
  std::string signal_name;
  uint32_t type = 0;  // 0 integer, 1 IEEE float, 2 IEEE double
};

struct ExtendedMultiplexing {  // SG_MUL_VAL_
  uint32_t message_id = 0;
  std::string signal_name;
  std::string switch_name;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
};

struct EnvironmentVariable {
  std::string name;
  uint32_t type = 0;  // 0 integer, 1 float, 2 string
  double minimum = 0.0;
  double maximum = 0.0;
  std::string unit;
  double initial_value = 0.0;
  uint64_t ev_id = 0;
  std::string access_type;
  std::vector<std::string> access_nodes;
};

struct SignalGroup {
  uint32_t message_id = 0;
  std::string name;
  uint64_t repetitions = 0;
  std::vector<std::string> signal_names;
};

struct MessageTransmitters {  // BO_TX_BU_: further nodes that send a message
  uint32_t message_id = 0;
  std::vector<std::string> nodes;
};

struct EnvironmentVariableAttribute {  // BA_ "name" EV_ variable value;
  std::string name;
  std::string env_var_name;
  AttributeValue value;
};

// BA_REL_: a value for a node together with a message, a signal or an environment variable.
struct RelationAttribute {
  std::string name;
  // node_message, node_signal or node_environment_variable
  ObjectKind object = ObjectKind::node_message;
  std::string node;
  uint32_t message_id = 0;   // node_message and node_signal
  std::string signal_name;   // node_signal
  std::string env_var_name;  // node_environment_variable
  AttributeValue value;
};

// A whole DBC file; every list keeps file order.
struct Database {
  std::string version;
  std::vector<std::string> nodes;
  std::vector<ValueTable> value_tables;
  std::vector<Message> messages;  // duplicate ids kept; users take the first
  std::vector<EnvironmentVariable> environment_variables;
  std::vector<SignalGroup> signal_groups;
  std::vector<MessageTransmitters> message_transmitters;
  std::vector<Comment> comments;
  std::vector<AttributeDefinition> attribute_definitions;
  std::vector<AttributeDefault> attribute_defaults;  // BA_DEF_DEF_ only
  std::vector<AttributeDefault> relation_attribute_defaults;  // BA_DEF_DEF_REL_
  std::vector<NetworkAttribute> network_attributes;
  std::vector<NodeAttribute> node_attributes;
  std::vector<MessageAttribute> message_attributes;
  std::vector<SignalAttribute> signal_attributes;
  std::vector<EnvironmentVariableAttribute> environment_variable_attributes;
  std::vector<RelationAttribute> relation_attributes;
  std::vector<ValueDescription> value_descriptions;
  std::vector<SignalValueType> signal_value_types;
  std::vector<ExtendedMultiplexing> extended_multiplexing;
};

// Parses the whole text of a DBC file (a pure function of the text: no I/O, any bytes in). The
// error says where and what, for example
// "line 41, column 23: expected '|' in the signal's [min|max] range of SG_ EngineSpeed, found ']'".
// Lines count from 1; columns count characters from 1. The text need not be valid UTF-8 (that is
// the caller's check); names, units and comments keep their bytes as written. A message quotes at
// most a short piece of each name or number it names, so it stays short whatever the text.
// A SIG_VALTYPE_ may stand anywhere in the file; it must name a message and one of its signals,
// and a float type must fit the signal's size (1 needs 32 bits, 2 needs 64).
std::expected<Database, std::string> parse_dbc(std::string_view text);

}  // namespace libquon::dbc
