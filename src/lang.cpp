#include "lang.hpp"

#include <cstdint>
#include <unicode/uchar.h>

#include "text.hpp"

namespace qw {

std::string language_display_name(std::string_view code) {
    if (code == "auto") return localized_text("lang.auto");
    for (const auto& l : LANGUAGES)
        if (l.code == code) return std::string(l.native_name);
    return localized_text("lang.unknown");
}

std::optional<std::string> detect_text_language(std::string_view input) {
    std::string repaired = valid_utf8(input) ? std::string(input) : utf8_lossy(input);
    enum { Kana, Hangul, Han, Cyrillic, Arabic, Devanagari, Thai, Letters, Count };
    size_t counts[Count] = {};
    std::string_view s = repaired;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += len;
        if (cp >= 0x3040 && cp <= 0x30FF) ++counts[Kana];
        else if (cp >= 0xAC00 && cp <= 0xD7AF) ++counts[Hangul];
        else if (cp >= 0x4E00 && cp <= 0x9FFF) ++counts[Han];
        else if (cp >= 0x0400 && cp <= 0x04FF) ++counts[Cyrillic];
        else if (cp >= 0x0600 && cp <= 0x06FF) ++counts[Arabic];
        else if (cp >= 0x0900 && cp <= 0x097F) ++counts[Devanagari];
        else if (cp >= 0x0E00 && cp <= 0x0E7F) ++counts[Thai];
        else if ((cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') ||
                 (cp >= 0x80 && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC)))
            ++counts[Letters];
    }
    const std::pair<int, const char*> order[] = {{Kana, "ja"},    {Hangul, "ko"},     {Cyrillic, "ru"}, {Arabic, "ar"},
                                                 {Thai, "th"},    {Devanagari, "hi"}, {Han, "zh-CN"},   {Letters, "en"}};
    for (const auto& [cls, code] : order)
        if (counts[cls] > 0) return std::string(code);
    return std::nullopt;
}

}  // namespace qw
