/*
 * Tests the UI language code, which covers four things: picking the language from a setting and
 * the environment, checking settings and giving display names, looking up text with locale
 * fallback, and filling placeholders. Resolution runs as a parameterized suite in which each row
 * gives a setting, an environment table read through env_of, and the expected code. The lookup
 * tests share the process-wide current locale set by set_current_locale, so their fixture puts it
 * back to "en" after every test. The remaining tests call is_valid_ui_language, fill_placeholders
 * and translation_lookup directly.
 */
#include <gtest/gtest.h>

#include <map>

#include "i18n.hpp"

using namespace qw;

namespace {

// An environment given as a table; absent names are unset.
EnvGetter env_of(std::map<std::string, std::string> vars) {
    // The table is captured by value, so the getter stays usable after env_of returns. A name that
    // is present with an empty value comes back as an empty string, not as unset.
    return [vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// `name` becomes the test's name through the generator given to INSTANTIATE_TEST_SUITE_P, so each
// name must be unique and fit in an identifier. `setting` is the configured value, and only the
// exact "auto" reads the environment.
struct ResolveRow {
    const char* name;
    const char* setting;
    std::map<std::string, std::string> env;
    const char* expected;
};

}  // namespace

class ResolveUiLanguage : public ::testing::TestWithParam<ResolveRow> {};

TEST_P(ResolveUiLanguage, Resolves) {
    const auto& row = GetParam();
    // The rows show the search order: LANGUAGE (a colon list with blanks trimmed) comes before
    // LC_ALL, and LC_ALL and LC_MESSAGES come before LANG. C, POSIX and unsupported codes are
    // passed over, and nothing usable gives "en". An explicit setting that is not exactly a
    // supported code also gives "en".
    EXPECT_EQ(resolve_ui_language(row.setting, env_of(row.env)), row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    I18n, ResolveUiLanguage,
    ::testing::Values(
        ResolveRow{"lang_de", "auto", {{"LANG", "de_DE.UTF-8"}}, "de"},
        ResolveRow{"language_list_first_match", "auto", {{"LANGUAGE", "pt_BR:de"}}, "pt"},
        ResolveRow{"empty_language_does_not_stop", "auto", {{"LANGUAGE", ""}, {"LANG", "fr_FR.UTF-8"}}, "fr"},
        ResolveRow{"order_language_first", "auto", {{"LANGUAGE", "ja"}, {"LC_ALL", "ko_KR.UTF-8"}}, "ja"},
        ResolveRow{"lc_all_before_lang", "auto", {{"LC_ALL", "ru_RU.UTF-8"}, {"LANG", "de_DE"}}, "ru"},
        ResolveRow{"lc_messages", "auto", {{"LC_MESSAGES", "es_ES"}, {"LANG", "de_DE"}}, "es"},
        ResolveRow{"c_utf8", "auto", {{"LANG", "C.UTF-8"}}, "en"},
        ResolveRow{"posix", "auto", {{"LANG", "POSIX"}}, "en"},
        ResolveRow{"c_then_next", "auto", {{"LC_ALL", "C"}, {"LANG", "ko_KR.UTF-8"}}, "ko"},
        ResolveRow{"zh_hk", "auto", {{"LANG", "zh_HK.UTF-8"}}, "zh-TW"},
        ResolveRow{"zh_mo", "auto", {{"LANG", "zh_MO"}}, "zh-TW"},
        ResolveRow{"zh_tw", "auto", {{"LANG", "zh_TW.Big5"}}, "zh-TW"},
        ResolveRow{"zh_hant", "auto", {{"LANGUAGE", "zh-Hant"}}, "zh-TW"},
        ResolveRow{"zh_sg", "auto", {{"LANG", "zh_SG.UTF-8"}}, "zh-CN"},
        ResolveRow{"zh_bare", "auto", {{"LANG", "zh"}}, "zh-CN"},
        ResolveRow{"unsupported_skipped", "auto", {{"LANGUAGE", "sv:fr_CA"}}, "fr"},
        ResolveRow{"deu_skipped", "auto", {{"LANGUAGE", "deu"}}, "en"},
        ResolveRow{"modifier_without_region_skipped", "auto", {{"LANGUAGE", "de@euro"}}, "en"},
        ResolveRow{"region_and_modifier_match", "auto", {{"LANGUAGE", "de_AT@euro"}}, "de"},
        ResolveRow{"blanks_trimmed", "auto", {{"LANGUAGE", "  ko_KR.UTF-8 :x"}}, "ko"},
        ResolveRow{"nothing", "auto", {}, "en"},
        ResolveRow{"explicit_ja_ignores_env", "ja", {{"LANG", "de_DE"}}, "ja"},
        ResolveRow{"explicit_wrong_case", "JA", {{"LANG", "de_DE"}}, "en"},
        ResolveRow{"explicit_region", "ja-JP", {}, "en"},
        ResolveRow{"explicit_zh_lowercase", "zh-cn", {}, "en"},
        ResolveRow{"explicit_empty", "", {{"LANG", "de_DE"}}, "en"},
        ResolveRow{"explicit_auto_case", "Auto", {{"LANG", "de_DE"}}, "en"}),
    [](const auto& info) { return std::string(info.param.name); });

// Valid settings are "auto" plus exact, case-sensitive codes. A bare "zh" or a region form is
// refused, even though resolution maps environment values onto these codes. An unknown code's name
// is "?".
TEST(I18n, ValidityAndNames) {
    for (const char* ok : {"auto", "zh-CN", "zh-TW", "en", "ja", "ko", "de", "fr", "es", "ru", "pt"})
        EXPECT_TRUE(is_valid_ui_language(ok)) << ok;
    for (const char* bad : {"", "Auto", "en-US", "zh", "ZH-CN"}) EXPECT_FALSE(is_valid_ui_language(bad)) << bad;
    EXPECT_EQ(ui_language_name("fr"), "Français");
    EXPECT_EQ(ui_language_name("xx"), "?");
}

class Lookup : public ::testing::Test {
protected:
    // The current locale is process-wide. Without this reset, a locale chosen in one test would
    // change what EnglishBeforeAnyChoice and later lookups see.
    void TearDown() override { set_current_locale("en"); }
};

TEST_F(Lookup, EnglishBeforeAnyChoice) { EXPECT_EQ(localized_text("status.ready"), "Ready"); }

TEST_F(Lookup, FallbackChain) {
    struct Row {
        const char* locale;
        const char* key;
        const char* expected;
    };
    const Row rows[] = {
        {"zh-CN", "status.ready", "就绪"},
        {"pt-BR-x-foo", "status.ready", nullptr},  // falls to pt when present, else en
        {"xx", "status.ready", "Ready"},
        {"zh-CN", "no.such.key", "no.such.key"},
        {"zh-cn", "status.ready", "Ready"},  // case matters: no zh-cn, falls back to en
    };
    for (const auto& r : rows) {
        set_current_locale(r.locale);
        // A null expectation is worked out at run time. It is the pt text when the pt table has
        // the key, and otherwise the English "Ready".
        std::string want = r.expected ? r.expected
                                      : std::string(translation_lookup("pt", r.key).value_or("Ready"));
        EXPECT_EQ(localized_text(r.key), want) << r.locale << " " << r.key;
    }
}

TEST_F(Lookup, ZhTwNeverFallsBackToZhCn) {
    set_current_locale("zh-TW");
    std::string text = localized_text("status.ready");
    // This holds whether or not zh-TW has the key. If the key is absent, the text must be the
    // English one; if present, it must differ from the zh-CN text.
    if (!translation_lookup("zh-TW", "status.ready")) EXPECT_EQ(text, "Ready");
    else EXPECT_NE(text, "就绪");
}

TEST_F(Lookup, Placeholders) {
    set_current_locale("en");
    EXPECT_EQ(localized_text("hotkey.summary", {{"name", "Translate selection"}, {"trigger", "Ctrl+Alt+E"}}),
              "Translate selection: Ctrl+Alt+E");
    set_current_locale("zh-CN");
    EXPECT_EQ(localized_text("hotkey.summary", {{"name", "划词翻译"}, {"trigger", "Ctrl+Alt+E"}}),
              "划词翻译：Ctrl+Alt+E");
    // A missing key still gets its placeholders filled.
    EXPECT_EQ(localized_text("x.%{a}", {{"a", "1"}}), "x.1");
}

TEST(FillPlaceholders, Rows) {
    struct Row {
        const char* text;
        const char* expected;
    };
    const Row rows[] = {
        {"plain", "plain"},
        {"%{a} and %{a}", "A and A"},
        {"%{b} stays", "%{b} stays"},
        {"%{a", "%{a"},
        {"%{b%{a}", "%{bA"},
        {"%{c}", "%{a}"},  // inserted values are not scanned again
        {"", ""},
    };
    // Every row is filled from the same two values. "%{b%{a}" gives "%{bA" because the later
    // opening starts the placeholder that is filled, while unknown or unclosed placeholders stay
    // as written.
    for (const auto& r : rows)
        EXPECT_EQ(fill_placeholders(r.text, {{"a", "A"}, {"c", "%{a}"}}), r.expected) << r.text;
}

// The loop samples keys present in both tables, and the two exact checks pin the English wording,
// including the single ellipsis character.
TEST(TranslationTable, EnglishAndChineseAreComplete) {
    for (const char* locale : {"en", "zh-CN"}) {
        for (const char* key : {"_version", "cli.usage", "error.current_exe", "status.unfavorited", "ui.language"})
            EXPECT_TRUE(translation_lookup(locale, key).has_value()) << locale << " " << key;
    }
    EXPECT_EQ(translation_lookup("en", "cli.already_running").value(), "Quillwing is already running");
    EXPECT_EQ(translation_lookup("en", "popup.translating").value(), "Translating\u2026");
}
