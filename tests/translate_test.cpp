// Translation services against real curl and a loopback stand-in of the three services.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>

#include <cstdlib>
#include <dirent.h>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#include "fsutil.hpp"
#include "ipc_test_client.hpp"
#include "key_mask.hpp"
#include "support/draining_runtime.hpp"
#include "support/error_bodies.hpp"
#include "support/http_server.hpp"
#include "support/logged_process.hpp"
#include "support/popup_stand_in.hpp"
#include "support/proc_usage.hpp"
#include "support/test_support.hpp"
#include "translate.hpp"

namespace {

using qw::Config;
using qw::ProviderConfig;
using qwtest::FakeServices;

template <class T>
qw::Task<void> deliver(qw::Task<T> task, std::promise<T>* out) {
    // Awaits the task on the runtime and stores its value in the caller's promise. That stored
    // value is the only way the result leaves the detached coroutine.
    out->set_value(co_await std::move(task));
}

// Starts the task on the runtime; the future yields its result.
template <class T>
std::future<T> start(qwtest::DrainingRuntime& rt, qw::Task<T> task, std::promise<T>& slot) {
    // The future is taken before the task is spawned, so the caller already holds it whichever
    // runtime thread finishes the task. A promise hands out its future only once, so each slot
    // serves one start().
    auto f = slot.get_future();
    // The promise is passed by address, so the caller must keep the slot alive until the future is
    // ready. `run` does this by keeping the slot on its stack and blocking on `get()`.
    // `KeyReachesTheService…` and `RuntimeKeepsWorking…` do it by declaring the slot before the
    // future they wait on.
    asio::co_spawn(rt.executor(), deliver(std::move(task), &slot), asio::detached);
    return f;
}

template <class T>
T run(qwtest::DrainingRuntime& rt, qw::Task<T> task) {
    // Blocks the calling thread until the task has run on the runtime's threads. It must therefore
    // be called from outside the runtime, as the tests do from the gtest thread.
    std::promise<T> slot;
    return start(rt, std::move(task), slot).get();
}

ProviderConfig provider(std::string name, std::string kind, std::optional<std::string> endpoint, std::string key,
                        std::optional<std::string> model = std::nullopt) {
    // The order follows ProviderConfig's members: name, kind, endpoint, key, model, and then
    // enabled, always true here. A test that needs a disabled provider clears `enabled`
    // afterwards. An endpoint of nullopt leaves the service's default URL in force, as the
    // ServiceUrls cases show.
    return ProviderConfig{std::move(name), std::move(kind), std::move(endpoint), std::move(key), std::move(model), true};
}

Config config_with(std::vector<ProviderConfig> providers, std::string source = "auto", std::string target = "zh-CN") {
    // The default target "zh-CN" is the language written into kPrompt. Rows with another target
    // spell out their own system prompt.
    Config c;
    c.source_lang = std::move(source);
    c.target_lang = std::move(target);
    c.providers = std::move(providers);
    return c;
}

// A loopback port with nobody listening on it.
int closed_port() {
    // Binds to port 0 on the loopback address so that the kernel picks a free port. It then reads
    // the chosen number back with getsockname and closes the socket. Nothing listens on that port
    // afterwards, so a connection to it is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    // sin_port is in network byte order; ntohs turns it into the plain number put into the URL.
    return ntohs(a.sin_port);
}

class TranslateTest : public ::testing::Test {
protected:
    // Runs before each test body, so config_path() and every translation in the test see the
    // sandbox.
    void SetUp() override { sb.apply_to_process(); }

    qw::Result<qw::Translation> translate(const Config& c, std::string text) {
        // Translates synchronously: the coroutine runs on `rt` while this thread waits for its
        // Result.
        return run(rt, qw::translate_text(c, std::move(text)));
    }
    // This is the display form of the configuration path. The refusal messages in
    // RefusedBeforeAnyRequest quote it, so the expected texts are built from it rather than
    // written out.
    std::string config_file() const { return qw::display_path(qw::config_path()); }

    qwtest::Sandbox sb;
    FakeServices svc;
    qwtest::DrainingRuntime rt{2};
};

// ---------------------------------------------------------------------------------------
// One table per service: what reaches the service, and what comes back.

struct Answer {
    int status;
    std::string body;
    // Only kHtml502 overrides this, to send an HTML body.
    std::string content_type = "application/json";
};

struct ServiceCase {
    const char* name;
    std::string kind;
    std::optional<std::string> endpoint_path;  // appended to the stand-in's address
    std::string key;
    std::optional<std::string> model;
    std::string source, target, text;
    std::optional<Answer> answer;  // none: the service's usual success answer
    std::string want_path;
    std::optional<std::string> want_auth;
    std::string want_body;
    std::optional<std::string> want_text;  // else want_error
    // The expected error text is compared whole, unless error_is_prefix is set. In that case only
    // the start must match, as for a parse error whose tail comes from the JSON reader.
    std::string want_error = "";
    bool error_is_prefix = false;
};

// The system message expected for target "zh-CN", the default of config_with. Rows with another
// target write their prompt out in full.
const std::string kPrompt =
    "You are a translation engine. Translate the user's text into zh-CN. Output only the translation, without "
    "quotes or explanations.";
// A non-JSON body under an error status. The rows using it expect the service's parse failure, not
// "HTTP 502: …". The body is read as JSON before an error status is reported.
const Answer kHtml502{502, "<html>\n<body>Bad Gateway</body>\n</html>\n", "text/html"};
const std::string kParseHtml =
    "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '<'";

// The rows show several rules. OpenAI and LibreTranslate endpoints lose trailing slashes before
// their path is appended, while a DeepL endpoint is used exactly. Keys are trimmed, and text is
// sent as given. Error bodies that are JSON come back rewritten compact with sorted members, after
// "HTTP <status>: ". Blank OpenAI content counts as no translation, while an empty DeepL or
// LibreTranslate text is one. The default answer gives "T:" plus the text; in the first row the
// trailing space is gone from the result, though it was sent.
const std::vector<ServiceCase> kServiceCases = {
    // OpenAI-compatible chat completions
    {.name = "openai_slashes_trimmed_key_trimmed_text_as_given",
     .kind = "openai", .endpoint_path = "/v1///", .key = "  sk-test \t", .model = std::nullopt,
     .source = "auto", .target = "zh-CN", .text = "Hello,\n\"world\" \xF0\x9F\x98\x80 ", .answer = std::nullopt,
     .want_path = "/v1/chat/completions", .want_auth = "Bearer sk-test",
     .want_body = R"({"messages":[{"content":")" + kPrompt +
                  R"(","role":"system"},{"content":"Hello,\n\"world\" )" "\xF0\x9F\x98\x80" R"( ","role":"user"}],"model":"gpt-4o-mini","temperature":0.0})",
     .want_text = "T:Hello,\n\"world\" \xF0\x9F\x98\x80"},
    {.name = "openai_empty_model_sent_unchanged",
     .kind = "openai", .endpoint_path = "/v1", .key = "k", .model = "",
     .source = "en", .target = "ja", .text = "x", .answer = std::nullopt,
     .want_path = "/v1/chat/completions", .want_auth = "Bearer k",
     .want_body = R"({"messages":[{"content":"You are a translation engine. Translate the user's text into ja. Output only the translation, without quotes or explanations.","role":"system"},{"content":"x","role":"user"}],"model":"","temperature":0.0})",
     .want_text = "T:x"},
    {.name = "openai_blank_content_is_no_translation",
     .kind = "openai", .endpoint_path = "/v1", .key = "k", .model = "m",
     .source = "auto", .target = "zh-CN", .text = "x",
     .answer = Answer{200, "{\"choices\":[{\"message\":{\"content\":\" \\n\\t\xE3\x80\x80\"}}]}"},
     .want_path = "/v1/chat/completions", .want_auth = "Bearer k",
     .want_body = R"({"messages":[{"content":")" + kPrompt + R"(","role":"system"},{"content":"x","role":"user"}],"model":"m","temperature":0.0})",
     .want_text = std::nullopt, .want_error = "OpenAI 响应中没有译文"},
    // The key is one that the body does not hold: a key found in an error body is masked.
    {.name = "openai_401_json_written_again_compact_and_sorted",
     .kind = "openai", .endpoint_path = "/v1", .key = "sk-4711", .model = "m",
     .source = "auto", .target = "zh-CN", .text = "x",
     .answer = Answer{401, R"({"error": {"type": "invalid_request_error", "message": "Incorrect API key"}, "code": null})"},
     .want_path = "/v1/chat/completions", .want_auth = "Bearer sk-4711",
     .want_body = R"({"messages":[{"content":")" + kPrompt + R"(","role":"system"},{"content":"x","role":"user"}],"model":"m","temperature":0.0})",
     .want_text = std::nullopt,
     .want_error = R"(HTTP 401: {"code":null,"error":{"message":"Incorrect API key","type":"invalid_request_error"}})"},
    {.name = "openai_502_html_is_a_parse_error",
     .kind = "openai", .endpoint_path = "/v1", .key = "k", .model = "m",
     .source = "auto", .target = "zh-CN", .text = "x", .answer = kHtml502,
     .want_path = "/v1/chat/completions", .want_auth = "Bearer k",
     .want_body = R"({"messages":[{"content":")" + kPrompt + R"(","role":"system"},{"content":"x","role":"user"}],"model":"m","temperature":0.0})",
     .want_text = std::nullopt, .want_error = "解析 OpenAI 响应失败: " + kParseHtml},
    {.name = "openai_empty_choices",
     .kind = "openai", .endpoint_path = "/v1", .key = "k", .model = "m",
     .source = "auto", .target = "zh-CN", .text = "x", .answer = Answer{200, R"({"choices":[]})"},
     .want_path = "/v1/chat/completions", .want_auth = "Bearer k",
     .want_body = R"({"messages":[{"content":")" + kPrompt + R"(","role":"system"},{"content":"x","role":"user"}],"model":"m","temperature":0.0})",
     .want_text = std::nullopt, .want_error = "OpenAI 响应中没有译文"},
    {.name = "openai_content_not_a_string",
     .kind = "openai", .endpoint_path = "/v1", .key = "k", .model = "m",
     .source = "auto", .target = "zh-CN", .text = "x", .answer = Answer{200, R"({"choices":[{"message":{"content":7}}]})"},
     .want_path = "/v1/chat/completions", .want_auth = "Bearer k",
     .want_body = R"({"messages":[{"content":")" + kPrompt + R"(","role":"system"},{"content":"x","role":"user"}],"model":"m","temperature":0.0})",
     .want_text = std::nullopt, .want_error = "OpenAI 响应中没有译文"},

    // DeepL
    {.name = "deepl_endpoint_used_exactly_key_trimmed_source_converted",
     .kind = "deepl", .endpoint_path = "/v2/translate/", .key = " abc:fx  ", .model = std::nullopt,
     .source = "en", .target = "zh-TW", .text = "Hi", .answer = std::nullopt,
     .want_path = "/v2/translate/", .want_auth = "DeepL-Auth-Key abc:fx",
     .want_body = R"({"source_lang":"EN-US","target_lang":"ZH-HANT","text":["Hi"]})", .want_text = "T:Hi"},
    {.name = "deepl_auto_source_not_sent_empty_text_is_a_translation",
     .kind = "deepl", .endpoint_path = "/v2/translate", .key = "abc", .model = std::nullopt,
     .source = "auto", .target = "pt", .text = "Hi", .answer = Answer{200, R"({"translations":[{"text":""}]})"},
     .want_path = "/v2/translate", .want_auth = "DeepL-Auth-Key abc",
     .want_body = R"({"target_lang":"PT-BR","text":["Hi"]})", .want_text = ""},
    {.name = "deepl_region_and_auto_target_by_last_rule",
     .kind = "deepl", .endpoint_path = "/v2/translate", .key = "abc", .model = std::nullopt,
     .source = "de-AT", .target = "auto", .text = "Hallo", .answer = std::nullopt,
     .want_path = "/v2/translate", .want_auth = "DeepL-Auth-Key abc",
     .want_body = R"({"source_lang":"DE","target_lang":"AUTO","text":["Hallo"]})", .want_text = "T:Hallo"},
    {.name = "deepl_403_json",
     .kind = "deepl", .endpoint_path = "/v2/translate", .key = "abc", .model = std::nullopt,
     .source = "auto", .target = "ja", .text = "Hi", .answer = Answer{403, R"({ "message" : "Wrong key" })"},
     .want_path = "/v2/translate", .want_auth = "DeepL-Auth-Key abc",
     .want_body = R"({"target_lang":"JA","text":["Hi"]})", .want_text = std::nullopt,
     .want_error = R"(HTTP 403: {"message":"Wrong key"})"},
    {.name = "deepl_502_html_is_a_parse_error",
     .kind = "deepl", .endpoint_path = "/v2/translate", .key = "abc", .model = std::nullopt,
     .source = "auto", .target = "ja", .text = "Hi", .answer = kHtml502,
     .want_path = "/v2/translate", .want_auth = "DeepL-Auth-Key abc",
     .want_body = R"({"target_lang":"JA","text":["Hi"]})", .want_text = std::nullopt,
     .want_error = "解析 DeepL 响应失败: " + kParseHtml},
    // A body nested past the reader's limit is refused as it is read, never written out or
    // walked (either would overflow the stack).
    {.name = "deepl_400_nested_past_the_limit_is_a_parse_error",
     .kind = "deepl", .endpoint_path = "/v2/translate", .key = "abc", .model = std::nullopt,
     .source = "auto", .target = "ja", .text = "Hi",
     .answer = Answer{400, std::string(100000, '[') + std::string(100000, ']')},
     .want_path = "/v2/translate", .want_auth = "DeepL-Auth-Key abc",
     .want_body = R"({"target_lang":"JA","text":["Hi"]})", .want_text = std::nullopt,
     .want_error = "解析 DeepL 响应失败: recursion limit exceeded at line 1 column 128"},
    {.name = "deepl_empty_translations",
     .kind = "deepl", .endpoint_path = "/v2/translate", .key = "abc", .model = std::nullopt,
     .source = "auto", .target = "ja", .text = "Hi", .answer = Answer{200, R"({"translations":[]})"},
     .want_path = "/v2/translate", .want_auth = "DeepL-Auth-Key abc",
     .want_body = R"({"target_lang":"JA","text":["Hi"]})", .want_text = std::nullopt,
     .want_error = "DeepL 响应中没有译文"},
    {.name = "deepl_text_not_a_string",
     .kind = "deepl", .endpoint_path = "/v2/translate", .key = "abc", .model = std::nullopt,
     .source = "auto", .target = "ja", .text = "Hi", .answer = Answer{200, R"({"translations":[{"text":null}]})"},
     .want_path = "/v2/translate", .want_auth = "DeepL-Auth-Key abc",
     .want_body = R"({"target_lang":"JA","text":["Hi"]})", .want_text = std::nullopt,
     .want_error = "DeepL 响应中没有译文"},

    // LibreTranslate
    {.name = "libre_no_key_no_auth_slashes_trimmed",
     .kind = "libre", .endpoint_path = "//", .key = " \t ", .model = std::nullopt,
     .source = "auto", .target = "zh-TW", .text = "Hello", .answer = std::nullopt,
     .want_path = "/translate", .want_auth = std::nullopt,
     .want_body = R"({"format":"text","q":"Hello","source":"auto","target":"zt"})", .want_text = "T:Hello"},
    {.name = "libretranslate_key_in_body_codes_lowered",
     .kind = "libretranslate", .endpoint_path = "/lt/", .key = " k1 ", .model = std::nullopt,
     .source = "DE-at", .target = "JA", .text = "Hallo", .answer = std::nullopt,
     .want_path = "/lt/translate", .want_auth = std::nullopt,
     .want_body = R"({"api_key":"k1","format":"text","q":"Hallo","source":"de","target":"ja"})", .want_text = "T:Hallo"},
    {.name = "libre_empty_translation_taken_unchanged",
     .kind = "libre", .endpoint_path = "", .key = "", .model = std::nullopt,
     .source = "zh-CN", .target = "en", .text = "你好", .answer = Answer{200, R"({"translatedText":""})"},
     .want_path = "/translate", .want_auth = std::nullopt,
     .want_body = R"({"format":"text","q":"你好","source":"zh","target":"en"})", .want_text = ""},
    {.name = "libre_400_json",
     .kind = "libre", .endpoint_path = "", .key = "", .model = std::nullopt,
     .source = "auto", .target = "en", .text = "a", .answer = Answer{400, R"({"error":"Invalid request"})"},
     .want_path = "/translate", .want_auth = std::nullopt,
     .want_body = R"({"format":"text","q":"a","source":"auto","target":"en"})", .want_text = std::nullopt,
     .want_error = R"(HTTP 400: {"error":"Invalid request"})"},
    {.name = "libre_502_html_is_a_parse_error",
     .kind = "libre", .endpoint_path = "", .key = "", .model = std::nullopt,
     .source = "auto", .target = "en", .text = "a", .answer = kHtml502,
     .want_path = "/translate", .want_auth = std::nullopt,
     .want_body = R"({"format":"text","q":"a","source":"auto","target":"en"})", .want_text = std::nullopt,
     .want_error = "解析 LibreTranslate 响应失败: " + kParseHtml},
    {.name = "libre_translation_not_a_string",
     .kind = "libre", .endpoint_path = "", .key = "", .model = std::nullopt,
     .source = "auto", .target = "en", .text = "a", .answer = Answer{200, R"({"translatedText":["a"]})"},
     .want_path = "/translate", .want_auth = std::nullopt,
     .want_body = R"({"format":"text","q":"a","source":"auto","target":"en"})", .want_text = std::nullopt,
     .want_error = "LibreTranslate 响应中没有译文"},
    {.name = "libre_answer_without_body",
     .kind = "libre", .endpoint_path = "", .key = "", .model = std::nullopt,
     .source = "auto", .target = "en", .text = "a", .answer = Answer{200, ""},
     .want_path = "/translate", .want_auth = std::nullopt,
     .want_body = R"({"format":"text","q":"a","source":"auto","target":"en"})", .want_text = std::nullopt,
     .want_error = "解析 LibreTranslate 响应失败: ", .error_is_prefix = true},
};

TEST_F(TranslateTest, ServicesTable) {
    for (const auto& c : kServiceCases) {
        SCOPED_TRACE(c.name);
        size_t before = svc.requests().size();
        if (c.answer) svc.answer(c.answer->status, c.answer->body, c.answer->content_type);
        // The provider name "svc-<kind>" lets the success branch check that the Result names the
        // provider actually used.
        auto p = provider("svc-" + c.kind, c.kind, c.endpoint_path ? std::optional(svc.url(*c.endpoint_path)) : std::nullopt,
                          c.key, c.model);
        auto r = translate(config_with({p}, c.source, c.target), c.text);

        auto reqs = svc.requests();
        // Exactly one new request per translation: a failing answer is not retried.
        ASSERT_EQ(reqs.size(), before + 1);
        const auto& req = reqs.back();
        EXPECT_EQ(req.request_line, "POST " + c.want_path + " HTTP/1.1");
        // header_values returns every value of the header, so a duplicate Content-Type or
        // Authorization would fail the comparison.
        EXPECT_EQ(req.header_values("Content-Type"), std::vector<std::string>{"application/json"});
        // LibreTranslate rows expect no Authorization header at all. Their key, when there is one,
        // travels in the body as "api_key".
        EXPECT_EQ(req.header_values("Authorization"),
                  c.want_auth ? std::vector<std::string>{*c.want_auth} : std::vector<std::string>{});
        EXPECT_EQ(req.body, c.want_body);
        if (c.want_text) {
            ASSERT_TRUE(r.ok()) << r.error().display();
            EXPECT_EQ(r->text, *c.want_text);
            EXPECT_EQ(r->provider, "svc-" + c.kind);
        } else {
            ASSERT_FALSE(r.ok()) << r->text;
            // rfind(x, 0) == 0 is the starts-with test. Other tests in this file use the same form
            // for error prefixes.
            if (c.error_is_prefix) EXPECT_EQ(r.error().display().rfind(c.want_error, 0), 0u) << r.error().display();
            else EXPECT_EQ(r.error().display(), c.want_error);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Failures before anything is sent

TEST_F(TranslateTest, RefusedBeforeAnyRequest) {
    std::string url = svc.url("/v1");
    ProviderConfig off = provider("off", "openai", url, "k");
    // A disabled provider counts as none. Its case therefore gets the same "no usable service"
    // message as an empty list.
    off.enabled = false;
    struct Case {
        const char* name;
        std::vector<ProviderConfig> providers;
        std::string want;
    } cases[] = {
        {"no_provider", {}, "未配置可用的翻译服务，请编辑 " + config_file()},
        {"only_disabled", {off}, "未配置可用的翻译服务，请编辑 " + config_file()},
        {"kind_case_matters", {provider("p", "OpenAI", url, "k")}, "未知的 provider kind: OpenAI（支持 openai / deepl / libre）"},
        {"unknown_kind", {provider("p", "google", url, "k")}, "未知的 provider kind: google（支持 openai / deepl / libre）"},
        {"openai_blank_key", {provider("gpt", "openai", url, " \t\xE3\x80\x80")},
         "gpt 未填写 api_key（配置文件: " + config_file() + "）"},
        {"deepl_empty_key", {provider("dl", "deepl", url, "")}, "dl 未填写 api_key（配置文件: " + config_file() + "）"},
        {"key_with_line_break", {provider("gpt", "openai", url, "sk-1\nX-Injected: 1")},
         "请求 OpenAI 兼容接口失败: api_key 含有换行符，已拒绝发送"},
        {"key_with_carriage_return", {provider("dl", "deepl", url, "abc\rdef")},
         "请求 DeepL 失败: api_key 含有换行符，已拒绝发送"},
    };
    // The case names carry the rules: kind matching is case-sensitive; a key of only whitespace
    // (including the ideographic space) is blank; and a key holding CR or LF is refused before it
    // could become a second header line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = translate(config_with(c.providers), "text");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), c.want);
    }
    // Asserted once after the loop, so any case that sent something fails here.
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(TranslateTest, FirstEnabledProviderIsUsed) {
    // The disabled DeepL entry comes first and points at its own path "/off". A request there
    // would show up as a wrong path below.
    ProviderConfig off = provider("off", "deepl", svc.url("/off"), "k");
    off.enabled = false;
    auto r = translate(config_with({off, provider("lt", "libre", svc.url(), ""), provider("gpt", "openai", svc.url(), "k")}),
                       "a");
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->provider, "lt");
    ASSERT_EQ(svc.requests().size(), 1u);
    EXPECT_EQ(svc.requests()[0].path, "/translate");
}

// ---------------------------------------------------------------------------------------
// curl itself

TEST_F(TranslateTest, CurlMissingFromPath) {
    // PATH is pointed at an empty directory, so looking up "curl" finds nothing.
    qwtest::TempDir empty;
    std::string saved = std::getenv("PATH");
    ::setenv("PATH", empty.path.c_str(), 1);
    // PATH is restored right after the call, before any ASSERT can return early. Otherwise a
    // failure would leave the process with a PATH that breaks later tests.
    auto r = translate(config_with({provider("dl", "deepl", svc.url("/v2/translate"), "abc")}), "Hi");
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "请求 DeepL 失败: 启动 curl 失败（请安装 curl）: No such file or directory (os error 2)");
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(TranslateTest, NothingListeningIsCurlsOwnError) {
    // Connecting to a port nobody listens on is refused. curl reports this as its exit code 7,
    // "couldn't connect", and that message follows the prefix.
    std::string endpoint = "http://127.0.0.1:" + std::to_string(closed_port());
    auto r = translate(config_with({provider("lt", "libre", endpoint, "")}), "a");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display().rfind("请求 LibreTranslate 失败: curl 请求失败: curl: (7) ", 0), 0u) << r.error().display();
}

// Pid and cmdline/environ of the curl child of this process while it runs.
struct CurlProcess {
    // The process's argv, split at the NUL bytes of /proc/<pid>/cmdline.
    std::vector<std::string> args;
    // The raw /proc/<pid>/environ: NUL-separated NAME=value entries. It is only searched, never
    // split.
    std::string environ;
};

// Scans the numeric entries of /proc for processes whose command name is "curl" and whose parent
// is this test process. It returns the last one found, or nothing.
std::optional<CurlProcess> find_curl_child() {
    DIR* d = ::opendir("/proc");
    std::optional<CurlProcess> found;
    while (dirent* e = ::readdir(d)) {
        std::string pid = e->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = qwtest::read_text("/proc/" + pid + "/stat");
        // The command name sits in parentheses and may itself contain ')'. The last ')' therefore
        // marks its end.
        size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(curl)") == std::string::npos) continue;
        // After ") " come the state and the parent's pid.
        std::istringstream rest(stat.substr(close + 2));
        char state;
        int ppid;
        rest >> state >> ppid;
        // Only curl children of this process count, so another curl running on the machine is
        // ignored.
        if (ppid != ::getpid()) continue;
        CurlProcess p;
        std::string cmdline = qwtest::read_text("/proc/" + pid + "/cmdline");
        // Every argument in cmdline ends with a NUL. For "curl\0-q\0" this yields ["curl", "-q"],
        // and the final NUL ends the loop with `at` equal to the size.
        for (size_t at = 0; at < cmdline.size();) {
            size_t end = cmdline.find('\0', at);
            p.args.push_back(cmdline.substr(at, end - at));
            at = end + 1;
        }
        p.environ = qwtest::read_text("/proc/" + pid + "/environ");
        found = std::move(p);
    }
    ::closedir(d);
    return found;
}

// The key must reach the service in the Authorization header. It must not appear in curl's argv or
// environment, where other processes could read it from /proc.
TEST_F(TranslateTest, KeyReachesTheServiceButNeverCurlsCommandLineOrEnvironment) {
    const std::string key = "sk-very-secret-4711";
    // The answer is held under the name "held", so curl stays running and can be inspected until
    // it is released.
    svc.answer(200, R"({"choices":[{"message":{"content":"ok"}}]})", "application/json", "held");
    std::promise<qw::Result<qw::Translation>> slot;
    // Started without waiting, so the test thread can look at curl while the request is in flight.
    auto pending = start(rt, qw::translate_text(config_with({provider("gpt", "openai", svc.url("/v1"), key)}), "x"), slot);
    ASSERT_TRUE(svc.wait_for_requests(1));

    // Looked up before the release: once the answer arrives, curl exits and its /proc entry goes
    // away.
    auto curl = find_curl_child();
    // Released before any ASSERT, so an early return cannot leave the translation waiting on a
    // held answer.
    svc.release("held");
    auto r = pending.get();
    ASSERT_TRUE(curl.has_value());
    ASSERT_GE(curl->args.size(), 2u);
    EXPECT_EQ(curl->args[0], "curl");
    // "-q" must be curl's first argument to stop it reading a curlrc. UsersCurlrcIsNotRead checks
    // the effect.
    EXPECT_EQ(curl->args[1], "-q");
    for (const auto& a : curl->args) EXPECT_EQ(a.find(key), std::string::npos) << a;
    EXPECT_EQ(curl->environ.find(key), std::string::npos);
    EXPECT_EQ(curl->environ.find("QUILLWING_AUTH"), std::string::npos);

    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->text, "ok");
    // The header still arrived with the key in full. It went to curl by another way; the "-H
    // @/dev/fd/3" argument in CurlCommandKeepsTheKeyOffTheArguments is that way.
    EXPECT_EQ(svc.requests()[0].header_values("Authorization"), std::vector<std::string>{"Bearer " + key});
}

TEST_F(TranslateTest, UsersCurlrcIsNotRead) {
    // A curlrc that would add a header, make HTTP errors curl failures and print the request
    // headers (with the key) into curl's error output.
    const std::string rc = "verbose\nfail\nheader = \"X-From-Curlrc: 1\"\n";
    // Written to both the home directory and the config home, so curl finds the file wherever it
    // looks within the sandbox.
    qwtest::write_text(sb.home / ".curlrc", rc);
    qwtest::write_text(sb.config_home / ".curlrc", rc);

    // The curlrc is live: curl without -q honours it.
    qw::SpawnOptions plain;
    // A plain curl call without "-q", used as a probe that the curlrc takes effect in this
    // environment.
    plain.argv = {"curl", "-sS", "--data-binary", "{}", svc.url("/probe")};
    // Runs curl to completion with empty standard input and a 20-second limit.
    auto probe = qw::run_to_end(plain, "", std::chrono::seconds(20));
    ASSERT_TRUE(probe.ok());
    // The added header arrived, so the curlrc is read here. Its absence in the translation's
    // request below therefore means something.
    ASSERT_EQ(svc.requests().back().header_values("X-From-Curlrc"), std::vector<std::string>{"1"});

    const std::string key = "sk-secret-in-header";
    svc.answer(401, R"({"error":"bad key"})");
    auto r = translate(config_with({provider("gpt", "openai", svc.url("/v1"), key)}), "x");
    ASSERT_FALSE(r.ok());
    // Had "fail" been honoured, the 401 would be a curl failure rather than the service's JSON
    // error. Had "verbose" been honoured, the request headers, key included, could reach the error
    // text.
    EXPECT_EQ(r.error().display(), R"(HTTP 401: {"error":"bad key"})");
    // The header the curlrc adds is missing from the translation's request.
    EXPECT_EQ(svc.requests().back().header_values("X-From-Curlrc"), std::vector<std::string>{});
}

// Some gateways echo the request, headers included, into their error body; the key must
// not travel on into the error text (and from there into replies, the popup and logs).
TEST_F(TranslateTest, AKeyEchoedByTheServiceIsMaskedInTheError) {
    // Each case names the provider kind, the key, and the status and body the gateway answers
    // with. It also gives the exact error text once every occurrence of the key is masked.
    struct Case {
        const char* name;
        std::string kind, key;
        int status;
        std::string body;
        std::string want_error;
    };
    // Every occurrence of the key becomes "***". Adjacent ones stay separate: "xabcabcx" with key
    // "abc" gives "x******x". The DeepL key holds a quote and a backslash, which appear escaped in
    // the JSON body, and is still found.
    const Case cases[] = {
        {"openai header echoed twice", "openai", "sk-echo-4711", 401,
         R"({"echo":{"authorization":"Bearer sk-echo-4711"},"hint":"sk-echo-4711 is not valid"})",
         R"(HTTP 401: {"echo":{"authorization":"Bearer ***"},"hint":"*** is not valid"})"},
        {"deepl key with quote and backslash", "deepl", R"(k"e\y:fx)", 403, R"({"echo":"DeepL-Auth-Key k\"e\\y:fx"})",
         R"(HTTP 403: {"echo":"DeepL-Auth-Key ***"})"},
        {"libre key from the body", "libre", "libre-secret", 400, R"({"error":"bad api_key libre-secret"})",
         R"(HTTP 400: {"error":"bad api_key ***"})"},
        {"key inside a longer word stays masked", "openai", "abc", 500, R"({"e":"xabcabcx"})",
         R"(HTTP 500: {"e":"x******x"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        svc.answer(c.status, c.body);
        std::string path = c.kind == "openai" ? "/v1" : c.kind == "deepl" ? "/v2/translate" : "";
        auto r = translate(config_with({provider("svc", c.kind, svc.url(path), c.key)}), "x");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), c.want_error);
    }
}

// A gateway that reports the refused request as JSON text inside its JSON error body: the
// key arrives escaped twice, and each JSON writer escapes in its own way. No part of the key
// may show in any of these forms.
TEST_F(TranslateTest, AKeyEchoedEscapedTwiceIsMaskedForEveryKind) {
    // `ascii` escapes every non-ASCII character; `slashes` also escapes '/'. Each style spells the
    // awkward keys differently.
    struct Style {
        const char* name;
        bool ascii, slashes;
    };
    const Style styles[] = {{"plain", false, false}, {"ascii", true, false}, {"slashes and ascii", true, true}};
    // Each key holds a quote, a backslash, a slash or a non-ASCII letter, so their escaped
    // spelling differs from their raw one.
    const std::string keys[] = {
        R"(KEYSTART"q\KEYEND)",
        R"(KEYSTART\"KEYEND:fx)",
        "KEYSTART/é\"\\KEYEND",
    };
    // Where the masked key should show, as the field appears once escaped inside the outer JSON
    // string.
    const std::map<std::string, std::string> marks = {
        {"openai", R"(\"authorization\":\"Bearer ***\")"},
        {"deepl", R"(\"authorization\":\"DeepL-Auth-Key ***\")"},
        {"libre", R"(\"api_key\":\"***\")"},
    };
    for (const char* kind : {"openai", "deepl", "libre"}) {
        for (const auto& style : styles) {
            for (const auto& key : keys) {
                SCOPED_TRACE(std::string(kind) + ", " + style.name + ", key " + key);
                svc.answer_echo(401, style.ascii, style.slashes);
                std::string path = kind == std::string("openai") ? "/v1" : kind == std::string("deepl") ? "/v2/translate" : "";
                auto r = translate(config_with({provider("svc", kind, svc.url(path), key)}), "x");
                ASSERT_FALSE(r.ok());
                const std::string text = r.error().display();
                // The error still starts with the status and an "error" member whose string is
                // itself JSON text. Only the key is replaced.
                EXPECT_EQ(text.rfind(R"(HTTP 401: {"error":"{\")", 0), 0u) << text;
                EXPECT_EQ(text.find("KEYSTART"), std::string::npos) << text;
                EXPECT_EQ(text.find("KEYEND"), std::string::npos) << text;
                // The echo itself is kept, the key's place marked.
                EXPECT_NE(text.find(marks.at(kind)), std::string::npos) << text;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// The key written again by JSON writers unlike this program's. The stand-in writes its echo
// with writers of its own; what comes back is read here with the library's strict reader only.

const char* const kWriters[] = {"go", "upper_hex", "slashes", "all_escaped", "surrogate_pairs", "mixed"};
// Keys holding what writers escape differently: "&<>" (HTML-safe writers), quote, backslash
// and slash, é (escaped or not, in either case), an emoji (a surrogate pair when escaped)
// and U+2028 (escaped by HTML-safe writers).
const std::string kAwkwardKeys[] = {
    "KEYSTART&<>KEYEND",
    R"(KEYSTART"q\/KEYEND)",
    "KEYSTART\u00e9\U0001F600\u2028KEYEND",
    "KEYSTART&\"\\/<\u00e9>\U0001F600KEYEND:fx",
};

// Per kind: the path for svc.url, the prefix of a parse failure, and the Authorization value
// expected after masking. `keys` lists the keys tried with that kind.
struct KindUnderTest {
    std::string kind, path, parse_failure;
    std::string masked_auth;  // the echoed Authorization header; empty: the key is in the body
    std::vector<std::string> keys;
};
// Every key in the header; the one that holds every awkward character with the other scheme
// and in the body.
const KindUnderTest kKinds[] = {
    {"openai", "/v1", "解析 OpenAI 响应失败: ", "Bearer ***", {std::begin(kAwkwardKeys), std::end(kAwkwardKeys)}},
    {"deepl", "/v2/translate", "解析 DeepL 响应失败: ", "DeepL-Auth-Key ***", {kAwkwardKeys[3]}},
    {"libre", "", "解析 LibreTranslate 响应失败: ", "", {kAwkwardKeys[3]}},
};

// Filled in by expect_no_key_within when it meets an object holding "authorization".
struct FoundEcho {
    int level = -1;  // how many strings deep the echo was
    qw::Json echo;
};

// Walks a value and every JSON text held in its strings, expecting no piece of the key in
// any string or member name, and notes the echoed request.
void expect_no_key_within(const qw::Json& v, int level, FoundEcho& found) {
    // Every string and member name is checked for both halves of the key. A partly masked key
    // would still leave one half behind.
    auto no_key = [](const std::string& s) {
        EXPECT_EQ(s.find("KEYSTART"), std::string::npos) << s;
        EXPECT_EQ(s.find("KEYEND"), std::string::npos) << s;
    };
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        no_key(s);
        // A string that is itself a JSON text is walked one level deeper. accept() checks without
        // throwing, so plain strings are simply skipped.
        if (qw::Json::accept(s)) expect_no_key_within(qw::Json::parse(s), level + 1, found);
    } else if (v.is_object()) {
        // Recorded before the members are walked. An echo found deeper inside overwrites this one,
        // so the last echo visited wins.
        if (v.contains("authorization")) found = {level, v};
        for (const auto& [name, member] : v.items()) {
            no_key(name);
            expect_no_key_within(member, level, found);
        }
    } else if (v.is_array()) {
        for (const auto& element : v) expect_no_key_within(element, level, found);
    }
}

// The echo is still there, as deep as it was sent, the key's places marked.
void expect_masked_echo(const qw::Json& body, const KindUnderTest& k, int nest) {
    FoundEcho found;
    // Walks the whole body from level 0. This both checks for pieces of the key and locates the
    // echo.
    expect_no_key_within(body, 0, found);
    // The echo must sit as many strings deep as it was sent. A level of -1 means no echo object
    // was found at all.
    ASSERT_EQ(found.level, nest) << body;
    const qw::Json& echo = found.echo;
    // For LibreTranslate the key travels in the body. The echo's authorization is null, its
    // request's api_key is masked, and "seen" maps the masked key to "body".
    if (k.masked_auth.empty()) {
        EXPECT_TRUE(echo["authorization"].is_null()) << echo;
        EXPECT_EQ(echo["request"]["api_key"], "***") << echo;
        EXPECT_EQ(echo["seen"], (qw::Json{{"***", "body"}}));
    } else {
        // For header kinds the echoed header keeps its scheme, and only the key after it is
        // masked.
        EXPECT_EQ(echo["authorization"], k.masked_auth);
        EXPECT_EQ(echo["seen"], (qw::Json{{k.masked_auth, "header"}}));
    }
}

// One writer each, so that the writers' runs go side by side.
class KeyWrittenAgain : public TranslateTest, public ::testing::WithParamInterface<const char*> {
protected:
    // The error text of a translation whose error answer echoes the request as GetParam()
    // writes it, nested and cut as asked.
    std::string error_of_echo(const KindUnderTest& k, const std::string& key, int nest, int cut) {
        svc.answer_echo_written(401, GetParam(), nest, cut);
        auto r = translate(config_with({provider("svc", k.kind, svc.url(k.path), key)}), "x");
        // An unexpected success comes back as marked text, so the caller's prefix assertion prints
        // what was translated.
        return r.ok() ? "translated: " + r->text : r.error().display();
    }
};

TEST_P(KeyWrittenAgain, IsMaskedAtEveryDepth) {
    for (const auto& k : kKinds) {
        // Depth 0 puts the echo directly in the body. Each further level wraps it in one more JSON
        // string.
        for (int nest = 0; nest <= 3; ++nest) {
            for (const auto& key : k.keys) {
                SCOPED_TRACE(k.kind + ", nested " + std::to_string(nest) + ", key " + key);
                const std::string text = error_of_echo(k, key, nest, 0);
                // "HTTP 401: " is 10 characters, which is why the JSON is taken from index 10.
                ASSERT_EQ(text.rfind("HTTP 401: ", 0), 0u) << text;
                // Parsed without a callback and with exceptions off, so a malformed body yields a
                // discarded value, checked on the next line, instead of throwing.
                qw::Json body = qw::Json::parse(text.substr(10), nullptr, false);
                ASSERT_FALSE(body.is_discarded()) << text;
                expect_masked_echo(body, k, nest);
            }
        }
    }
}

// A body cut short is no JSON: the parser's message quotes the string it stopped in, which
// here holds the whole echo.
TEST_P(KeyWrittenAgain, IsMaskedInTheParseErrorOfABodyCutShort) {
    // Depth starts at 1, so the cut falls inside an echo held in a string. The parser's message
    // then quotes that string.
    const std::string quote = "; last read: '";
    for (const auto& k : kKinds) {
        for (int nest = 1; nest <= 3; ++nest) {
            for (const auto& key : k.keys) {
                SCOPED_TRACE(k.kind + ", nested " + std::to_string(nest) + ", key " + key);
                const std::string text = error_of_echo(k, key, nest, 2);
                // A body cut short is no JSON, so the error is the kind's parse failure rather
                // than "HTTP 401".
                ASSERT_EQ(text.rfind(k.parse_failure, 0), 0u) << text;
                size_t at = text.find(quote);
                ASSERT_NE(at, std::string::npos) << text;
                ASSERT_EQ(text.back(), '\'') << text;
                // The quoted string lacks only its closing quote.
                std::string token = text.substr(at + quote.size(), text.size() - at - quote.size() - 1) + "\"";
                qw::Json quoted = qw::Json::parse(token, nullptr, false);
                ASSERT_TRUE(quoted.is_string()) << text;
                expect_masked_echo(quoted, k, nest);
            }
        }
    }
}

// The writer's name becomes the test's suffix, so each writer's run is reported separately.
INSTANTIATE_TEST_SUITE_P(Writers, KeyWrittenAgain, ::testing::ValuesIn(kWriters),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// Every place the error text goes: the socket's reply, the popup and the daemon's log, with
// the real daemon, a stand-in popup beside it and the echoing service.
TEST(KeyMaskInTheDaemon, NeitherTheReplyNorThePopupNorTheLogHoldsTheKey) {
    qwtest::Sandbox sb;
    qwtest::TempDir bin_dir;
    qwtest::copy_daemon_programs(bin_dir.path);
    qwtest::StandInPopup popup{bin_dir.path};
    FakeServices svc;
    // The OpenAI row supplies the masked Authorization value the echo must show.
    const KindUnderTest& openai = kKinds[0];
    // kAwkwardKeys[3], written as a TOML basic string.
    qwtest::write_text(sb.config_file(), "target_lang = \"de\"\nsource_lang = \"auto\"\n\n[[providers]]\nname = \"gw\"\n"
                                         "kind = \"openai\"\nendpoint = \"" + svc.url("/v1") +
                                         "\"\napi_key = \"KEYSTART&\\\"\\\\/<\u00e9>\U0001F600KEYEND:fx\"\nenabled = true\n");
    auto env = sb.env;
    env.emplace_back("PATH", "/usr/bin:/bin");
    env.emplace_back("QUILLWING_LOG", "debug");
    // The daemon gets the sandbox environment, a minimal PATH for finding curl, and debug logging.
    // Debug logging makes the log the most talkative place the key could leak to.
    qwtest::LoggedProcess daemon({(bin_dir.path / "quillwing").string()}, env);
    // The socket only answers once this log line appears.
    ASSERT_TRUE(daemon.wait_for_log("IPC socket 已就绪")) << daemon.log();

    // The first request goes through the JSON command protocol. The error comes back in the
    // reply's "error" field.
    svc.answer_echo_written(401, "go", 2);
    qw::Json reply = qw::Json::parse(
        qwtest::round_trip(sb.socket(), "{\"id\":1,\"cmd\":\"translate\",\"payload\":{\"text\":\"x\"}}\n"), nullptr, false);
    ASSERT_TRUE(reply.is_object()) << reply;
    EXPECT_EQ(reply["ok"], false);
    const std::string replied = reply.value("error", "");
    ASSERT_EQ(replied.rfind("HTTP 401: ", 0), 0u) << reply;
    // The reply keeps the echo at depth 2, masked, after the 10-character "HTTP 401: " prefix.
    expect_masked_echo(qw::Json::parse(replied.substr(10)), openai, 2);

    // The second request uses the plain "translate:x" line, which is answered "ok" at once. Its
    // result is shown in the popup instead.
    svc.answer_echo_written(401, "mixed", 3);
    ASSERT_EQ(qwtest::round_trip(sb.socket(), "translate:x\n"), "ok\n");
    // Two popup lines are expected; the second one carries the finished result in its "fields".
    ASSERT_TRUE(popup.wait_for_lines(2, std::chrono::seconds(30))) << daemon.log();
    const qw::Json shown = qw::Json::parse(popup.lines()[1])["fields"];
    EXPECT_EQ(shown["error"], true);
    const std::string result = shown.value("result_text", "");
    ASSERT_EQ(result.rfind("HTTP 401: ", 0), 0u) << shown;
    expect_masked_echo(qw::Json::parse(result.substr(10)), openai, 3);

    // Every popup line is checked, not only the one holding the result.
    for (const std::string& line : popup.lines()) {
        EXPECT_EQ(line.find("KEYSTART"), std::string::npos) << line;
        EXPECT_EQ(line.find("KEYEND"), std::string::npos) << line;
    }
    // The log is checked last, after both errors have been logged.
    const std::string log = daemon.log();
    EXPECT_EQ(log.find("KEYSTART"), std::string::npos) << log;
    EXPECT_EQ(log.find("KEYEND"), std::string::npos) << log;
}

// Error bodies that cost a masker most, through the real daemon and curl: the daemon's peak
// memory stays near its baseline, a ping meanwhile is answered promptly, and each reply is
// masked and still JSON. The self-decoding escape answers two requests at once (both runtime
// threads on it). A masker that keeps every decoding level alive takes gigabytes and seconds
// here: the test stops waiting at its limits (and the daemon with it).
TEST(KeyMaskInTheDaemon, CostlyBodiesKeepMemoryLowAndTheSocketAnswering) {
#ifdef __SANITIZE_THREAD__
    // Skipped under ThreadSanitizer for the reasons the message gives.
    GTEST_SKIP() << "not under ThreadSanitizer: it makes every pass over a 6 MB body tens of times slower, so "
                    "the reply and ping limits would measure it, and its shadow memory grows with every byte "
                    "copied; the AddressSanitizer and plain builds check it";
#endif
    using namespace std::chrono_literals;
    qwtest::Sandbox sb;
    FakeServices svc;
    const std::string key = "sk-chain-4711";
    qwtest::write_text(sb.config_file(), "target_lang = \"de\"\n\n[[providers]]\nname = \"gw\"\nkind = \"openai\"\nendpoint = \"" +
                                             svc.url("/v1") + "\"\napi_key = \"" + key + "\"\nenabled = true\n");
    // A minimal PATH so curl is found, and NO_COLOR set.
    qwtest::Daemon daemon(sb, qwtest::Daemon::Options({{"PATH", "/usr/bin:/bin"}, {"NO_COLOR", "1"}}));
    struct Body {
        const char* name;
        std::string text;
        // How many translations are sent together, each answered with the same body.
        int at_once;
        long limit_mib;  // far above what the sanitizers keep of freed memory, far below every level at once
    };
    // The self-decoding body goes to two clients at once with a 150 MiB limit. The 6.3 MB body
    // goes to one client with a 400 MiB limit.
    const Body bodies[] = {
        {"self-decoding escape, then 1 MiB", qwtest::self_decoding_error_body(1 << 20, key), 2, 150},
        {"6.3 MB rich in backslashes", qwtest::backslash_rich_error_body(6'300'000, key), 1, 400},
    };
    size_t sent = 0;
    for (const auto& body : bodies) {
        SCOPED_TRACE(body.name);
        // Peak memory is a high-water mark. The baseline is taken again for each body, so the
        // second body is measured from whatever peak the first left.
        const long base = qwtest::proc_usage(daemon.pid()).peak_kib;
        // proc_usage reports KiB; dividing by 1024 gives the MiB that the limit is stated in.
        auto grown_mib = [&] { return (qwtest::proc_usage(daemon.pid()).peak_kib - base) / 1024; };
        std::vector<std::unique_ptr<qwtest::Client>> clients;
        for (int i = 0; i < body.at_once; ++i) {
            // One answer is queued per client, before its request is sent.
            svc.answer(401, body.text);
            clients.push_back(std::make_unique<qwtest::Client>(daemon.socket()));
            clients.back()->send(R"({"id":1,"cmd":"translate","payload":{"text":"x"}})" "\n");
        }
        sent += clients.size();
        ASSERT_TRUE(svc.wait_for_requests(sent, 20s));

        // Pings while the replies are awaited, each timed.
        std::chrono::steady_clock::duration slowest_ping{};
        // Each ping must come back with exactly the pong reply. The slowest round trip is kept for
        // the assertion below.
        auto ping = [&] {
            auto asked = std::chrono::steady_clock::now();
            EXPECT_EQ(qwtest::round_trip(daemon.socket(), "{\"id\":7,\"cmd\":\"ping\"}\n"),
                      "{\"data\":{\"pong\":true},\"id\":7,\"ok\":true}\n");
            slowest_ping = std::max(slowest_ping, std::chrono::steady_clock::now() - asked);
        };
        for (auto& client : clients) {
            std::string line;
            auto deadline = std::chrono::steady_clock::now() + 40s;
            // Keeps pinging and waiting up to 200 ms at a time until a reply arrives. It stops
            // early at the 40 s deadline, the memory limit, or a ping slower than 3 s.
            while (line.empty() && std::chrono::steady_clock::now() < deadline && grown_mib() < body.limit_mib &&
                   slowest_ping < 3s) {
                ping();
                line = client->read_line(200ms);
            }
            // The limits are asserted after the loop, so whichever one ended the wait is the one
            // reported.
            ASSERT_LT(grown_mib(), body.limit_mib);
            ASSERT_LT(slowest_ping, 3s);
            ASSERT_FALSE(line.empty()) << "no reply within 40 s";
            qw::Json reply = qw::Json::parse(line, nullptr, false);
            ASSERT_TRUE(reply.is_object());
            EXPECT_EQ(reply["ok"], false);
            const std::string error = reply.value("error", "");
            ASSERT_EQ(error.rfind("HTTP 401: ", 0), 0u) << error.substr(0, 200);
            EXPECT_EQ(error.find(key), std::string::npos);
            EXPECT_NE(error.find("Bearer ***"), std::string::npos);
            // Masking kept the body valid JSON after the 10-character status prefix.
            EXPECT_TRUE(qw::Json::accept(error.substr(10)));
        }
        // The growth is printed for each body, as information beyond the assertions.
        std::cout << body.name << ": peak memory grew by " << grown_mib() << " MiB\n";
    }
}

// A service that does not stop talking: the daemon reads up to the cap, ends curl and reaps
// it, and fails the translation; its memory rises by a bounded amount, not with the answer.
TEST(ServiceAnswerInTheDaemon, PastTheCapCurlIsEndedAndMemoryStaysBounded) {
#ifdef __SANITIZE_THREAD__
    // Skipped under ThreadSanitizer for the reasons the message gives.
    GTEST_SKIP() << "not under ThreadSanitizer: its daemon reads too slowly to pass the cap within curl's 30 s, "
                    "and its shadow memory grows with every byte copied; the AddressSanitizer and plain builds "
                    "check it";
#endif
    qwtest::Sandbox sb;
    FakeServices svc;
    qwtest::write_text(sb.config_file(), "[[providers]]\nname = \"lt\"\nkind = \"libre\"\nendpoint = \"" + svc.url() +
                                         "\"\nenabled = true\n");
    // AddressSanitizer's quarantine would keep every buffer the output outgrew.
    qwtest::Daemon::Options options;
    // With no quarantine, freed buffers are returned at once, so the peak reflects what the daemon
    // itself holds.
    options.env = {{"ASAN_OPTIONS", "quarantine_size_mb=0"}};
    qwtest::Daemon daemon(sb, options);
    // The baseline peak is taken before the endless answer starts.
    const long peak_before = qwtest::proc_usage(daemon.pid()).peak_kib;

    // Ends by itself without the cap too: the service stops at this size.
    svc.answer_stream(200, qw::kMaxChildOutput + (size_t{48} << 20));
    // The socket's write side is shut after the request. read_all can then wait, for up to 120 s,
    // for the daemon to close the connection.
    qwtest::Client client(sb.socket());
    client.send("{\"id\":1,\"cmd\":\"translate\",\"payload\":{\"text\":\"x\"}}\n");
    client.shutdown_write();
    bool ended = false;
    qw::Json reply = qw::Json::parse(client.read_all(std::chrono::seconds(120), &ended), nullptr, false);
    // The connection ended, so the reply read is complete.
    ASSERT_TRUE(ended);
    const qwtest::ProcUsage after = qwtest::proc_usage(daemon.pid());

    // The error quotes the cap in bytes, so the expected text is built from qw::kMaxChildOutput.
    EXPECT_EQ(reply.value("error", ""), "请求 LibreTranslate 失败: curl 输出超过上限（" +
                                            std::to_string(qw::kMaxChildOutput) + " 字节）")
        << reply.dump().substr(0, 300);
    // No child remains: curl was ended and reaped.
    EXPECT_EQ(after.children, 0) << "curl is still running or unreaped";
    // The output collected up to the cap, and the buffer it outgrew last, freed once copied;
    // the answer read whole costs several times its size.
    const long cap_kib = static_cast<long>(qw::kMaxChildOutput >> 10);
    ::testing::Test::RecordProperty("peak_rise_kib", std::to_string(after.peak_kib - peak_before));
    // The peak may rise by less than twice the cap, in KiB. Reading the whole answer would cost
    // several times its size.
    EXPECT_LT(after.peak_kib - peak_before, cap_kib * 2)
        << "peak rose from " << peak_before << " KiB to " << after.peak_kib << " KiB";
}

TEST_F(TranslateTest, RuntimeKeepsWorkingWhileAnAnswerIsLate) {
    // A single thread is all that is needed: the coroutine must not hold it while waiting for the
    // late answer.
    qwtest::DrainingRuntime one{1};
    // The answer is held under "late" until it is released below.
    svc.answer(200, R"({"translatedText":"late"})", "application/json", "late");
    std::promise<qw::Result<qw::Translation>> slot;
    auto late = start(one, qw::translate_text(config_with({provider("lt", "libre", svc.url(), "")}), "a"), slot);
    ASSERT_TRUE(svc.wait_for_requests(1));

    // The runtime's only thread is free: a second translation completes meanwhile.
    auto quick = run(one, qw::translate_text(config_with({provider("lt", "libre", svc.url(), "")}), "b"));
    // wait_for(0) checks without blocking. It is taken after the quick translation finished, to
    // show the late one was still open then.
    bool late_still_pending = late.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
    // Released before the assertions, so late.get() returns even if a check below fails.
    svc.release("late");
    auto r = late.get();

    ASSERT_TRUE(quick.ok()) << quick.error().display();
    EXPECT_EQ(quick->text, "T:b");
    EXPECT_TRUE(late_still_pending);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->text, "late");
}

TEST_F(TranslateTest, AnswerLaterThanThirtySecondsIsCurlsTimeout) {
    // The answer "never" is never released. The call waits until curl's "--max-time 30" ends it,
    // so this test takes about 30 s.
    svc.answer(200, R"({"translatedText":"never"})", "application/json", "never");
    auto r = translate(config_with({provider("gpt", "openai", svc.url("/v1"), "k")}), "x");
    ASSERT_FALSE(r.ok());
    // curl reports the timeout as its exit code 28.
    EXPECT_EQ(r.error().display().rfind("请求 OpenAI 兼容接口失败: curl 请求失败: curl: (28) ", 0), 0u)
        << r.error().display();
}

// ---------------------------------------------------------------------------------------
// Pure steps

TEST(ServiceUrls, DefaultsAndDeepLHostChosenByKey) {
    // The URL is derived without sending anything. A DeepL key ending in ":fx" (lower case, judged
    // after trimming) selects the free host. A given DeepL endpoint is used exactly. A
    // LibreTranslate endpoint of "///" loses its slashes and becomes "/translate".
    struct Case {
        const char* name;
        ProviderConfig p;
        std::string want_url;
    } cases[] = {
        {"deepl_fx_key_free_host", provider("d", "deepl", std::nullopt, "abc:fx"), "https://api-free.deepl.com/v2/translate"},
        {"deepl_fx_after_trimming", provider("d", "deepl", std::nullopt, "  abc:fx \n"), "https://api-free.deepl.com/v2/translate"},
        {"deepl_plain_key_paid_host", provider("d", "deepl", std::nullopt, "abc"), "https://api.deepl.com/v2/translate"},
        {"deepl_fx_case_matters", provider("d", "deepl", std::nullopt, "abc:FX"), "https://api.deepl.com/v2/translate"},
        {"deepl_endpoint_exactly", provider("d", "deepl", "https://example.test/x//", "abc:fx"), "https://example.test/x//"},
        {"openai_default", provider("o", "openai", std::nullopt, "k"), "https://api.openai.com/v1/chat/completions"},
        {"libre_default", provider("l", "libre", std::nullopt, ""), "http://127.0.0.1:5000/translate"},
        {"libre_only_slashes", provider("l", "libre", "///", ""), "/translate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty configuration is enough: only the provider decides the URL.
        auto r = qw::build_service_request(config_with({}), c.p, "t");
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(r->url, c.want_url);
    }
}

// Checks the exact arguments curl gets. The key appears only in auth_header, which curl reads
// through "-H @/dev/fd/3". That header line ends with a line feed.
TEST(ServiceUrls, CurlCommandKeepsTheKeyOffTheArguments) {
    auto c = qw::curl_command("http://h/x", qw::Authorization{"DeepL-Auth-Key", "abc:fx"});
    ASSERT_TRUE(c.ok());
    // "--write-out" adds a line feed and the status code after the body, which parse_curl_output
    // later splits off.
    EXPECT_EQ(c->args, (std::vector<std::string>{"-q", "-sS", "--max-time", "30", "-H", "Content-Type: application/json",
                                                 "--data-binary", "@-", "--write-out", "\n%{http_code}", "http://h/x", "-H",
                                                 "@/dev/fd/3"}));
    EXPECT_EQ(c->auth_header, "Authorization: DeepL-Auth-Key abc:fx\n");
    auto none = qw::curl_command("http://h/x", std::nullopt);
    ASSERT_TRUE(none.ok());
    // 11 arguments: the same list without the trailing "-H" and "@/dev/fd/3", since there is no
    // header to read.
    EXPECT_EQ(none->args.size(), 11u);
    EXPECT_FALSE(none->auth_header.has_value());
}

// The DeepL form is upper case, and the LibreTranslate form is the lower-case primary subtag.
// Traditional Chinese (zh-TW or zh-Hant) becomes "ZH-HANT" or "zt", but zh-HK does not. Bare "en"
// and "pt" get DeepL's default regions, while en-GB and pt-PT keep theirs. A code with an empty
// primary subtag, such as "-x", gives "" for both.
TEST(ServiceLanguageCodes, DeepLAndLibreForms) {
    struct Case {
        const char* code;
        const char* deepl;
        const char* libre;
    } cases[] = {
        {"zh", "ZH", "zh"},           {"zh-CN", "ZH", "zh"},      {"ZH-Hans", "ZH", "zh"},     {"zh-TW", "ZH-HANT", "zt"},
        {"zh-hant", "ZH-HANT", "zt"}, {"en", "EN-US", "en"},      {"EN-us", "EN-US", "en"},    {"en-GB", "EN-GB", "en"},
        {"pt", "PT-BR", "pt"},        {"pt-BR", "PT-BR", "pt"},   {"pt-PT", "PT-PT", "pt"},    {"fr", "FR", "fr"},
        {"de-AT", "DE", "de"},        {"auto", "AUTO", "auto"},   {"", "", ""},                {"zh-HK", "ZH", "zh"},
        {"-x", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(qw::deepl_lang_code(c.code), c.deepl);
        EXPECT_EQ(qw::libre_lang_code(c.code), c.libre);
    }
}

// Overlapping matches merge into one mask. "aaab" with key "aa" matches at 0 and at 1, so "aaa"
// becomes one "***" and "b" is left. The key is also found under JSON escapes, nested up to 127
// levels; at 128 levels the text is left as it is.
TEST(KeyMask, TextsHoldingTheKeyInAnyForm) {
    struct Case {
        const char* name;
        std::string text, key, want;
    } cases[] = {
        {"no key: unchanged", R"({"error":"bad \"key\" \u00e9"})", "sk-1", R"({"error":"bad \"key\" \u00e9"})"},
        {"empty key masks nothing", "abc", "", "abc"},
        {"as it stands", "x sk-1 y sk-1", "sk-1", "x *** y ***"},
        {"touching occurrences stay two masks", "xabcabcx", "abc", "x******x"},
        {"overlapping occurrences are one mask", "aaab", "aa", "***b"},
        {"html-safe escapes, not JSON", R"(echo: "Bearer sk\u0026\u003ck\u003e)", "sk&<k>", R"(echo: "Bearer ***)"},
        {"upper-case hex inside JSON, which stays JSON", R"({"a":"p\u00E9q"})", "\u00e9", R"({"a":"p***q"})"},
        {"surrogate pair in either case", R"(\uD83D\ude00 \ud83d\uDE00)", "\U0001F600", "*** ***"},
        {"every character escaped", R"(\u0073\u006B\u002D\u0031)", "sk-1", "***"},
        {"short escapes and slash", R"(k\"\\\/\t)", "k\"\\/\t", "***"},
        {"escaped twice", R"(k\\\"q\\u0026)", "k\"q&", "***"},
        {"escaped three times", R"(k\\\\u00E9)", "k\u00e9", "***"},
        {"a key holding a backslash, as it stands", R"(a\qb)", R"(a\qb)", "***"},
        {"a lone surrogate is no character", R"(\ud83dx)", "x", R"(\ud83d***)"},
        {"an escape cut short is kept", R"(k1\u00)", "k1", R"(***\u00)"},
        {"only whole escapes are replaced", R"(x\u0041\u0042y)", "A", R"(x***\u0042y)"},
        {"a key starting inside an escape takes it whole", R"({"message":"bad key:\nB1a2c3d4:fx"})", "nB1a2c3d4:fx",
         R"({"message":"bad key:***"})"},
        {"a key ending inside an escape takes it whole", R"({"m":"ab\"x","n":"y"})", R"(ab\)", R"({"m":"***x","n":"y"})"},
        {"and so an escape of a deeper level", R"(["x\\u0041y"])", "u0041y", R"(["x***"])"},
        {"and an escape whose decoding shows only at the next level", R"(k\\n)", "k\\", "***"},
        {"every string and member name of a JSON text",
         R"({"sk&1":{"list":["sk&1",7,null,"{\"inner\":\"sk\\u00261\"}"]},"ok":"fine"})", "sk&1",
         R"({"***":{"list":["***",7,null,"{\"inner\":\"***\"}"]},"ok":"fine"})"},
        {"an escape decoding into itself, 100 levels deep", qwtest::self_decoding_escape(98, "u0073k-9") + " x", "sk-9", "*** x"},
        {"127 levels deep, the deepest looked at", qwtest::self_decoding_escape(125, "u0073k-9"), "sk-9", "***"},
        {"128 levels deep is left", qwtest::self_decoding_escape(126, "u0073k-9"), "sk-9",
         qwtest::self_decoding_escape(126, "u0073k-9")},
        {"a key in the escape takes the whole chain", "a" + qwtest::self_decoding_escape(126) + "b", "u005cn", "a***b"},
        {"a key after the chain", qwtest::self_decoding_escape(126) + "sk-9" + qwtest::self_decoding_escape(3, "u0073k-9"),
         "sk-9", qwtest::self_decoding_escape(126) + "******"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // mask_key takes the text and the key, and returns the masked text.
        EXPECT_EQ(qw::mask_key(c.text, c.key), c.want);
    }
}

// The levels are followed only where a decoding wrote: a body that is mostly one escape's
// decodings, or mostly escapes, costs a few steps per byte, and so does a plain one.
TEST(KeyMask, StepsPerByteStayFewWhateverTheNesting) {
    // The overload with `steps` reports the work done. The bound of 40 steps per byte must hold
    // for 262144-byte bodies (1 << 18) of every shape.
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"plain", qwtest::plain_error_body(1 << 18)},
        {"one self-decoding escape", qwtest::self_decoding_error_body(1 << 18, "sk-9")},
        {"self-decoding escapes only", [] {
             std::string s;
             while (s.size() < (1 << 18)) s += qwtest::self_decoding_escape(126) + " ";
             return s;
         }()},
        {"backslashes only", std::string(1 << 18, '\\')},
        {"escaped twice", qwtest::backslash_rich_error_body(1 << 18, "sk-9")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t steps = 0;
        // No body may keep the key, whatever its shape.
        std::string out = qw::mask_key(c.text, "sk-9", steps);
        EXPECT_EQ(out.find("sk-9"), std::string::npos);
        EXPECT_LT(steps, 40 * c.text.size());
    }
}

// The status is the text after the last line feed, and the body is everything before it. Example:
// "a\nb\n 404 " gives body "a\nb" and status 404; surrounding spaces and a leading '+' are
// accepted.
TEST(CurlOutput, ResponseAndStatusSplitAtTheLastLineFeed) {
    struct Case {
        std::string out;
        uint16_t status;
        std::string body;
    } cases[] = {
        {"{}\n200", 200, "{}"},
        {"a\nb\n 404 ", 404, "a\nb"},
        {"x\n+201", 201, "x"},
        {"x\n65535", 65535, "x"},
        {"x\n65536", 0, "x"},
        {"x\n-1", 0, "x"},
        {"x\n", 0, "x"},
        {"x\n2 0", 0, "x"},
        {"no line feed", 0, "no line feed"},
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        auto a = qw::parse_curl_output(c.out);
        // A status that does not fit in 16 bits, is negative, is empty, or holds an inner space
        // gives 0. Output with no line feed is all body, with status 0.
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.body);
    }
}

}  // namespace
