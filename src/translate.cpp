#include "translate.hpp"

#include <charconv>
#include <exception>

#include "fsutil.hpp"
#include "json_util.hpp"
#include "key_mask.hpp"
#include "process.hpp"
#include "selection.hpp"
#include "text.hpp"

namespace qw {

namespace {

constexpr std::string_view kOpenAiDefaultEndpoint = "https://api.openai.com/v1";
constexpr std::string_view kDeepLFreeUrl = "https://api-free.deepl.com/v2/translate";
constexpr std::string_view kDeepLPaidUrl = "https://api.deepl.com/v2/translate";
constexpr std::string_view kLibreDefaultEndpoint = "http://127.0.0.1:5000";
constexpr std::string_view kDefaultModel = "gpt-4o-mini";

// The descriptor on which curl reads the Authorization header line.
constexpr int kAuthFd = 3;

// The answer to the longest text the daemon takes in (a selection at its transfer limit) fits
// under the cap on curl's output even with every byte written as a six-byte "\u00XX" escape;
// written as services usually do (at most two bytes for one), it fits four times.
static_assert(6 * kTransferLimits.max_bytes <= kMaxChildOutput);

struct KindTexts {
    const char* request;
    const char* parse;
    const char* missing;
};

KindTexts texts_of(ServiceKind kind) {
    switch (kind) {
        case ServiceKind::OpenAi: return {"请求 OpenAI 兼容接口失败", "解析 OpenAI 响应失败", "OpenAI 响应中没有译文"};
        case ServiceKind::DeepL: return {"请求 DeepL 失败", "解析 DeepL 响应失败", "DeepL 响应中没有译文"};
        case ServiceKind::Libre: break;
    }
    return {"请求 LibreTranslate 失败", "解析 LibreTranslate 响应失败", "LibreTranslate 响应中没有译文"};
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string_view before_dash(std::string_view s) { return s.substr(0, s.find('-')); }

std::string without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

// The chain with the key masked in each of its texts: a service or proxy that echoes the
// request must not carry the key into a reply, the popup or a log. For curl's own messages;
// parse_service_answer masks the texts it writes itself.
ErrorChain without_key(const ErrorChain& e, const std::string& key) {
    const auto& messages = e.messages();
    if (key.empty() || messages.empty()) return e;
    ErrorChain out(mask_key(messages.back(), key));
    for (size_t i = messages.size() - 1; i-- > 0;) out = std::move(out).context(mask_key(messages[i], key));
    return out;
}

// The key a request carries: in its Authorization header, or in LibreTranslate's body.
std::string key_sent(const ServiceRequest& r) {
    if (r.auth) return r.auth->key;
    if (auto it = r.body.find("api_key"); it != r.body.end() && it->is_string()) return it->get<std::string>();
    return {};
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; users need only
// the position and the reason.
std::string parser_message(const char* what) {
    std::string_view m(what);
    if (!m.empty() && m.front() == '[') {
        size_t close = m.find("] ");
        if (close != std::string_view::npos) m.remove_prefix(close + 2);
    }
    return std::string(m);
}

// The string at a JSON path, none when a member is missing, a list empty or the value is
// not a string.
const std::string* string_at(const Json& v, std::initializer_list<std::string_view> keys_and_firsts) {
    const Json* cur = &v;
    for (std::string_view step : keys_and_firsts) {
        if (step == "[0]") {
            if (!cur->is_array() || cur->empty()) return nullptr;
            cur = &(*cur)[0];
        } else {
            if (!cur->is_object()) return nullptr;
            auto it = cur->find(std::string(step));
            if (it == cur->end()) return nullptr;
            cur = &*it;
        }
    }
    return cur->is_string() ? cur->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Language codes

std::string deepl_lang_code(std::string_view code) {
    std::string c = ascii_lower(code);
    if (c == "zh" || c == "zh-cn" || c == "zh-hans") return "ZH";
    if (c == "zh-tw" || c == "zh-hant") return "ZH-HANT";
    if (c == "en" || c == "en-us") return "EN-US";
    if (c == "en-gb") return "EN-GB";
    if (c == "pt" || c == "pt-br") return "PT-BR";
    if (c == "pt-pt") return "PT-PT";
    return ascii_upper(before_dash(c));
}

std::string libre_lang_code(std::string_view code) {
    std::string c = ascii_lower(code);
    if (c == "zh" || c == "zh-cn" || c == "zh-hans") return "zh";
    if (c == "zh-tw" || c == "zh-hant") return "zt";
    return std::string(before_dash(c));
}

// ---------------------------------------------------------------------------------------
// Requests

Result<std::string> require_api_key(const ProviderConfig& provider) {
    std::string key(trim_unicode_whitespace(provider.api_key));
    if (key.empty())
        return fail(provider.name + " 未填写 api_key（配置文件: " + display_path(config_path()) + "）");
    return key;
}

Result<ServiceRequest> build_service_request(const Config& config, const ProviderConfig& provider,
                                             const std::string& text) {
    const std::string& kind = provider.kind;
    if (kind == "openai") {
        auto key = require_api_key(provider);
        if (!key) return fail(std::move(key).error());
        ServiceRequest r{ServiceKind::OpenAi,
                         without_trailing_slashes(provider.endpoint.value_or(std::string(kOpenAiDefaultEndpoint))) +
                             "/chat/completions",
                         Json::object(), Authorization{"Bearer", std::move(*key)}};
        std::string prompt = "You are a translation engine. Translate the user's text into " + config.target_lang +
                             ". Output only the translation, without quotes or explanations.";
        r.body["model"] = provider.model.value_or(std::string(kDefaultModel));
        r.body["temperature"] = 0.0;
        r.body["messages"] = Json::array({Json{{"role", "system"}, {"content", prompt}},
                                          Json{{"role", "user"}, {"content", text}}});
        return r;
    }
    if (kind == "deepl") {
        auto key = require_api_key(provider);
        if (!key) return fail(std::move(key).error());
        std::string url;
        if (provider.endpoint) url = *provider.endpoint;
        else if (key->ends_with(":fx")) url = kDeepLFreeUrl;
        else url = kDeepLPaidUrl;
        ServiceRequest r{ServiceKind::DeepL, std::move(url), Json::object(),
                         Authorization{"DeepL-Auth-Key", std::move(*key)}};
        r.body["text"] = Json::array({text});
        r.body["target_lang"] = deepl_lang_code(config.target_lang);
        if (config.source_lang != "auto") r.body["source_lang"] = deepl_lang_code(config.source_lang);
        return r;
    }
    if (kind == "libre" || kind == "libretranslate") {
        ServiceRequest r{ServiceKind::Libre,
                         without_trailing_slashes(provider.endpoint.value_or(std::string(kLibreDefaultEndpoint))) +
                             "/translate",
                         Json::object(), std::nullopt};
        r.body["q"] = text;
        r.body["source"] = config.source_lang == "auto" ? std::string("auto") : libre_lang_code(config.source_lang);
        r.body["target"] = libre_lang_code(config.target_lang);
        r.body["format"] = "text";
        std::string key(trim_unicode_whitespace(provider.api_key));
        if (!key.empty()) r.body["api_key"] = key;
        return r;
    }
    return fail("未知的 provider kind: " + kind + "（支持 openai / deepl / libre）");
}

// ---------------------------------------------------------------------------------------
// curl

Result<CurlCommand> curl_command(const std::string& url, const std::optional<Authorization>& auth) {
    CurlCommand c;
    // -q must come first: it stops curl from reading ~/.curlrc, whose options (a "verbose"
    // line, say) could print the Authorization header into the error text users see.
    c.args = {"-q",
              "-sS",
              "--max-time",
              "30",
              "-H",
              "Content-Type: application/json",
              "--data-binary",
              "@-",
              "--write-out",
              "\n%{http_code}",
              url};
    if (auth) {
        // A line break would let the key smuggle further header lines into the request.
        if (has_line_break(auth->scheme) || has_line_break(auth->key)) return fail("api_key 含有换行符，已拒绝发送");
        // The header goes through a pipe: nothing of the key on curl's command line, in its
        // environment or in any other child's.
        c.args.push_back("-H");
        c.args.push_back("@/dev/fd/" + std::to_string(kAuthFd));
        c.auth_header = "Authorization: " + auth->scheme + " " + auth->key + "\n";
    }
    return c;
}

HttpAnswer parse_curl_output(std::string_view out) {
    std::string text = utf8_lossy(out);
    size_t nl = text.rfind('\n');
    if (nl == std::string::npos) return HttpAnswer{0, std::move(text)};
    std::string_view status_text = trim_unicode_whitespace(std::string_view(text).substr(nl + 1));
    if (!status_text.empty() && status_text.front() == '+') status_text.remove_prefix(1);
    uint16_t status = 0;
    bool digits = !status_text.empty() &&
                  status_text.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) {
        auto [end, ec] = std::from_chars(status_text.data(), status_text.data() + status_text.size(), status);
        if (ec != std::errc() || end != status_text.data() + status_text.size()) status = 0;
    }
    text.resize(nl);
    return HttpAnswer{status, std::move(text)};
}

Task<Result<HttpAnswer>> curl_post_json(std::string url, Json body, std::optional<Authorization> auth) {
    auto command = curl_command(url, auth);
    if (!command) co_return fail(std::move(command).error());

    SpawnOptions options;
    options.argv.push_back("curl");
    options.argv.insert(options.argv.end(), command->args.begin(), command->args.end());
    std::vector<std::string> fd_inputs;
    if (command->auth_header) {
        options.input_fds.push_back(kAuthFd);
        fd_inputs.push_back(std::move(*command->auth_header));
    }
    std::string payload = json_compact(body);

    // run_to_end blocks until curl ends; the runtime's threads must stay free meanwhile.
    auto job = [options = std::move(options), payload = std::move(payload),
                fd_inputs = std::move(fd_inputs)]() -> Result<RunOutput> {
        try {
            return run_to_end(options, payload, std::nullopt, fd_inputs);
        } catch (const std::exception& e) {
            return fail(ErrorChain(e.what()).context("等待 curl 失败"));
        }
    };
    Result<RunOutput> run = fail("");
    try {
        run = co_await run_blocking(std::move(job));
    } catch (const std::exception& e) {
        // No thread could be had for the job.
        co_return fail(ErrorChain(e.what()).context("等待 curl 失败"));
    }
    if (!run) {
        // run_to_end fails only when curl cannot be started (a failed poll would land here
        // too, which no caller can tell apart or act on differently).
        co_return fail(std::move(run).error().context("启动 curl 失败（请安装 curl）"));
    }
    if (run->too_long) co_return fail("curl 输出超过上限（" + std::to_string(kMaxChildOutput) + " 字节）");
    if (!run->status.success())
        co_return fail("curl 请求失败: " + std::string(trim_unicode_whitespace(utf8_lossy(run->err))));
    co_return parse_curl_output(run->out);
}

// ---------------------------------------------------------------------------------------
// Answers

Result<std::string> parse_service_answer(ServiceKind kind, const HttpAnswer& answer, std::string_view key) {
    KindTexts t = texts_of(kind);
    // Parsed before the status is looked at: an HTML error page is a parse error. The answer is
    // outside input, and a value is written and walked recursively, so it is read depth-limited;
    // a text refused for anything but its depth is parsed again for the library's own message.
    Result<Json> read = read_json_value(answer.body);
    Json v;
    if (read) {
        v = std::move(*read);
    } else if (read.error().display().starts_with(kJsonTooDeep)) {
        return fail(ErrorChain(read.error().display()).context(t.parse));
    } else {
        try {
            v = Json::parse(answer.body);
        } catch (const Json::exception& e) {
            // The parser quotes the last bytes it read, which may end inside a character.
            return fail(ErrorChain(mask_key(utf8_lossy(parser_message(e.what())), key)).context(t.parse));
        }
    }
    if (answer.status < 200 || answer.status > 299) {
        // A large body is held as few times at once as may be: the value goes before masking.
        std::string body = json_compact(v);
        v = Json();
        std::string masked = mask_key(body, key);
        body = std::string();
        return fail(masked.insert(0, "HTTP " + std::to_string(answer.status) + ": "));
    }
    switch (kind) {
        case ServiceKind::OpenAi: {
            const std::string* s = string_at(v, {"choices", "[0]", "message", "content"});
            std::string_view trimmed = s ? trim_unicode_whitespace(*s) : std::string_view();
            if (trimmed.empty()) return fail(t.missing);
            return std::string(trimmed);
        }
        case ServiceKind::DeepL: {
            const std::string* s = string_at(v, {"translations", "[0]", "text"});
            if (!s) return fail(t.missing);
            return *s;
        }
        case ServiceKind::Libre: break;
    }
    const std::string* s = string_at(v, {"translatedText"});
    if (!s) return fail(t.missing);
    return *s;
}

Task<Result<Translation>> translate_text(Config config, std::string text) {
    const ProviderConfig* provider = first_enabled_provider(config.providers);
    if (!provider) co_return fail("未配置可用的翻译服务，请编辑 " + display_path(config_path()));
    auto request = build_service_request(config, *provider, text);
    if (!request) co_return fail(std::move(request).error());

    KindTexts t = texts_of(request->kind);
    std::string key = key_sent(*request);
    auto answer = co_await curl_post_json(std::move(request->url), std::move(request->body), std::move(request->auth));
    if (!answer) co_return fail(without_key(std::move(answer).error().context(t.request), key));
    auto translated = parse_service_answer(request->kind, *answer, key);
    // Its error texts are masked already: each is masked once.
    if (!translated) co_return fail(std::move(translated).error());
    co_return Translation{std::move(*translated), provider->name};
}

}  // namespace qw
