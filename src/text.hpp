// Small text helpers over UTF-8: validation, lossy repair, Unicode White_Space trimming.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qw {

bool valid_utf8(std::string_view s);
// Invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
// Trims characters with the Unicode White_Space property from both ends (valid UTF-8 in).
std::string_view trim_unicode_whitespace(std::string_view s);
// The words between runs of Unicode White_Space (valid UTF-8 in).
std::vector<std::string_view> split_unicode_whitespace(std::string_view s);
// Trims ASCII blanks, tabs and line ends.
std::string_view trim_ascii(std::string_view s);
// Number of Unicode scalar values.
size_t utf8_length(std::string_view s);
// Appends the UTF-8 form of a code point; a surrogate or a value past U+10FFFF as U+FFFD.
void append_utf8(std::string& out, char32_t cp);
// The value of a hexadecimal digit of either case, or -1.
int hex_value(char c);

}  // namespace qw
