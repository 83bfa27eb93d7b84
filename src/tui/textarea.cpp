#include "tui/textarea.hpp"

#include <algorithm>

#include "tui/unicode.hpp"

namespace qw::tui {
namespace {

struct Cl {
    size_t off, len;
    int width;  // a tab's width depends on where it stands: see col_width
    bool tab;
    bool blank;
};

std::vector<Cl> clusters(std::string_view line) {
    std::vector<Cl> out;
    GraphemeIter it(line);
    Grapheme g;
    size_t off = 0;
    while (it.next(g)) {
        size_t end = it.offset();
        bool tab = line.substr(off, end - off) == "\t";
        out.push_back(Cl{off, end - off, g.width, tab, tab || g.bytes == " " || g.bytes == "\xE3\x80\x80"});
        off = end;
    }
    return out;
}

int cl_width(const Cl& c, int at_col) { return c.tab ? kTabWidth - at_col % kTabWidth : c.width; }

// Display column where cluster `col` starts.
int display_col(const std::vector<Cl>& cl, int col) {
    int x = 0;
    for (int i = 0; i < col && i < static_cast<int>(cl.size()); ++i) x += cl_width(cl[static_cast<size_t>(i)], x);
    return x;
}

// The cluster index whose display start is closest to column `x` from the left.
int col_at_display(const std::vector<Cl>& cl, int x) {
    int cx = 0;
    for (int i = 0; i < static_cast<int>(cl.size()); ++i) {
        int w = cl_width(cl[static_cast<size_t>(i)], cx);
        if (cx + w > x) return i;
        cx += w;
    }
    return static_cast<int>(cl.size());
}

// Number of clusters that start before byte `b`.
int col_at_byte(std::string_view line, size_t b) {
    int n = 0;
    for (const Cl& c : clusters(line)) {
        if (c.off >= b) break;
        ++n;
    }
    return n;
}

// The text without control characters other than tab.
std::string sanitize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    GraphemeIter it(text);
    Grapheme g;
    while (it.next(g)) {
        if (g.bytes != "\t" && g.width == 0 && !g.bytes.empty()) {
            // Lone controls are dropped; zero-width marks and joiners stay.
            char32_t first = static_cast<unsigned char>(g.bytes[0]);
            if (first < 0x80 ? is_control(first) : (g.bytes.size() >= 2 && static_cast<unsigned char>(g.bytes[0]) == 0xC2 &&
                                                    static_cast<unsigned char>(g.bytes[1]) < 0xA0))
                continue;
        }
        out.append(g.bytes);
    }
    return out;
}

}  // namespace

TextArea::TextArea() : lines_(1) {}

std::string TextArea::text() const {
    std::string t;
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (i) t += '\n';
        t += lines_[i];
    }
    return t;
}

void TextArea::set_text(std::string_view text, TextPos cursor) {
    lines_.clear();
    size_t start = 0;
    while (true) {
        size_t nl = text.find('\n', start);
        lines_.push_back(sanitize(text.substr(start, nl == std::string_view::npos ? nl : nl - start)));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    cursor.row = std::clamp(cursor.row, 0, static_cast<int>(lines_.size()) - 1);
    int n = static_cast<int>(clusters(lines_[static_cast<size_t>(cursor.row)]).size());
    cursor.col = std::clamp(cursor.col, 0, n);
    cursor_ = cursor;
    want_col_ = -1;
}

void TextArea::insert_newline() {
    std::string& line = lines_[static_cast<size_t>(cursor_.row)];
    auto cl = clusters(line);
    size_t b = cursor_.col < static_cast<int>(cl.size()) ? cl[static_cast<size_t>(cursor_.col)].off : line.size();
    std::string tail = line.substr(b);
    line.erase(b);
    lines_.insert(lines_.begin() + cursor_.row + 1, std::move(tail));
    cursor_ = TextPos{cursor_.row + 1, 0};
    want_col_ = -1;
}

void TextArea::insert_str(std::string_view raw) {
    std::string text = sanitize(raw);
    want_col_ = -1;
    if (text.empty()) return;
    std::string& line = lines_[static_cast<size_t>(cursor_.row)];
    auto cl = clusters(line);
    size_t b = cursor_.col < static_cast<int>(cl.size()) ? cl[static_cast<size_t>(cursor_.col)].off : line.size();
    line.insert(b, text);
    cursor_.col = col_at_byte(line, b + text.size());
}

bool TextArea::input(const KeyEvent& k) {
    if (k.ctrl()) return false;
    std::string& line = lines_[static_cast<size_t>(cursor_.row)];
    const auto cl = clusters(line);
    const int n = static_cast<int>(cl.size());
    const int last_row = static_cast<int>(lines_.size()) - 1;
    // Start of the word before the cursor / end of the word after it.
    auto word_back = [&] {
        int c = cursor_.col;
        while (c > 0 && cl[static_cast<size_t>(c - 1)].blank) --c;
        while (c > 0 && !cl[static_cast<size_t>(c - 1)].blank) --c;
        return c;
    };
    auto word_fwd = [&] {
        int c = cursor_.col;
        while (c < n && cl[static_cast<size_t>(c)].blank) ++c;
        while (c < n && !cl[static_cast<size_t>(c)].blank) ++c;
        return c;
    };
    auto erase = [&](int from, int to) {  // clusters [from, to)
        size_t b0 = cl[static_cast<size_t>(from)].off;
        size_t b1 = to < n ? cl[static_cast<size_t>(to)].off : line.size();
        line.erase(b0, b1 - b0);
        cursor_.col = col_at_byte(line, b0);
    };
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
            int x = display_col(cl, cursor_.col);
            insert_str(std::string(static_cast<size_t>(kTabWidth - x % kTabWidth), ' '));
            return true;
        }
        case Key::Backspace:
            if (cursor_.col > 0) {
                erase(k.alt() ? word_back() : cursor_.col - 1, cursor_.col);
            } else if (cursor_.row > 0) {
                std::string tail = std::move(line);
                lines_.erase(lines_.begin() + cursor_.row);
                --cursor_.row;
                std::string& prev = lines_[static_cast<size_t>(cursor_.row)];
                size_t b = prev.size();
                prev += tail;
                cursor_.col = col_at_byte(prev, b);
            } else {
                done = false;
            }
            break;
        case Key::Delete:
            if (cursor_.col < n) {
                erase(cursor_.col, k.alt() ? std::max(word_fwd(), cursor_.col + 1) : cursor_.col + 1);
            } else if (cursor_.row < last_row) {
                size_t b = line.size();
                line += lines_[static_cast<size_t>(cursor_.row + 1)];
                lines_.erase(lines_.begin() + cursor_.row + 1);
                cursor_.col = col_at_byte(lines_[static_cast<size_t>(cursor_.row)], b);
            } else {
                done = false;
            }
            break;
        case Key::Left:
            if (cursor_.col > 0) {
                cursor_.col = k.alt() ? word_back() : cursor_.col - 1;
            } else if (cursor_.row > 0) {
                --cursor_.row;
                cursor_.col = static_cast<int>(clusters(lines_[static_cast<size_t>(cursor_.row)]).size());
            } else {
                done = false;
            }
            break;
        case Key::Right:
            if (cursor_.col < n) {
                cursor_.col = k.alt() ? word_fwd() : cursor_.col + 1;
            } else if (cursor_.row < last_row) {
                cursor_ = TextPos{cursor_.row + 1, 0};
            } else {
                done = false;
            }
            break;
        case Key::Up:
        case Key::Down: {
            int to = cursor_.row + (k.key == Key::Up ? -1 : 1);
            if (to < 0 || to > last_row) {
                done = false;
                vertical = want_col_ >= 0;
                break;
            }
            if (want_col_ < 0) want_col_ = display_col(cl, cursor_.col);
            cursor_ = TextPos{to, col_at_display(clusters(lines_[static_cast<size_t>(to)]), want_col_)};
            vertical = true;
            break;
        }
        case Key::Home:
            cursor_.col = 0;
            break;
        case Key::End:
            cursor_.col = n;
            break;
        default:
            return false;
    }
    if (!vertical) want_col_ = -1;
    return done;
}

void TextArea::render(Buffer& buf, Rect area) {
    Rect inner = has_block_ ? render_block(buf, area, block_) : area;
    if (inner.empty()) return;
    const auto cur_cl = clusters(lines_[static_cast<size_t>(cursor_.row)]);
    const int cx = display_col(cur_cl, cursor_.col);
    if (cursor_.row < top_) top_ = cursor_.row;
    if (cursor_.row >= top_ + inner.height) top_ = cursor_.row - inner.height + 1;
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
        const std::string& line = lines_[static_cast<size_t>(row)];
        const int y = inner.y + r;
        int x = 0;
        for (const Cl& c : clusters(line)) {
            int w = cl_width(c, x);
            int sx = inner.x + x - left_;
            if (x >= left_ && x + w <= left_ + inner.width) {
                if (c.tab) {
                    for (int i = 0; i < w; ++i) buf.set_cell(sx + i, y, " ", 1, style_);
                } else if (w > 0) {
                    buf.set_cell(sx, y, std::string_view(line).substr(c.off, c.len), w, style_);
                }
            }
            x += w;
            if (x >= left_ + inner.width) break;
        }
        if (row == cursor_.row) {
            buf.patch_style(Rect{inner.x, y, inner.width, 1}, cursor_line_style_);
            int w = cursor_.col < static_cast<int>(cur_cl.size())
                        ? std::max(1, cl_width(cur_cl[static_cast<size_t>(cursor_.col)], cx))
                        : 1;
            buf.patch_style(Rect{inner.x + cx - left_, y, std::min(w, inner.width - (cx - left_)), 1}, cursor_style_);
        }
    }
}

}  // namespace qw::tui
