// The translation languages with their native names, and text-language detection.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "i18n.hpp"

namespace qw {

inline constexpr std::array<LanguageEntry, 21> LANGUAGES{{
    {"auto", "Auto"},
    {"zh-CN", "简体中文"},
    {"zh-TW", "繁體中文"},
    {"en", "English"},
    {"ja", "日本語"},
    {"ko", "한국어"},
    {"fr", "Français"},
    {"de", "Deutsch"},
    {"es", "Español"},
    {"ru", "Русский"},
    {"pt", "Português"},
    {"it", "Italiano"},
    {"ar", "العربية"},
    {"th", "ไทย"},
    {"vi", "Tiếng Việt"},
    {"id", "Bahasa Indonesia"},
    {"tr", "Türkçe"},
    {"nl", "Nederlands"},
    {"pl", "Polski"},
    {"uk", "Українська"},
    {"hi", "हिन्दी"},
}};

// The name shown for a language code, in the current interface locale for "auto".
std::string language_display_name(std::string_view code);
// The language a text is most likely written in, from the scripts of its characters; none
// when it holds no letter.
std::optional<std::string> detect_text_language(std::string_view text);

}  // namespace qw
