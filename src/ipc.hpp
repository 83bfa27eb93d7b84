// The socket's request protocol: decoded requests (IpcCommand) and the engine's answer.
#pragma once

#include <string>
#include <variant>

#include "json_util.hpp"

namespace qw {

struct IpcCommand {
    std::string cmd;
    Json payload;
};

// The engine's answer to one request: the reply's data, or its error text.
struct RequestResult {
    std::variant<Json, std::string> value;
    static RequestResult ok(Json data) { return {std::move(data)}; }
    static RequestResult err(std::string text) { return {std::move(text)}; }
    bool is_ok() const { return value.index() == 0; }
};

}  // namespace qw
