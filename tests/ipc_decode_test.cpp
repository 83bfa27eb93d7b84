// Decoding of request lines into commands and the encoding of reply lines, in process.
#include <gtest/gtest.h>

#include <string>

#include "ipc.hpp"

using qw::IpcCommand;
using qw::Json;

namespace {

// Opens then closes `levels` times, so nested(2, "[", "]") is "[[]]".
std::string nested(int levels, std::string_view open, std::string_view close) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += open;
    for (int i = 0; i < levels; ++i) s += close;
    return s;
}

struct DecodeCase {
    std::string name;
    std::string line;
    std::string error;  // "" = decodes
};

class DecodeErrors : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeErrors, MessageNamesTheFaultAndItsPosition) {
    const DecodeCase& c = GetParam();
    // Messages end with the line and column of the fault. For missing_cmd, column 8 is the closing
    // brace of the 8-character {"id":1}.
    auto r = qw::decode_request(c.line);
    if (c.error.empty()) {
        EXPECT_TRUE(r.ok()) << r.error().display();
    } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), c.error);
    }
}

// Depth counts the outer object: {"x": plus 126 arrays is 127 levels and decodes, while 127 arrays
// reaches 128 and fails at the opening that goes over, column 5 + 127 = 132. The payload prefix is
// 24 characters, which gives 151. The NUL rows build their strings with an explicit length so that
// the NUL and what follows stay in the line; column 23 is the NUL right after the 22-character
// object. Duplicates are refused only for top-level id, cmd and payload.
INSTANTIATE_TEST_SUITE_P(
    Requests, DecodeErrors,
    ::testing::Values(
        DecodeCase{"missing_cmd", R"({"id":1})", "missing field `cmd` at line 1 column 8"},
        DecodeCase{"empty_object", "{}", "missing field `cmd` at line 1 column 2"},
        DecodeCase{"duplicate_id", R"({"id":1,"id":2,"cmd":"ping"})", "duplicate field `id` at line 1 column 12"},
        DecodeCase{"duplicate_cmd", R"({"cmd":"ping","cmd":"ping"})", "duplicate field `cmd` at line 1 column 19"},
        DecodeCase{"duplicate_payload", R"({"cmd":"ping","payload":1,"payload":2})",
                   "duplicate field `payload` at line 1 column 35"},
        DecodeCase{"duplicate_ignored_member", R"({"x":1,"x":2,"cmd":"ping"})", ""},
        DecodeCase{"duplicate_inside_payload", R"({"cmd":"ping","payload":{"a":1,"a":2}})", ""},
        DecodeCase{"cmd_integer", R"({"cmd":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        DecodeCase{"cmd_negative", R"({"cmd":-5})", "invalid type: integer `-5`, expected a string at line 1 column 10"},
        DecodeCase{"cmd_float", R"({"cmd":1.5})",
                   "invalid type: floating point `1.5`, expected a string at line 1 column 11"},
        DecodeCase{"cmd_bool", R"({"cmd":true})", "invalid type: boolean `true`, expected a string at line 1 column 11"},
        DecodeCase{"cmd_null", R"({"cmd":null})", "invalid type: null, expected a string at line 1 column 11"},
        DecodeCase{"cmd_array", R"({"cmd":["ping"]})", "invalid type: sequence, expected a string at line 1 column 8"},
        DecodeCase{"cmd_object", R"({"cmd":{}})", "invalid type: map, expected a string at line 1 column 8"},
        DecodeCase{"trailing_word", R"({"id":1,"cmd":"ping"} x)", "trailing characters at line 1 column 23"},
        DecodeCase{"trailing_object", R"({"cmd":"ping"}{"cmd":"ping"})", "trailing characters at line 1 column 15"},
        DecodeCase{"trailing_blank_is_fine", "{\"cmd\":\"ping\"} \t ", ""},
        // The reader stops at a NUL byte as at the end of its input: what follows must still count.
        DecodeCase{"trailing_nul", std::string("{\"id\":15,\"cmd\":\"ping\"}\0{\"id\":99,\"cmd\":\"quit\"}", 45),
                   "trailing characters at line 1 column 23"},
        DecodeCase{"trailing_nul_alone", std::string("{\"cmd\":\"ping\"}\0", 15), "trailing characters at line 1 column 15"},
        DecodeCase{"trailing_blank_then_nul", std::string("{\"cmd\":\"ping\"} \0", 16),
                   "trailing characters at line 1 column 16"},
        DecodeCase{"trailing_control", "{\"id\":15,\"cmd\":\"ping\"}\x01x", "trailing characters at line 1 column 23"},
        DecodeCase{"number_too_large_for_a_double", R"({"id":1e999,"cmd":"ping"})",
                   "number overflow parsing '1e999' at line 1 column 11"},
        DecodeCase{"depth_127_in_ignored", R"({"x":)" + nested(126, "[", "]") + R"(,"cmd":"ping"})", ""},
        DecodeCase{"depth_128_in_ignored", R"({"x":)" + nested(127, "[", "]") + R"(,"cmd":"ping"})",
                   "recursion limit exceeded at line 1 column 132"},
        DecodeCase{"depth_128_in_id", R"({"id":)" + nested(127, "{\"a\":", "}") + R"(,"cmd":"ping"})",
                   "recursion limit exceeded at line 1 column 637"},
        DecodeCase{"depth_128_in_payload", R"({"cmd":"ping","payload":)" + nested(127, "[", "]") + "}",
                   "recursion limit exceeded at line 1 column 151"},
        DecodeCase{"syntax_trailing_comma", R"({"cmd":"ping",})",
                   "syntax error while parsing object key - unexpected '}'; expected string literal at line 1 column 15"},
        DecodeCase{"unterminated", R"({"cmd":"ping")",
                   "syntax error while parsing object - unexpected end of input; expected '}' at line 1 column 13"}),
    [](const auto& info) { return info.param.name; });

// The reader's message quotes the bytes it read last; a fault on a multi-byte character cuts
// it in half. The message must stay valid UTF-8, or the reply could not carry it.
TEST(DecodeRequest, AFaultOnAMultiByteCharacterGivesAValidMessage) {
    // Each line breaks on a multi-byte character. The expected messages show the cut bytes
    // replaced, so the quoted text stays whole UTF-8.
    const std::pair<std::string, std::string> cases[] = {
        {"{\xC3\xA9}", "syntax error while parsing object key - invalid literal; last read: '{\xEF\xBF\xBD'; expected "
                       "string literal at line 1 column 2"},
        {"{\"id\":8,\"cmd\":\"ping\"\xC3\xA9", "syntax error while parsing object - invalid literal; last read: "
                                            "'\"ping\"\xEF\xBF\xBD'; expected '}' at line 1 column 21"},
        {"{\"cmd\":\"ping\",\"x\":\xE4\xBD\xA0}", "syntax error while parsing value - invalid literal; last read: "
                                               "'\"x\":\xEF\xBF\xBD' at line 1 column 19"},
    };
    for (const auto& [line, message] : cases) {
        auto r = qw::decode_request(line);
        ASSERT_FALSE(r.ok()) << line;
        EXPECT_EQ(r.error().display(), message) << line;
        // The reply carries it as it is, not as "{}".
        std::string reply = qw::encode_reply_line(qw::failure_reply(nullptr, "请求格式错误: " + r.error().outer()));
        EXPECT_NE(reply, "{}\n") << line;
    }
}

TEST(DecodeRequest, KeepsIdAndPayloadAsValuesAndSkipsOtherMembers) {
    // The "cmd" inside "extra" is not taken as the command, because only top-level members are
    // read.
    auto r = qw::decode_request(
        R"({"id":{"b":[1,{"z":null}],"a":"é"},"extra":[1,{"cmd":2}],"cmd":"translate","payload":{"text":"hi","n":[true,2.5]}})");
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->cmd, "translate");
    // Objects compare by value, so the order in which the line writes members does not matter.
    EXPECT_EQ(r->id, Json::parse(R"({"a":"é","b":[1,{"z":null}]})"));
    EXPECT_EQ(r->payload, Json::parse(R"({"n":[true,2.5],"text":"hi"})"));

    auto bare = qw::decode_request(R"({"cmd":"ping"})");
    ASSERT_TRUE(bare.ok());
    // An absent id or payload comes back as a null value.
    EXPECT_TRUE(bare->id.is_null());
    EXPECT_TRUE(bare->payload.is_null());
}

TEST(DecodeRequest, LaterDuplicateInsidePayloadWins) {
    auto r = qw::decode_request(R"({"cmd":"copy","payload":{"text":"a","text":"b"}})");
    ASSERT_TRUE(r.ok());
    // Duplicates inside payload are not refused, unlike top-level id, cmd or payload, and the last
    // value is kept.
    EXPECT_EQ(qw::payload_str(r->payload, "text"), "b");
}

// Builds the command of one request line.
qw::Result<IpcCommand> command_of(std::string_view line) {
    auto r = qw::decode_request(line);
    // A decoding error is passed on unchanged, so a case can expect either stage's message through
    // one helper.
    if (!r) return qw::fail(r.error());
    return qw::command_from_request(*r);
}

TEST(CommandFromRequest, EveryCommandNameInWireOrder) {
    const char* names[] = {"state",           "translate", "selection_text", "speak",    "copy",         "set_behavior",
                           "set_launch_mode", "set_ui_language", "set_langs", "swap_langs", "open_config", "favorite",
                           "popup_action",    "favorites", "ping",           "quit"};
    // A single payload carries every required member so that each command builds; members a
    // command does not use are ignored.
    Json full = {{"text", "t"}, {"mode", "window"}, {"language", "en"}, {"source", "s"}, {"target", "t"}, {"action", "copy"}};
    for (size_t i = 0; i < std::size(names); ++i) {
        qw::Request req{nullptr, names[i], full};
        auto c = qw::command_from_request(req);
        ASSERT_TRUE(c.ok()) << names[i] << ": " << c.error().display();
        // The variant's alternative index must equal the position in names, so reordering either
        // side breaks this check.
        EXPECT_EQ(c->command.index(), i) << names[i];
    }
}

TEST(CommandFromRequest, UnknownNamesAreReportedAsSent) {
    // Names match exactly: a change of case, a trailing blank or the empty name makes the command
    // unknown, and the message repeats the name as sent.
    for (std::string cmd : {"Ping", "State", "", "ping "}) {
        qw::Request req{1, cmd, nullptr};
        auto c = qw::command_from_request(req);
        ASSERT_FALSE(c.ok());
        EXPECT_EQ(c.error().display(), "未知命令: " + cmd);
    }
}

TEST(CommandFromRequest, RequiredMembersMustBeStringsAndTheFirstMissingIsNamed) {
    struct Case {
        const char* line;
        const char* error;
    } cases[] = {
        {R"({"cmd":"translate","payload":{"text":5}})", "缺少字段 text"},
        {R"({"cmd":"translate","payload":[]})", "缺少字段 text"},
        {R"({"cmd":"translate"})", "缺少字段 text"},
        {R"({"cmd":"copy","payload":"text"})", "缺少字段 text"},
        {R"({"cmd":"set_launch_mode","payload":{}})", "缺少字段 mode"},
        {R"({"cmd":"set_ui_language","payload":{"language":null}})", "缺少字段 language"},
        {R"({"cmd":"favorite","payload":{}})", "缺少字段 source"},
        {R"({"cmd":"favorite","payload":{"source":"a"}})", "缺少字段 target"},
        {R"({"cmd":"popup_action","payload":{"action":1}})", "缺少字段 action"},
    };
    // A member of the wrong type, a payload that is not an object, and no payload at all are each
    // reported as missing. For favorite, source is named before target.
    for (const auto& c : cases) {
        auto r = command_of(c.line);
        ASSERT_FALSE(r.ok()) << c.line;
        EXPECT_EQ(r.error().display(), c.error) << c.line;
    }
}

TEST(CommandFromRequest, OptionalMembersOfTheWrongTypeCountAsAbsent) {
    auto b = command_of(R"({"id":1,"cmd":"set_behavior","payload":{"auto_speak":"yes","auto_selection":true}})");
    ASSERT_TRUE(b.ok());
    // std::get throws if another command was built, so a wrong command kind fails here.
    auto& behavior = std::get<IpcCommand::SetBehavior>(b->command);
    EXPECT_EQ(behavior.auto_speak, std::nullopt);
    EXPECT_EQ(behavior.auto_selection, true);

    // A source_lang of 5 becomes absent, "auto" is kept as given, and an unknown member such as
    // "x" is ignored.
    auto t = command_of(R"({"cmd":"translate","payload":{"text":"  hi ","source_lang":5,"target_lang":"auto","x":1}})");
    ASSERT_TRUE(t.ok());
    auto& translate = std::get<IpcCommand::Translate>(t->command);
    EXPECT_EQ(translate.text, "  hi ");  // not trimmed
    EXPECT_EQ(translate.source_lang, std::nullopt);
    EXPECT_EQ(translate.target_lang, "auto");
}

TEST(EncodeReplyLine, CompactSortedUnescapedWithNewline) {
    struct Case {
        Json value;
        std::string line;
    } cases[] = {
        {qw::success_reply(7, {{"pong", true}}), "{\"data\":{\"pong\":true},\"id\":7,\"ok\":true}\n"},
        {qw::failure_reply(nullptr, "请求格式错误: x"), "{\"error\":\"请求格式错误: x\",\"id\":null,\"ok\":false}\n"},
        {Json::parse(R"({"z":{"b":1,"a":[{"d":1,"c":2}]},"a":"é\n\"\u0001"})"),
         "{\"a\":\"é\\n\\\"\\u0001\",\"z\":{\"a\":[{\"c\":2,\"d\":1}],\"b\":1}}\n"},
        // Byte order, not alphabetical order: upper case before lower case, ASCII before "é".
        {Json{{"é", 1}, {"b", 2}, {"B", 3}}, "{\"B\":3,\"b\":2,\"é\":1}\n"},
        {Json(std::string("bad \xff byte")), "{}\n"},
    };
    // Replies are compact, with object keys sorted by byte at every depth, non-ASCII written as
    // is, control characters escaped and one newline appended. A string that is not valid UTF-8
    // turns the whole reply into "{}\n".
    for (const auto& c : cases) EXPECT_EQ(qw::encode_reply_line(c.value), c.line);
}

}  // namespace
