// JSON helpers shared by the programs: compact encoding with sorted keys and unescaped
// non-ASCII text, and the depth-limited reading of one value from outside input.
#pragma once

#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace qw {

using Json = nlohmann::json;  // std::map objects: keys sorted at every depth

// Nesting depth at which outside input is refused; the outermost value is level 1. Values
// are copied and compared recursively, so an unbounded depth would overflow the stack.
inline constexpr int kJsonNestingLimit = 128;
// How the readers word a refusal at that limit (before its position).
inline constexpr std::string_view kJsonTooDeep = "recursion limit exceeded";

// Compact text, keys sorted, non-ASCII written as UTF-8; invalid UTF-8 replaced by U+FFFD.
std::string json_compact(const Json& value);

// Exactly one JSON value with nothing but JSON white space around it, nested less deeply
// than kJsonNestingLimit; none otherwise.
std::optional<Json> parse_json_value(std::string_view text);

// The same reading, with the reason a text is refused: the reader's message ending in
// " at line L column C" (a NUL byte after the value counts as trailing characters).
Result<Json> read_json_value(std::string_view text);

// The JSON reader's message for a refused text, worded as this program's readers report it:
// without the library's "[json.exception...] " prefix, and with its "parse error at line L,
// column C: " moved to the end as " at line L column C" (the column at most `max_column`). A
// message without a position of its own (a number out of range) ends in `where`. The message
// quotes the last bytes read, which may end inside a character: it is repaired.
std::string json_reader_message(std::string_view what, std::string_view where,
                                size_t max_column = static_cast<size_t>(-1));

// Walks a text for the JSON reader and counts the bytes it has taken, so that faults the
// reader reports without a position (the nesting limit, a number out of range, a decoder's
// own refusal) can name one.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    CountingIterator(const char* p, size_t* taken) : p_(p), taken_(taken) {}
    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        ++p_;
        ++*taken_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

private:
    const char* p_ = nullptr;
    size_t* taken_ = nullptr;
};

}  // namespace qw
