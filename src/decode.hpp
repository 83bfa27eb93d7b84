// The messages of the record-decoding rules shared by config.toml, socket requests and
// favorites lines ("missing field `x`", "invalid type: ..., expected ...", ...).
#pragma once

#include <string>
#include <string_view>

namespace qw::decode {

inline std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }
inline std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }
inline std::string invalid_type(std::string_view found, std::string_view expected) {
    return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
inline std::string invalid_length(size_t n, std::string_view expected) {
    return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

}  // namespace qw::decode
