// The translation languages offered to the user, with their native names, the name shown for a
// language code, and a guess of a text's language from the scripts of its characters.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "i18n.hpp"

namespace qw {

// "auto" first (automatic detection of the source language), then the 20 translation
// languages; the terminal UI cycles through them in this order. Native names are never
// translated.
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

// The name shown for a language code: "auto" and unknown codes in the current interface
// language, every other code by its native name. Codes are compared exactly.
std::string language_display_name(std::string_view code);

// "ja", "ko", "ru", "ar", "th", "hi", "zh-CN" or "en" from the scripts found in the text (the
// first script present in that order wins, however few of its characters there are); none when
// the text holds no letter at all. Invalid UTF-8 sequences count as nothing.
std::optional<std::string_view> detect_text_language(std::string_view text);

}  // namespace qw
