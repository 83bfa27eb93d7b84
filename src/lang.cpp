#include "lang.hpp"

#include <algorithm>
#include <cstdint>

#include <unicode/utf8.h>

#include "unicode_props.hpp"

namespace qw {

std::string language_display_name(std::string_view code) {
    if (code == "auto") return localized_text("lang.auto");
    for (const auto& lang : LANGUAGES)
        if (lang.code == code) return std::string(lang.native_name);
    return localized_text("lang.unknown");
}

namespace {

// The classes in the order in which they decide the result.
enum Script { Kana, Hangul, Cyrillic, Arabic, Thai, Devanagari, Han, Letters, ScriptCount };
constexpr std::string_view kResult[ScriptCount] = {"ja", "ko", "ru", "ar", "th", "hi", "zh-CN", "en"};

// The script blocks are taken whole, digits and signs included (Arabic-Indic digits are
// Arabic); outside them only Alphabetic characters count, which puts Greek, Hebrew, Hangul
// jamo and the CJK ideographs outside the main block among the letters.
std::optional<Script> classify(UChar32 c) {
    switch (unicode::block(c)) {
        case UBLOCK_HIRAGANA:
        case UBLOCK_KATAKANA: return Kana;
        case UBLOCK_HANGUL_SYLLABLES: return Hangul;
        case UBLOCK_CJK_UNIFIED_IDEOGRAPHS: return Han;
        case UBLOCK_CYRILLIC: return Cyrillic;
        case UBLOCK_ARABIC: return Arabic;
        case UBLOCK_DEVANAGARI: return Devanagari;
        case UBLOCK_THAI: return Thai;
        default: break;
    }
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return Letters;
    if (c >= 0x80 && unicode::has_property(c, UCHAR_ALPHABETIC)) return Letters;
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> detect_text_language(std::string_view text) {
    bool seen[ScriptCount] = {};
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    // ICU indexes with 32-bit integers; nothing beyond 2 GiB is looked at.
    const auto length = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) continue;
        if (auto script = classify(c)) seen[*script] = true;
    }
    for (int k = 0; k < ScriptCount; ++k)
        if (seen[k]) return kResult[k];
    return std::nullopt;
}

}  // namespace qw
