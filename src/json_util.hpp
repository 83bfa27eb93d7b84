// JSON helpers shared by the programs: compact encoding with sorted keys and unescaped
// non-ASCII text.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace qw {

using Json = nlohmann::json;  // std::map objects: keys sorted at every depth

// Compact text, keys sorted, non-ASCII written as UTF-8; invalid UTF-8 replaced by U+FFFD.
std::string json_compact(const Json& value);

}  // namespace qw
