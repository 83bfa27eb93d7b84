/*
 * Turns one line of text into a request and a request into a command, and builds the reply line.
 * decode_request runs a SAX parse through RequestReader, which keeps only `id`, `cmd` and
 * `payload` and checks nesting, duplicates and types as the events arrive. command_from_request
 * then maps `cmd` and the payload onto an IpcCommand alternative with the payload_* readers.
 * reply_for picks a success or failure object for the request's id, and encode_reply_line writes
 * it as one newline-terminated line.
 */
#include "ipc.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <iterator>
#include <vector>

#include "decode.hpp"
#include "text.hpp"

namespace qw {

namespace {

// The request object itself is level 1.
constexpr int kRecursionLimit = kJsonNestingLimit;

// How a value that is not a string shows in an "invalid type" message.
std::string unexpected_text(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean `" + v.dump() + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
        // The replace handler keeps a string with invalid UTF-8 from throwing while the message is
        // built.
        case Json::value_t::string: return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

// Reads the events of one request object: keeps `id` and `payload` as values, `cmd` as a
// text, skips every other member, and refuses duplicates, deep nesting and a missing cmd.
class RequestReader {
public:
    // `taken` points at the byte count that the counting iterators in decode_request advance, so
    // fault can give the column the parse had reached.
    RequestReader(const size_t* taken, size_t line_size) : taken_(taken), line_size_(line_size) {}

    Request request;
    std::optional<std::string> error;  // the fault, position included
    size_t object_end = 0;             // bytes taken when the request object closed

    bool null() { return value(Json(nullptr)); }
    bool boolean(bool v) { return value(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return value(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return value(Json(v)); }
    bool number_float(Json::number_float_t v, const std::string&) { return value(Json(v)); }
    bool string(std::string& v) { return value(Json(std::move(v))); }
    bool binary(Json::binary_t&) { return value(Json()); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // Only keys of the request object itself choose the member; a key nested deeper matters only
    // as the name of the next slot in an id or payload being built.
    bool key(std::string& k) {
        if (depth_ == 1) {
            member_ = Member::Ignored;
            if (k == "id") member_ = Member::Id;
            else if (k == "cmd") member_ = Member::Cmd;
            else if (k == "payload") member_ = Member::Payload;
            if (member_ != Member::Ignored) {
                bool& seen = seen_[static_cast<int>(member_)];
                // Each of id, cmd and payload may appear once; an ignored member may repeat
                // freely.
                if (seen) return fault(decode::duplicate_field(k));
                seen = true;
            }
            return true;
        }
        if (building()) pending_key_ = std::move(k);
        return true;
    }

    // Only the first message is kept. Clamping keeps the column from 1 up to the line's length,
    // also for an empty line.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
        // The reader counts the end of the input as one more character; the column stays
        // within the line. A message without a position gets the reader's byte count.
        if (!error) {
            size_t column = std::clamp<size_t>(position, 1, std::max<size_t>(line_size_, 1));
            error = json_reader_message(e.what(), " at line 1 column " + std::to_string(column), line_size_);
        }
        return false;
    }

    bool finished() const { return object_end != 0; }

private:
    enum class Member { Id = 0, Cmd = 1, Payload = 2, Ignored = 3 };

    // Returning false stops the parse, so this message is the one decode_request reports.
    bool fault(std::string message) {
        error = std::move(message) + " at line 1 column " + std::to_string(*taken_);
        return false;
    }

    bool building() const { return member_ == Member::Id || member_ == Member::Payload; }

    // Where the next value of the id or payload goes.
    Json* slot() {
        // At the top of an id or payload the value goes straight into the request; inside an array
        // it is appended, and inside an object it goes under the last key seen.
        if (stack_.empty()) return member_ == Member::Id ? &request.id : &request.payload;
        Json* top = stack_.back();
        if (top->is_array()) {
            top->push_back(nullptr);
            return &top->back();
        }
        return &(*top)[pending_key_];
    }

    bool value(Json v) {
        // A scalar with no enclosing object means the line is not a request object at all.
        if (depth_ == 0) return fault(decode::invalid_type(unexpected_text(v), "struct Request"));
        if (depth_ == 1) {
            if (member_ == Member::Cmd) {
                if (!v.is_string()) return fault(decode::invalid_type(unexpected_text(v), "a string"));
                request.cmd = v.get_ref<const std::string&>();
                have_cmd_ = true;
                return true;
            }
        }
        // Values of ignored members, and anything nested under them, are dropped here without
        // being stored.
        if (building()) *slot() = std::move(v);
        return true;
    }

    // Depth counts the request object as 1; a container opened at a depth equal to the limit is
    // refused, so the deepest one allowed is one level shallower.
    bool open(Json empty) {
        ++depth_;
        if (depth_ >= kRecursionLimit) return fault(std::string(kJsonTooDeep));
        if (depth_ == 1) {
            if (!empty.is_object()) return fault(decode::invalid_type("sequence", "struct Request"));
            return true;
        }
        // An object or array given as cmd is refused when it opens, before any of its contents are
        // read.
        if (depth_ == 2 && member_ == Member::Cmd) return fault(decode::invalid_type(unexpected_text(empty), "a string"));
        if (building()) {
            // The new container is stored in its slot first and its address pushed, so the values
            // inside it land in the tree in place.
            Json* target = slot();
            *target = std::move(empty);
            stack_.push_back(target);
        }
        return true;
    }

    bool close() {
        // The request object itself was never pushed, so only deeper containers of id or payload
        // are popped.
        if (depth_ > 1 && building()) stack_.pop_back();
        --depth_;
        if (depth_ == 0) {
            if (!have_cmd_) return fault(decode::missing_field("cmd"));
            // A nonzero object_end is what marks the request as finished.
            object_end = *taken_;
        }
        return true;
    }

    const size_t* taken_;
    size_t line_size_;
    int depth_ = 0;
    Member member_ = Member::Ignored;
    // Indexed by the Id, Cmd and Payload values of Member; Ignored has no entry.
    bool seen_[3] = {false, false, false};
    bool have_cmd_ = false;
    std::vector<Json*> stack_;
    std::string pending_key_;
};

bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Result<Request> decode_request(std::string_view line) {
    size_t taken = 0;
    RequestReader reader(&taken, line.size());
    CountingIterator first(line.data(), &taken), last(line.data() + line.size(), &taken);
    // Strict parsing makes the reader report anything after the object. Comments are not accepted.
    bool ok = Json::sax_parse(first, last, &reader, Json::input_format_t::json, true, false);
    // The reader takes a NUL byte for the end of its input, so whatever follows one after the
    // object would pass unseen: the rest of the line is checked here.
    if (ok && reader.finished() && line.find_first_not_of(" \t\n\r", reader.object_end) == std::string_view::npos)
        return std::move(reader.request);
    if (reader.finished()) {
        // The object was whole; what follows it is the fault.
        size_t pos = reader.object_end;
        while (pos < line.size() && json_blank(line[pos])) ++pos;
        // The column is one-based and points at the first non-blank byte after the object, such as
        // a NUL or any other character.
        return fail("trailing characters at line 1 column " + std::to_string(pos + 1));
    }
    // When no handler or parse error gave a message, the input ended inside a value.
    return fail(reader.error.value_or("EOF while parsing a value at line 1 column " + std::to_string(taken)));
}

std::optional<std::string> payload_str(const Json& payload, std::string_view key) {
    if (!payload.is_object()) return std::nullopt;
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A key that is present but not a string fails with the same message as a missing one.
Result<std::string> required_payload_str(const Json& payload, std::string_view key) {
    if (auto s = payload_str(payload, key)) return std::move(*s);
    return fail("缺少字段 " + std::string(key));
}

std::optional<bool> payload_bool(const Json& payload, std::string_view key) {
    if (!payload.is_object()) return std::nullopt;
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// Fields read through required_payload_str make the command fail when they are missing; fields
// read through payload_str or payload_bool become none when absent or of another type. An unknown
// cmd fails with its name.
Result<IpcCommand> command_from_request(const Request& r) {
    using C = IpcCommand;
    const Json& p = r.payload;
    auto make = [](auto v) -> Result<IpcCommand> { return IpcCommand{std::move(v)}; };
    const std::string& cmd = r.cmd;
    if (cmd == "state") return make(C::State{});
    if (cmd == "translate") {
        auto text = required_payload_str(p, "text");
        if (!text) return fail(std::move(text).error());
        return make(C::Translate{std::move(*text), payload_str(p, "source_lang"), payload_str(p, "target_lang")});
    }
    if (cmd == "selection_text") return make(C::SelectionText{});
    if (cmd == "speak") return make(C::Speak{payload_str(p, "text"), payload_str(p, "lang")});
    if (cmd == "copy") {
        auto text = required_payload_str(p, "text");
        if (!text) return fail(std::move(text).error());
        return make(C::Copy{std::move(*text)});
    }
    if (cmd == "set_behavior") return make(C::SetBehavior{payload_bool(p, "auto_speak"), payload_bool(p, "auto_selection")});
    if (cmd == "set_launch_mode") {
        auto mode = required_payload_str(p, "mode");
        if (!mode) return fail(std::move(mode).error());
        return make(C::SetLaunchMode{std::move(*mode)});
    }
    if (cmd == "set_ui_language") {
        auto language = required_payload_str(p, "language");
        if (!language) return fail(std::move(language).error());
        return make(C::SetUiLanguage{std::move(*language)});
    }
    if (cmd == "set_langs") return make(C::SetLangs{payload_str(p, "source_lang"), payload_str(p, "target_lang")});
    if (cmd == "swap_langs") return make(C::SwapLangs{payload_str(p, "source_text")});
    if (cmd == "open_config") return make(C::OpenConfig{});
    if (cmd == "favorite") {
        auto source = required_payload_str(p, "source");
        if (!source) return fail(std::move(source).error());
        auto target = required_payload_str(p, "target");
        if (!target) return fail(std::move(target).error());
        return make(C::Favorite{std::move(*source), std::move(*target), payload_str(p, "source_lang"),
                                payload_str(p, "target_lang")});
    }
    if (cmd == "popup_action") {
        auto action = required_payload_str(p, "action");
        if (!action) return fail(std::move(action).error());
        return make(C::PopupAction{std::move(*action)});
    }
    if (cmd == "favorites") return make(C::Favorites{});
    if (cmd == "ping") return make(C::Ping{});
    if (cmd == "quit") return make(C::Quit{});
    return fail("未知命令: " + cmd);
}

// The members are set in alphabetical order, so the output has the same order whether the object
// type sorts its keys or keeps them in insertion order.
Json success_reply(Json id, Json data) {
    Json r = Json::object();
    r["data"] = std::move(data);
    r["id"] = std::move(id);
    r["ok"] = true;
    return r;
}

Json failure_reply(Json id, std::string error) {
    Json r = Json::object();
    r["error"] = std::move(error);
    r["id"] = std::move(id);
    r["ok"] = false;
    return r;
}

Json reply_for(Json id, RequestResult result) {
    // A Json value in the result is a success carrying that value as data; otherwise the variant
    // holds the error text.
    if (auto* data = std::get_if<Json>(&result.value)) return success_reply(std::move(id), std::move(*data));
    return failure_reply(std::move(id), std::get<std::string>(std::move(result.value)));
}

std::string encode_reply_line(const Json& value) {
    std::string out;
    out.reserve(128);
    // The output is compact and not escaped to ASCII. The strict handler throws on invalid UTF-8
    // instead of writing it.
    try {
        nlohmann::detail::serializer<Json> s(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                             Json::error_handler_t::strict);
        s.dump(value, false, false, 0);
    } catch (const Json::exception&) {
        // This replaces whatever was already written, so a failed dump never sends a partial
        // object.
        out = "{}";
    }
    // The newline ends the reply, giving one reply per line, like the requests.
    out += '\n';
    return out;
}

}  // namespace qw
