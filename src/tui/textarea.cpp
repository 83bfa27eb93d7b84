/*
 * Keeps editable text as lines, each paired with a LineIndex of position marks, and a cursor held
 * as a byte offset on a cluster boundary of its line. Boundary and word searches use ClusterWalk,
 * started from the index's nearest mark before the target so that a long line is not walked from
 * its start. After any change to a line's text, changed() invalidates its index from the first
 * changed byte. Removed lines are counted into freed_. input maps keys onto these edits, and
 * render scrolls top_ and left_ to the cursor before drawing only the visible clusters.
 */
#include "tui/textarea.hpp"

#include <algorithm>

#include "text.hpp"
#include "tui/heap.hpp"
#include "tui/unicode.hpp"

namespace qw::tui {
namespace {

// The text without control characters other than tab.
std::string sanitize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    GraphemeIter it(text);
    Grapheme g;
    while (it.next(g)) {
        // Width 0 does not by itself mean control, since combining marks and joiners also have
        // width 0, so the lead bytes are checked.
        if (g.bytes != "\t" && g.width == 0 && !g.bytes.empty()) {
            // Lone controls are dropped; zero-width marks and joiners stay.
            char32_t first = static_cast<unsigned char>(g.bytes[0]);
            // A non-ASCII cluster is dropped only when it starts with 0xC2 followed by a byte
            // below 0xA0, which is U+0080 to U+009F. U+00A0 (no-break space) stays.
            if (first < 0x80 ? is_control(first) : (g.bytes.size() >= 2 && static_cast<unsigned char>(g.bytes[0]) == 0xC2 &&
                                                    static_cast<unsigned char>(g.bytes[1]) < 0xA0))
                continue;
        }
        // An invalid byte comes out with the replacement character's bytes, so those are what get
        // appended in its place.
        out.append(g.bytes);
    }
    return out;
}

}  // namespace

TextArea::TextArea() : TextArea(kMarkSpacing) {}

// The area starts with one empty line, so at(row_) has a line to reach.
TextArea::TextArea(size_t mark_spacing) : mark_spacing_(mark_spacing) { lines_.push_back(new_line({})); }

std::vector<std::string> TextArea::lines() const {
    std::vector<std::string> out;
    for (const TextLine& l : lines_) out.push_back(l.text);
    return out;
}

std::string TextArea::text() const {
    std::string t;
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (i) t += '\n';
        t += lines_[i].text;
    }
    return t;
}

LinePos TextArea::at_byte(int row, size_t b) const {
    TextLine& l = at(row);
    return l.index.at_byte(l.text, b);
}

// The boundary before the cluster that ends at `b` in the cursor's line (`b` > 0).
size_t TextArea::prev_boundary(size_t b) const {
    TextLine& l = at(row_);
    // Starting from the last mark before b - 1 puts the walk on a boundary before the cluster that
    // ends at b. For clusters at bytes 0, 1 and 4 with b = 4, the walk passes 1 and stops at 4,
    // which returns 1.
    ClusterWalk walk(l.text, l.index.mark_at_byte(l.text, b - 1));
    LineCluster c;
    size_t before = walk.pos().byte;
    while (walk.next(c) && walk.pos().byte < b) before = walk.pos().byte;
    return before;
}

size_t TextArea::next_boundary(size_t b) const {
    const std::string& line = at(row_).text;
    // Only the byte of the position is read back, so its column and index are left at 0.
    ClusterWalk walk(line, LinePos{b, 0, 0});
    LineCluster c;
    walk.next(c);
    return walk.pos().byte;
}

// Start of the word before the cursor: back over blanks, then over the rest.
size_t TextArea::word_back() const {
    const std::string& line = at(row_).text;
    LineIndex& index = at(row_).index;
    size_t b = byte_;
    bool in_word = false;
    std::vector<LineCluster> piece;
    // Each round walks one piece, from a mark up to b, and scans it from the back. b moves down to
    // each cluster's start, so the next round begins at an earlier mark. For "ab  cd" with the
    // cursor at 6, d and c set in_word and b becomes 4; the blank at 3 then returns 4.
    while (b > 0) {
        // The clusters from the last mark before `b` up to it, looked at from the back.
        ClusterWalk walk(line, index.mark_at_byte(line, b - 1));
        piece.clear();
        for (LineCluster c; walk.pos().byte < b && walk.next(c);) piece.push_back(c);
        for (auto it = piece.rbegin(); it != piece.rend(); ++it) {
            if (!it->blank) in_word = true;
            else if (in_word) return b;
            b = it->off;
        }
    }
    return 0;
}

// End of the word after the cursor: over blanks, then over the rest.
size_t TextArea::word_fwd() const {
    const std::string& line = at(row_).text;
    ClusterWalk walk(line, LinePos{byte_, 0, 0});
    bool in_word = false;
    size_t b = byte_;
    // b follows the end of each cluster consumed, and the break leaves it at the start of the
    // first blank after the word. For "ab cd" from 0 this returns 2; a line with no blank returns
    // its end.
    for (LineCluster c; walk.next(c); b = walk.pos().byte) {
        if (!c.blank) in_word = true;
        else if (in_word) break;
    }
    return b;
}

// The cluster whose display start is closest to column `col` from the left (the line's end
// when the line is narrower).
size_t TextArea::byte_at_col(int row, int col) const {
    TextLine& l = at(row);
    const std::string& line = l.text;
    ClusterWalk walk(line, l.index.mark_at_col(line, col));
    for (LineCluster c;;) {
        size_t b = walk.pos().byte;
        int x = walk.pos().col;
        if (!walk.next(c)) return line.size();
        // The result is the start of the cluster whose span passes col. A two-column cluster at x
        // = 2 with col 3 gives that cluster's start.
        if (x + c.width > col) return b;
    }
}

// The line changed from byte `from` on; a line that shrank a lot gives its memory back.
void TextArea::changed(int row, size_t from) {
    std::string& line = at(row).text;
    // Marks before `from` stay valid, so only the rest of the index is dropped.
    at(row).index.invalidate_from(from);
    // Memory is given back only for large buffers with more than four times the room they use, so
    // ordinary edits keep their buffer.
    if (line.capacity() > kLargeText && line.capacity() > 4 * line.size()) {
        size_t dropped = line.capacity() - line.size();
        line.shrink_to_fit();
        release_freed_memory(dropped);
    }
}

// Appends line `row` + 1 to line `row` and removes it; the memory it held counts as freed.
void TextArea::join_with_next(int row) {
    const TextLine& next = at(row + 1);
    // next refers into lines_, so its sizes are read, and its text appended, before the erase.
    const size_t dropped = sizeof(TextLine) + next.text.capacity() + next.index.heap_bytes();
    const size_t join = at(row).text.size();
    at(row).text += next.text;
    lines_.erase(lines_.begin() + row + 1);
    // The list of lines gives its room back once it is far larger than the lines left (a list
    // that large has a mapping of its own, returned as it is freed).
    if (lines_.capacity() * sizeof(TextLine) > kLargeText && lines_.capacity() > 4 * lines_.size())
        lines_.shrink_to_fit();
    // The old end of the row is where its index stops being valid.
    changed(row, join);
    freed_.add(dropped);
}

void TextArea::erase(size_t from, size_t to) {
    line().erase(from, to - from);
    changed(row_, from);
    byte_ = at_byte(row_, from).byte;
}

TextPos TextArea::cursor() const { return TextPos{row_, at_byte(row_, byte_).index}; }

void TextArea::set_text(std::string_view text, TextPos cursor) {
    size_t dropped = 0;
    // The sizes are summed before the swap. Swapping with an empty vector also releases the
    // capacity of lines_, which clear would keep.
    for (const TextLine& l : lines_) dropped += sizeof(TextLine) + l.text.capacity() + l.index.heap_bytes();
    std::vector<TextLine>().swap(lines_);
    for_each_line(text, [&](std::string_view line) { lines_.push_back(new_line(sanitize(line))); });
    freed_.add(dropped);
    // Clamps into the lines: with 3 lines, a row of 9 becomes 2 and a row of -1 becomes 0.
    row_ = std::clamp(cursor.row, 0, static_cast<int>(lines_.size()) - 1);
    TextLine& l = at(row_);
    int col = std::max(cursor.col, 0);
    ClusterWalk walk(l.text, l.index.mark_at_index(l.text, col));
    // col counts clusters. The empty loop walks from the nearest mark until the index reaches col,
    // or until the line ends when col lies past the end.
    for (LineCluster c; walk.pos().index < col && walk.next(c);) {
    }
    byte_ = walk.pos().byte;
    // The next Up or Down takes its column from the new cursor.
    want_col_ = -1;
}

void TextArea::insert_newline() {
    // The tail becomes the next line, with a new index of its own.
    std::string tail = line().substr(byte_);
    line().erase(byte_);
    changed(row_, byte_);
    lines_.insert(lines_.begin() + row_ + 1, new_line(std::move(tail)));
    ++row_;
    byte_ = 0;
    want_col_ = -1;
}

void TextArea::insert_str(std::string_view raw) {
    std::string text = sanitize(raw);
    // want_col_ is reset even when nothing is left to insert.
    want_col_ = -1;
    if (text.empty()) return;
    line().insert(byte_, text);
    changed(row_, byte_);
    // Text that joins the cluster after it puts the cursor after that cluster.
    byte_ = at_byte(row_, byte_ + text.size()).byte;
}

bool TextArea::input(const KeyEvent& k) {
    // Every Ctrl combination is left to the caller.
    if (k.ctrl()) return false;
    const int last_row = static_cast<int>(lines_.size()) - 1;
    const size_t end = line().size();
    bool vertical = false;
    bool done = true;
    switch (k.key) {
        case Key::Char:
            if (k.alt()) return false;
            {
                std::string s;
                append_utf8(s, k.ch);
                insert_str(s);
            }
            return true;
        case Key::Enter:
            insert_newline();
            return true;
        case Key::Tab: {
            int x = at_byte(row_, byte_).col;
            // Pads to the next stop: with a width of 4 and the cursor at column 6, 4 - 6 % 4 = 2
            // blanks.
            insert_str(std::string(static_cast<size_t>(kTabWidth - x % kTabWidth), ' '));
            return true;
        }
        case Key::Backspace:
            if (byte_ > 0) {
                erase(k.alt() ? word_back() : prev_boundary(byte_), byte_);
            } else if (row_ > 0) {
                --row_;
                // The old length of the previous line is where the join puts the cursor.
                size_t b = line().size();
                join_with_next(row_);
                byte_ = at_byte(row_, b).byte;
            } else {
                done = false;
            }
            break;
        case Key::Delete:
            if (byte_ < end) {
                // With Alt, at least the next cluster is removed.
                erase(byte_, k.alt() ? std::max(word_fwd(), next_boundary(byte_)) : next_boundary(byte_));
            } else if (row_ < last_row) {
                join_with_next(row_);
                // `end` is the length from before the join, so the cursor stays at the join point.
                byte_ = at_byte(row_, end).byte;
            } else {
                done = false;
            }
            break;
        case Key::Left:
            if (byte_ > 0) {
                byte_ = k.alt() ? word_back() : prev_boundary(byte_);
            } else if (row_ > 0) {
                --row_;
                byte_ = line().size();
            } else {
                done = false;
            }
            break;
        case Key::Right:
            if (byte_ < end) {
                byte_ = k.alt() ? word_fwd() : next_boundary(byte_);
            } else if (row_ < last_row) {
                ++row_;
                byte_ = 0;
            } else {
                done = false;
            }
            break;
        case Key::Up:
        case Key::Down: {
            int to = row_ + (k.key == Key::Up ? -1 : 1);
            if (to < 0 || to > last_row) {
                done = false;
                // At the first or last line nothing moves, but a remembered column is kept, so
                // moving back returns to it.
                vertical = want_col_ >= 0;
                break;
            }
            // The column is taken only on the first of a run of Up and Down keys. From column 10,
            // passing down through a 4-column line to a long one lands on column 10 again.
            if (want_col_ < 0) want_col_ = at_byte(row_, byte_).col;
            byte_ = byte_at_col(to, want_col_);
            row_ = to;
            vertical = true;
            break;
        }
        case Key::Home:
            byte_ = 0;
            break;
        case Key::End:
            byte_ = end;
            break;
        default:
            return false;
    }
    // Any other key, including one that did nothing, forgets the remembered column.
    if (!vertical) want_col_ = -1;
    return done;
}

void TextArea::render(Buffer& buf, Rect area) {
    Rect inner = has_block_ ? render_block(buf, area, block_) : area;
    if (inner.empty()) return;
    // Scrolls just enough to show the cursor. At row 12, with top 0 and height 10, top becomes 3.
    const int cx = at_byte(row_, byte_).col;
    if (row_ < top_) top_ = row_;
    if (row_ >= top_ + inner.height) top_ = row_ - inner.height + 1;
    // After lines are deleted, top_ stays on an existing line.
    top_ = std::min(top_, std::max(0, static_cast<int>(lines_.size()) - 1));
    if (cx < left_) left_ = cx;
    if (cx >= left_ + inner.width) left_ = cx - inner.width + 1;

    if (empty() && !placeholder_.empty()) {
        buf.set_string(inner.x, inner.y, placeholder_, placeholder_style_, inner.width);
        buf.patch_style(Rect{inner.x, inner.y, 1, 1}, cursor_style_);
        return;
    }
    for (int r = 0; r < inner.height; ++r) {
        int row = top_ + r;
        if (row >= static_cast<int>(lines_.size())) break;
        const std::string& line = at(row).text;
        const int y = inner.y + r;
        // Clusters left of the view are not drawn: start from the last mark before it.
        ClusterWalk walk(line, at(row).index.mark_at_col(line, left_));
        for (LineCluster c; walk.next(c);) {
            // The walk's position is after the cluster, so subtracting its width gives the
            // cluster's start column.
            int x = walk.pos().col - c.width;
            int sx = inner.x + x - left_;
            // A cluster that lies only partly inside the view, such as a wide one across left_ or
            // the right edge, is not drawn.
            if (x >= left_ && x + c.width <= left_ + inner.width) {
                if (c.tab) {
                    // A tab is drawn as blanks across its width.
                    for (int i = 0; i < c.width; ++i) buf.set_cell(sx + i, y, " ", 1, style_);
                } else if (c.width > 0) {
                    buf.set_cell(sx, y, std::string_view(line).substr(c.off, c.len), c.width, style_);
                }
            }
            // The walk stops once it reaches the right edge.
            if (walk.pos().col >= left_ + inner.width) break;
        }
        if (row == row_) {
            buf.patch_style(Rect{inner.x, y, inner.width, 1}, cursor_line_style_);
            ClusterWalk at(line, LinePos{byte_, cx, 0});
            LineCluster c;
            // Taking at least one cell keeps the cursor visible at the line's end or on a
            // zero-width cluster, and the min clips it at the right edge.
            int w = at.next(c) ? std::max(1, c.width) : 1;
            buf.patch_style(Rect{inner.x + cx - left_, y, std::min(w, inner.width - (cx - left_)), 1}, cursor_style_);
        }
    }
}

}  // namespace qw::tui
