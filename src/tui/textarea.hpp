// Multi-line text area: the editable input of the terminal UI, with a placeholder shown while
// it is empty, a cursor drawn as a reversed cell, a viewport that follows the cursor (rows
// and columns; lines are not wrapped) and the usual editing keys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/input.hpp"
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

// Tab stops of the text area, in columns; the Tab key inserts blanks up to the next one.
inline constexpr int kTabWidth = 4;

class TextArea {
public:
    TextArea();  // one empty line, cursor at (0, 0)

    // Text and cursor.
    const std::vector<std::string>& lines() const { return lines_; }
    std::string text() const;  // the lines joined by "\n"
    bool empty() const { return lines_.size() == 1 && lines_[0].empty(); }
    TextPos cursor() const { return cursor_; }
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
    // enough to show the cursor.
    void render(Buffer& buf, Rect area);

private:
    std::vector<std::string> lines_;
    TextPos cursor_;
    int top_ = 0;   // first visible row
    int left_ = 0;  // first visible column
    int want_col_ = -1;  // display column kept by Up and Down, -1 = the cursor's own
    std::string placeholder_;
    Style placeholder_style_ = Style::fg_only(kDarkGray);
    Style style_;
    Style cursor_style_ = Style{Color{}, false, true};
    Style cursor_line_style_;
    Block block_;
    bool has_block_ = false;
};

}  // namespace qw::tui
