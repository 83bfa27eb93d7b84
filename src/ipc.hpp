// The socket's request protocol: the wire form of a request, its decoding into one of the
// sixteen commands (IpcCommand), the engine's answer (RequestResult) and the reply line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"
#include "json_util.hpp"

namespace qw {

// One decoded socket request. The variants are in wire order; each holds the payload
// members it takes (none = absent or of the wrong type).
struct IpcCommand {
    struct State {};
    struct Translate {
        std::string text;
        std::optional<std::string> source_lang;
        std::optional<std::string> target_lang;
    };
    struct SelectionText {};
    struct Speak {
        std::optional<std::string> text;
        std::optional<std::string> lang;
    };
    struct Copy {
        std::string text;
    };
    struct SetBehavior {
        std::optional<bool> auto_speak;
        std::optional<bool> auto_selection;
    };
    struct SetLaunchMode {
        std::string mode;
    };
    struct SetUiLanguage {
        std::string language;
    };
    struct SetLangs {
        std::optional<std::string> source_lang;
        std::optional<std::string> target_lang;
    };
    struct SwapLangs {
        std::optional<std::string> source_text;
    };
    struct OpenConfig {};
    struct Favorite {
        std::string source;
        std::string target;
        std::optional<std::string> source_lang;
        std::optional<std::string> target_lang;
    };
    struct PopupAction {
        std::string action;
    };
    struct Favorites {};
    struct Ping {};
    struct Quit {};

    using Variant = std::variant<State, Translate, SelectionText, Speak, Copy, SetBehavior, SetLaunchMode,
                                 SetUiLanguage, SetLangs, SwapLangs, OpenConfig, Favorite, PopupAction, Favorites,
                                 Ping, Quit>;
    Variant command;
};

// The engine's answer to one request: the reply's data, or its error text.
struct RequestResult {
    std::variant<Json, std::string> value;
    static RequestResult ok(Json data) { return {std::move(data)}; }
    static RequestResult err(std::string text) { return {std::move(text)}; }
    bool is_ok() const { return value.index() == 0; }
};

// The wire form of a JSON request line.
struct Request {
    Json id;        // null when absent
    std::string cmd;
    Json payload;   // null when absent
};

// Decodes one trimmed request line (exactly one JSON object). The error is the reader's
// message, ending with the line and column of the fault.
Result<Request> decode_request(std::string_view line);

// The command named by `cmd` with its payload members; the error is the reply's text
// ("未知命令: x", "缺少字段 x").
Result<IpcCommand> command_from_request(const Request& request);

// The member's text when the payload is an object holding it as a string.
std::optional<std::string> payload_str(const Json& payload, std::string_view key);
Result<std::string> required_payload_str(const Json& payload, std::string_view key);
std::optional<bool> payload_bool(const Json& payload, std::string_view key);

Json success_reply(Json id, Json data);
Json failure_reply(Json id, std::string error);
Json reply_for(Json id, RequestResult result);

// Compact JSON with sorted keys and unescaped non-ASCII text, plus "\n"; "{}\n" when the
// value cannot be written as JSON.
std::string encode_reply_line(const Json& value);

}  // namespace qw
