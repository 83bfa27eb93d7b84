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
// and so again in the decoded text, as deep as kJsonNestingLimit. Whole escapes are replaced,
// so a JSON text stays JSON. An empty key masks nothing.
std::string mask_key(std::string_view text, std::string_view key);

// The value with mask_key applied to each of its strings and member names. Values nested
// deeper than kJsonNestingLimit are left as they are.
Json mask_key_in_json(Json value, std::string_view key);

}  // namespace qw
