// Layout splitting, word wrap, paragraphs and blocks as tables of cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/layout.hpp"
#include "tui/widgets.hpp"

using namespace qw::tui;

namespace {

using C = Constraint;

// Takes each piece's extent along the split direction: heights when vertical, widths when
// horizontal. This lets one expected vector check both directions.
std::vector<int> sizes(const std::vector<Rect>& rs, Direction d) {
    std::vector<int> v;
    for (const Rect& r : rs) v.push_back(d == Direction::Vertical ? r.height : r.width);
    return v;
}

// Joins each line's span texts and drops their styles, so wrapped output can be compared as plain
// strings.
std::vector<std::string> plain(const std::vector<Line>& lines) {
    std::vector<std::string> v;
    for (const Line& l : lines) {
        std::string s;
        for (const Span& sp : l.spans) s += sp.text;
        v.push_back(s);
    }
    return v;
}

}  // namespace

// Each case runs once per direction. For example, at 24 rows the three lengths take 1+1+2=4 and
// the min(3) piece gets the remaining 20. At 40 columns, min(10) keeps its 10 and length(34)
// shrinks to the 30 left.
TEST(TuiLayout, SplitsByLengthMinimumAndPercentage) {
    struct Case {
        const char* name;
        int total;
        std::vector<Constraint> cs;
        std::vector<int> want;
    };
    // Percentages round to the nearest cell. For 21, 40% gives 8.4 and rounds to 8, while 60%
    // gives 12.6 and rounds to 13. For 17 they give 6.8 and 10.2, which become 7 and 10. For 1
    // they become 0 and 1, so the pieces still sum to the total.
    const std::vector<Case> cases = {
        {"screen rows at 24", 24, {C::length(1), C::length(1), C::min(3), C::length(2)}, {1, 1, 20, 2}},
        {"screen rows at 7: all fit exactly", 7, {C::length(1), C::length(1), C::min(3), C::length(2)}, {1, 1, 3, 2}},
        {"screen rows at 5: lengths give way before minimums, last first", 5,
         {C::length(1), C::length(1), C::min(3), C::length(2)}, {1, 1, 3, 0}},
        {"screen rows at 2", 2, {C::length(1), C::length(1), C::min(3), C::length(2)}, {0, 0, 2, 0}},
        {"header columns at 80", 80, {C::min(10), C::length(34)}, {46, 34}},
        {"header columns at 40: the minimum holds", 40, {C::min(10), C::length(34)}, {10, 30}},
        {"language columns at 80", 80, {C::min(20), C::length(26)}, {54, 26}},
        {"body 40/60 of 20", 20, {C::percentage(40), C::percentage(60)}, {8, 12}},
        {"body 40/60 of 21 rounds to the nearest", 21, {C::percentage(40), C::percentage(60)}, {8, 13}},
        {"body 40/60 of 17", 17, {C::percentage(40), C::percentage(60)}, {7, 10}},
        {"body 40/60 of 1", 1, {C::percentage(40), C::percentage(60)}, {0, 1}},
        {"settings body of 20", 20, {C::min(9), C::length(4)}, {16, 4}},
        {"settings body of 11", 11, {C::min(9), C::length(4)}, {9, 2}},
        {"two minimums share the rest, the first takes the odd cell", 11, {C::min(1), C::min(2)}, {5, 6}},
        {"lengths only: the last takes the rest", 10, {C::length(2), C::length(3)}, {2, 8}},
        {"empty area", 0, {C::length(1), C::min(3)}, {0, 0}},
    };
    for (const auto& c : cases) {
        for (Direction d : {Direction::Vertical, Direction::Horizontal}) {
            // The origin is offset to (3,2) and the other dimension is fixed at 7. This checks
            // that pieces start at the area's origin rather than at zero, and keep the full cross
            // size.
            Rect area = d == Direction::Vertical ? Rect{3, 2, 7, c.total} : Rect{3, 2, c.total, 7};
            auto rs = split(area, d, c.cs);
            EXPECT_EQ(sizes(rs, d), c.want) << c.name;
            // The pieces lie side by side and cover the area, with no margins.
            int pos = d == Direction::Vertical ? area.y : area.x;
            // Each piece must begin exactly where the previous one ended.
            for (const Rect& r : rs) {
                EXPECT_EQ(d == Direction::Vertical ? r.y : r.x, pos) << c.name;
                EXPECT_EQ(d == Direction::Vertical ? r.width : r.height, 7) << c.name;
                pos += d == Direction::Vertical ? r.height : r.width;
            }
            // After the last piece the running position must reach origin plus total, so the sizes
            // cover the area with no gap or overlap, even when some sizes are 0.
            EXPECT_EQ(pos, (d == Direction::Vertical ? area.y : area.x) + c.total) << c.name;
        }
    }
}

TEST(TuiWrap, BreaksAtWordsKeepsOrTrimsIndentAndNeverSplitsWideCharacters) {
    struct Case {
        const char* name;
        std::string text;
        int width;
        Wrap wrap;
        std::vector<std::string> want;
    };
    // These are short aliases that keep the case table on one line per case.
    const auto K = Wrap::KeepIndent;
    const auto T = Wrap::TrimIndent;
    // Example "a bb ccc dddd e" at width 6. "a bb" is 4 columns, and adding " ccc" would make 8,
    // so the line breaks there. "ccc" plus " dddd" would also be 8. "dddd e" is exactly 6 and
    // fits.
    const std::vector<Case> cases = {
        {"fits", "hello world", 20, K, {"hello world"}},
        {"breaks at the space, which is dropped", "hello world", 8, K, {"hello", "world"}},
        {"exact fit", "hello world", 11, K, {"hello world"}},
        {"several words per line", "a bb ccc dddd e", 6, K, {"a bb", "ccc", "dddd e"}},
        {"explicit line breaks and empty lines stay", "one\n\ntwo", 10, K, {"one", "", "two"}},
        {"long word broken between characters", "abcdefghij", 4, K, {"abcd", "efgh", "ij"}},
        {"long word starts on a line of its own", "go abcdefghij", 4, K, {"go", "abcd", "efgh", "ij"}},
        {"leading blanks kept", "  indented text", 10, K, {"  indented", "text"}},
        {"leading blanks trimmed", "  indented text", 10, T, {"indented", "text"}},
        {"blank run at a break dropped", "ab     cd", 4, K, {"ab", "cd"}},
        {"blanks-only line kept up to the width", "      ", 4, K, {"    "}},
        {"blanks-only line trimmed", "      ", 4, T, {""}},
        {"each explicit line keeps its own indent", "a\n  b c", 3, K, {"a", "  b", "c"}},
        {"CJK breaks between characters", "你好世界", 5, K, {"你好", "世界"}},
        {"CJK after a word on the same line", "ok 你好世界", 7, K, {"ok 你好", "世界"}},
        {"CJK at an odd width never splits", "你好", 3, K, {"你", "好"}},
        {"wide character wider than the line dropped", "你a", 1, K, {"a"}},
        {"mixed narrow run and CJK", "API接口文档", 6, K, {"API接", "口文档"}},
        {"combining marks stay with their base", "e\xCC\x81" "e\xCC\x81" "e\xCC\x81" "e\xCC\x81", 2, K,
         {"e\xCC\x81" "e\xCC\x81", "e\xCC\x81" "e\xCC\x81"}},
        {"emoji two columns", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 5, K,
         {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}},
        {"words wide through their marks break only at blanks", "हिन्दी हिन्दी", 8, K, {"हिन्दी", "हिन्दी"}},
        {"four-column emoji break between them", "\U0001F44D\U0001F3FD\U0001F44D\U0001F3FD", 5, K,
         {"\U0001F44D\U0001F3FD", "\U0001F44D\U0001F3FD"}},
        {"ideographic space is a break", "你好\xE3\x80\x80世界", 4, K, {"你好", "世界"}},
        {"no-break space is no break", "size 10\u00A0km", 8, K, {"size", "10\u00A0km"}},
        {"word joined by no-break spaces broken only when wider than the line", "a 1\u00A02\u00A03", 4, K,
         {"a", "1\u00A02\u00A0", "3"}},
        {"tab counts as a blank", "a\tb", 10, K, {"a b"}},
        {"no wrap leaves lines alone", "hello world", 4, Wrap::None, {"hello world"}},
    };
    // Each case builds text with text_from, wraps it at the case's width and mode, and compares
    // the flattened lines.
    for (const auto& c : cases) EXPECT_EQ(plain(wrap_text(text_from(c.text), c.width, c.wrap)), c.want) << c.name;
}

TEST(TuiWrap, KeepsSpanStyles) {
    const Style a = Style::fg_only(Color::rgb(1, 2, 3));
    const Style b = Style::fg_only(Color::rgb(4, 5, 6));
    // The break at width 6 falls inside the first span and again at the span boundary. Each
    // resulting piece must keep the style of the span it came from.
    Text t{Line(std::vector<Span>{{"red words", a}, {" blue", b}})};
    auto lines = wrap_text(t, 6, Wrap::KeepIndent);
    ASSERT_EQ(plain(lines), (std::vector<std::string>{"red", "words", "blue"}));
    // The at(0) call throws if a wrapped line has no spans, so a missing span fails the test
    // instead of reading out of range.
    EXPECT_TRUE(lines[1].spans.at(0).style == a);
    EXPECT_TRUE(lines[2].spans.at(0).style == b);
}

TEST(TuiParagraph, ScrollsAlignsAndClips) {
    struct Case {
        const char* name;
        // In each case the last field is the number of wrapped lines skipped, judging by the case
        // names. For "aa bb cc dd ee" at width 6, the wrapped lines are "aa bb", "cc dd" and "ee".
        // Skipping one shows the last two.
        Paragraph p;
        std::vector<std::string> want;  // 6x3 area inside an 8x4 buffer, drawn at (1,1)
    };
    const std::vector<Case> cases = {
        {"wrapped and scrolled by one", Paragraph{text_from("aa bb cc dd ee"), {}, Wrap::KeepIndent, 1},
         {"        ", " cc dd  ", " ee     ", "        "}},
        {"scrolled past the end is empty", Paragraph{text_from("aa bb"), {}, Wrap::KeepIndent, 7},
         {"        ", "        ", "        ", "        "}},
        {"unwrapped lines cut at the edge", Paragraph{text_from("abcdefgh\nxy"), {}, Wrap::None, 0},
         {"        ", " abcdef ", " xy     ", "        "}},
        {"right aligned", Paragraph{Text{Line("ab").aligned(Align::Right)}, {}, Wrap::None, 0},
         {"        ", "     ab ", "        ", "        "}},
        {"wide char not split at the paragraph's edge", Paragraph{text_from("abcde你"), {}, Wrap::None, 0},
         {"        ", " abcde  ", "        ", "        "}},
    };
    for (const auto& c : cases) {
        // The buffer is one cell larger than the paragraph on every side. The blank outer ring
        // shows nothing is drawn outside the given area.
        Buffer buf(Rect{0, 0, 8, 4});
        render_paragraph(buf, Rect{1, 1, 6, 3}, c.p);
        // In the wide-character case, "abcde" fills 5 of the 6 columns. 你 needs 2, so it is left
        // out and the sixth column stays blank.
        EXPECT_EQ(buf.rows_text(), c.want) << c.name;
    }
}

TEST(TuiBlock, RoundedBordersWithTitle) {
    Buffer buf(Rect{0, 0, 10, 4});
    const Style border = Style::fg_only(Color::rgb(74, 81, 96));
    const Style accent = Style::fg_only(Color::rgb(124, 156, 255));
    // The returned inner rect is the area less one cell on each side: 10x4 at origin gives
    // {1,1,8,2}.
    Rect inner = render_block(buf, Rect{0, 0, 10, 4}, Block{Line(" Source ", accent), border});
    EXPECT_EQ(inner, (Rect{1, 1, 8, 2}));
    EXPECT_EQ(buf.rows_text(), (std::vector<std::string>{"╭ Source ╮", "│        │", "│        │", "╰────────╯"}));
    // The corner cell carries the border style, while x=2 holds the title's "S" in the accent
    // style. So the title keeps its own style over the border.
    EXPECT_TRUE(buf.at(0, 0).style == border);
    EXPECT_TRUE(buf.at(2, 0).style == accent);

    // A title longer than the border is cut before the corner, a wide character whole.
    Buffer small(Rect{0, 0, 6, 3});
    // A width of 6 leaves columns 1–4 for the title. The leading blank takes column 1 and 结 takes
    // 2–3. The next 结 needs columns 4–5, but 5 is the corner, so it is dropped and column 4 falls
    // back to the border line.
    render_block(small, Rect{0, 0, 6, 3}, Block{Line(" 结果结果 "), border});
    EXPECT_EQ(small.rows_text()[0], "╭ 结─╮");
}
