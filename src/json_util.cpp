#include "json_util.hpp"

namespace qw {

std::string json_compact(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qw
