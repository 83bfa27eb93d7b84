#include "tui/widgets.hpp"

#include <algorithm>

#include "tui/unicode.hpp"

namespace qw::tui {

Rect block_inner(Rect area) {
    if (area.width < 2 || area.height < 2) return Rect{area.x, area.y, 0, 0};
    return Rect{area.x + 1, area.y + 1, area.width - 2, area.height - 2};
}

Rect render_block(Buffer& buf, Rect area, const Block& block) {
    if (area.empty()) return block_inner(area);
    const Style s = block.border_style;
    const int l = area.x, r = area.right() - 1, t = area.y, b = area.bottom() - 1;
    for (int x = l; x <= r; ++x) {
        buf.set_cell(x, t, "─", 1, s);
        buf.set_cell(x, b, "─", 1, s);
    }
    for (int y = t; y <= b; ++y) {
        buf.set_cell(l, y, "│", 1, s);
        buf.set_cell(r, y, "│", 1, s);
    }
    buf.set_cell(l, t, "╭", 1, s);
    buf.set_cell(r, t, "╮", 1, s);
    buf.set_cell(l, b, "╰", 1, s);
    buf.set_cell(r, b, "╯", 1, s);
    if (area.width > 2) buf.set_line(l + 1, t, block.title, area.width - 2);
    return block_inner(area);
}

namespace {

// One cluster of a line being laid out, with the style of its span.
struct Item {
    std::string_view bytes;
    int width;
    Style style;
    bool space;
};

bool is_blank(std::string_view g) { return g == " " || g == "\t" || g == "\xC2\xA0" || g == "\xE3\x80\x80"; }

std::vector<Item> flatten(const Line& line) {
    std::vector<Item> items;
    for (const Span& s : line.spans) {
        GraphemeIter it(s.text);
        Grapheme g;
        while (it.next(g)) {
            if (g.bytes == "\t") {
                items.push_back({" ", 1, s.style, true});
                continue;
            }
            if (g.width == 0) continue;
            items.push_back({g.bytes, g.width, s.style, is_blank(g.bytes)});
        }
    }
    return items;
}

// Gathers laid-out items into a line of spans, joining neighbours of the same style.
Line to_line(const std::vector<Item>& items, Align align) {
    Line line;
    line.align = align;
    for (const Item& it : items) {
        if (line.spans.empty() || !(line.spans.back().style == it.style))
            line.spans.push_back(Span{std::string(it.bytes), it.style});
        else
            line.spans.back().text.append(it.bytes);
    }
    return line;
}

void wrap_line(const Line& src, int width, Wrap wrap, std::vector<Line>& out) {
    const std::vector<Item> items = flatten(src);
    std::vector<Item> cur;
    int cur_w = 0;
    auto flush = [&] {
        out.push_back(to_line(cur, src.align));
        cur.clear();
        cur_w = 0;
    };
    auto place = [&](const Item& it) {
        cur.push_back(it);
        cur_w += it.width;
    };

    size_t i = 0;
    bool line_start = true;  // still at the source line's first unit
    std::vector<Item> pending_space;
    int pending_w = 0;
    while (i < items.size()) {
        // The next unit: a run of blanks, a single wide character, or a run of other non-blanks
        // (a word, whose clusters may be wide through their marks).
        size_t j = i + 1;
        if (items[i].space) {
            while (j < items.size() && items[j].space) ++j;
        } else if (!starts_with_wide_char(items[i].bytes)) {
            while (j < items.size() && !items[j].space && !starts_with_wide_char(items[j].bytes)) ++j;
        }
        int uw = 0;
        for (size_t k = i; k < j; ++k) uw += items[k].width;

        if (items[i].space) {
            if (cur.empty()) {
                if (wrap == Wrap::KeepIndent && line_start) {
                    for (size_t k = i; k < j && cur_w + items[k].width <= width; ++k) place(items[k]);
                }
            } else {
                pending_space.assign(items.begin() + static_cast<long>(i), items.begin() + static_cast<long>(j));
                pending_w = uw;
            }
        } else if (cur_w + pending_w + uw <= width) {
            for (const Item& s : pending_space) place(s);
            for (size_t k = i; k < j; ++k) place(items[k]);
            pending_space.clear();
            pending_w = 0;
        } else {
            pending_space.clear();
            pending_w = 0;
            if (!cur.empty()) flush();
            // A word wider than the line is broken between clusters.
            for (size_t k = i; k < j; ++k) {
                if (items[k].width > width) continue;
                if (cur_w + items[k].width > width) flush();
                place(items[k]);
            }
        }
        line_start = false;
        i = j;
    }
    flush();
}

int line_width(const Line& line) {
    int w = 0;
    for (const Span& s : line.spans) w += display_width(s.text);
    return w;
}

}  // namespace

std::vector<Line> wrap_text(const Text& text, int width, Wrap wrap) {
    if (wrap == Wrap::None || width <= 0) return text;
    std::vector<Line> out;
    for (const Line& line : text) wrap_line(line, width, wrap, out);
    return out;
}

void render_paragraph(Buffer& buf, Rect area, const Paragraph& p) {
    if (area.empty()) return;
    const std::vector<Line> lines = wrap_text(p.text, area.width, p.wrap);
    int y = area.y;
    for (size_t i = static_cast<size_t>(std::max(0, p.scroll_y)); i < lines.size() && y < area.bottom(); ++i, ++y) {
        int x = area.x;
        if (lines[i].align == Align::Right) x = std::max(area.x, area.right() - line_width(lines[i]));
        buf.set_line(x, y, lines[i], area.right() - x, p.style);
    }
}

}  // namespace qw::tui
