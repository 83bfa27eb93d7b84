#include "tui/unicode.hpp"

#include <utf8proc.h>

namespace qw::tui {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

size_t decode_utf8(std::string_view text, size_t pos, char32_t& cp) {
    utf8proc_int32_t c = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                              static_cast<utf8proc_ssize_t>(text.size() - pos), &c);
    if (n <= 0) return 0;
    cp = static_cast<char32_t>(c);
    return static_cast<size_t>(n);
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp < 0xA0); }

int codepoint_width(char32_t cp) {
    if (is_control(cp)) return 0;
    // Hangul medial vowels and final consonants join the leading consonant's two columns.
    if ((cp >= 0x1160 && cp <= 0x11FF) || (cp >= 0xD7B0 && cp <= 0xD7FF)) return 0;
    const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
    // Terminals (by wcwidth) give spacing marks, such as Devanagari vowel signs, and the
    // prepended concatenation marks a column of their own, where utf8proc gives none.
    if (p->category == UTF8PROC_CATEGORY_MC) return 1;
    if (p->category == UTF8PROC_CATEGORY_CF && p->boundclass == UTF8PROC_BOUNDCLASS_PREPEND) return 1;
    // Unassigned and private-use code points get 1 from utf8proc already; clamp for safety.
    int w = static_cast<int>(p->charwidth);
    return w > 2 ? 2 : w;
}

namespace {

bool is_pictographic(char32_t cp) {
    return utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->boundclass ==
           UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC;
}

bool is_regional_indicator(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

bool is_keycap_base(char32_t cp) { return (cp >= '0' && cp <= '9') || cp == '#' || cp == '*'; }

constexpr char32_t kZwj = 0x200D, kEmojiPresentation = 0xFE0F;

}  // namespace

bool GraphemeIter::next(Grapheme& out) {
    if (pos_ >= text_.size()) return false;
    char32_t cp = 0;
    size_t n = decode_utf8(text_, pos_, cp);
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
    // A cluster takes the columns that terminals going by wcwidth give it, the sum over its
    // code points (a base with combining marks keeps the base's width; spacing marks and
    // emoji modifiers add theirs), except that an emoji presentation sequence shows as one
    // emoji of two columns. A ZWJ sequence takes its widest layout: terminals draw it from one
    // emoji of two columns up to each code point in cells of its own, and one that draws it
    // wider than counted paints over the cells after it; narrower leaves only blanks.
    bool presentation = false, joined = false;
    utf8proc_int32_t state = 0;
    char32_t prev = cp;
    while (pos_ < text_.size()) {
        char32_t next_cp = 0;
        size_t m = decode_utf8(text_, pos_, next_cp);
        if (m == 0) break;
        if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                             static_cast<utf8proc_int32_t>(next_cp), &state))
            break;
        width += codepoint_width(next_cp);
        if (next_cp == kEmojiPresentation && (is_pictographic(prev) || is_keycap_base(prev))) presentation = true;
        if (prev == kZwj && is_pictographic(next_cp)) joined = true;
        prev = next_cp;
        pos_ += m;
    }
    std::string_view bytes = text_.substr(start, pos_ - start);
    out = Grapheme{bytes, joined ? widest_cluster_width(bytes) : presentation ? 2 : width};
    return true;
}

int display_width(std::string_view text) {
    int w = 0;
    GraphemeIter it(text);
    Grapheme g;
    while (it.next(g)) w += g.width;
    return w;
}

int widest_cluster_width(std::string_view cluster) {
    int w = 0;
    for (size_t pos = 0; pos < cluster.size();) {
        char32_t cp = 0;
        size_t n = decode_utf8(cluster, pos, cp);
        if (n == 0) return w + static_cast<int>(cluster.size() - pos);  // invalid bytes: one each at most
        w += is_pictographic(cp) || is_regional_indicator(cp) ? 2 : codepoint_width(cp);
        pos += n;
    }
    return w;
}

bool starts_with_wide_char(std::string_view cluster) {
    char32_t cp = 0;
    return decode_utf8(cluster, 0, cp) > 0 && codepoint_width(cp) == 2;
}

bool is_blank_cluster(std::string_view cluster) {
    return cluster == " " || cluster == "\t" || cluster == "\xE3\x80\x80";
}

}  // namespace qw::tui
