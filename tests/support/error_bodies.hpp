// Error bodies a service may send that are costly to mask: one escape that decodes into itself
// level after level, and a large text escaped twice (an echoed page inside an error body), each
// echoing the request's key; and a plain body of the same size to compare with. For the tests
// and benchmarks. Header-only, no test framework.
#pragma once

#include <string>
#include <string_view>

#include "json_util.hpp"

namespace qwtest {

// "\u005c" decodes to a backslash that, with the next "u005c", is again "\u005c": `count`
// times over, then `end` (so "n" becomes a line break at the last level).
inline std::string self_decoding_escape(int count, std::string_view end = "n") {
    std::string out = "\\u005c";
    for (int i = 0; i < count; ++i) out += "u005c";
    return out += end;
}

// Plain ASCII text of `bytes` bytes, in words.
inline std::string plain_text(size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += "The quick brown fox jumps over the lazy dog. ";
    out.resize(bytes);
    return out;
}

// {"error":"<text>"} with `text_bytes` bytes of text.
inline std::string plain_error_body(size_t text_bytes) { return R"({"error":")" + plain_text(text_bytes) + "\"}"; }

// The escape that decodes into itself 126 times (640 bytes), then `text_bytes` of text, then
// the key twice: as it stands, and written so that it shows only 100 decodings deep. The key
// starts with "s" (the deep copy escapes it as "\u0073").
inline std::string self_decoding_error_body(size_t text_bytes, std::string_view key) {
    return R"({"error":")" + self_decoding_escape(126) + " " + plain_text(text_bytes) + " Bearer " + std::string(key) +
           " " + self_decoding_escape(98, "u0073") + std::string(key.substr(1)) + "\"}";
}

// A page (quotes, line breaks, non-ASCII) with the key in it, written as JSON text into a
// string of a JSON object, that again into the error body, each time with everything beyond
// ASCII escaped: a body of at least `bytes` bytes, a quarter of them backslashes.
inline std::string backslash_rich_error_body(size_t bytes, std::string_view key) {
    const std::string line = "<p class=\"note\">Caf\u00e9 & \"quotes\" / \u00fcn\u00efcode</p>\n";
    auto written = [&](const std::string& page) {
        std::string inner = qw::Json{{"page", page}, {"authorization", "Bearer " + std::string(key)}}.dump(-1, ' ', true);
        return qw::Json{{"error", inner}}.dump(-1, ' ', true);
    };
    // As many lines as a sample's written size tells, then more until the size is reached.
    std::string sample;
    for (int i = 0; i < 64; ++i) sample += line;
    const size_t per_line = written(sample).size() / 64;
    std::string page;
    for (size_t i = 0; i < bytes / per_line + 1; ++i) page += line;
    for (std::string body = written(page);; body = written(page)) {
        if (body.size() >= bytes) return body;
        for (size_t i = 0; i < (bytes - body.size()) / per_line + 1; ++i) page += line;
    }
}

}  // namespace qwtest
