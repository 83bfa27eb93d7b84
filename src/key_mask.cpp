#include "key_mask.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "text.hpp"

namespace qw {

namespace {

constexpr std::string_view kMask = "***";

// A stretch of a text, [begin, end) in bytes.
struct Span {
    size_t begin, end;
};

// A text read as JSON string content: the decoded bytes, and for each the stretch of the
// read text (a whole escape, or the byte itself) that it came from.
struct Unescaped {
    std::string text;
    std::vector<Span> from;
};

// The code unit of a "\uXXXX" starting at `at`, or -1.
long code_unit_at(std::string_view s, size_t at) {
    if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
    long unit = 0;
    for (size_t i = at + 2; i < at + 6; ++i) {
        int digit = hex_value(s[i]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// What the short escape "\c" stands for; none for any other character.
std::optional<char> short_escape(char c) {
    switch (c) {
        case '"': case '\\': case '/': return c;
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return std::nullopt;
    }
}

// The text with every JSON escape decoded, whoever wrote it; none when it holds none. What
// is not an escape (a lone surrogate, "\q", a backslash at the end) is kept as it stands:
// the text need not be JSON, and a text cut short or broken still hides the key it holds.
std::optional<Unescaped> unescape(std::string_view s) {
    if (s.find('\\') == std::string_view::npos) return std::nullopt;
    Unescaped u;
    u.text.reserve(s.size());
    u.from.reserve(s.size());
    auto put = [&u](std::string_view bytes, Span from) {
        u.text += bytes;
        u.from.insert(u.from.end(), bytes.size(), from);
    };
    bool decoded = false;
    for (size_t i = 0; i < s.size();) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            if (auto c = short_escape(s[i + 1])) {
                put(std::string_view(&*c, 1), {i, i + 2});
                i += 2;
                decoded = true;
                continue;
            }
            long unit = code_unit_at(s, i);
            size_t end = i + 6;
            uint32_t cp = static_cast<uint32_t>(unit);
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                long low = code_unit_at(s, end);
                cp = low >= 0xDC00 && low <= 0xDFFF ? 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00) : 0xDC00;
                end += 6;
            }
            if (unit >= 0 && (cp < 0xD800 || cp > 0xDFFF)) {
                std::string bytes;
                append_utf8(bytes, cp);
                put(bytes, {i, end});
                i = end;
                decoded = true;
                continue;
            }
        }
        put(s.substr(i, 1), {i, i + 1});
        ++i;
    }
    if (!decoded) return std::nullopt;
    return u;
}

// Adds the stretches of `text` that hold the key, directly or through escapes, looking
// `levels` decodings deep.
void add_key_spans(std::string_view text, std::string_view key, int levels, std::vector<Span>& out) {
    // Decoding only shortens a text: one shorter than the key cannot hold it at any level.
    if (text.size() < key.size()) return;
    for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1))
        out.push_back({at, at + key.size()});
    if (levels <= 1) return;
    auto decoded = unescape(text);
    if (!decoded) return;
    std::vector<Span> inner;
    add_key_spans(decoded->text, key, levels - 1, inner);
    for (Span s : inner) out.push_back({decoded->from[s.begin].begin, decoded->from[s.end - 1].end});
}

void mask_in_place(Json& value, std::string_view key, int depth) {
    if (value.is_string()) {
        auto& s = value.get_ref<std::string&>();
        s = mask_key(s, key);
        return;
    }
    if (depth >= kJsonNestingLimit) return;
    if (value.is_array()) {
        for (Json& element : value) mask_in_place(element, key, depth + 1);
    } else if (value.is_object()) {
        bool names_hold_key = false;
        for (auto& [name, member] : value.items()) {
            mask_in_place(member, key, depth + 1);
            names_hold_key = names_hold_key || mask_key(name, key) != name;
        }
        if (!names_hold_key) return;
        Json renamed = Json::object();
        for (auto& [name, member] : value.items()) renamed[mask_key(name, key)] = std::move(member);
        value = std::move(renamed);
    }
}

}  // namespace

std::string mask_key(std::string_view text, std::string_view key) {
    if (key.empty()) return std::string(text);
    std::vector<Span> spans;
    add_key_spans(text, key, kJsonNestingLimit, spans);
    if (spans.empty()) return std::string(text);
    std::sort(spans.begin(), spans.end(), [](Span a, Span b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(text.size());
    size_t done = 0;
    for (size_t i = 0; i < spans.size();) {
        // Overlapping stretches are one; stretches that merely touch stay two masks.
        Span s = spans[i];
        for (++i; i < spans.size() && spans[i].begin < s.end; ++i) s.end = std::max(s.end, spans[i].end);
        out.append(text.substr(done, s.begin - done));
        out.append(kMask);
        done = s.end;
    }
    out.append(text.substr(done));
    return out;
}

Json mask_key_in_json(Json value, std::string_view key) {
    if (!key.empty()) mask_in_place(value, key, 1);
    return value;
}

}  // namespace qw
