// The UTF-8 text helpers; the White_Space trimming asks ICU, loaded on first use, about
// everything beyond ASCII.
#include <gtest/gtest.h>

#include "text.hpp"

using namespace qw;

TEST(TrimUnicodeWhitespace, Rows) {
    struct Row {
        const char* in;
        const char* out;
    };
    const Row rows[] = {
        {"", ""},
        {" \t\n\v\f\r a b \r\n", "a b"},
        {"\x1f a \x1c", "\x1f a \x1c"},  // ASCII controls other than tab to carriage return stay
        {"\u00A0\u3000x\u2028\u0085", "x"},
        {"\u200Bx\uFEFF", "\u200Bx\uFEFF"},  // zero width space and BOM are not White_Space
        {"\u00A0 \u3000", ""},
        {"\u00E9", "\u00E9"},
        {"\xff ", "\xff"},  // an invalid byte ends the trim
    };
    for (const auto& r : rows) EXPECT_EQ(trim_unicode_whitespace(r.in), r.out) << r.in;
}
