/*
 * Draws bordered blocks and paragraphs into a Buffer. To wrap a line, Items yields its clusters
 * one at a time with their span's style. wrap_line groups them into units and emits each laid-out
 * line once it is complete, and to_line joins neighbouring items of the same style back into
 * spans. render_paragraph lays its text out again on every call. ParagraphCache keeps one layout
 * as a single byte string plus the end offset of each line, and lays out again only when the text
 * version, width or wrap mode changes. Text versions come from one process-wide atomic counter.
 */
#include "tui/widgets.hpp"

#include <algorithm>
#include <atomic>

#include "tui/heap.hpp"
#include "tui/unicode.hpp"

namespace qw::tui {

// A border needs one column and one row on each side. For example, a 10×5 area at (0,0) gives
// (1,1,8,3). An area narrower or lower than 2 gives a zero-size rect at its own origin.
Rect block_inner(Rect area) {
    if (area.width < 2 || area.height < 2) return Rect{area.x, area.y, 0, 0};
    return Rect{area.x + 1, area.y + 1, area.width - 2, area.height - 2};
}

Rect render_block(Buffer& buf, Rect area, const Block& block) {
    // An empty area draws nothing and yields the zero-size inner rect.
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
    // Corners are drawn after the edges so that they replace the ─ and │ already written at the
    // four ends.
    buf.set_cell(l, t, "╭", 1, s);
    buf.set_cell(r, t, "╮", 1, s);
    buf.set_cell(l, b, "╰", 1, s);
    buf.set_cell(r, b, "╯", 1, s);
    // The title starts at the second column and gets width-2 columns, so it always stops before
    // the top-right corner. A 2-wide block has no room for one.
    if (area.width > 2) buf.set_line(l + 1, t, block.title, area.width - 2);
    return block_inner(area);
}

namespace {

// One cluster of a line being laid out, with the style of its span.
struct Item {
    // Views into the source span's text, or into the literal " " for a tab. The text must outlive
    // the item until to_line copies it.
    std::string_view bytes;
    int width;
    Style style;
    // Marks a blank cluster. Blanks and non-blanks never share a unit in wrap_line.
    bool space;
};

struct SpanText {
    std::string_view text;
    Style style;
};

// The clusters of a line's spans one at a time, with one of look-ahead: a tab as one blank,
// clusters of no width left out.
class Items {
public:
    // advance() primes the look-ahead, so peek() is valid right after construction.
    explicit Items(std::vector<SpanText> spans) : spans_(std::move(spans)) { advance(); }
    // Null once every span is used up.
    const Item* peek() const { return has_ ? &next_ : nullptr; }
    Item take() {
        Item it = next_;
        advance();
        return it;
    }

private:
    void advance() {
        has_ = false;
        // When the current span's iterator runs dry, the loop moves to the next span and starts a
        // fresh iterator on it.
        while (span_ < spans_.size()) {
            Grapheme g;
            if (!iter_.next(g)) {
                if (++span_ < spans_.size()) iter_ = GraphemeIter(spans_[span_].text);
                continue;
            }
            const Style style = spans_[span_].style;
            // A tab becomes one blank column. Zero-width clusters are skipped and the loop goes on
            // to the next one.
            if (g.bytes == "\t") next_ = Item{" ", 1, style, true};
            else if (g.width == 0) continue;
            else next_ = Item{g.bytes, g.width, style, is_blank_cluster(g.bytes)};
            has_ = true;
            return;
        }
    }
    std::vector<SpanText> spans_;
    size_t span_ = 0;
    // Relies on spans_ being declared first, so that it already holds the moved-in spans when this
    // initialiser runs.
    GraphemeIter iter_{spans_.empty() ? std::string_view() : spans_[0].text};
    Item next_{};
    bool has_ = false;
};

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

// Lays out one source line for `width` columns, handing each laid-out line's items to `emit`
// as soon as it is complete; only the current unit and line are held.
template <class Emit>
void wrap_line(Items items, int width, Wrap wrap, Emit emit) {
    std::vector<Item> cur;
    int cur_w = 0;
    auto flush = [&] {
        emit(cur);
        cur.clear();
        cur_w = 0;
    };
    auto place = [&](const Item& it) {
        cur.push_back(it);
        cur_w += it.width;
    };

    // Only leading blanks of the source line can be kept, and only under KeepIndent.
    bool line_start = true;  // still at the source line's first unit
    // Blanks after a placed word, held until the next word shows whether it fits. They are dropped
    // if the line breaks there.
    std::vector<Item> pending_space;
    int pending_w = 0;
    std::vector<Item> unit;
    while (const Item* first = items.peek()) {
        // The next unit: a run of blanks, a single wide character, or a run of other non-blanks
        // (a word, whose clusters may be wide through their marks).
        const bool space = first->space;
        unit.assign(1, items.take());
        if (space) {
            while (items.peek() && items.peek()->space) unit.push_back(items.take());
        } else if (!starts_with_wide_char(unit[0].bytes)) {
            while (items.peek() && !items.peek()->space && !starts_with_wide_char(items.peek()->bytes))
                unit.push_back(items.take());
        }
        int uw = 0;
        for (const Item& it : unit) uw += it.width;

        if (space) {
            // Blanks with nothing placed yet are kept only as the source line's indent under
            // KeepIndent, clipped to the width. Blanks after a break are dropped.
            if (cur.empty()) {
                if (wrap == Wrap::KeepIndent && line_start) {
                    for (size_t k = 0; k < unit.size() && cur_w + unit[k].width <= width; ++k) place(unit[k]);
                }
            } else {
                pending_space.swap(unit);
                pending_w = uw;
            }
        } else if (cur_w + pending_w + uw <= width) {
            for (const Item& s : pending_space) place(s);
            for (const Item& it : unit) place(it);
            pending_space.clear();
            pending_w = 0;
        } else {
            pending_space.clear();
            pending_w = 0;
            if (!cur.empty()) flush();
            // A word wider than the line is broken between clusters.
            for (const Item& it : unit) {
                // A cluster wider than the whole width, such as a 2-column character at width 1,
                // is left out, so it cannot force an endless run of empty lines.
                if (it.width > width) continue;
                // Breaks an overlong word between clusters, filling each line before starting the
                // next.
                if (cur_w + it.width > width) flush();
                place(it);
            }
        }
        line_start = false;
    }
    // Always emits, so an empty source line, or one whose blanks were all dropped, still gives one
    // empty laid-out line.
    flush();
}

// The views point into `line`'s strings, which must stay alive while the Items built from them are
// used.
std::vector<SpanText> span_texts(const Line& line) {
    std::vector<SpanText> v;
    v.reserve(line.spans.size());
    for (const Span& s : line.spans) v.push_back(SpanText{s.text, s.style});
    return v;
}

int line_width(const Line& line) {
    int w = 0;
    for (const Span& s : line.spans) w += display_width(s.text);
    return w;
}

}  // namespace

std::vector<Line> wrap_text(const Text& text, int width, Wrap wrap) {
    // Without wrapping, or with no columns, the lines are returned unchanged and cut at draw time.
    if (wrap == Wrap::None || width <= 0) return text;
    std::vector<Line> out;
    for (const Line& line : text)
        wrap_line(Items(span_texts(line)), width, wrap, [&](const std::vector<Item>& items) {
            out.push_back(to_line(items, line.align));
        });
    return out;
}

void render_paragraph(Buffer& buf, Rect area, const Paragraph& p) {
    if (area.empty()) return;
    const std::vector<Line> lines = wrap_text(p.text, area.width, p.wrap);
    int y = area.y;
    // A negative scroll counts as 0. Drawing stops at the area's last row.
    for (size_t i = static_cast<size_t>(std::max(0, p.scroll_y)); i < lines.size() && y < area.bottom(); ++i, ++y) {
        int x = area.x;
        // Example: area x=2, width 10 (right 12), line of 4 columns gives x=8. A line wider than
        // the area is clamped to start at area.x.
        if (lines[i].align == Align::Right) x = std::max(area.x, area.right() - line_width(lines[i]));
        buf.set_line(x, y, lines[i], area.right() - x, p.style);
    }
}

namespace {
// Starts at 0, which is the version of every VersionedText's initial empty text, so the first
// set() yields 1.
std::atomic<uint64_t> g_text_versions{0};
}  // namespace

void VersionedText::set(std::string text) {
    replace_text(text_, std::move(text));
    // The atomic pre-increment returns the new count, so concurrent set() calls still get distinct
    // versions.
    version_ = ++g_text_versions;
}

void ParagraphCache::lay_out(std::string_view text, int width, Wrap wrap) {
    // The old buffers' size in bytes, measured before they are replaced and handed to
    // release_freed_memory afterwards.
    const size_t dropped = lines_.capacity() + ends_.capacity() * sizeof(size_t);
    {
        std::string lines;
        lines.reserve(text.size());  // blanks at breaks are dropped, nothing is added
        std::vector<size_t> ends;
        for_each_line(text, [&](std::string_view line) {
            // Unwrapped lines are kept whole. set_string cuts them to the area width when drawing.
            if (wrap == Wrap::None) {
                lines.append(line);
                ends.push_back(lines.size());
                return;
            }
            // One span of default style. The caller's style is applied at render time.
            wrap_line(Items({SpanText{line, {}}}), width, wrap, [&](const std::vector<Item>& items) {
                for (const Item& it : items) lines.append(it.bytes);
                ends.push_back(lines.size());
            });
        });
        ends.shrink_to_fit();
        // Swapped, not assigned: an assignment would keep the old buffers for a shorter layout.
        lines_.swap(lines);
        ends_.swap(ends);
    }
    width_ = width;
    wrap_ = wrap;
    laid_out_ = true;
    release_freed_memory(dropped);
}

void ParagraphCache::clear() {
    if (!laid_out_) return;
    const size_t dropped = lines_.capacity() + ends_.capacity() * sizeof(size_t);
    // Swapping with an empty object frees the capacity, which clearing would keep.
    std::string().swap(lines_);
    std::vector<size_t>().swap(ends_);
    laid_out_ = false;
    release_freed_memory(dropped);
}

void ParagraphCache::render(Buffer& buf, Rect area, const VersionedText& text, Style style, Wrap wrap, int scroll_y) {
    if (area.empty()) return;
    // A new text, width or wrap mode invalidates the kept layout.
    if (!laid_out_ || version_ != text.version() || width_ != area.width || wrap_ != wrap) {
        lay_out(text.str(), area.width, wrap);
        // The version is recorded here, since lay_out is given only the bytes.
        version_ = text.version();
    }
    int y = area.y;
    for (size_t i = static_cast<size_t>(std::max(0, scroll_y)); i < ends_.size() && y < area.bottom(); ++i, ++y) {
        size_t begin = i ? ends_[i - 1] : 0;
        buf.set_string(area.x, y, std::string_view(lines_).substr(begin, ends_[i] - begin), style, area.width);
    }
}

}  // namespace qw::tui
