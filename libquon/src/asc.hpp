// The ASC log's tokens and lines: a byte-driven lexer and the two line forms it feeds.
#pragma once

#include <cstdint>
#include <string_view>

#include "libquon/src/frames.hpp"

namespace libquon::asc {

enum class TokenKind : uint8_t {
  Float,       // digits "." digits, no sign, no exponent
  Int,         // digits, at most 16 characters and at most 4294967295
  Rx,          // "Rx"
  D,           // "D"
  Errorframe,  // "Errorframe ECC:"
};

struct Token {
  TokenKind kind = TokenKind::Int;
  uint32_t int_value = 0;     // Int only
  double float_value = 0.0;   // Float only
};

// How a request for the next token ended.
enum class Lexed : uint8_t { token, error, end };

struct Next {
  Lexed what = Lexed::end;
  Token token;                  // meaningful when what == token
  const char* begin = nullptr;  // span covered by the token or error
  const char* end = nullptr;
};

// Reads tokens from bytes the caller owns; allocates nothing and copies nothing.
struct Lexer {
  const char* position = nullptr;
  const char* end = nullptr;
  // How far the caller allows reads, at or beyond end (e.g. the end of the chunk that holds the
  // line): the lexer may look at bytes up to here in whole words, but never takes them.
  const char* readable = nullptr;
};

inline Lexer make_lexer(std::string_view bytes) {
  return {bytes.data(), bytes.data() + bytes.size(), bytes.data() + bytes.size()};
}

// A lexer over bytes that lie inside a larger readable range.
inline Lexer make_lexer(std::string_view bytes, const char* readable_end) {
  return {bytes.data(), bytes.data() + bytes.size(), readable_end};
}

// The next token, error or the end of input; moves the position past what it covered.
// Example: "  12.5 Rx" gives Float 12.5, then Rx, then the end.
Next next_token(Lexer& lexer);

enum class LineKind : uint8_t { data_frame, error_frame, failed };

struct Line {
  LineKind kind = LineKind::failed;
  CanFrame frame;            // data_frame
  ErrorFrame error_frame;    // error_frame
};

// Parses one line (without its LF) as a data frame or an error frame.
// Example: "1.5 1 256 Rx D 2 1 2" is a data frame of id 256 with data 0x0201.
Line parse_line(std::string_view line);

// The same for a line inside a larger buffer that may be read up to readable_end.
Line parse_line(std::string_view line, const char* readable_end);

// The line that starts at `begin` in a buffer that ends at `end`, parsed as parse_line does;
// `line_end` is set to the line's LF, or to `end` when no LF follows.
// PERF: the common line finds its LF in the same pass that reads its tokens.
Line parse_next_line(const char* begin, const char* end, const char*& line_end);

}  // namespace libquon::asc
