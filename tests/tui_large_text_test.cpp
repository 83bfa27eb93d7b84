// Long texts in the terminal UI: the text area, which looks only at the clusters it draws and
// those around its cursor, against a plain model that segments every line whole on every key;
// the line index's marks against segmenting from the line's start; and the result laid out
// once per text and width against laying it out on every frame. The texts mix what makes
// segmentation and wrapping hard: wide characters, combining and spacing marks, emoji with
// modifiers and joiners, flags, Hangul jamo, prepended marks, tabs, invalid bytes and long
// words, in lines long enough to hold many marks.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "text.hpp"
#include "tui/line_index.hpp"
#include "tui/textarea.hpp"
#include "tui/unicode.hpp"
#include "tui/widgets.hpp"

using namespace qw::tui;

namespace {

// Pieces the random texts are made of; the last ones are rare.
const std::vector<std::string> kPieces = {
    "a", "b", "word", " ", " ", "  ", "你", "好", "e\u0301", "\u0301", "\u3000", "\t",
    "\xF0\x9F\x91\x8D",                   // thumbs up
    "\xF0\x9F\x8F\xBD",                   // skin-tone modifier
    "\u200D",                             // zero-width joiner
    "\xF0\x9F\x87\xA9", "\xF0\x9F\x87\xAA",  // regional indicators D, E
    "\u0915", "\u093F", "\u094D",         // Devanagari KA, vowel sign I, virama
    "\u1100", "\u1161", "\u11A8",         // Hangul jamo L, V, T
    "\u0600",                             // Arabic number sign (prepended)
    "\xFF", "\xE4\xBD",                   // an invalid byte, a cut-off sequence
    "\u00A0", "x\u20DD",
};

std::string random_text(std::mt19937& rng, size_t pieces, bool lines) {
    std::uniform_int_distribution<size_t> pick(0, kPieces.size() - 1);
    std::uniform_int_distribution<int> percent(0, 99);
    std::string t;
    for (size_t i = 0; i < pieces; ++i) {
        if (lines && percent(rng) == 0 && percent(rng) < 25) t += '\n';  // long lines: many marks
        // Mostly plain words and blanks, so that marks can be set.
        size_t p = percent(rng) < 60 ? static_cast<size_t>(percent(rng) % 5) : pick(rng);
        t += kPieces[p];
    }
    return t;
}

// The text area as it was before it learnt to look only at part of a line: every line
// segmented whole whenever it is needed.
struct Cl {
    size_t off, len;
    int width;
    bool tab, blank;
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

int cl_width(const Cl& c, int at) { return c.tab ? kTabWidth - at % kTabWidth : c.width; }

int display_col(const std::vector<Cl>& cl, int col) {
    int x = 0;
    for (int i = 0; i < col && i < static_cast<int>(cl.size()); ++i) x += cl_width(cl[static_cast<size_t>(i)], x);
    return x;
}

int col_at_display(const std::vector<Cl>& cl, int x) {
    int cx = 0;
    for (int i = 0; i < static_cast<int>(cl.size()); ++i) {
        int w = cl_width(cl[static_cast<size_t>(i)], cx);
        if (cx + w > x) return i;
        cx += w;
    }
    return static_cast<int>(cl.size());
}

int col_at_byte(std::string_view line, size_t b) {
    int n = 0;
    for (const Cl& c : clusters(line)) {
        if (c.off >= b) break;
        ++n;
    }
    return n;
}

struct Model {
    std::vector<std::string> lines;  // already free of controls other than tab
    TextPos cur;
    int top = 0, left = 0, want = -1;

    size_t byte_of(int col) {
        auto cl = clusters(lines[static_cast<size_t>(cur.row)]);
        return col < static_cast<int>(cl.size()) ? cl[static_cast<size_t>(col)].off : lines[static_cast<size_t>(cur.row)].size();
    }
    void insert_newline() {
        std::string& line = lines[static_cast<size_t>(cur.row)];
        size_t b = byte_of(cur.col);
        std::string tail = line.substr(b);
        line.erase(b);
        lines.insert(lines.begin() + cur.row + 1, tail);
        cur = TextPos{cur.row + 1, 0};
        want = -1;
    }
    // `text` is free of controls other than tab.
    void insert_str(const std::string& text) {
        want = -1;
        if (text.empty()) return;
        size_t b = byte_of(cur.col);
        std::string& line = lines[static_cast<size_t>(cur.row)];
        line.insert(b, text);
        cur.col = col_at_byte(line, b + text.size());
    }
    bool input(const KeyEvent& k) {
        if (k.ctrl()) return false;
        std::string& line = lines[static_cast<size_t>(cur.row)];
        const auto cl = clusters(line);
        const int n = static_cast<int>(cl.size());
        const int last = static_cast<int>(lines.size()) - 1;
        auto word_back = [&] {
            int c = cur.col;
            while (c > 0 && cl[static_cast<size_t>(c - 1)].blank) --c;
            while (c > 0 && !cl[static_cast<size_t>(c - 1)].blank) --c;
            return c;
        };
        auto word_fwd = [&] {
            int c = cur.col;
            while (c < n && cl[static_cast<size_t>(c)].blank) ++c;
            while (c < n && !cl[static_cast<size_t>(c)].blank) ++c;
            return c;
        };
        auto erase = [&](int from, int to) {
            size_t b0 = cl[static_cast<size_t>(from)].off;
            size_t b1 = to < n ? cl[static_cast<size_t>(to)].off : line.size();
            line.erase(b0, b1 - b0);
            cur.col = col_at_byte(line, b0);
        };
        bool vertical = false, done = true;
        switch (k.key) {
            case Key::Char: {
                if (k.alt()) return false;
                std::string s;
                qw::append_utf8(s, k.ch);
                insert_str(s);
                return true;
            }
            case Key::Enter: insert_newline(); return true;
            case Key::Tab:
                insert_str(std::string(static_cast<size_t>(kTabWidth - display_col(cl, cur.col) % kTabWidth), ' '));
                return true;
            case Key::Backspace:
                if (cur.col > 0) {
                    erase(k.alt() ? word_back() : cur.col - 1, cur.col);
                } else if (cur.row > 0) {
                    std::string tail = line;
                    lines.erase(lines.begin() + cur.row);
                    --cur.row;
                    std::string& prev = lines[static_cast<size_t>(cur.row)];
                    size_t b = prev.size();
                    prev += tail;
                    cur.col = col_at_byte(prev, b);
                } else {
                    done = false;
                }
                break;
            case Key::Delete:
                if (cur.col < n) {
                    erase(cur.col, k.alt() ? std::max(word_fwd(), cur.col + 1) : cur.col + 1);
                } else if (cur.row < last) {
                    size_t b = line.size();
                    line += lines[static_cast<size_t>(cur.row + 1)];
                    lines.erase(lines.begin() + cur.row + 1);
                    cur.col = col_at_byte(lines[static_cast<size_t>(cur.row)], b);
                } else {
                    done = false;
                }
                break;
            case Key::Left:
                if (cur.col > 0) cur.col = k.alt() ? word_back() : cur.col - 1;
                else if (cur.row > 0) cur = TextPos{cur.row - 1, static_cast<int>(clusters(lines[static_cast<size_t>(cur.row - 1)]).size())};
                else done = false;
                break;
            case Key::Right:
                if (cur.col < n) cur.col = k.alt() ? word_fwd() : cur.col + 1;
                else if (cur.row < last) cur = TextPos{cur.row + 1, 0};
                else done = false;
                break;
            case Key::Up:
            case Key::Down: {
                int to = cur.row + (k.key == Key::Up ? -1 : 1);
                if (to < 0 || to > last) {
                    done = false;
                    vertical = want >= 0;
                    break;
                }
                if (want < 0) want = display_col(cl, cur.col);
                cur = TextPos{to, col_at_display(clusters(lines[static_cast<size_t>(to)]), want)};
                vertical = true;
                break;
            }
            case Key::Home: cur.col = 0; break;
            case Key::End: cur.col = n; break;
            default: return false;
        }
        if (!vertical) want = -1;
        return done;
    }
    // The text alone, with the cursor cell reversed (no block, no placeholder).
    void render(Buffer& buf, Rect inner, Style style, Style cursor_style) {
        const auto cur_cl = clusters(lines[static_cast<size_t>(cur.row)]);
        const int cx = display_col(cur_cl, cur.col);
        if (cur.row < top) top = cur.row;
        if (cur.row >= top + inner.height) top = cur.row - inner.height + 1;
        top = std::min(top, std::max(0, static_cast<int>(lines.size()) - 1));
        if (cx < left) left = cx;
        if (cx >= left + inner.width) left = cx - inner.width + 1;
        for (int r = 0; r < inner.height; ++r) {
            int row = top + r;
            if (row >= static_cast<int>(lines.size())) break;
            const std::string& line = lines[static_cast<size_t>(row)];
            const int y = inner.y + r;
            int x = 0;
            for (const Cl& c : clusters(line)) {
                int w = cl_width(c, x);
                int sx = inner.x + x - left;
                if (x >= left && x + w <= left + inner.width) {
                    if (c.tab) {
                        for (int i = 0; i < w; ++i) buf.set_cell(sx + i, y, " ", 1, style);
                    } else if (w > 0) {
                        buf.set_cell(sx, y, std::string_view(line).substr(c.off, c.len), w, style);
                    }
                }
                x += w;
                if (x >= left + inner.width) break;
            }
            if (row == cur.row) {
                int w = cur.col < static_cast<int>(cur_cl.size())
                            ? std::max(1, cl_width(cur_cl[static_cast<size_t>(cur.col)], cx))
                            : 1;
                buf.patch_style(Rect{inner.x + cx - left, y, std::min(w, inner.width - (cx - left)), 1}, cursor_style);
            }
        }
    }
};

std::string describe(const KeyEvent& k) {
    std::string s = "key " + std::to_string(static_cast<int>(k.key)) + " mods " + std::to_string(k.mods);
    if (k.key == Key::Char) s += " ch U+" + std::to_string(static_cast<unsigned>(k.ch));
    return s;
}

}  // namespace

// Every boundary the index marks is one that segmenting from the line's start finds, with the
// same column and cluster count; and a walk from any mark gives the same clusters as one from
// the start.
TEST(TuiLineIndex, MarksAgreeWithSegmentingFromTheStart) {
    std::mt19937 rng(7);
    // Queries at random bytes of `line` through `index`, checked against the clusters from the
    // line's start.
    auto check = [&](LineIndex& index, const std::string& line, int round) {
        // One iterator over the whole line, as the plain model segments it.
        std::vector<LinePos> from_start{LinePos{}};
        int col = 0;
        for (const Cl& c : clusters(line)) {
            col += cl_width(c, col);
            from_start.push_back(LinePos{c.off + c.len, col, static_cast<int>(from_start.size())});
        }
        std::uniform_int_distribution<size_t> byte(0, line.size());
        int marks_seen = 0;
        for (int q = 0; q < 40; ++q) {
            size_t b = byte(rng);
            LinePos m = index.mark_at_byte(line, b);
            ASSERT_LE(m.byte, b);
            auto it = std::find_if(from_start.begin(), from_start.end(), [&](const LinePos& p) { return p.byte == m.byte; });
            ASSERT_NE(it, from_start.end()) << "mark at byte " << m.byte << " is no boundary (round " << round << ")";
            ASSERT_EQ(it->col, m.col);
            ASSERT_EQ(it->index, m.index);
            marks_seen += m.byte > 0;
            // Walking on from the mark meets the same boundaries up to the line's end.
            ClusterWalk on(line, m);
            for (LineCluster c; on.next(c);) {
                ++it;
                ASSERT_EQ(on.pos().byte, it->byte);
                ASSERT_EQ(on.pos().col, it->col) << "a tab's width depends on its column";
            }
            ASSERT_EQ(on.pos().index, from_start.back().index);
            // The first boundary at or after any byte.
            LinePos at = index.at_byte(line, b);
            auto want = std::find_if(from_start.begin(), from_start.end(), [&](const LinePos& p) { return p.byte >= b; });
            ASSERT_EQ(at.byte, want->byte);
            ASSERT_EQ(at.col, want->col);
            ASSERT_EQ(at.index, want->index);
            // By column and by cluster count: the last mark not past them (clusters of no width
            // share a column, so the mark by column may lie after `at`).
            LinePos by_col = index.mark_at_col(line, at.col);
            EXPECT_LE(by_col.col, at.col);
            EXPECT_TRUE(std::any_of(from_start.begin(), from_start.end(), [&](const LinePos& p) {
                return p.byte == by_col.byte && p.col == by_col.col && p.index == by_col.index;
            }));
            LinePos by_index = index.mark_at_index(line, at.index);
            EXPECT_LE(by_index.index, at.index);
            EXPECT_LE(by_index.byte, at.byte);
        }
        EXPECT_GT(marks_seen, 0) << "lines this long get marks";
    };
    for (int round = 0; round < 30; ++round) {
        std::string line = random_text(rng, 2000, false);
        LineIndex index(round % 3 == 0 ? 1 : round % 3 == 1 ? 5 : kMarkSpacing);
        check(index, line, round);
        // A change from a boundary on: the marks before it still hold for the new line.
        ClusterWalk walk(line, LinePos{});
        std::vector<size_t> bounds;
        for (LineCluster c; walk.next(c);) bounds.push_back(c.off);
        size_t cut = bounds[std::uniform_int_distribution<size_t>(0, bounds.size() - 1)(rng)];
        line = line.substr(0, cut) + random_text(rng, 1000, false);
        index.invalidate_from(cut);
        check(index, line, round);
    }
}

// A change right at a mark: the mark goes, since the code point after it changed (here a
// combining mark joins the cluster before it, so that the boundary is gone).
TEST(TuiLineIndex, ForgetsTheMarkWhereTheLineChanged) {
    std::string line(3000, 'a');
    LineIndex index;
    LinePos m = index.mark_at_byte(line, 2000);
    ASSERT_GT(m.byte, 0u);
    line.insert(m.byte, "\u0301");
    index.invalidate_from(m.byte);
    LinePos after = index.at_byte(line, m.byte);
    EXPECT_EQ(after.byte, m.byte + 2) << "the boundary moved past the mark";
    EXPECT_EQ(after.index, m.index);
    EXPECT_EQ(index.mark_at_byte(line, m.byte).byte < m.byte, true);
}

// Random editing of long multi-line texts, drawn in viewports of several sizes: the text, the
// cursor, whether a key was handled, and every cell drawn match the plain model.
TEST(TuiLineIndex, TextAreaMatchesTheWholeLineModel) {
    const Style text_style = Style::fg_only(Color::rgb(230, 233, 239));
    const Style cursor_style = Style{Color{}, false, true};
    const std::vector<KeyEvent> keys = {
        KeyEvent::of(Key::Left), KeyEvent::of(Key::Right), KeyEvent::of(Key::Left, kAlt), KeyEvent::of(Key::Right, kAlt),
        KeyEvent::of(Key::Up), KeyEvent::of(Key::Down), KeyEvent::of(Key::Home), KeyEvent::of(Key::End),
        KeyEvent::of(Key::Backspace), KeyEvent::of(Key::Backspace, kAlt), KeyEvent::of(Key::Delete),
        KeyEvent::of(Key::Delete, kAlt), KeyEvent::of(Key::Tab), KeyEvent::of(Key::Enter),
        KeyEvent::chr('a'), KeyEvent::chr(' '), KeyEvent::chr(U'你'), KeyEvent::chr(U'\u0301'), KeyEvent::chr(U'\u093F'),
        KeyEvent::chr(U'\u200D'), KeyEvent::chr(U'\U0001F1E9'), KeyEvent::chr(U'\U0001F3FD'), KeyEvent::chr(U'\u1161'),
        KeyEvent::chr(U'\u0600'), KeyEvent::chr(U'\u3000'),
    };
    const std::vector<Rect> views = {{0, 0, 1, 1}, {0, 0, 2, 3}, {0, 0, 7, 4}, {0, 0, 40, 6}, {0, 0, 80, 10}};
    // Marks at every cluster and every few bytes put edits and the cursor on them often.
    for (size_t spacing : {size_t{1}, size_t{7}, kMarkSpacing, kMarkSpacing}) {
        const unsigned seed = static_cast<unsigned>(spacing) + 1;
        std::mt19937 rng(seed);
        TextArea ta(spacing);
        ta.set_style(text_style);
        // Start from a known text: the model takes the same text, with controls dropped.
        ta.set_text(random_text(rng, 1500, true), TextPos{1 << 20, 1 << 20});
        Model m{ta.lines(), {}};
        m.cur.row = static_cast<int>(m.lines.size()) - 1;
        m.cur.col = static_cast<int>(clusters(m.lines.back()).size());
        ASSERT_EQ(ta.cursor(), m.cur);
        std::uniform_int_distribution<size_t> pick_key(0, keys.size() - 1);
        std::uniform_int_distribution<int> percent(0, 99);
        std::uniform_int_distribution<size_t> pick_view(0, views.size() - 1);
        Rect view = views[2];
        for (int step = 0; step < 900; ++step) {
            std::string what;
            int p = percent(rng);
            if (p < 4) {
                // A paste-like insertion of several pieces (controls other than tab dropped).
                std::string piece = random_text(rng, 1 + static_cast<size_t>(percent(rng)), false);
                ta.insert_str(piece);
                TextArea clean;
                clean.set_text(piece);
                m.insert_str(clean.lines()[0]);
                what = "insert_str";
            } else if (p < 6) {
                ta.insert_newline();
                m.insert_newline();
                what = "insert_newline";
            } else if (p < 8) {
                // Jump somewhere: set_text with a cursor keeps the view.
                std::string t = ta.text();
                TextPos pos{percent(rng) % static_cast<int>(m.lines.size()), percent(rng) * 30};
                ta.set_text(t, pos);
                m.cur.row = pos.row;
                m.cur.col = std::min(pos.col, static_cast<int>(clusters(m.lines[static_cast<size_t>(pos.row)]).size()));
                m.want = -1;
                what = "set_text";
            } else {
                KeyEvent k = keys[pick_key(rng)];
                what = describe(k);
                bool handled = ta.input(k);
                ASSERT_EQ(handled, m.input(k)) << what << " at step " << step << " (seed " << seed << ")";
            }
            ASSERT_EQ(ta.lines(), m.lines) << what << " at step " << step << " (seed " << seed << ")";
            ASSERT_EQ(ta.cursor(), m.cur) << what << " at step " << step << " (seed " << seed << ")";
            if (percent(rng) < 10) view = views[pick_view(rng)];
            Buffer got(view), want(view);
            ta.render(got, view);
            m.render(want, view, text_style, cursor_style);
            ASSERT_EQ(got.rows_text(), want.rows_text()) << what << " at step " << step << " (seed " << seed << ")";
            for (int y = 0; y < view.height; ++y)
                for (int x = 0; x < view.width; ++x)
                    ASSERT_TRUE(got.at(x, y) == want.at(x, y)) << "cell " << x << "," << y << " at step " << step;
        }
    }
}

// The result drawn through the kept layout, against laying it out on every frame: texts that
// change (also to one of the same length and back), widths and heights that change, scrolling
// past the end, both wrap modes and none.
TEST(TuiParagraphCache, DrawsWhatLayingOutEveryFrameDraws) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> percent(0, 99);
    ParagraphCache cache;
    std::string text = random_text(rng, 300, true);
    VersionedText shown;
    shown.set(text);
    const std::vector<int> widths = {1, 2, 3, 5, 9, 20, 78};
    const std::vector<Wrap> wraps = {Wrap::KeepIndent, Wrap::TrimIndent, Wrap::None};
    Rect area{2, 1, 20, 6};
    Wrap wrap = Wrap::KeepIndent;
    int scroll = 0;
    for (int step = 0; step < 600; ++step) {
        int p = percent(rng);
        if (p < 15) {
            text = random_text(rng, static_cast<size_t>(percent(rng) * 3), true);
            shown.set(text);
        } else if (p < 25 && !text.empty()) {
            // Same length, one byte changed: a blank becomes a letter or the other way round.
            size_t at = static_cast<size_t>(percent(rng)) * text.size() / 100;
            if (text[at] == ' ') text[at] = 'z';
            else if (text[at] == 'a' || text[at] == 'b') text[at] = ' ';
            shown.set(text);
        } else if (p < 40) {
            area.width = widths[static_cast<size_t>(percent(rng)) % widths.size()];
        } else if (p < 45) {
            area.height = 1 + percent(rng) % 12;
        } else if (p < 55) {
            wrap = wraps[static_cast<size_t>(percent(rng)) % wraps.size()];
        } else if (p < 75) {
            scroll = percent(rng) % 3 == 0 ? 0 : percent(rng);
        }
        const Style style = Style::fg_only(percent(rng) < 50 ? Color::rgb(242, 244, 248) : Color::rgb(125, 133, 148));
        Buffer got(Rect{0, 0, 80, 14}), want(Rect{0, 0, 80, 14});
        cache.render(got, area, shown, style, wrap, scroll);
        render_paragraph(want, area, Paragraph{text_from(text, style), {}, wrap, scroll});
        ASSERT_EQ(got.rows_text(), want.rows_text()) << "step " << step << " width " << area.width;
        for (int y = 0; y < 14; ++y)
            for (int x = 0; x < 80; ++x) ASSERT_TRUE(got.at(x, y) == want.at(x, y)) << "step " << step;
    }
}
