// A connection's request lines through the socket's steps: the UTF-8 check and trim, the
// decoder, the command table and the reply encoder. Every reply must be the JSON it stands for, carry the
// request's id, and a line with a raw NUL byte (never valid JSON) is never accepted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "ipc.hpp"
#include "text.hpp"

namespace {

using qw::Json;

// The encoded line parses back to the reply it was made from.
void check_reply(const Json& reply) {
    std::string line = qw::encode_reply_line(reply);
    QW_FUZZ_CHECK(line != "{}\n", reply.dump(-1, ' ', false, Json::error_handler_t::replace));
    QW_FUZZ_CHECK(line.find('\n') == line.size() - 1, line);
    Json back = Json::parse(line, nullptr, false);
    QW_FUZZ_CHECK(!back.is_discarded() && back == reply, line);
}

// A decoding fault ends with its 1-based position.
void check_position(const std::string& error) {
    size_t at = error.rfind(" at line ");
    QW_FUZZ_CHECK(at != std::string::npos, error);
    size_t col = error.find(" column ", at);
    QW_FUZZ_CHECK(col != std::string::npos, error);
    QW_FUZZ_CHECK(error.compare(at, 11, " at line 0 ") != 0 && error.substr(col + 8) != "0", error);
}

// One trimmed request line, decoded and answered as the server does.
void check_line(std::string_view line) {
    auto request = qw::decode_request(line);
    if (!request) {
        check_position(request.error().outer());
        check_reply(qw::failure_reply(nullptr, "请求格式错误: " + request.error().outer()));
        return;
    }
    QW_FUZZ_CHECK(line.find('\0') == std::string_view::npos, std::string(line));
    auto command = qw::command_from_request(*request);
    if (!command) {
        check_reply(qw::failure_reply(request->id, command.error().outer()));
        return;
    }
    // Replies carry request texts back (a translation's source, a favorite), so echo the payload.
    check_reply(qw::reply_for(request->id, qw::RequestResult::ok(request->payload)));
    check_reply(qw::reply_for(request->id, qw::RequestResult::err(request->cmd)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view raw = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
        rest.remove_prefix(raw.size());
        if (!qw::valid_utf8(raw)) return 0;  // the connection ends
        std::string_view line = qw::trim_unicode_whitespace(raw);
        if (line.empty()) continue;
        if (line.front() != '{') return 0;  // an action word, the last line of its connection
        check_line(line);
    }
    return 0;
}
