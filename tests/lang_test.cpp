// The language table, the names shown for language codes, and text-language detection.
#include <gtest/gtest.h>

#include <set>

#include "i18n.hpp"
#include "lang.hpp"

namespace {

// Sets the interface locale for one test and puts English back afterwards.
class InLocale {
public:
    explicit InLocale(std::string locale) { qw::set_current_locale(std::move(locale)); }
    // The destructor puts English back even when an EXPECT inside the scope fails, so no later
    // case inherits another locale.
    ~InLocale() { qw::set_current_locale("en"); }
};

// The table has 21 entries, with "auto" at index 0. insert().second is false for a code already
// seen, which names the duplicate.
TEST(LanguageTable, AutoFirstThenTwentyDistinctLanguages) {
    ASSERT_EQ(qw::LANGUAGES.size(), 21u);
    EXPECT_EQ(qw::LANGUAGES[0].code, "auto");
    std::set<std::string_view> codes;
    for (const auto& l : qw::LANGUAGES) EXPECT_TRUE(codes.insert(l.code).second) << "twice: " << l.code;
}

TEST(LanguageTable, InterfaceLanguagesAreTranslationLanguagesUnderTheSameName) {
    for (const auto& ui : qw::SUPPORTED_UI_LANGUAGES) {
        // The search starts at begin() + 1 to skip "auto". Every interface language must also be a
        // translation language, with the same native name.
        auto it = std::find_if(qw::LANGUAGES.begin() + 1, qw::LANGUAGES.end(),
                               [&](const qw::LanguageEntry& l) { return l.code == ui.code; });
        ASSERT_NE(it, qw::LANGUAGES.end()) << ui.code;
        EXPECT_EQ(it->native_name, ui.native_name);
    }
}

TEST(LanguageDisplayName, NativeNamesLocalisedAutoAndUnknown) {
    struct Case {
        const char* locale;
        const char* code;
        const char* shown;
    };
    const Case cases[] = {
        // "auto" is a localised text, never the table's "Auto".
        {"en", "auto", "Auto-detect"},
        {"zh-CN", "auto", "自动检测"},
        {"de", "auto", "Automatisch erkennen"},
        {"ja", "auto", "自動検出"},
        // Native names whatever the interface language.
        {"en", "de", "Deutsch"},
        {"ja", "de", "Deutsch"},
        {"fr", "zh-TW", "繁體中文"},
        {"ru", "hi", "हिन्दी"},
        {"ko", "ar", "العربية"},
        {"zh-CN", "vi", "Tiếng Việt"},
        // Codes compare exactly; anything else is the localised unknown text.
        {"en", "xx", "Unknown language"},
        {"en", "Auto", "Unknown language"},
        {"en", "zh-cn", "Unknown language"},
        {"en", "", "Unknown language"},
        {"en", "de-DE", "Unknown language"},
        {"fr", "xx", "Langue inconnue"},
        {"zh-CN", "xx", "未知语言"},
        {"zh-TW", "xx", "未知語言"},
        // A locale outside the table falls back to English.
        {"sv", "auto", "Auto-detect"},
    };
    for (const auto& c : cases) {
        // in is declared inside the loop, so each case sets its own locale and restores English
        // before the next.
        InLocale in(c.locale);
        EXPECT_EQ(qw::language_display_name(c.code), c.shown) << c.locale << " " << c.code;
    }
}

TEST(LanguageDisplayName, EveryTranslationLanguageShowsItsNativeName) {
    InLocale in("ko");
    // Korean is used to show that native names do not depend on the interface locale.
    for (const auto& l : qw::LANGUAGES)
        if (l.code != "auto") {
            EXPECT_EQ(qw::language_display_name(l.code), l.native_name);
        }
}

// Detection works from the mixed cases through a fixed order: kana, Hangul syllables, Cyrillic,
// Arabic, Thai, Devanagari, Han (U+4E00 to U+9FFF), and then any other letter as "en". For
// example, "这是中文文本Ж" gives "ru" although it is mostly Han. Arabic-Indic digits and the Thai
// currency sign also count, but CJK extension A does not count as Han.
TEST(DetectTextLanguage, ByScriptInTheFixedPriorityOrder) {
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string_view> lang;
    };
    const Case cases[] = {
        // No letters at all.
        {"empty", "", std::nullopt},
        {"digits", "123", std::nullopt},
        {"blanks and punctuation", "  ,.;!? -- ()  \t\n", std::nullopt},
        {"non-ASCII punctuation and symbols", "«—…»，。€ ★ 😀 ①", std::nullopt},
        {"invalid UTF-8 only", "\xff\xfe\xc3", std::nullopt},
        // One script each.
        {"Latin", "Hello world", "en"},
        {"Latin with accents", "Ça été déjà très économique", "en"},
        {"Latin with digits", "Windows 11 update", "en"},
        {"Latin between blanks", "   Hello   ", "en"},
        {"Latin after invalid UTF-8", "\xff" "abc", "en"},
        {"Greek", "Καλημέρα", "en"},
        {"Hebrew", "שלום עולם", "en"},
        {"full-width Latin", "ＡＢＣ", "en"},
        {"Hiragana", "ひらがな", "ja"},
        {"Katakana", "カタカナ", "ja"},
        {"Katakana middle dot and long mark", "・ー", "ja"},
        {"Hangul syllables", "안녕하세요", "ko"},
        {"Han", "汉字文本", "zh-CN"},
        {"Cyrillic", "Привет, мир", "ru"},
        {"Ukrainian in Cyrillic", "Українська мова", "ru"},
        {"Arabic", "مرحبا بالعالم", "ar"},
        {"Arabic-Indic digits alone", "٣٤٥", "ar"},
        {"Thai", "สวัสดีครับ", "th"},
        {"Thai currency sign alone", "฿", "th"},
        {"Devanagari", "नमस्ते दुनिया", "hi"},
        // Alphabetic characters outside the seven blocks count as letters.
        {"CJK extension A", "\u3400\u3401", "en"},
        {"CJK compatibility ideograph", "\uF900", "en"},
        {"Hangul compatibility jamo", "\u3131\u3134", "en"},
        {"Hangul jamo", "\u1100\u1102", "en"},
        {"first and last of the unified ideographs", "\u4E00\u9FFF", "zh-CN"},
        {"first and last Hangul syllable", "\uAC00\uD7A3", "ko"},
        // Mixed scripts: the first class present in the order decides, not the majority.
        {"kanji with kana", "日本語の文章", "ja"},
        {"Chinese with one kana", "这是中文文本ア", "ja"},
        {"kana before Hangul", "한국어 ア", "ja"},
        {"Chinese with one Hangul syllable", "这是中文文本한", "ko"},
        {"Hangul before Cyrillic", "Ж 한", "ko"},
        {"Chinese with one Cyrillic letter", "这是中文文本Ж", "ru"},
        {"Cyrillic before Arabic", "مرحبا Ж", "ru"},
        {"Arabic and Thai", "مرحبا สวัสดี", "ar"},
        {"Thai and Devanagari", "नमस्ते สวัสดี", "th"},
        {"Devanagari before Han", "中文 न", "hi"},
        {"Chinese with Latin words", "我用 Linux 和 Wayland 桌面", "zh-CN"},
        {"Latin with one Han character", "Hello 中", "zh-CN"},
    };
    for (const auto& c : cases) {
        auto got = qw::detect_text_language(c.text);
        // value_or supplies printable text when nothing was detected.
        EXPECT_EQ(got, c.lang) << c.what << ": got " << got.value_or("nothing");
    }
}

}  // namespace
