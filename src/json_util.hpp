// JSON helpers shared by the programs: compact encoding with sorted keys and unescaped
// non-ASCII text, and the depth-limited reading of one value from outside input.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace qw {

using Json = nlohmann::json;  // std::map objects: keys sorted at every depth

// Nesting depth at which outside input is refused; the outermost value is level 1. Values
// are copied and compared recursively, so an unbounded depth would overflow the stack.
inline constexpr int kJsonNestingLimit = 128;

// Compact text, keys sorted, non-ASCII written as UTF-8; invalid UTF-8 replaced by U+FFFD.
std::string json_compact(const Json& value);

// Exactly one JSON value with nothing but JSON white space around it, nested less deeply
// than kJsonNestingLimit; none otherwise.
std::optional<Json> parse_json_value(std::string_view text);

// The same reading, with the reason a text is refused: the reader's message ending in
// " at line L column C" (a NUL byte after the value counts as trailing characters).
Result<Json> read_json_value(std::string_view text);

}  // namespace qw
