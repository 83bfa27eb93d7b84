// Multi-line text area: the editable input of the terminal UI, with a placeholder shown while
// it is empty, a cursor drawn as a reversed cell, a viewport that follows the cursor (rows
// and columns; lines are not wrapped) and the usual editing keys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/heap.hpp"
#include "tui/input.hpp"
#include "tui/line_index.hpp"
#include "tui/screen.hpp"
#include "tui/style.hpp"
#include "tui/widgets.hpp"

namespace qw::tui {

// Cursor position: `row` is the line, `col` the cluster index in that line (0 = before the
// first cluster; the line's cluster count = at its end).
struct TextPos {
    int row = 0, col = 0;
    bool operator==(const TextPos&) const = default;
};

class TextArea {
public:
    TextArea();  // one empty line, cursor at (0, 0)
    // The same with the long-line index's marks `mark_spacing` bytes apart: for tests.
    explicit TextArea(size_t mark_spacing);

    // Text and cursor.
    std::vector<std::string> lines() const;  // a copy of the lines' texts: for tests
    std::string text() const;                // the lines joined by "\n"
    bool empty() const { return lines_.size() == 1 && lines_[0].text.empty(); }
    TextPos cursor() const;
    // Sets the text (split at "\n") and the cursor, clamped into the text: for tests and
    // for starting from a known state.
    void set_text(std::string_view text, TextPos cursor = {});

    // Look.
    void set_placeholder(std::string text) { placeholder_ = std::move(text); }
    void set_placeholder_style(Style s) { placeholder_style_ = s; }  // default: dark grey
    void set_style(Style s) { style_ = s; }                          // the text's style
    void set_cursor_style(Style s) { cursor_style_ = s; }            // default: reversed
    void set_cursor_line_style(Style s) { cursor_line_style_ = s; }  // default: none
    void set_block(Block b) {
        block_ = std::move(b);
        has_block_ = true;
    }

    // Editing at the cursor.
    void insert_newline();
    // Inserts text without line breaks (a "\n" or other control character in it is dropped).
    void insert_str(std::string_view text);

    // Standard key handling; returns true when the key did something. Characters insert
    // (Ctrl+anything is ignored); Enter breaks the line; Backspace and Delete remove the
    // cluster before or after the cursor, joining lines at their ends (with Alt: the word);
    // Left and Right move by cluster, across line ends (with Alt: by word); Up and Down move
    // by line keeping the column; Home and End go to the line's start and end; Tab inserts
    // blanks to the next tab stop. Other keys do nothing.
    bool input(const KeyEvent& key);

    // Draws the block (when set) and the visible part of the text, scrolling the viewport just
    // enough to show the cursor. Only the clusters drawn and those around the cursor are
    // looked at, so a long line costs no more than a short one.
    void render(Buffer& buf, Rect area);

private:
    // One line's text and the index of positions in it, which must change with the text.
    struct TextLine {
        std::string text;
        LineIndex index;
    };

    // The cursor's line and its clusters from a known position; positions in lines.
    TextLine& at(int row) const { return lines_[static_cast<size_t>(row)]; }
    std::string& line() { return at(row_).text; }
    TextLine new_line(std::string text) const { return TextLine{std::move(text), LineIndex(mark_spacing_)}; }
    LinePos at_byte(int row, size_t b) const;
    size_t prev_boundary(size_t b) const;
    size_t next_boundary(size_t b) const;
    size_t word_back() const;
    size_t word_fwd() const;
    size_t byte_at_col(int row, int col) const;
    void erase(size_t from, size_t to);
    void changed(int row, size_t from);
    void join_with_next(int row);

    size_t mark_spacing_ = kMarkSpacing;
    mutable std::vector<TextLine> lines_;  // mutable: a query adds marks to the line's index
    int row_ = 0;       // the cursor's line
    size_t byte_ = 0;   // the cursor: byte offset of a cluster boundary in its line
    int top_ = 0;   // first visible row
    int left_ = 0;  // first visible column
    int want_col_ = -1;  // display column kept by Up and Down, -1 = the cursor's own
    FreedMemory freed_;  // lines deleted one by one give the heap back when they add up
    std::string placeholder_;
    Style placeholder_style_ = Style::fg_only(kDarkGray);
    Style style_;
    Style cursor_style_ = Style{Color{}, false, true};
    Style cursor_line_style_;
    Block block_;
    bool has_block_ = false;
};

}  // namespace qw::tui
