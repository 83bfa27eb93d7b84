// Unicode pieces the terminal layer lays text out with: grapheme clusters and their display
// widths in terminal columns, taken from utf8proc so that they do not depend on the locale.
#pragma once

#include <string>
#include <string_view>

namespace qw::tui {

// One user-perceived character: its bytes in the source text and its width in columns as
// wcwidth-based terminals lay it out (0 for a cluster that occupies no cell of its own; the sum
// of its code points' widths, so a base with spacing marks or an emoji with a skin-tone
// modifier can take more than two; 2 for emoji presentation sequences; for ZWJ sequences the
// widest layout, widest_cluster_width, since a terminal drawing one wider than counted hides
// the cells after it).
struct Grapheme {
    std::string_view bytes;
    int width = 0;
};

// Splits UTF-8 text into grapheme clusters one at a time. Invalid bytes come out as clusters
// of their own with width 1 and the bytes of U+FFFD ("\xEF\xBF\xBD") as `bytes`.
class GraphemeIter {
public:
    explicit GraphemeIter(std::string_view text) : text_(text) {}
    // The next cluster, or false at the end of the text.
    bool next(Grapheme& out);
    // Byte offset of the next cluster in the text.
    size_t offset() const { return pos_; }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

// Columns a code point takes: 2 for East Asian wide and full-width characters and emoji, 0 for
// non-spacing marks, Hangul medial vowels and final consonants, format characters (but the
// prepended concatenation marks), other zero-width characters and control characters, else 1
// (spacing marks included).
int codepoint_width(char32_t cp);

// True for C0 and C1 control characters and DEL: never written to the terminal.
bool is_control(char32_t cp);

// Columns a text takes when drawn: the sum of its clusters' widths (control characters count 0).
int display_width(std::string_view text);

// The most columns a terminal may give a cluster: each code point laid out on its own (as
// terminals that sum the code points' widths do with ZWJ sequences), those that can show as
// an emoji (pictographs, regional indicators) in two columns.
int widest_cluster_width(std::string_view cluster);

// True when the cluster is led by a character of two columns (ideographs, kana, Hangul
// syllables, full-width forms, emoji): lines may break on either side of it without a blank.
// Clusters wide only through their marks (Devanagari, Tamil, ...) are not.
bool starts_with_wide_char(std::string_view cluster);

// True for the clusters that separate words, where a line may break and Alt+arrows stop: space,
// tab and ideographic space. A no-break space is none: it joins the words on either side.
bool is_blank_cluster(std::string_view cluster);

// Decodes the scalar at text[pos]: its byte length, or 0 for an invalid or cut-off sequence.
size_t decode_utf8(std::string_view text, size_t pos, char32_t& cp);

}  // namespace qw::tui
