// The key masker on any text and key (the first byte gives the key's length, up to 16; the key
// follows, then the text). Properties: no decoded level of the output holds the key; a JSON text
// in which the key can only be found inside strings stays JSON; the masker's steps stay within a
// fixed number per byte, however deep the escapes go.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "json_util.hpp"
#include "key_mask.hpp"
#include "text.hpp"

namespace {

// A level written out plainly: its bytes, and which of them are quotes standing in the text as
// they are (no level after the first takes those into an escape).
struct Level {
    std::string bytes;
    std::vector<bool> raw_quote;
};

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

long unit_at(const std::string& s, size_t at) {
    if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
    long u = 0;
    for (size_t i = at + 2; i < at + 6; ++i) {
        if (hex(s[i]) < 0) return -1;
        u = u * 16 + hex(s[i]);
    }
    return u;
}

// The next level, decoded the plain way; none when nothing decodes.
std::optional<Level> decode(const Level& in, bool first) {
    const std::string& s = in.bytes;
    Level out;
    bool any = false;
    for (size_t i = 0; i < s.size();) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char c = s[i + 1];
            std::string_view shorts = "\"\\/bfnrt", meant = "\"\\/\b\f\n\r\t";
            if (size_t k = shorts.find(c); k != std::string_view::npos && (first || !in.raw_quote[i + 1])) {
                out.bytes += meant[k];
                out.raw_quote.push_back(false);
                i += 2;
                any = true;
                continue;
            }
            long u = unit_at(s, i);
            size_t end = i + 6;
            long cp = u;
            if (u >= 0xD800 && u <= 0xDBFF) {
                long low = unit_at(s, end);
                cp = low >= 0xDC00 && low <= 0xDFFF ? 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00) : 0xDC00;
                end += 6;
            }
            if (u >= 0 && (cp < 0xD800 || cp > 0xDFFF)) {
                size_t before = out.bytes.size();
                qw::append_utf8(out.bytes, static_cast<char32_t>(cp));
                out.raw_quote.resize(out.raw_quote.size() + out.bytes.size() - before, false);
                i = end;
                any = true;
                continue;
            }
        }
        out.bytes += s[i];
        out.raw_quote.push_back(first ? s[i] == '"' : in.raw_quote[i]);
        ++i;
    }
    if (!any) return std::nullopt;
    return out;
}

// Bytes that may stand outside a JSON string: a key holding none is found only inside strings.
bool only_inside_strings(std::string_view key) {
    return key.find_first_of("{}[]:,\" \t\r\n0123456789+-.eEtrufalsn") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    size_t key_size = std::min<size_t>(static_cast<uint8_t>(in[0]) % 17, size - 1);
    std::string_view key = in.substr(1, key_size), text = in.substr(1 + key_size);
    // The mask itself could complete a key holding '*'.
    if (key.empty() || key.find('*') != std::string_view::npos) return 0;

    size_t steps = 0;
    std::string out = qw::mask_key(text, key, steps);
    QW_FUZZ_CHECK(steps <= 200 * (text.size() + 16), "steps " + std::to_string(steps) + " for " + std::to_string(text.size()));

    Level level{out, std::vector<bool>(out.size(), false)};
    for (int depth = 0; depth < qw::kJsonNestingLimit; ++depth) {
        QW_FUZZ_CHECK(level.bytes.find(key) == std::string::npos, "level " + std::to_string(depth) + ": " + level.bytes);
        auto next = decode(level, depth == 0);
        if (!next) break;
        level = std::move(*next);
    }

    // Read as the daemon reads an answer: a NUL byte does not end the text.
    if (only_inside_strings(key) && qw::valid_utf8(key) && qw::parse_json_value(text))
        QW_FUZZ_CHECK(qw::parse_json_value(out).has_value(), std::string(text) + "\n->\n" + out);
    return 0;
}
