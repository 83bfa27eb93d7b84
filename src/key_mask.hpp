// Keeps a secret key out of texts that came back from a service: the key is found however a
// JSON writer escaped it, also inside JSON text held in a string (and so on, nested), and
// "***" takes its place.
#pragma once

#include <string>
#include <string_view>

#include "json_util.hpp"

namespace qw {

// `text` with "***" wherever it holds `key`: as it stands, or once its JSON string escapes
// (any writer's: \uXXXX in either case, surrogate pairs, "\/", the short forms) are decoded,
// and so again in the decoded text, as deep as kJsonNestingLimit. A mask covers every escape
// (at any level) it touches whole, so a JSON text in which the key is found only inside strings
// stays JSON, and so does each JSON text held in its strings. Memory is linear in the text and
// time a small multiple of one pass, however deep the escapes go. An empty key masks nothing.
std::string mask_key(std::string_view text, std::string_view key);
// The same, adding the masker's steps (bytes read, walked over or written) to `steps`.
std::string mask_key(std::string_view text, std::string_view key, size_t& steps);

}  // namespace qw
