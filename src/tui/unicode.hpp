// Unicode pieces the terminal layer lays text out with: grapheme clusters and their display
// widths in terminal columns, taken from utf8proc so that they do not depend on the locale.
#pragma once

#include <string>
#include <string_view>

namespace qw::tui {

// One user-perceived character: its bytes in the source text and its width in columns
// (0 for a cluster that occupies no cell of its own, 1 or 2 otherwise).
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
// combining marks, format and other zero-width characters and for control characters, else 1.
int codepoint_width(char32_t cp);

// True for C0 and C1 control characters and DEL: never written to the terminal.
bool is_control(char32_t cp);

// Columns a text takes when drawn: the sum of its clusters' widths (control characters count 0).
int display_width(std::string_view text);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

}  // namespace qw::tui
