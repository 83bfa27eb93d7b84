// Translation services: the first enabled provider of the configuration (OpenAI-compatible
// chat completions, DeepL, LibreTranslate), reached by running curl.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "json_util.hpp"
#include "runtime.hpp"

namespace qw {

struct Translation {
    std::string text;      // the translation
    std::string provider;  // the `name` of the provider used
};

Task<Result<Translation>> translate_text(Config config, std::string text);

// ---------------------------------------------------------------------------------------
// The steps of a translation, for the callers that need one of them alone.

// An Authorization header: scheme ("Bearer", "DeepL-Auth-Key") and key.
struct Authorization {
    std::string scheme;
    std::string key;
};

struct HttpAnswer {
    uint16_t status = 0;
    std::string body;
};

// POSTs `body` as compact JSON with curl (30 s limit of curl's own). The key reaches curl
// through a pipe, never through its command line or environment. An answer longer than
// kMaxChildOutput ends curl and fails.
Task<Result<HttpAnswer>> curl_post_json(std::string url, Json body, std::optional<Authorization> auth);

// The arguments curl gets (after the program name) and the header line fed to it on
// descriptor 3, if any; the key never stands in the arguments.
struct CurlCommand {
    std::vector<std::string> args;
    std::optional<std::string> auth_header;  // "Authorization: <scheme> <key>\n"
};
Result<CurlCommand> curl_command(const std::string& url, const std::optional<Authorization>& auth);

// Splits curl's output "<response>\n<status>" (written by --write-out).
HttpAnswer parse_curl_output(std::string_view out);

// The provider's api_key trimmed of white space, or an error naming the configuration file.
Result<std::string> require_api_key(const ProviderConfig& provider);

std::string deepl_lang_code(std::string_view code);
std::string libre_lang_code(std::string_view code);

enum class ServiceKind { OpenAi, DeepL, Libre };

// Everything a translation sends: the service, the URL, the body and the authorisation.
struct ServiceRequest {
    ServiceKind kind;
    std::string url;
    Json body;
    std::optional<Authorization> auth;
};
Result<ServiceRequest> build_service_request(const Config& config, const ProviderConfig& provider,
                                             const std::string& text);

// The translation inside a service's answer (status and parse checks included). `key`, the
// key the request carried, is masked in the error texts: the error body (written compactly)
// and a parser's message quoting a body that is not JSON.
Result<std::string> parse_service_answer(ServiceKind kind, const HttpAnswer& answer, std::string_view key);

}  // namespace qw
