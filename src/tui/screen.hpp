// The cell buffer a frame is drawn into, and the frame writer: the ANSI bytes that turn one
// frame on the terminal into the next, writing only the cells that changed. Both are pure
// (no terminal I/O), so tests and fuzz targets drive them directly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/style.hpp"

namespace qw::tui {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;

    int right() const { return x + width; }    // one past the last column
    int bottom() const { return y + height; }  // one past the last row
    bool empty() const { return width <= 0 || height <= 0; }
    bool operator==(const Rect&) const = default;
};

// One terminal cell. `symbol` is one grapheme cluster (" " for a blank cell). A cluster of
// several columns lives in its first cell; the cells after it are its continuation, with an
// empty symbol, and are never written on their own.
struct Cell {
    std::string symbol = " ";
    Style style;

    bool is_continuation() const { return symbol.empty(); }
    bool operator==(const Cell&) const = default;
};

class Buffer {
public:
    Buffer() = default;
    explicit Buffer(Rect area);

    const Rect& area() const { return area_; }
    // Cells by absolute position; the position must lie inside the area.
    const Cell& at(int x, int y) const;
    Cell& at(int x, int y);

    // Writes `text` from (x, y) in `style`, using at most `max_width` columns and never
    // beyond the area's right edge. A wide character that does not fit whole is not written
    // (the rest of the text neither); control characters are dropped. Returns the column
    // after the last written cell.
    int set_string(int x, int y, std::string_view text, Style style, int max_width);
    // Same for the spans of a line, each in its own style patched over `base`.
    int set_line(int x, int y, const Line& line, int max_width, Style base = {});
    // Writes one cluster of `width` columns (1 or more) at (x, y); keeps wide clusters whole:
    // a cell overwritten inside one blanks the rest of it.
    void set_cell(int x, int y, std::string_view symbol, int width, Style style);
    // Lays `style` over every cell of the rectangle (clipped to the area).
    void patch_style(Rect r, Style style);
    // Every cell blank and unstyled.
    void reset();

    // The rows as plain text (continuations skipped), one string per row: for tests.
    std::vector<std::string> rows_text() const;

private:
    Rect area_;
    std::vector<Cell> cells_;
};

// The bytes that bring a terminal showing `prev` to `next`: for every changed cell a cursor
// move (left out when the cursor already stands there, but never after a cluster of several
// code points, whose width terminals differ on), the style change (only the added attributes
// when nothing has to be taken away, else a reset and the full style, 24-bit foregrounds as
// "38;2;r;g;b") and the cell's text; the style is reset at the end. A cluster of several code
// points is written onto its counted columns erased first (ECH), without zero-width joiners
// at its end, and the cells after it that a terminal may have drawn it over (up to its widest
// layout) are written again even when unchanged; the terminal is expected to have auto-wrap
// off. Buffers of different sizes are compared as if `prev` were blank (the caller clears the
// screen first). Appends to `out`.
void write_frame_diff(const Buffer& prev, const Buffer& next, std::string& out);

}  // namespace qw::tui
