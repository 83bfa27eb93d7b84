#include "json_util.hpp"

namespace qw {

namespace {

// Builds the value as the library's own reader does, refusing it at the nesting limit
// before anything deep exists.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
public:
    explicit DepthLimitedBuilder(Json& result) : json_sax_dom_parser(result, false) {}

    bool start_object(std::size_t n) { return deeper() && json_sax_dom_parser::start_object(n); }
    bool start_array(std::size_t n) { return deeper() && json_sax_dom_parser::start_array(n); }
    bool end_object() { return --depth_, json_sax_dom_parser::end_object(); }
    bool end_array() { return --depth_, json_sax_dom_parser::end_array(); }

private:
    bool deeper() { return ++depth_ < kJsonNestingLimit; }
    int depth_ = 0;
};

}  // namespace

std::string json_compact(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Json> parse_json_value(std::string_view text) {
    // The library's reader takes a NUL byte for the end of the input; JSON text never holds
    // one (control characters in strings are escaped).
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    Json result;
    DepthLimitedBuilder builder(result);
    bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true, false);
    if (!ok || builder.is_errored()) return std::nullopt;
    return result;
}

}  // namespace qw
