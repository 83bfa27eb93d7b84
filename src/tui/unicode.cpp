#include "tui/unicode.hpp"

#include <utf8proc.h>

namespace qw::tui {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes one scalar at text[pos]; its byte length, or 0 for an invalid sequence.
size_t decode(std::string_view text, size_t pos, char32_t& cp) {
    utf8proc_int32_t c = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                              static_cast<utf8proc_ssize_t>(text.size() - pos), &c);
    if (n <= 0) return 0;
    cp = static_cast<char32_t>(c);
    return static_cast<size_t>(n);
}

}  // namespace

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp < 0xA0); }

int codepoint_width(char32_t cp) {
    if (is_control(cp)) return 0;
    int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
    // Unassigned and private-use code points get 1 from utf8proc already; clamp for safety.
    return w < 0 ? 0 : (w > 2 ? 2 : w);
}

bool GraphemeIter::next(Grapheme& out) {
    if (pos_ >= text_.size()) return false;
    char32_t cp = 0;
    size_t n = decode(text_, pos_, cp);
    if (n == 0) {
        out = Grapheme{kReplacement, 1};
        ++pos_;
        return true;
    }
    size_t start = pos_;
    pos_ += n;
    int width = codepoint_width(cp);
    if (is_control(cp)) {
        out = Grapheme{text_.substr(start, n), 0};
        return true;
    }
    utf8proc_int32_t state = 0;
    utf8proc_int32_t prev = static_cast<utf8proc_int32_t>(cp);
    while (pos_ < text_.size()) {
        char32_t next_cp = 0;
        size_t m = decode(text_, pos_, next_cp);
        if (m == 0) break;
        if (utf8proc_grapheme_break_stateful(prev, static_cast<utf8proc_int32_t>(next_cp), &state)) break;
        // A cluster takes the widest of its code points (a base with marks keeps the base's
        // width; emoji joined by ZWJ stay 2).
        int w = codepoint_width(next_cp);
        if (w > width) width = w;
        prev = static_cast<utf8proc_int32_t>(next_cp);
        pos_ += m;
    }
    out = Grapheme{text_.substr(start, pos_ - start), width};
    return true;
}

int display_width(std::string_view text) {
    int w = 0;
    GraphemeIter it(text);
    Grapheme g;
    while (it.next(g)) w += g.width;
    return w;
}

void append_utf8(std::string& out, char32_t cp) {
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    if (n <= 0) {
        out += kReplacement;
        return;
    }
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

}  // namespace qw::tui
