#include "popup/stdin_line.hpp"

#include "text.hpp"

namespace qw::popup {

StdinLine decode_stdin_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!valid_utf8(line)) return {StdinLine::Kind::End, {}};
    std::string_view text = trim_unicode_whitespace(line);
    if (text.empty()) return {};
    // The socket's nesting limit: a deeper line is skipped before it is ever copied, and a NUL
    // byte never ends a line early.
    auto value = parse_json_value(text);
    if (!value) return {};
    return {StdinLine::Kind::Command, std::move(*value)};
}

}  // namespace qw::popup
