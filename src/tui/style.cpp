#include "tui/style.hpp"

namespace qw::tui {

Text text_from(std::string_view text, Style style) {
    Text out;
    size_t start = 0;
    while (true) {
        size_t nl = text.find('\n', start);
        out.emplace_back(std::string(text.substr(start, nl == std::string_view::npos ? nl : nl - start)), style);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

}  // namespace qw::tui
