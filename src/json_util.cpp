#include "json_util.hpp"

#include <charconv>
#include <iterator>

#include "text.hpp"

namespace qw {

namespace {

// " at line L column C" for the byte at `offset` (0-based) of `text`.
std::string position_text(std::string_view text, size_t offset) {
    offset = std::min(offset, text.size());
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < offset; ++i)
        if (text[i] == '\n') ++line, line_start = i + 1;
    return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

// Builds the value as the library's own reader does, refusing it at the nesting limit
// before anything deep exists, and keeps the reason for a refusal.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
public:
    DepthLimitedBuilder(Json& result, std::string_view text, const size_t* taken)
        : json_sax_dom_parser(result, false), text_(text), taken_(taken) {}

    bool start_object(std::size_t n) { return deeper() && json_sax_dom_parser::start_object(n); }
    bool start_array(std::size_t n) { return deeper() && json_sax_dom_parser::start_array(n); }
    bool end_object() { return --depth_, json_sax_dom_parser::end_object(); }
    bool end_array() { return --depth_, json_sax_dom_parser::end_array(); }

    bool parse_error(std::size_t position, const std::string& last, const nlohmann::detail::exception& e) {
        if (message.empty()) message = json_reader_message(e.what(), position_text(text_, *taken_ > 0 ? *taken_ - 1 : 0));
        return json_sax_dom_parser::parse_error(position, last, e);
    }

    std::string message;  // why the text was refused

private:
    bool deeper() {
        if (++depth_ < kJsonNestingLimit) return true;
        message = std::string(kJsonTooDeep) + position_text(text_, *taken_ > 0 ? *taken_ - 1 : 0);
        return false;
    }
    std::string_view text_;
    const size_t* taken_;
    int depth_ = 0;
};

}  // namespace

std::string json_reader_message(std::string_view what, std::string_view where, size_t max_column) {
    std::string position(where);
    if (auto at = what.find(" at line "); at != std::string_view::npos) {
        std::string_view rest = what.substr(at + 9);
        size_t comma = rest.find(", column ");
        size_t colon = rest.find(": ");
        if (comma != std::string_view::npos && colon != std::string_view::npos && comma < colon) {
            std::string column(rest.substr(comma + 9, colon - comma - 9));
            size_t at_column = 0;
            auto [end, ec] = std::from_chars(column.data(), column.data() + column.size(), at_column);
            if (ec == std::errc() && end == column.data() + column.size() && at_column > max_column)
                column = std::to_string(max_column);
            position = " at line " + std::string(rest.substr(0, comma)) + " column " + column;
            what = rest.substr(colon + 2);
        }
    } else if (auto end = what.find("] "); end != std::string_view::npos) {
        what.remove_prefix(end + 2);
    }
    return utf8_lossy(what) + position;
}

std::string json_compact(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Json> read_json_value(std::string_view text) {
    Json result;
    size_t taken = 0;
    DepthLimitedBuilder builder(result, text, &taken);
    CountingIterator first(text.data(), &taken), last(text.data() + text.size(), &taken);
    bool ok = Json::sax_parse(first, last, &builder, Json::input_format_t::json, true, false);
    if (!ok || builder.is_errored()) {
        if (builder.message.empty()) builder.message = "invalid JSON" + position_text(text, taken);
        return fail(std::move(builder.message));
    }
    // The reader takes a NUL byte for the end of its input. One inside a string is refused
    // above (control characters must be escaped), so a NUL here follows the value.
    if (size_t nul = text.find('\0'); nul != std::string_view::npos)
        return fail("trailing characters" + position_text(text, nul));
    return result;
}

std::optional<Json> parse_json_value(std::string_view text) {
    auto value = read_json_value(text);
    if (!value) return std::nullopt;
    return std::move(value).value();
}

}  // namespace qw
