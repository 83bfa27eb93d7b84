// The cell buffer and the frame writer: wide characters kept whole, and the bytes written
// for a frame — only changed cells, and a terminal that replays them (a small model here,
// and tmux for real) ends up showing exactly the new frame.
#include <gtest/gtest.h>

#include <charconv>
#include <functional>
#include <random>

#include "tui/screen.hpp"
#include "tui/unicode.hpp"

using namespace qw::tui;

namespace {

constexpr Style kText = Style::fg_only(Color::rgb(230, 233, 239));
constexpr Style kAccent = Style{Color::rgb(124, 156, 255), true, false};

bool composite(std::string_view cluster) {
    char32_t cp = 0;
    return decode_utf8(cluster, 0, cp) < cluster.size();
}

// Columns by the sum of the code points' widths, as wcwidth-based terminals lay clusters out.
int code_point_sum(std::string_view cluster) {
    int w = 0;
    char32_t cp = 0;
    for (size_t pos = 0, n; pos < cluster.size() && (n = decode_utf8(cluster, pos, cp)) > 0; pos += n)
        w += codepoint_width(cp);
    return w;
}

// A terminal model that understands what the writer emits (CUP, SGR, ED 2, ECH and text) with
// auto-wrap off, and keeps a grid of symbols and styles; anything else, and a cluster sent
// with a joiner at its end, fails the test. `width_of` stands for a terminal that lays some
// clusters out in other columns than the program does (clipped at the right margin). With
// `covers`, a cluster of several code points is painted over all of its cells after whatever
// is written into them later, until its own cell is written or erased (as foot does).
struct Model {
    explicit Model(int w, int h, std::function<int(const Grapheme&)> width_of = {}, bool covers = false)
        : w(w), h(h), grid(static_cast<size_t>(w * h)), width_of(std::move(width_of)), covers(covers) {}
    int w, h;
    int cx = 0, cy = 0;
    Style cur;
    std::vector<Cell> grid;
    std::function<int(const Grapheme&)> width_of;
    bool covers;
    struct Cover {
        int x, y, width;
    };
    std::vector<Cover> painted;  // clusters painted over the cells after them

    Cell& at(int x, int y) { return grid[static_cast<size_t>(y * w + x)]; }
    // What the cell shows: a continuation of a cluster painted over it, else its own symbol.
    std::string seen(int x, int y) {
        for (const Cover& c : painted)
            if (c.y == y && x > c.x && x < c.x + c.width) return "";
        return at(x, y).symbol;
    }
    // Cells x0..x1-1 of row y written or erased: clusters whose own cell is among them are gone.
    void replaced(int x0, int x1, int y) {
        std::erase_if(painted, [&](const Cover& c) { return c.y == y && c.x >= x0 && c.x < x1; });
    }

    static std::vector<int> numbers(std::string_view p) {
        std::vector<int> v;
        size_t s = 0;
        while (s <= p.size()) {
            size_t e = p.find(';', s);
            if (e == std::string_view::npos) e = p.size();
            int n = 0;
            std::from_chars(p.data() + s, p.data() + e, n);
            v.push_back(n);
            s = e + 1;
        }
        return v;
    }

    void sgr(std::string_view p) {
        auto v = numbers(p);
        for (size_t i = 0; i < v.size(); ++i) {
            switch (v[i]) {
                case 0: cur = Style{}; break;
                case 1: cur.bold = true; break;
                case 7: cur.reversed = true; break;
                case 38:
                    ASSERT_EQ(v.at(i + 1), 2);
                    cur.fg = Color::rgb(static_cast<uint8_t>(v.at(i + 2)), static_cast<uint8_t>(v.at(i + 3)),
                                        static_cast<uint8_t>(v.at(i + 4)));
                    i += 4;
                    break;
                default:
                    if (v[i] >= 30 && v[i] <= 37) cur.fg = Color::ansi(static_cast<uint8_t>(v[i] - 30));
                    else if (v[i] >= 90 && v[i] <= 97) cur.fg = Color::ansi(static_cast<uint8_t>(v[i] - 90 + 8));
                    else FAIL() << "unexpected SGR " << v[i];
            }
        }
    }

    void play(std::string_view s) {
        size_t i = 0;
        while (i < s.size()) {
            if (s[i] == '\x1b') {
                ASSERT_EQ(s.at(i + 1), '[');
                size_t j = i + 2;
                while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E)) ++j;
                ASSERT_LT(j, s.size());
                std::string_view p = s.substr(i + 2, j - i - 2);
                if (s[j] == 'H') {
                    auto v = numbers(p);
                    cy = v.at(0) - 1;
                    cx = v.at(1) - 1;
                } else if (s[j] == 'm') {
                    sgr(p);
                } else if (s[j] == 'J') {
                    ASSERT_EQ(p, "2");
                    for (auto& c : grid) c = Cell{};
                    painted.clear();
                } else if (s[j] == 'X') {
                    int n = numbers(p).at(0);
                    ASSERT_GE(n, 1);
                    for (int x = cx; x < std::min(w, cx + n); ++x) at(x, cy) = Cell{};
                    replaced(cx, cx + n, cy);
                } else {
                    FAIL() << "unexpected sequence " << s.substr(i, j - i + 1);
                }
                i = j + 1;
                continue;
            }
            ASSERT_GE(static_cast<unsigned char>(s[i]), 0x20) << "control byte written";
            GraphemeIter it(s.substr(i));
            Grapheme g;
            it.next(g);
            ASSERT_FALSE(g.bytes.ends_with("\u200D")) << "a cluster sent with a dangling joiner";
            const int gw = width_of ? width_of(g) : g.width;
            ASSERT_TRUE(cx >= 0 && cy >= 0 && cy < h && (cx + gw <= w || (width_of && cx < w)))
                << "write outside the screen";
            at(cx, cy) = Cell{std::string(g.bytes), cur};
            for (int i = 1; i < gw && cx + i < w; ++i) at(cx + i, cy) = Cell{"", cur};
            replaced(cx, cx + std::max(1, gw), cy);
            if (covers && gw > 1 && composite(g.bytes)) painted.push_back(Cover{cx, cy, gw});
            cx += gw;
            i += it.offset();
        }
    }

    void expect_shows(const Buffer& b) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const Cell& want = b.at(x, y);
                const Cell& got = at(x, y);
                EXPECT_EQ(got.symbol, want.symbol) << "at " << x << "," << y;
                if (want.symbol != " ") {
                    EXPECT_TRUE(got.style == want.style) << "style at " << x << "," << y;
                }
            }
    }
};

}  // namespace

TEST(TuiBuffer, WideCharactersStayWholeAtEdgesAndWhenOverwritten) {
    struct Case {
        const char* name;
        int x;
        std::string text;
        int max_width;
        std::string want_row;  // the 6-column row as text
        int want_end;
    };
    const std::vector<Case> cases = {
        {"fits", 0, "ab", 6, "ab    ", 2},
        {"CJK takes two columns", 0, "你好", 6, "你好  ", 4},
        {"wide char at the right edge", 3, "a你好", 6, "   a你", 6},
        {"wide char not split at the right edge", 3, "ab你", 6, "   ab ", 5},
        {"wide char not split at max width", 0, "a你", 2, "a     ", 1},
        {"combining mark joins its base", 0, "e\xCC\x81x", 6, "e\xCC\x81x    ", 2},
        {"lone combining mark takes no cell", 0, "\xCC\x81z", 6, "z     ", 1},
        {"zero-width space takes no cell", 0, "a\xE2\x80\x8B" "b", 6, "ab    ", 2},
        {"emoji two columns", 0, "\xF0\x9F\x98\x80!", 6, "\xF0\x9F\x98\x80!   ", 3},
        {"controls dropped", 0, "a\x1b[1mb\x07\tc", 6, "a[1mbc", 6},
    };
    for (const auto& c : cases) {
        Buffer b(Rect{0, 0, 6, 1});
        int end = b.set_string(c.x, 0, c.text, {}, c.max_width);
        EXPECT_EQ(b.rows_text()[0], c.want_row) << c.name;
        EXPECT_EQ(end, c.want_end) << c.name;
    }

    // Overwriting one half of a wide character blanks the other half.
    Buffer b(Rect{0, 0, 6, 1});
    b.set_string(0, 0, "你好", {}, 6);
    b.set_string(1, 0, "x", {}, 1);
    EXPECT_EQ(b.rows_text()[0], " x好  ");
    b.set_string(2, 0, "y", {}, 1);
    EXPECT_EQ(b.rows_text()[0], " xy   ");
}

TEST(TuiFrameWriter, OneCharacterEditWritesOnlyThatCell) {
    Buffer prev(Rect{0, 0, 80, 24});
    prev.set_string(0, 0, " Quillwing ", kAccent, 80);
    for (int y = 2; y < 20; ++y) prev.set_string(1, y, "some text that stays the same on every row", kText, 78);
    Buffer next = prev;
    next.set_string(10, 5, "X", kText, 1);

    std::string out;
    write_frame_diff(prev, next, out);
    EXPECT_EQ(out, "\x1b[6;11H\x1b[38;2;230;233;239mX\x1b[0m");
    EXPECT_LT(out.size(), 64u);

    // Nothing changed: nothing written.
    out.clear();
    write_frame_diff(next, next, out);
    EXPECT_EQ(out, "");
}

TEST(TuiFrameWriter, NeighbouringCellsShareOneCursorMoveAndOnlyAddedAttributes) {
    Buffer prev(Rect{0, 0, 10, 2});
    Buffer next = prev;
    next.set_string(2, 1, "ab", kText, 2);
    next.set_cell(4, 1, " ", 1, kText.patch(Style{Color{}, false, true}));  // a reversed cursor cell
    std::string out;
    write_frame_diff(prev, next, out);
    EXPECT_EQ(out, "\x1b[2;3H\x1b[38;2;230;233;239mab\x1b[7m \x1b[0m");
}

TEST(TuiFrameWriter, ReplayedDiffsShowEachFrame) {
    // Random frames of narrow, wide and combined characters in a few styles: whatever the
    // previous frame held, the diff brings a terminal showing it to the next one.
    const std::vector<std::string> glyphs = {"a", "b", " ", "你", "好", "e\xCC\x81", "\xF0\x9F\x98\x80", "─", "x",
                                             "हि", "न्", "\U0001F44D\U0001F3FD"};
    const std::vector<Style> styles = {Style{}, kText, kAccent, Style::fg_only(kWhite),
                                       Style{Color::rgb(1, 2, 3), false, true}};
    std::mt19937 rng(12345);
    const int w = 12, h = 4;
    Model term(w, h);
    Buffer shown(Rect{0, 0, w, h});
    for (int frame = 0; frame < 400; ++frame) {
        Buffer next = (frame % 3 == 0) ? Buffer(Rect{0, 0, w, h}) : shown;
        int edits = 1 + static_cast<int>(rng() % 12);
        for (int e = 0; e < edits; ++e) {
            const std::string& g = glyphs[rng() % glyphs.size()];
            next.set_string(static_cast<int>(rng() % w), static_cast<int>(rng() % h), g, styles[rng() % styles.size()], 4);
        }
        std::string out;
        write_frame_diff(shown, next, out);
        term.play(out);
        term.expect_shows(next);
        EXPECT_TRUE(term.cur == Style{}) << "style left set after a frame";
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "frame " << frame;
            return;
        }
        shown = std::move(next);
    }
}

TEST(TuiFrameWriter, ClustersOfSeveralCodePointsGoOntoErasedCellsWithTheCursorPlacedAfter) {
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"Devanagari", "हिन्दी!", "\x1b[1;1H\x1b[2Xहि\x1b[1;3H\x1b[1Xन्\x1b[1;4H\x1b[2Xदी\x1b[1;6H!"},
        {"combining Latin", "e\u0301e", "\x1b[1;1H\x1b[1Xe\u0301\x1b[1;2He"},
        {"emoji with a modifier", "\U0001F44D\U0001F3FDx", "\x1b[1;1H\x1b[4X\U0001F44D\U0001F3FD\x1b[1;5Hx"},
        {"single code points need no move", "你好é\U0001F44Dx", "\x1b[1;1H你好é\U0001F44Dx"},
    };
    for (const auto& c : cases) {
        Buffer prev(Rect{0, 0, 12, 1});
        Buffer next = prev;
        next.set_string(0, 0, c.text, {}, 12);
        std::string out;
        write_frame_diff(prev, next, out);
        EXPECT_EQ(out, c.want) << c.name;
    }
}

namespace {

// Terminals that lay every cluster of several code points out narrower (one column, as tmux
// does with ❤️) or wider (every code point on its own, pictographs in two) than the program
// counts, and foot by default: the sum of the code points' widths, the cluster painted over
// every cell it covers after anything written there.
struct Disagreeing {
    const char* name;
    std::function<int(const Grapheme&)> width_of;
    bool covers;
};
const std::vector<Disagreeing> kDisagreeing = {
    {"narrower", [](const Grapheme& g) { return composite(g.bytes) ? 1 : g.width; }, false},
    {"wider", [](const Grapheme& g) { return composite(g.bytes) ? widest_cluster_width(g.bytes) : g.width; }, false},
    {"foot", [](const Grapheme& g) { return composite(g.bytes) ? code_point_sum(g.bytes) : g.width; }, true},
};

// What such a terminal must show for `b`: every cell outside the clusters of several code
// points exactly; the cells of such a cluster blank or (part of) that cluster, never an old
// cell. False (with a failure naming the cell) when it does not.
bool shows_no_old_cell(Model& term, const Buffer& b, const std::string& name) {
    for (int y = 0; y < term.h; ++y) {
        std::string_view owner;  // the cluster of several code points covering this cell
        for (int x = 0; x < term.w; ++x) {
            const Cell& want = b.at(x, y);
            if (!want.is_continuation()) owner = composite(want.symbol) ? std::string_view(want.symbol) : "";
            const std::string got = term.seen(x, y);
            if (owner.empty()) {
                if (got == want.symbol) continue;
            } else if (got == " " || got.empty() || owner.starts_with(got)) {
                continue;
            }
            ADD_FAILURE() << name << ": at " << x << "," << y << " shows \"" << got << "\" for \"" << want.symbol
                          << "\"";
            return false;
        }
    }
    return true;
}

}  // namespace

TEST(TuiFrameWriter, ATerminalDisagreeingAboutAClusterShowsNoOldCellAndKeepsTheBorders) {
    // Bordered rows of text, then the same rows with clusters typed in where as many other
    // characters stood, some in the middle, some ending at the right border: the text after
    // them is unchanged, so only what the writer does about the clusters keeps the old cells
    // away, and only the columns counted for them keep foot from painting over that text.
    const int w = 24, h = 6;
    const Style border = Style::fg_only(Color::rgb(74, 81, 96));
    const std::string heart = "\u2764\uFE0F", technologist = "\U0001F469\U0001F3FD\u200D\U0001F4BB",
                      thumbs = "\U0001F44D\U0001F3FD", family = "\U0001F468\u200D\U0001F469\u200D\U0001F467",
                      couple = "\U0001F469\u200D\u2764\uFE0F\u200D\U0001F468",
                      handshake = "\U0001F9D1\U0001F3FD\u200D\U0001F91D\u200D\U0001F9D1\U0001F3FB";
    auto frame = [&](bool clusters) {
        auto c = [&](const std::string& cluster, const char* stand_in) { return clusters ? cluster : stand_in; };
        Buffer b(Rect{0, 0, w, h});
        for (int y = 0; y < h; ++y) {
            b.set_cell(0, y, "│", 1, border);
            b.set_cell(w - 1, y, "│", 1, border);
        }
        b.set_string(1, 0, c("हिन्दी", "abcde") + " text after", kText, w - 2);
        b.set_string(1, 1, c(heart, "ab") + c(technologist, "cdefgh") + c("e\u0301", "f") + " text after", kText, w - 2);
        b.set_string(1, 2, c(thumbs, "abcd") + "!" + c("\u0E19\u0E49\u0E33", "xy") + " text after", kText, w - 2);
        b.set_string(1, 3, "ab" + std::string(14, '-') + c(family, "cdefgh"), kText, w - 2);
        b.set_string(1, 4, "a" + c(couple, "bcdefg") + "h" + c(handshake, "0123456789") + "ijkl", kText, w - 2);
        b.set_string(1, 5, "ab" + std::string(10, '-') + c(handshake, "0123456789"), kText, w - 2);
        return b;
    };
    for (const auto& [name, width_of, covers] : kDisagreeing) {
        Buffer first = frame(false), second = frame(true);
        Model term(w, h, width_of, covers);
        std::string out;
        write_frame_diff(Buffer(first.area()), first, out);
        write_frame_diff(first, second, out);
        term.play(out);
        shows_no_old_cell(term, second, name);
    }
}

TEST(TuiFrameWriter, RandomFramesOnADisagreeingTerminalShowNoOldCell) {
    // Letters, wide characters and emoji sequences (some typed halfway: a joiner at the end)
    // at random places: whatever the terminal made of the frames before, the cells outside
    // the clusters show the new frame and the clusters' own cells hold nothing older.
    const std::vector<std::string> glyphs = {
        "a", "b", " ", "你", "\u2764\uFE0F", "\u2764", "\U0001F469\U0001F3FD\u200D\U0001F4BB",
        "\U0001F469\U0001F3FD\u200D", "\U0001F468\u200D\U0001F469\u200D\U0001F467", "\U0001F468\u200D",
        "\U0001F44D\U0001F3FD", "\U0001F1E9\U0001F1EA", "e\u0301", "हि"};
    std::mt19937 rng(2024);
    const int w = 14, h = 3;
    for (const auto& [name, width_of, covers] : kDisagreeing) {
        Model term(w, h, width_of, covers);
        Buffer shown(Rect{0, 0, w, h});
        for (int frame = 0; frame < 300; ++frame) {
            Buffer next = shown;
            for (int e = 0, edits = 1 + static_cast<int>(rng() % 8); e < edits; ++e)
                next.set_string(static_cast<int>(rng() % w), static_cast<int>(rng() % h), glyphs[rng() % glyphs.size()],
                                kText, 4);
            std::string out;
            write_frame_diff(shown, next, out);
            term.play(out);
            if (::testing::Test::HasFailure() || !shows_no_old_cell(term, next, name)) {
                ADD_FAILURE() << name << ": frame " << frame;
                return;
            }
            shown = std::move(next);
        }
    }
}

TEST(TuiFrameWriter, CellsAWiderTerminalMayCoverAreWrittenAgainAndJoinersWaitForTheirCodePoint) {
    struct Case {
        const char* name;
        std::string before, after;  // one row of 10 cells each
        std::string want;
    };
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // foot, xterm: 6; tmux: 2
    const std::string technologist = "\U0001F469\U0001F3FD\u200D\U0001F4BB";  // foot, xterm: 6; tmux: 4
    const std::string de = "\U0001F1E9\U0001F1EA", fr = "\U0001F1EB\U0001F1F7";  // letters drawn apart: 4
    const std::vector<Case> cases = {
        {"a ZWJ sequence erased across its widest layout", "", technologist + "|abc",
         "\x1b[1;1H\x1b[6X" + technologist + "\x1b[1;7H|abc"},
        {"one ending at the border, which no layout covers", "|abcdefgh|", "|ab" + family + "|",
         "\x1b[1;4H\x1b[6X" + family},
        {"the cells a wider layout covers, up to its widest", fr + "abcdefgh", de + "abcdefgh",
         "\x1b[1;1H\x1b[2X" + de + "\x1b[1;3Hab"},
        {"clipped at the right border, which is written again", "|xxxxxxab|", "|xxxxxx" + de + "|",
         "\x1b[1;8H\x1b[2X" + de + "\x1b[1;10H|"},
        {"a cluster after a cluster extends the range", "----abcdef", de + fr + "abcdef",
         "\x1b[1;1H\x1b[2X" + de + "\x1b[1;3H\x1b[2X" + fr + "\x1b[1;5Hab"},
        {"none after a heart, a flag's two letters drawn apart", "----------", "\u2764\uFE0Fab\U0001F1E9\U0001F1EA---",
         "\x1b[1;1H\x1b[2X\u2764\uFE0F\x1b[1;3Hab\x1b[2X\U0001F1E9\U0001F1EA\x1b[1;7H--\x1b[1;10H "},
        {"typed halfway: the joiner waits", "", "\U0001F469\U0001F3FD\u200Dx",
         "\x1b[1;1H\x1b[4X\U0001F469\U0001F3FD\x1b[1;5Hx"},
        {"the joiner after one code point", "", "\U0001F468\u200Dx", "\x1b[1;1H\x1b[2X\U0001F468\x1b[1;3Hx"},
    };
    for (const auto& c : cases) {
        Buffer prev(Rect{0, 0, 10, 1});
        prev.set_string(0, 0, c.before, {}, 10);
        Buffer next(Rect{0, 0, 10, 1});
        next.set_string(0, 0, c.after, {}, 10);
        std::string out;
        write_frame_diff(prev, next, out);
        EXPECT_EQ(out, c.want) << c.name;
    }

    // A cell that holds nothing but a joiner is written as a blank.
    Buffer prev(Rect{0, 0, 3, 1});
    Buffer next = prev;
    next.set_cell(1, 0, "\u200D", 1, {});
    next.set_cell(2, 0, "z", 1, {});
    std::string out;
    write_frame_diff(prev, next, out);
    EXPECT_EQ(out, "\x1b[1;2H z");
}

TEST(TuiFrameWriter, ResizedFrameIsWrittenWhole) {
    Buffer prev(Rect{0, 0, 4, 1});
    prev.set_string(0, 0, "abcd", {}, 4);
    Buffer next(Rect{0, 0, 5, 2});
    next.set_string(0, 1, "abcd", {}, 4);
    std::string out;
    write_frame_diff(prev, next, out);
    Model term(5, 2);
    term.play(out);
    term.expect_shows(next);
}
