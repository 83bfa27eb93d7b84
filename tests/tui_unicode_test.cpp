// Grapheme clusters and their columns: words of many scripts split into the clusters a
// terminal draws, each as wide as wcwidth-based terminals (glibc's wcwidth, tmux) lay it out,
// and the cell buffer keeping clusters of any width whole.
#include <gtest/gtest.h>

#include <clocale>
#include <cwchar>
#include <numeric>

#include "tui/screen.hpp"
#include "tui/unicode.hpp"

using namespace qw::tui;

namespace {

struct Word {
    const char* name;
    std::string text;
    std::vector<int> clusters;  // columns of each cluster in turn
    bool emoji_sequence;        // columns other than the wcwidth sum (presentation selector, text-style pictographs)
};

const std::vector<Word>& words() {
    static const std::vector<Word> w = {
        {"Devanagari with vowel signs", "हिन्दी", {2, 1, 2}, false},
        {"Devanagari conjunct", "क्षि", {1, 2}, false},
        {"Tamil", "தமிழ்", {1, 2, 1}, false},
        {"Tamil two-part vowel sign", "கொ", {2}, false},
        {"Bengali", "বাংলা", {3, 2}, false},
        {"Gurmukhi", "ਪੰਜਾਬੀ", {1, 2, 2}, false},
        {"Thai", "ภาษาไทย", {1, 1, 1, 1, 1, 1, 1}, false},
        {"Thai tone mark and sara am", "น้ำ", {2}, false},
        {"Hangul syllables", "한국어", {2, 2, 2}, false},
        {"Hangul conjoining jamo", "\u1100\u1161\u11A8", {2}, false},
        {"Hangul syllable with a final jamo", "\uD55C\u11AB", {2}, false},
        {"combining Latin", "e\u0301tude", {1, 1, 1, 1, 1}, false},
        {"two marks on one base", "a\u0301\u0323", {1}, false},
        {"precomposed Latin", "étude", {1, 1, 1, 1, 1}, false},
        {"CJK", "你好", {2, 2}, false},
        {"Arabic number sign before a digit", "\u0600\u0661", {2}, false},
        {"emoji", "\U0001F44D", {2}, false},
        {"emoji with a skin-tone modifier", "\U0001F44D\U0001F3FD", {4}, false},
        {"two emoji with modifiers", "\U0001F44B\U0001F3FB\U0001F44D\U0001F3FF", {4, 4}, false},
        {"flag", "\U0001F1E9\U0001F1EA", {2}, false},
        {"lone regional indicator", "\U0001F1E9", {1}, false},
        // ZWJ sequences take their widest layout, every code point in its own cells and every
        // pictograph in two: foot and xterm draw them code point by code point.
        {"ZWJ family", "\U0001F468\u200D\U0001F469\u200D\U0001F467", {6}, false},
        {"ZWJ with a modifier", "\U0001F469\U0001F3FD\u200D\U0001F4BB", {6}, false},
        {"ZWJ with modifiers on both sides", "\U0001F9D1\U0001F3FD\u200D\U0001F91D\u200D\U0001F9D1\U0001F3FB", {10},
         false},
        {"ZWJ couple with a heart", "\U0001F469\u200D\u2764\uFE0F\u200D\U0001F468", {6}, true},
        {"rainbow flag", "\U0001F3F3\uFE0F\u200D\U0001F308", {4}, true},
        {"ZWJ sequence typed halfway", "\U0001F469\U0001F3FD\u200D", {4}, false},
        {"ZWJ sequences side by side", "\U0001F468\u200D\U0001F469\u200D\U0001F467\U0001F469\u200D\U0001F4BB",
         {6, 4}, false},
        {"emoji presentation", "\u2764\uFE0F", {2}, true},
        {"keycap", "1\uFE0F\u20E3", {2}, true},
        {"text presentation stays narrow", "\u2764", {1}, false},
    };
    return w;
}

std::vector<int> cluster_widths(std::string_view text) {
    std::vector<int> out;
    GraphemeIter it(text);
    Grapheme g;
    while (it.next(g)) out.push_back(g.width);
    return out;
}

// Columns by the C library: the sum of wcwidth over the code points.
int wcwidth_sum(std::string_view text) {
    int sum = 0;
    for (size_t pos = 0; pos < text.size();) {
        char32_t cp = 0;
        size_t n = decode_utf8(text, pos, cp);
        if (n == 0) return -1;
        sum += std::max(0, ::wcwidth(static_cast<wchar_t>(cp)));
        pos += n;
    }
    return sum;
}

}  // namespace

TEST(TuiUnicode, WordsSplitIntoClustersOfTheirTerminalColumns) {
    for (const Word& w : words()) {
        EXPECT_EQ(cluster_widths(w.text), w.clusters) << w.name;
        EXPECT_EQ(display_width(w.text), std::accumulate(w.clusters.begin(), w.clusters.end(), 0)) << w.name;
    }
}

TEST(TuiUnicode, ColumnsAgreeWithTheCLibraryOutsideEmojiSequences) {
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    for (const Word& w : words()) {
        if (!w.emoji_sequence) {
            EXPECT_EQ(display_width(w.text), wcwidth_sum(w.text)) << w.name;
        }
    }
    std::setlocale(LC_CTYPE, "C");
}

TEST(TuiUnicode, OnlyClustersLedByAWideCharacterBreakAnywhere) {
    EXPECT_TRUE(starts_with_wide_char("你"));
    EXPECT_TRUE(starts_with_wide_char("\U0001F44D\U0001F3FD"));
    EXPECT_TRUE(starts_with_wide_char("한"));
    EXPECT_FALSE(starts_with_wide_char("हि"));  // two columns through its vowel sign only
    EXPECT_FALSE(starts_with_wide_char("a"));
    EXPECT_FALSE(starts_with_wide_char(""));
}

TEST(TuiBuffer, ClustersWiderThanTwoStayWhole) {
    struct Case {
        const char* name;
        std::string text;
        int max_width;
        std::string want_row;  // the 8-column row as text
        int want_end;
    };
    const std::string thumb = "\U0001F44D\U0001F3FD";
    const std::vector<Case> cases = {
        {"Devanagari word", "हिन्दी|", 8, "हिन्दी|  ", 6},
        {"four-column emoji", thumb + "x", 8, thumb + "x   ", 5},
        {"four-column emoji cut at the edge", "abcde" + thumb, 8, "abcde   ", 5},
        {"cluster cut at max width", "हिन्दी", 4, "हिन्     ", 3},
    };
    for (const auto& c : cases) {
        Buffer b(Rect{0, 0, 8, 1});
        EXPECT_EQ(b.set_string(0, 0, c.text, {}, c.max_width), c.want_end) << c.name;
        EXPECT_EQ(b.rows_text()[0], c.want_row) << c.name;
    }

    // Overwriting any cell of a four-column cluster blanks the rest of it.
    for (int at = 1; at < 5; ++at) {
        Buffer b(Rect{0, 0, 8, 1});
        b.set_string(1, 0, thumb + "z", {}, 8);
        b.set_string(at, 0, "y", {}, 1);
        std::string want = "        ";
        want[static_cast<size_t>(at)] = 'y';
        want[5] = 'z';
        EXPECT_EQ(b.rows_text()[0], want) << "overwritten at " << at;
        for (int x = 0; x < 8; ++x) EXPECT_FALSE(b.at(x, 0).is_continuation()) << "at " << at << ", cell " << x;
    }
}
