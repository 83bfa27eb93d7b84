// The text area: editing keys as a table of (text with cursor, key) → (text with cursor),
// where "|" marks the cursor; its drawing: placeholder, cursor cell, viewport; and the memory
// many deleted lines leave held.
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "tui/textarea.hpp"
#include "tui/unicode.hpp"

using namespace qw::tui;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// Bytes the heap has handed out and not taken back; a sanitizer build counts its own heap.
long heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return static_cast<long>(__sanitizer_get_current_allocated_bytes());
#else
    struct mallinfo2 m = ::mallinfo2();
    return static_cast<long>(m.uordblks + m.hblkhd);
#endif
}

// "ab|c\nd" → text "abc\nd" with the cursor before "c".
TextArea parse(std::string_view marked) {
    size_t bar = marked.find('|');
    std::string text = std::string(marked.substr(0, bar)) + std::string(marked.substr(bar + 1));
    std::string before(marked.substr(0, bar));
    size_t nl = before.rfind('\n');
    int row = 0;
    for (char c : before) row += c == '\n';
    std::string_view line = nl == std::string::npos ? std::string_view(before) : std::string_view(before).substr(nl + 1);
    int col = 0;
    GraphemeIter it(line);
    Grapheme g;
    while (it.next(g)) ++col;
    TextArea ta;
    ta.set_text(text, TextPos{row, col});
    return ta;
}

std::string marked(const TextArea& ta) {
    std::string out;
    const std::vector<std::string> lines = ta.lines();
    for (size_t r = 0; r < lines.size(); ++r) {
        if (r) out += '\n';
        const std::string& line = lines[r];
        if (static_cast<int>(r) != ta.cursor().row) {
            out += line;
            continue;
        }
        GraphemeIter it(line);
        Grapheme g;
        int col = 0;
        size_t off = 0;
        while (col < ta.cursor().col && it.next(g)) {
            off = it.offset();
            ++col;
        }
        out += line.substr(0, off) + "|" + line.substr(off);
    }
    return out;
}

KeyEvent K(Key k, uint8_t m = 0) { return KeyEvent::of(k, m); }
KeyEvent C(char32_t c, uint8_t m = 0) { return KeyEvent::chr(c, m); }

}  // namespace

TEST(TuiTextArea, EditingKeys) {
    struct Case {
        const char* name;
        std::string before;
        KeyEvent key;
        std::string after;
        bool handled = true;
    };
    const std::vector<Case> cases = {
        {"type into empty", "|", C('a'), "a|"},
        {"type in the middle", "ac|", C('b'), "acb|"},
        {"type before", "|bc", C('a'), "a|bc"},
        {"type CJK", "a|b", C(U'你'), "a你|b"},
        {"combining mark joins the character before", "e|x", C(U'\u0301'), "e\u0301|x"},
        {"Ctrl+letter ignored", "a|", C('x', kCtrl), "a|", false},
        {"Alt+letter ignored", "a|", C('x', kAlt), "a|", false},
        {"Enter breaks the line", "ab|cd", K(Key::Enter), "ab\n|cd"},
        {"Backspace deletes before", "ab|c", K(Key::Backspace), "a|c"},
        {"Backspace deletes a whole cluster", "xe\u0301|", K(Key::Backspace), "x|"},
        {"Backspace deletes a wide character", "a你|", K(Key::Backspace), "a|"},
        {"Backspace joins lines", "ab\n|cd", K(Key::Backspace), "ab|cd"},
        {"Backspace at the very start", "|ab", K(Key::Backspace), "|ab", false},
        {"Alt+Backspace deletes a word", "one two  |", K(Key::Backspace, kAlt), "one |"},
        {"Delete removes after", "a|bc", K(Key::Delete), "a|c"},
        {"Delete joins the next line", "ab|\ncd", K(Key::Delete), "ab|cd"},
        {"Delete at the very end", "ab|", K(Key::Delete), "ab|", false},
        {"Alt+Delete removes a word", "a| bc de", K(Key::Delete, kAlt), "a| de"},
        {"Left", "ab|", K(Key::Left), "a|b"},
        {"Left over a combined character", "ae\u0301|", K(Key::Left), "a|e\u0301"},
        {"Left wraps to the line above", "ab\n|c", K(Key::Left), "ab|\nc"},
        {"Left at the start", "|ab", K(Key::Left), "|ab", false},
        {"Right", "|ab", K(Key::Right), "a|b"},
        {"Right wraps to the line below", "ab|\nc", K(Key::Right), "ab\n|c"},
        {"Alt+Left to the word start", "one two|", K(Key::Left, kAlt), "one |two"},
        {"Alt+Left over a no-break space", "to 10\u00A0km|", K(Key::Left, kAlt), "to |10\u00A0km"},
        {"Alt+Right to the word end", "|one two", K(Key::Right, kAlt), "one| two"},
        {"Up keeps the column", "abcd\nxy|z", K(Key::Up), "ab|cd\nxyz"},
        {"Up to a shorter line goes to its end", "a\nxyz|", K(Key::Up), "a|\nxyz"},
        {"Up by display column over wide characters", "你好世\nabcd|", K(Key::Up), "你好|世\nabcd"},
        {"Down", "a|b\ncd", K(Key::Down), "ab\nc|d"},
        {"Up on the first line", "a|b", K(Key::Up), "a|b", false},
        {"Home", "abc\nde|f", K(Key::Home), "abc\n|def"},
        {"End", "a|bc", K(Key::End), "abc|"},
        {"Tab to the next stop", "a|", K(Key::Tab), "a   |"},
        {"Tab at a stop", "abcd|", K(Key::Tab), "abcd    |"},
        {"PageUp is not the text area's", "a|", K(Key::PageUp), "a|", false},
        {"F2 is not the text area's", "a|", KeyEvent::function(2), "a|", false},
        {"BackTab does nothing", "a|", K(Key::BackTab), "a|", false},
    };
    for (const auto& c : cases) {
        TextArea ta = parse(c.before);
        bool handled = ta.input(c.key);
        EXPECT_EQ(marked(ta), c.after) << c.name;
        EXPECT_EQ(handled, c.handled) << c.name;
    }
}

TEST(TuiTextArea, UpAndDownRememberTheColumnAcrossShortLines) {
    TextArea ta = parse("abcdef|\nx\nabcdefgh");
    ASSERT_TRUE(ta.input(K(Key::Down)));
    EXPECT_EQ(marked(ta), "abcdef\nx|\nabcdefgh");
    ASSERT_TRUE(ta.input(K(Key::Down)));
    EXPECT_EQ(marked(ta), "abcdef\nx\nabcdef|gh");
}

TEST(TuiTextArea, InsertsPastedPiecesAndDropsControls) {
    // The way a paste lands: pieces split at "\n" with a line break before all but the first.
    TextArea ta = parse("ab|cd");
    ta.insert_str("1");
    ta.insert_newline();
    ta.insert_str("2\x1b[31m\x07x\ty");
    EXPECT_EQ(marked(ta), "ab1\n2[31mx\ty|cd");
    EXPECT_EQ(ta.text(), "ab1\n2[31mx\tycd");
}

// Deleting most of many lines gives back the room of the list that held them, not only the
// lines' own memory: 100,000 empty lines take about 9 MiB of list. Either way of joining lines.
TEST(TuiTextArea, DeletingManyLinesGivesBackTheListsRoom) {
    constexpr int kLines = 100'000;
    struct Case {
        const char* name;
        std::vector<KeyEvent> keys;  // one line less
    };
    for (const Case& c : {Case{"Backspace at a line's start", {K(Key::Backspace)}},
                          Case{"Delete at the line's end above", {K(Key::Up), K(Key::Delete)}}}) {
        SCOPED_TRACE(c.name);
        const long fresh = heap_in_use();
        TextArea ta;
        ta.set_text(std::string(kLines, '\n'), TextPos{kLines, 0});
        EXPECT_GT(heap_in_use() - fresh, 4l << 20);
        for (int i = 0; i < kLines; ++i)
            for (const KeyEvent& k : c.keys) ASSERT_TRUE(ta.input(k)) << i;
        EXPECT_TRUE(ta.empty());
        EXPECT_LT(heap_in_use() - fresh, 1l << 20);
    }
}

TEST(TuiTextArea, DrawsPlaceholderCursorAndAViewportThatFollowsTheCursor) {
    const Style text = Style::fg_only(Color::rgb(230, 233, 239));
    TextArea ta;
    ta.set_placeholder("Type here");
    ta.set_style(text);
    ta.set_block(Block{Line(" Source "), {}});

    Buffer buf(Rect{0, 0, 8, 4});
    ta.render(buf, buf.area());
    EXPECT_EQ(buf.rows_text(), (std::vector<std::string>{"╭ Sourc╮", "│Type h│", "│      │", "╰──────╯"}));
    EXPECT_TRUE(buf.at(1, 1).style.reversed) << "cursor over the placeholder";
    EXPECT_TRUE(buf.at(1, 1).style.fg == kDarkGray);

    // Three lines in a two-row viewport, cursor on the last: the view scrolls down.
    ta.set_text("one\ntwo\nthree", TextPos{2, 5});
    buf.reset();
    ta.render(buf, buf.area());
    EXPECT_EQ(buf.rows_text()[1], "│two   │");
    EXPECT_EQ(buf.rows_text()[2], "│three │");
    EXPECT_TRUE(buf.at(6, 2).style.reversed) << "cursor after the end of the line";
    EXPECT_TRUE(buf.at(2, 2).style == text);

    // Back to the top: the view follows.
    ta.set_text("one\ntwo\nthree", TextPos{0, 0});
    buf.reset();
    ta.render(buf, buf.area());
    EXPECT_EQ(buf.rows_text()[1], "│one   │");

    // A long line scrolls sideways to keep the cursor in view, and a wide character that
    // would straddle the edge is left out rather than split.
    ta.set_text("abcdefgh你", TextPos{0, 9});
    buf.reset();
    ta.render(buf, buf.area());
    EXPECT_EQ(buf.rows_text()[1], "│fgh你 │");
    ta.set_text("abcd你xyz", TextPos{0, 6});
    buf.reset();
    ta.render(buf, buf.area());
    EXPECT_EQ(buf.rows_text()[1], "│ xyz  │") << "the view stays while the cursor is in it; half a wide character is not drawn";
}
