// Styled text for the terminal layer: colours (24-bit or one of the sixteen terminal colours),
// bold and reverse, and the spans and lines that widgets draw. No background colours: nothing
// in the terminal UI uses them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qw::tui {

struct Color {
    enum class Kind : uint8_t { Default, Rgb, Ansi };
    Kind kind = Kind::Default;
    uint8_t r = 0, g = 0, b = 0;  // Rgb: the colour; Ansi: `r` is the index 0..15

    static constexpr Color rgb(uint8_t r, uint8_t g, uint8_t b) { return {Kind::Rgb, r, g, b}; }
    // The terminal's own sixteen colours: 0..7 normal (SGR 30..37), 8..15 bright (SGR 90..97).
    static constexpr Color ansi(uint8_t index) { return {Kind::Ansi, index, 0, 0}; }
    bool operator==(const Color&) const = default;
};

inline constexpr Color kWhite = Color::ansi(15);
inline constexpr Color kDarkGray = Color::ansi(8);

struct Style {
    Color fg;               // Default leaves the terminal's foreground
    bool bold = false;
    bool reversed = false;  // the text area's cursor cell

    static constexpr Style fg_only(Color c) { return Style{c, false, false}; }
    constexpr Style with_bold() const { return Style{fg, true, reversed}; }
    // `over` laid on this style: its colour when set, its attributes added.
    constexpr Style patch(const Style& over) const {
        return Style{over.fg.kind == Color::Kind::Default ? fg : over.fg, bold || over.bold,
                     reversed || over.reversed};
    }
    bool operator==(const Style&) const = default;
};

struct Span {
    std::string text;
    Style style{};
};

enum class Align : uint8_t { Left, Right };

// One line of spans; a line never holds "\n" (a Text is a list of lines).
struct Line {
    std::vector<Span> spans;
    Align align = Align::Left;

    Line() = default;
    Line(std::string text, Style style = {}) { spans.push_back({std::move(text), style}); }
    Line(std::vector<Span> s, Align a = Align::Left) : spans(std::move(s)), align(a) {}
    Line&& aligned(Align a) && {
        align = a;
        return std::move(*this);
    }
};

using Text = std::vector<Line>;

// Hands each line of `text` to `each` in order, split at "\n": a text without one is one line,
// and one that ends in "\n" ends with an empty line.
template <class Each>
void for_each_line(std::string_view text, Each&& each) {
    for (size_t start = 0;;) {
        size_t nl = text.find('\n', start);
        each(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) return;
        start = nl + 1;
    }
}

// Splits a text at "\n" into lines of one span each, all in `style`.
Text text_from(std::string_view text, Style style = {});

}  // namespace qw::tui
