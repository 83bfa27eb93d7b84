// The translation table as compiled into the programs: every interface language complete and
// shaped like English, the texts fixed by the product kept exactly, each language's
// typography; and the build-time generator refusing a table that breaks these rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "i18n.hpp"
#include "support/test_support.hpp"
#include "translations.hpp"

namespace {

using qw::translations::kLocaleCount;
using qw::translations::kLocales;

// Collects the keys of the "en" entry in table order. If no locale is coded "en" the result is
// empty, and the 97-key assertion below then fails instead of letting the per-key loops pass with
// nothing checked.
std::vector<std::string_view> english_keys() {
    std::vector<std::string_view> keys;
    for (size_t i = 0; i < kLocaleCount; ++i)
        if (kLocales[i].code == "en")
            for (size_t k = 0; k < kLocales[i].count; ++k) keys.push_back(kLocales[i].entries[k].key);
    return keys;
}

// Walks from each "%{" to the next "}" and keeps the whole token, braces included, in a multiset
// so that repeats count: "%{name}: %{trigger}" gives {"%{name}", "%{trigger}"}, and "%{a} %{a}"
// gives two copies. A "%{" with no "}" after it ends the scan.
std::multiset<std::string> placeholders(std::string_view text) {
    std::multiset<std::string> out;
    size_t i = 0;
    while ((i = text.find("%{", i)) != std::string_view::npos) {
        size_t close = text.find('}', i);
        if (close == std::string_view::npos) break;
        out.emplace(text.substr(i, close - i + 1));
        i = close + 1;
    }
    return out;
}

// One more than the number of newline characters: "" and "ab" give 1, "a\nb" gives 2, and a
// trailing "\n" counts as a further, empty line.
size_t lines(std::string_view text) { return 1 + std::count(text.begin(), text.end(), '\n'); }

// Returns a "<missing LOCALE KEY>" marker for an absent entry instead of dereferencing an empty
// lookup, so equality checks fail with a readable value.
std::string text_of(std::string_view locale, std::string_view key) {
    auto t = qw::translation_lookup(locale, key);
    return t ? std::string(*t) : "<missing " + std::string(locale) + " " + std::string(key) + ">";
}

// Fixture parameterised by one locale code; the instantiation below runs it once for each
// interface language.
class EveryLanguage : public ::testing::TestWithParam<std::string_view> {};

TEST_P(EveryLanguage, HasEveryKeyShapedLikeEnglish) {
    const std::string_view locale = GetParam();
    const auto keys = english_keys();
    // Pins the English key count. Adding or removing an English key means changing this number,
    // and an empty key list fails here.
    ASSERT_EQ(keys.size(), 97u);
    for (auto key : keys) {
        auto text = qw::translation_lookup(locale, key);
        ASSERT_TRUE(text) << locale << " lacks " << key;
        // Dereferenced without a check because every key came from the English entry itself.
        auto en = *qw::translation_lookup("en", key);
        // Compared as multisets, so the placeholders may come in another order, but each name and
        // its count must match English.
        EXPECT_EQ(placeholders(*text), placeholders(en)) << locale << " " << key << ": " << *text;
        // Equal line counts keep multi-line texts, such as the shortcut list checked below, laid
        // out line for line like English.
        EXPECT_EQ(lines(*text), lines(en)) << locale << " " << key << ": " << *text;
        // A text equal to its own key counts as untranslated.
        EXPECT_NE(*text, key) << locale << " " << key;
        EXPECT_FALSE(text->empty()) << locale << " " << key;
    }
    // Nothing beyond the English keys.
    for (size_t i = 0; i < kLocaleCount; ++i)
        if (kLocales[i].code == locale) {
            // Every English key was found above, so a count equal to English's leaves no room for
            // another entry unless a key is stored twice.
            EXPECT_EQ(kLocales[i].count, keys.size()) << locale;
        }
}

// Case-sensitive: wherever the English text holds the product name spelled as here, this locale's
// text for the same key must hold the same spelling.
TEST_P(EveryLanguage, NamesTheProductWhereEnglishDoes) {
    const std::string_view locale = GetParam();
    for (auto key : english_keys())
        if (text_of("en", key).find("Quillwing") != std::string::npos) {
            EXPECT_NE(text_of(locale, key).find("Quillwing"), std::string::npos) << locale << " " << key;
        }
}

TEST_P(EveryLanguage, KeepsTheShortcutsOfTheMultiLineTexts) {
    // Each line of the shortcut list starts with its shortcut and two blanks.
    const std::string_view locale = GetParam();
    const std::string body = text_of(locale, "cli.hotkeys_body");
    // Only German writes the modifier as "Strg"; every other language must keep "Ctrl".
    const std::string ctrl = locale == "de" ? "Strg" : "Ctrl";
    size_t start = 0;
    // Each literal is 8 bytes, the letter and two blanks included, hence the ctrl.size() + 8
    // compared at the start of a text line; for German, "Strg+Alt+E  " is 12 bytes.
    for (const char* key : {"+Alt+E  ", "+Alt+I  ", "+Alt+O  "}) {
        EXPECT_EQ(body.compare(start, ctrl.size() + 8, ctrl + key), 0) << locale << ": " << body;
        // Moves to the byte after the next newline. If no newline follows, find gives npos and
        // npos + 1 wraps to 0, so the next shortcut is compared at the start of the body and
        // fails.
        start = body.find('\n', start) + 1;
    }
}

// Read when the suite is instantiated, so the parameters follow SUPPORTED_UI_LANGUAGES.
std::vector<std::string_view> ui_codes() {
    std::vector<std::string_view> out;
    for (const auto& l : qw::SUPPORTED_UI_LANGUAGES) out.push_back(l.code);
    return out;
}

// Test names may hold only letters, digits and underscores, so "zh-TW" becomes "zh_TW".
std::string test_name(const ::testing::TestParamInfo<std::string_view>& info) {
    std::string s(info.param);
    std::replace(s.begin(), s.end(), '-', '_');
    return s;
}

INSTANTIATE_TEST_SUITE_P(Locales, EveryLanguage, ::testing::ValuesIn(ui_codes()), test_name);

// Comparing sets checks both directions at once: no interface language lacks a table entry, and
// the table has no entry for a language the interface does not offer.
TEST(TranslationTable, HoldsExactlyTheInterfaceLanguages) {
    std::set<std::string_view> table, ui;
    for (size_t i = 0; i < kLocaleCount; ++i) table.insert(kLocales[i].code);
    for (const auto& l : qw::SUPPORTED_UI_LANGUAGES) ui.insert(l.code);
    EXPECT_EQ(table, ui);
}

// Only the locales listed in a row are checked for that key; "ui.follow_system_with" and
// "common.enter", for instance, leave English and Simplified Chinese unchecked. The rows also fix
// each language's punctuation: French sets a blank before the colon, while Japanese and Chinese
// use the full-width colon and brackets.
TEST(TranslationTable, KeepsTheFixedTextsOfEachLanguage) {
    struct Row {
        std::string_view key;
        std::map<std::string_view, std::string_view> texts;
    };
    const Row rows[] = {
        {"hotkey.summary",
         {{"de", "%{name}: %{trigger}"}, {"es", "%{name}: %{trigger}"}, {"fr", "%{name} : %{trigger}"},
          {"ja", "%{name}：%{trigger}"}, {"ko", "%{name}: %{trigger}"}, {"pt", "%{name}: %{trigger}"},
          {"ru", "%{name}: %{trigger}"}, {"zh-TW", "%{name}：%{trigger}"}, {"zh-CN", "%{name}：%{trigger}"},
          {"en", "%{name}: %{trigger}"}}},
        {"ui.follow_system_with",
         {{"de", "Systemeinstellung folgen (%{language})"}, {"es", "Seguir el sistema (%{language})"},
          {"fr", "Suivre le système (%{language})"}, {"ja", "システムに従う（%{language}）"},
          {"ko", "시스템 설정 따르기 (%{language})"}, {"pt", "Seguir o sistema (%{language})"},
          {"ru", "Как в системе (%{language})"}, {"zh-TW", "跟隨系統（%{language}）"}}},
        {"common.enter",
         {{"de", "Enter"}, {"es", "Intro"}, {"fr", "Entrée"}, {"ja", "Enter"}, {"ko", "Enter"}, {"pt", "Enter"},
          {"ru", "Enter"}, {"zh-TW", "Enter"}}},
        {"cli.already_running",
         {{"de", "Quillwing läuft bereits"}, {"es", "Quillwing ya se está ejecutando"},
          {"fr", "Quillwing est déjà en cours d’exécution"}, {"ja", "Quillwing はすでに実行中です"},
          {"ko", "Quillwing이 이미 실행 중입니다"}, {"pt", "O Quillwing já está em execução"},
          {"ru", "Quillwing уже запущен"}, {"zh-TW", "Quillwing 已在執行"}, {"en", "Quillwing is already running"}}},
        {"lang.auto",
         {{"de", "Automatisch erkennen"}, {"es", "Detección automática"}, {"fr", "Détection automatique"},
          {"ja", "自動検出"}, {"ko", "자동 감지"}, {"pt", "Detecção automática"}, {"ru", "Автоопределение"},
          {"zh-TW", "自動偵測"}, {"zh-CN", "自动检测"}, {"en", "Auto-detect"}}},
        {"status.backend_starting", {{"en", "Starting the Quillwing daemon…"}}},
        {"status.ready", {{"en", "Ready"}, {"zh-CN", "就绪"}}},
        {"_version",
         {{"de", "1"}, {"en", "1"}, {"es", "1"}, {"fr", "1"}, {"ja", "1"}, {"ko", "1"}, {"pt", "1"}, {"ru", "1"},
          {"zh-CN", "1"}, {"zh-TW", "1"}}},
    };
    // Looked up through text_of, so a missing entry shows as the marker text in the failure
    // message.
    for (const auto& row : rows)
        for (const auto& [locale, text] : row.texts) EXPECT_EQ(text_of(locale, row.key), text) << locale << " " << row.key;
}

// A locale may appear in several rules, as zh-TW does, and each rule is checked on its own.
struct Typography {
    std::string_view locale;
    std::vector<std::string_view> never;  // substrings no text of the language may hold
};

// For ja and zh-TW, an ASCII colon, comma or semicolon is refused only when a blank follows it,
// while ASCII brackets are refused anywhere.
TEST(TranslationTable, FollowsEachLanguagesTypography) {
    const Typography rules[] = {
        // Full-width punctuation in Japanese and Traditional Chinese.
        {"ja", {": ", "(", ")", ", ", "; "}},
        {"zh-TW", {": ", "(", ")", ", ", "; "}},
        // French writes the apostrophe curly.
        {"fr", {"'"}},
        // Traditional script with Taiwan's words: no Simplified forms, no mainland terms.
        {"zh-TW",
         {"设", "译", "复", "启", "动", "检", "测", "键", "时", "这", "里", "为", "务", "显", "选", "择", "换", "语", "读",
          "贴", "连", "断", "无", "应", "册", "识", "认", "请", "滚", "屏幕", "文件", "程序", "界面", "快捷鍵",
          "默認", "信息", "鏈接"}},
    };
    // The search runs over raw UTF-8 bytes. A complete UTF-8 sequence cannot match inside another
    // character, so each listed character is found only where it really occurs.
    for (const auto& rule : rules)
        for (auto key : english_keys()) {
            const std::string text = text_of(rule.locale, key);
            for (auto bad : rule.never)
                EXPECT_EQ(text.find(bad), std::string::npos) << rule.locale << " " << key << " holds \"" << bad
                                                             << "\": " << text;
        }
}

// Only a colon or semicolon that ends a clause, being last or followed by a blank, needs a blank
// before it: "%{name} : %{trigger}" passes and "a:b" is skipped. Only the ASCII blank counts on
// either side, so a no-break space before the colon fails.
TEST(TranslationTable, FrenchSetsABlankBeforeColonAndSemicolon) {
    for (auto key : english_keys()) {
        const std::string text = text_of("fr", key);
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] != ':' && text[i] != ';') continue;
            const bool ends_clause = i + 1 == text.size() || text[i + 1] == ' ';
            if (ends_clause) {
                // The i > 0 test keeps a colon at the very start from reading before the text, and
                // such a colon fails.
                EXPECT_TRUE(i > 0 && text[i - 1] == ' ') << key << ": " << text;
            }
        }
    }
}

// The generator run on a copy of the locale files, with one fault brought in per case.
struct GeneratorCase {
    // Also the SCOPED_TRACE label; "intact" marks the one case expected to succeed.
    const char* name;
    // Changes the copied locale directory before the generator runs.
    void (*damage)(const qwtest::fs::path& dir);
    // Substring expected on the generator's stderr; null skips that check.
    const char* message;
};

// Replaces only the first occurrence. When from is absent, ASSERT_NE returns from edit alone and
// leaves a fatal failure for the caller to check.
void edit(const qwtest::fs::path& file, std::string_view from, std::string_view to) {
    std::string text = qwtest::read_text(file);
    auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << file << " lacks " << from;
    text.replace(at, from.size(), to);
    qwtest::write_text(file, text);
}

// "intact" shows that the unchanged copy is accepted, so each other case's refusal comes from its
// own damage. The edits match exact text: "missing key" needs the entry's whole line with its
// trailing comma, and "extra key" adds the new entry right after the first "{\n".
const GeneratorCase kGeneratorCases[] = {
    {"intact", [](const qwtest::fs::path&) {}, nullptr},
    {"missing key",
     [](const qwtest::fs::path& d) { edit(d / "fr.json", "  \"lang.unknown\": \"Langue inconnue\",\n", ""); },
     "locales/fr.json: missing key lang.unknown"},
    {"extra key",
     [](const qwtest::fs::path& d) { edit(d / "ko.json", "{\n", "{\n  \"lang.extra\": \"x\",\n"); },
     "locales/ko.json: extra key lang.extra"},
    {"renamed placeholder",
     [](const qwtest::fs::path& d) { edit(d / "de.json", "%{path}", "%{pfad}"); },
     "locales/de.json: cli.config_path changes the placeholders"},
    {"dropped placeholder",
     [](const qwtest::fs::path& d) { edit(d / "ja.json", "%{name}：%{trigger}", "%{trigger}"); },
     "locales/ja.json: hotkey.summary changes the placeholders"},
    {"line added", [](const qwtest::fs::path& d) { edit(d / "ru.json", "\"Клавиши TUI:\"", "\"Клавиши\\nTUI:\""); },
     "locales/ru.json: cli.tui_keys_header has 2 lines, English has 1"},
    {"missing language", [](const qwtest::fs::path& d) { qwtest::fs::remove(d / "pt.json"); },
     "locales/pt.json: missing interface language"},
    {"language beyond the interface languages",
     [](const qwtest::fs::path& d) { qwtest::fs::copy_file(d / "es.json", d / "it.json"); },
     "locales/it.json: not an interface language"},
};

// Each case gets a fresh directory holding copies of the .json files only, so one case's damage
// never reaches the next.
TEST(TranslationGenerator, RefusesEveryBrokenTable) {
    for (const auto& c : kGeneratorCases) {
        SCOPED_TRACE(c.name);
        qwtest::TempDir dir;
        const auto locales = dir.path / "locales";
        qwtest::fs::create_directories(locales);
        for (const auto& e : qwtest::fs::directory_iterator(qwtest::source_path("locales")))
            if (e.path().extension() == ".json") qwtest::fs::copy_file(e.path(), locales / e.path().filename());
        c.damage(locales);
        // Skips the run when edit found nothing to change, since its ASSERT could only leave edit.
        if (::testing::Test::HasFatalFailure()) continue;

        qw::SpawnOptions o;
        o.argv = {qwtest::bin_path("gen_translations").string(), locales.string(), (dir.path / "out.cpp").string()};
        o.pipe_stdout = o.pipe_stderr = true;
        // Empty stdin and a 20-second limit.
        auto r = qw::run_to_end(o, {}, std::chrono::seconds(20));
        // A failed result means the program could not be run or waited for; a nonzero exit is
        // still a value and is checked next.
        ASSERT_TRUE(r) << r.error().display();
        const bool intact = std::string_view(c.name) == "intact";
        // Exactly 1 for every refusal, not just any nonzero status.
        EXPECT_EQ(r->status.code, intact ? 0 : 1) << r->err;
        // A refused table leaves no output file behind.
        EXPECT_EQ(qwtest::fs::exists(dir.path / "out.cpp"), intact);
        if (c.message) {
            EXPECT_NE(r->err.find(c.message), std::string::npos) << r->err;
        }
    }
}

}  // namespace
