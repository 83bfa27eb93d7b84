#include "tui/screen.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>

#include "tui/unicode.hpp"

namespace qw::tui {

Buffer::Buffer(Rect area) : area_(area), cells_(static_cast<size_t>(std::max(0, area.width) * std::max(0, area.height))) {}

const Cell& Buffer::at(int x, int y) const {
    assert(x >= area_.x && x < area_.right() && y >= area_.y && y < area_.bottom());
    return cells_[static_cast<size_t>((y - area_.y) * area_.width + (x - area_.x))];
}

Cell& Buffer::at(int x, int y) {
    return const_cast<Cell&>(static_cast<const Buffer&>(*this).at(x, y));
}

void Buffer::set_cell(int x, int y, std::string_view symbol, int width, Style style) {
    if (width < 1 || y < area_.y || y >= area_.bottom() || x < area_.x || x + width > area_.right()) return;
    // Keep wide clusters whole: overwriting any cell of one blanks the rest of it.
    auto unhook = [&](int cx) {
        int lead = cx;
        while (lead > area_.x && at(lead, y).is_continuation()) --lead;
        int end = cx + 1;
        while (end < area_.right() && at(end, y).is_continuation()) ++end;
        if (end - lead > 1)
            for (int i = lead; i < end; ++i) at(i, y).symbol = " ";
    };
    for (int i = 0; i < width; ++i) unhook(x + i);
    Cell& c = at(x, y);
    c.symbol.assign(symbol);
    c.style = style;
    for (int i = 1; i < width; ++i) {
        Cell& cont = at(x + i, y);
        cont.symbol.clear();
        cont.style = style;
    }
}

int Buffer::set_string(int x, int y, std::string_view text, Style style, int max_width) {
    if (y < area_.y || y >= area_.bottom()) return x;
    int limit = std::min(area_.right(), x + std::max(0, max_width));
    GraphemeIter it(text);
    Grapheme g;
    while (it.next(g)) {
        if (g.width == 0) continue;  // controls and marks with no base take no cell
        if (x + g.width > limit) break;
        if (x >= area_.x) set_cell(x, y, g.bytes, g.width, style);
        x += g.width;
    }
    return x;
}

int Buffer::set_line(int x, int y, const Line& line, int max_width, Style base) {
    int end = x + std::max(0, max_width);
    for (const Span& s : line.spans) {
        if (x >= end) break;
        x = set_string(x, y, s.text, base.patch(s.style), end - x);
    }
    return x;
}

void Buffer::patch_style(Rect r, Style style) {
    int x0 = std::max(r.x, area_.x), x1 = std::min(r.right(), area_.right());
    int y0 = std::max(r.y, area_.y), y1 = std::min(r.bottom(), area_.bottom());
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) at(x, y).style = at(x, y).style.patch(style);
}

void Buffer::reset() {
    for (Cell& c : cells_) c = Cell{};
}

std::vector<std::string> Buffer::rows_text() const {
    std::vector<std::string> rows;
    for (int y = area_.y; y < area_.bottom(); ++y) {
        std::string row;
        for (int x = area_.x; x < area_.right(); ++x) row += at(x, y).symbol;
        rows.push_back(std::move(row));
    }
    return rows;
}

namespace {

void append_int(std::string& out, int v) {
    char buf[12];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_color(std::string& out, const Color& c) {
    if (c.kind == Color::Kind::Rgb) {
        out += "38;2;";
        append_int(out, c.r);
        out += ';';
        append_int(out, c.g);
        out += ';';
        append_int(out, c.b);
    } else if (c.kind == Color::Kind::Ansi) {
        append_int(out, c.r < 8 ? 30 + c.r : 90 + (c.r & 7));
    }
}

// The SGR sequence from `cur` to `next`: only the additions when nothing is taken away,
// else a reset followed by the whole new style.
void append_style_change(std::string& out, const Style& cur, const Style& next) {
    if (cur == next) return;
    bool removes = (cur.bold && !next.bold) || (cur.reversed && !next.reversed) ||
                   (cur.fg.kind != Color::Kind::Default && next.fg.kind == Color::Kind::Default);
    bool additive = !removes;
    out += "\x1b[";
    bool first = true;
    auto sep = [&] {
        if (!first) out += ';';
        first = false;
    };
    if (!additive) {
        out += '0';
        first = false;
    }
    if (next.bold && (!additive || !cur.bold)) sep(), out += '1';
    if (next.reversed && (!additive || !cur.reversed)) sep(), out += '7';
    if (next.fg.kind != Color::Kind::Default && (!additive || cur.fg != next.fg)) sep(), append_color(out, next.fg);
    out += 'm';
}

// True when the cluster holds more than one code point: terminals differ on how many
// columns such clusters take.
bool is_composite(std::string_view symbol) {
    char32_t cp = 0;
    size_t n = decode_utf8(symbol, 0, cp);
    return n > 0 && n < symbol.size();
}

// The cluster as sent: without zero-width joiners at its end. A joiner still waiting for the
// code point after it (text typed one code point at a time) would make a terminal join
// whatever is written next, anywhere on the screen, to the cell before the cursor.
std::string_view without_trailing_joiners(std::string_view symbol) {
    constexpr std::string_view kZwj = "\xE2\x80\x8D";
    while (symbol.ends_with(kZwj)) symbol.remove_suffix(kZwj.size());
    return symbol;
}

}  // namespace

void write_frame_diff(const Buffer& prev, const Buffer& next, std::string& out) {
    const Rect& a = next.area();
    bool same_size = prev.area() == a;
    static const Cell kBlank;
    Style cur;
    int cx = -1, cy = -1;  // where the terminal's cursor stands; -1 = not known
    for (int y = a.y; y < a.bottom(); ++y) {
        int rewrite_to = a.x;  // cells left of this column are written even when unchanged
        for (int x = a.x; x < a.right(); ++x) {
            const Cell& n = next.at(x, y);
            if (n.is_continuation()) continue;  // written with its wide character
            const Cell& p = same_size ? prev.at(x, y) : kBlank;
            if (n == p && x >= rewrite_to) continue;
            int width = 1;
            while (x + width < a.right() && next.at(x + width, y).is_continuation()) ++width;
            if (cx != x || cy != y) {
                out += "\x1b[";
                append_int(out, y + 1);
                out += ';';
                append_int(out, x + 1);
                out += 'H';
            }
            append_style_change(out, cur, n.style);
            cur = n.style;
            const bool composite = is_composite(n.symbol);
            if (composite) {
                // Blank the counted columns first (ECH keeps the cursor where it is): a
                // terminal that draws the cluster narrower shows blanks, not old cells.
                out += "\x1b[";
                append_int(out, width);
                out += 'X';
                // A terminal that draws it wider covers cells after it, which are written
                // again below whether they changed or not; auto-wrap is off, so the cluster
                // is clipped at the right margin instead of spilling onto the next row.
                int widest = std::max(width, widest_cluster_width(n.symbol));
                rewrite_to = std::max(rewrite_to, std::min(a.right(), x + widest));
            }
            std::string_view text = without_trailing_joiners(n.symbol);
            out += text.empty() ? std::string_view(" ") : text;
            cx = x + width;
            cy = y;
            // After a cluster of several code points the next cell is reached by an explicit
            // move: a terminal that gives the cluster other columns than we do must not shift
            // the rest of the row. At the right edge the position is untrusted as well.
            if (cx >= a.right() || composite) cx = cy = -1;
        }
    }
    if (!(cur == Style{})) out += "\x1b[0m";
}

}  // namespace qw::tui
