// Translation services: the first enabled provider of the configuration (OpenAI-compatible
// chat completions, DeepL, LibreTranslate), reached by running curl.
#pragma once

#include <string>

#include "config.hpp"
#include "runtime.hpp"

namespace qw {

struct Translation {
    std::string text;      // the translation
    std::string provider;  // the `name` of the provider used
};

Task<Result<Translation>> translate_text(Config config, std::string text);

}  // namespace qw
