/*
 * Splits plain text into single-span lines that all share one style.
 */
#include "tui/style.hpp"

namespace qw::tui {

Text text_from(std::string_view text, Style style) {
    Text out;
    for_each_line(text, [&](std::string_view line) { out.emplace_back(std::string(line), style); });
    return out;
}

}  // namespace qw::tui
