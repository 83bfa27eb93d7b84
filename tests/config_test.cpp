/*
 * Tests the configuration module: decoding TOML into a Config with config_from_toml and the
 * reports it gives on failure, writing a Config back with config_to_toml, choosing the file's path
 * from the environment, and loading and saving the real file. The parameterised suites name each
 * instance after its row, so a failing case shows by name. The file tests point the process at a
 * sandbox in SetUp, so load_config and save_config touch only its directory. The file ends with
 * how providers are summarised for display.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <regex>

#include "config.hpp"
#include "i18n.hpp"
#include "unique_fd.hpp"
#include "support/test_support.hpp"

using namespace qw;

namespace {

// The size check comes first so the compare offset cannot wrap for a suffix longer than s. An
// empty suffix matches any string.
bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Stands for what an empty file decodes to. Unlike default_config(), which the writer test shows
// carrying one openai provider, it has no providers.
Config empty_file_config() {
    Config c;  // absent keys: every default, and no providers
    return c;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Decoding

struct DecodeRow {
    const char* name;
    const char* text;
    const char* error_suffix;  // nullptr = must decode
};

class DecodeErrors : public ::testing::TestWithParam<DecodeRow> {};

// Only the end of the outer report is compared because the report starts with position text. The
// second check then demands that a line number is present.
TEST_P(DecodeErrors, ReportEndsWithTheRuleMessage) {
    const auto& row = GetParam();
    auto r = config_from_toml(row.text);
    ASSERT_FALSE(r.ok()) << row.name;
    EXPECT_TRUE(ends_with(r.error().outer(), row.error_suffix)) << r.error().outer();
    EXPECT_NE(r.error().outer().find("line "), std::string::npos) << "position missing: " << r.error().outer();
}

// The rows cover missing required provider fields, wrong types for whole sections and for single
// values, providers given as a table instead of an array, and positional providers shorter than
// six elements. The two rows with an empty suffix match any report, so they only require a failure
// with a position.
INSTANTIATE_TEST_SUITE_P(
    Config, DecodeErrors,
    ::testing::Values(
        DecodeRow{"provider_without_kind", "[[providers]]\nname = \"a\"\n", "missing field `kind`"},
        DecodeRow{"provider_without_name", "[[providers]]\nkind = \"openai\"\n", "missing field `name`"},
        DecodeRow{"behavior_bool", "behavior = true\n", "invalid type: boolean `true`, expected struct Behavior"},
        DecodeRow{"ui_string", "ui = \"x\"\n", "invalid type: string \"x\", expected struct Ui"},
        DecodeRow{"providers_table", "[providers]\nname = \"a\"\n", "invalid type: map, expected a sequence"},
        DecodeRow{"providers_inline_table", "providers = { name = \"a\" }\n", "invalid type: map, expected a sequence"},
        DecodeRow{"short_positional_provider", "providers = [[\"x\"]]\n",
                  "invalid length 1, expected struct ProviderConfig with 6 elements"},
        DecodeRow{"empty_positional_provider", "providers = [[]]\n",
                  "invalid length 0, expected struct ProviderConfig with 6 elements"},
        DecodeRow{"target_lang_integer", "target_lang = 5\n", "invalid type: integer `5`, expected a string"},
        DecodeRow{"enabled_string", "[[providers]]\nname = \"a\"\nkind = \"b\"\nenabled = \"yes\"\n",
                  "invalid type: string \"yes\", expected a boolean"},
        DecodeRow{"model_bool", "[[providers]]\nname = \"a\"\nkind = \"b\"\nmodel = false\n",
                  "invalid type: boolean `false`, expected a string"},
        DecodeRow{"provider_datetime", "providers = [1979-05-27T07:32:00Z]\n", "missing field `name`"},
        DecodeRow{"duplicate_key", "target_lang = \"en\"\ntarget_lang = \"de\"\n", ""},
        DecodeRow{"syntax", "target_lang = \n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Inputs on which the TOML library, as packaged, reaches an assertion or an "unreachable"
// branch (undefined behaviour): each must end in an ordinary parse error with its position. The
// files are inputs that found the fault; the rows put a non-ASCII character where the reader
// asks whether a blank stands.
struct ReaderCheckRow {
    const char* name;
    std::string text;
    const char* report;  // the whole reader report
};

class ReaderChecks : public ::testing::TestWithParam<ReaderCheckRow> {};

// The whole report is compared exactly, so line and column must match as well as the message.
TEST_P(ReaderChecks, EndInAParseError) {
    auto r = config_from_toml(GetParam().text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().outer(), GetParam().report);
}

namespace {
// QW_SOURCE_DIR must be defined when the tests are built, since the case files are read from the
// source tree.
std::string case_file(const char* name) {
    return qwtest::read_text(std::filesystem::path(QW_SOURCE_DIR) / "tests" / "cases" / "config" / name);
}
}  // namespace

// The expected column is the position of the odd character. In after_key, "ui" fills columns 1 and
// 2, so the character is column 3. In after_integer, "ocr_langs = 1" fills 13 columns, giving
// column 14.
INSTANTIATE_TEST_SUITE_P(
    Config, ReaderChecks,
    ::testing::Values(
        ReaderCheckRow{"date_time_file", case_file("date-time-assertion.toml"),
                       "TOML parse error at line 3, column 17: Error while parsing date-time: unexpected input"},
        ReaderCheckRow{"code_point_file", case_file("unreachable-code-point.toml"),
                       "TOML parse error at line 1, column 9: Error while parsing key-value pair: expected '=', saw ':'"},
        ReaderCheckRow{"time_without_hour", "x = 1979-05-27T~07:32:00Z\n",
                       "TOML parse error at line 1, column 16: Error while parsing date-time: unexpected input"},
        ReaderCheckRow{"after_integer", "ocr_langs = 1\u00A1\n",
                       "TOML parse error at line 1, column 14: Error while parsing decimal integer: expected digit, "
                       "saw '\u00A1'"},
        ReaderCheckRow{"after_key", "ui\u0400= 1\n",
                       "TOML parse error at line 1, column 3: Error while parsing key-value pair: expected '=', saw "
                       "'\u0400'"},
        ReaderCheckRow{"line_start", "\u00E9 = 1\n",
                       "TOML parse error at line 1, column 1: Error while parsing root table: expected keys, tables, "
                       "whitespace or comments, saw '\u00E9'"},
        ReaderCheckRow{"after_string", "target_lang = \"en\" \u3001\n",
                       "TOML parse error at line 1, column 20: Error while parsing key-value pair: expected a comment "
                       "or whitespace, saw '\u3001'"},
        ReaderCheckRow{"before_bom_range_end", "target_lang = \"en\"\uFEFE\n",
                       "TOML parse error at line 1, column 19: Error while parsing key-value pair: expected a comment "
                       "or whitespace, saw '\uFEFE'"}),
    [](const auto& info) { return std::string(info.param.name); });

struct LoadRow {
    const char* name;
    const char* text;
    Config expected;
};

class DecodeValues : public ::testing::TestWithParam<LoadRow> {};

// On a mismatch the decoded record is printed back as TOML to show which field differs.
TEST_P(DecodeValues, GivesTheRecord) {
    auto r = config_from_toml(GetParam().text);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_TRUE(*r == GetParam().expected) << *config_to_toml(*r);
}

namespace {
Config with(std::function<void(Config&)> f) {
    Config c = empty_file_config();
    f(c);
    return c;
}
ProviderConfig provider(std::string name, std::string kind) {
    ProviderConfig p;
    p.name = std::move(name);
    p.kind = std::move(kind);
    return p;
}
}  // namespace

// Unknown keys are ignored at every level, including the whole appearance table. A section may be
// written as an array of its fields in order. A positional provider needs its name and kind, with
// the rest defaulting, and elements past the sixth are dropped. A date or time in place of a
// section leaves that section at its defaults. Keys are case-sensitive, and string values are kept
// as written, with no check against known languages or modes.
INSTANTIATE_TEST_SUITE_P(
    Config, DecodeValues,
    ::testing::Values(
        LoadRow{"empty_file", "", empty_file_config()},
        LoadRow{"unknown_keys_everywhere",
                "colour = 1\n[appearance]\ntheme = \"x\"\n[behavior]\nauto_speak = true\nzzz = [1, 2]\n",
                with([](Config& c) { c.behavior.auto_speak = true; })},
        LoadRow{"positional_behavior", "behavior = [true]\n", with([](Config& c) { c.behavior.auto_speak = true; })},
        LoadRow{"positional_provider_surplus_ignored", "providers = [[\"deepl\", \"deepl\", \"https://e\", \"k\", \"m\", false, 7]]\n",
                with([](Config& c) {
                    ProviderConfig p = provider("deepl", "deepl");
                    p.endpoint = "https://e";
                    p.api_key = "k";
                    p.model = "m";
                    p.enabled = false;
                    c.providers.push_back(p);
                })},
        LoadRow{"positional_provider_defaults", "providers = [[\"x\", \"openai\"]]\n",
                with([](Config& c) { c.providers.push_back(provider("x", "openai")); })},
        LoadRow{"datetime_subrecords_default", "behavior = 1979-05-27\nui = 07:32:00\ntui = 1979-05-27T07:32:00\n",
                empty_file_config()},
        LoadRow{"non_ascii_in_strings_and_comments", "# \u00A1 \u3001\ntarget_lang = \"\u00A1\u0400\" # \u00E9\n",
                with([](Config& c) { c.target_lang = "\u00A1\u0400"; })},
        LoadRow{"case_matters", "Target_Lang = \"en\"\n", empty_file_config()},
        LoadRow{"any_text_accepted", "target_lang = \"auto\"\n[tui]\nlaunch_mode = \"RESIDENT\"\n",
                with([](Config& c) {
                    c.target_lang = "auto";
                    c.tui.launch_mode = "RESIDENT";
                })}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Writing

TEST(ConfigWriter, DefaultFileByteForByte) {
    // Top-level strings come first, then each provider as an [[providers]] table, then the
    // behavior, ui and tui tables, with a blank line between sections.
    const char* expected =
        "target_lang = \"zh-CN\"\n"
        "source_lang = \"auto\"\n"
        "ocr_langs = \"chi_sim+eng\"\n"
        "\n"
        "[[providers]]\n"
        "name = \"openai\"\n"
        "kind = \"openai\"\n"
        "endpoint = \"https://api.openai.com/v1\"\n"
        "api_key = \"\"\n"
        "model = \"gpt-4o-mini\"\n"
        "enabled = true\n"
        "\n"
        "[behavior]\n"
        "auto_speak = false\n"
        "auto_selection = false\n"
        "\n"
        "[ui]\n"
        "language = \"auto\"\n"
        "\n"
        "[tui]\n"
        "launch_mode = \"window\"\n";
    EXPECT_EQ(*config_to_toml(default_config()), expected);
}

TEST(ConfigWriter, EmptyProvidersAndOmittedOptionals) {
    Config c;
    // With no providers the writer emits an inline empty array among the top-level keys instead of
    // a table. Decoding that text back still gives an empty list.
    EXPECT_EQ(*config_to_toml(c),
              "target_lang = \"zh-CN\"\nsource_lang = \"auto\"\nocr_langs = \"chi_sim+eng\"\nproviders = []\n\n"
              "[behavior]\nauto_speak = false\nauto_selection = false\n\n[ui]\nlanguage = \"auto\"\n\n[tui]\n"
              "launch_mode = \"window\"\n");
    auto back = config_from_toml(*config_to_toml(c));
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(back->providers.empty());

    // For this provider the expected text omits endpoint and model but still writes api_key,
    // empty, and enabled.
    ProviderConfig p = provider("x", "libre");
    p.enabled = false;
    c.providers = {p};
    std::string text = *config_to_toml(c);
    EXPECT_NE(text.find("[[providers]]\nname = \"x\"\nkind = \"libre\"\napi_key = \"\"\nenabled = false\n"),
              std::string::npos)
        << text;
}

TEST(ConfigWriter, AwkwardStringsRoundTrip) {
    Config c = default_config();
    // These strings mix quotes, backslashes, control bytes, DEL, multi-byte text and runs of
    // single quotes. Equality after decoding shows each field comes back unchanged.
    c.target_lang = "quote \" backslash \\ tab \t newline \n cr \r";
    c.source_lang = "control \x01\x1f del \x7f";
    c.ocr_langs = "日本語 · émoji 🦉 'single' '''";
    // Written unescaped, this value would end its string and start a second provider table. The
    // equality check shows it stays one string and there is still one provider.
    c.providers[0].api_key = "sk-\"}]\n[[providers]]\nname = \"evil\"";
    // The round trip also requires an empty model to come back empty.
    c.providers[0].model = "";
    c.ui.language = "[appearance";
    auto text = config_to_toml(c);
    ASSERT_TRUE(text.ok());
    auto back = config_from_toml(*text);
    ASSERT_TRUE(back.ok()) << back.error().display() << "\n" << *text;
    EXPECT_TRUE(*back == c);
}

// ---------------------------------------------------------------------------------------
// Location

struct PathRow {
    const char* name;
    const char* xdg;   // nullptr = unset
    const char* home;  // nullptr = unset
    std::string expected_suffix;
};

class ConfigPathEnv : public ::testing::TestWithParam<PathRow> {
protected:
    // Only variables that are set get saved, so TearDown can unset both and then restore exactly
    // the earlier environment for later tests.
    void SetUp() override {
        for (const char* v : {"XDG_CONFIG_HOME", "HOME"})
            if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
    }
    void TearDown() override {
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("HOME");
        for (auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_P(ConfigPathEnv, ChoosesTheDirectory) {
    const auto& row = GetParam();
    if (row.xdg) ::setenv("XDG_CONFIG_HOME", row.xdg, 1); else ::unsetenv("XDG_CONFIG_HOME");
    if (row.home) ::setenv("HOME", row.home, 1); else ::unsetenv("HOME");
    std::string p = config_path().string();
    // An empty expected_suffix marks rows with no usable HOME. The home then depends on the
    // account running the tests, so only an absolute path with the right ending is required.
    if (row.expected_suffix.empty()) {
        // Falls to the password database's home (root's here).
        EXPECT_TRUE(ends_with(p, "/.config/quillwing/config.toml")) << p;
        EXPECT_EQ(p.front(), '/') << p;
    } else {
        EXPECT_EQ(p, row.expected_suffix);
    }
}

// XDG_CONFIG_HOME counts only when it is an absolute path. An empty or relative value falls back
// to HOME/.config, and an empty HOME is treated like an unset one.
INSTANTIATE_TEST_SUITE_P(
    Config, ConfigPathEnv,
    ::testing::Values(PathRow{"xdg_absolute", "/x/cfg", "/h", "/x/cfg/quillwing/config.toml"},
                      PathRow{"xdg_relative_ignored", "rel/cfg", "/h", "/h/.config/quillwing/config.toml"},
                      PathRow{"xdg_empty_ignored", "", "/h", "/h/.config/quillwing/config.toml"},
                      PathRow{"home_only", nullptr, "/home/u", "/home/u/.config/quillwing/config.toml"},
                      PathRow{"home_empty_uses_passwd", nullptr, "", ""},
                      PathRow{"nothing_uses_passwd", nullptr, nullptr, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// File operations

class ConfigFile : public ::testing::Test {
protected:
    // Redirecting the process first keeps load_config and save_config away from the real user's
    // file.
    void SetUp() override {
        sb_.apply_to_process();
        path_ = sb_.config_file();
    }
    qwtest::Sandbox sb_;
    std::filesystem::path path_;
};

TEST_F(ConfigFile, MissingFileIsCreatedPrivately) {
    auto c = load_config();
    ASSERT_TRUE(c.ok()) << c.error().display();
    // With no file, load_config returns the defaults and writes them. The file is created with
    // mode 0600 and its directory with mode 0700.
    EXPECT_TRUE(*c == default_config());
    struct stat st{};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path_.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// An empty file decodes to a record with no providers and is left empty, not filled with defaults.
TEST_F(ConfigFile, EmptyFileIsNotRewritten) {
    qwtest::write_text(path_, "");
    auto c = load_config();
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(c->providers.empty());
    EXPECT_EQ(qwtest::read_text(path_), "");
}

// The legacy table would normally trigger a rewrite, but the provider lacks kind, so decoding
// fails first. The error carries two messages: the outer one ends with the path, the inner one
// with the decoder's rule. The file bytes stay as they were.
TEST_F(ConfigFile, ParseFailureNeverRewritesEvenWithLegacyTable) {
    const std::string text = "[appearance]\ntheme = \"dark\"\n[[providers]]\nname = \"a\"\n";
    qwtest::write_text(path_, text);
    auto c = load_config();
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().outer(), "解析配置失败: " + path_.string());
    ASSERT_EQ(c.error().messages().size(), 2u);
    EXPECT_TRUE(ends_with(c.error().messages()[1], "missing field `kind`"));
    EXPECT_EQ(qwtest::read_text(path_), text);
}

// Bad UTF-8 gives a read error, whose outer message differs from the parse failure above.
TEST_F(ConfigFile, InvalidUtf8IsAReadError) {
    qwtest::write_text(path_, "target_lang = \"\xff\"\n");
    auto c = load_config();
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().outer(), "读取配置失败: " + path_.string());
}

// The rewrite drops the appearance table and the user's comment and puts the known key first. The
// second load finds nothing to clean, so the modification time does not move.
TEST_F(ConfigFile, LegacyAppearanceTableIsCleanedOnce) {
    qwtest::write_text(path_, "# mine\ntarget_lang = \"en\"\n[appearance]\ntheme = \"dark\"\n");
    auto c = load_config();
    ASSERT_TRUE(c.ok());
    std::string after = qwtest::read_text(path_);
    EXPECT_EQ(after.find("appearance"), std::string::npos);
    EXPECT_EQ(after.find("# mine"), std::string::npos);
    EXPECT_EQ(after.rfind("target_lang = \"en\"\n", 0), 0u);
    auto before_second = std::filesystem::last_write_time(path_);
    ASSERT_TRUE(load_config().ok());
    EXPECT_EQ(std::filesystem::last_write_time(path_), before_second);
}

// path_ is a symlink to a file of mode 0640 elsewhere. Saving must write to the target, leave the
// link as a link and keep the target's mode.
TEST_F(ConfigFile, SaveKeepsModeAndFollowsSymlink) {
    auto real = sb_.dir.path / "dotfiles" / "config.toml";
    qwtest::write_text(real, "target_lang = \"en\"\n");
    ::chmod(real.c_str(), 0640);
    std::filesystem::create_directories(path_.parent_path());
    std::filesystem::create_symlink(real, path_);
    Config c;
    c.target_lang = "de";
    ASSERT_TRUE(save_config(c).ok());
    EXPECT_TRUE(std::filesystem::is_symlink(path_));
    EXPECT_EQ(qwtest::read_text(real).rfind("target_lang = \"de\"\n", 0), 0u);
    struct stat st{};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // No temporary file is left beside the target.
    size_t entries = 0;
    // (void(e), 1) adds one per entry while marking e as used.
    for (auto& e : std::filesystem::directory_iterator(real.parent_path())) entries += (void(e), 1);
    EXPECT_EQ(entries, 1u);
}

// The copy a save writes beside config.toml carries the mark that the start-up clean-up looks
// for; a file of the user's own beside it, however old, does not.
TEST_F(ConfigFile, SaveCopiesCarryTheMarkTheCleanUpRemoves) {
    ASSERT_TRUE(load_config().ok());  // the directory and the file exist
    const std::filesystem::path dir = path_.parent_path();
    // The descriptor is nonblocking, so the read loop below ends once the queued create events are
    // drained instead of waiting for more.
    qw::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), dir.c_str(), IN_CREATE), 0);
    ASSERT_TRUE(save_config(default_config()).ok());
    std::vector<std::string> created;
    alignas(inotify_event) char buf[4096];
    // Each event is a header followed by ev->len bytes of name, so the cursor steps over both.
    for (ssize_t n; (n = ::read(watch.get(), buf, sizeof buf)) > 0;)
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            if (ev->len) created.emplace_back(ev->name);
            p += sizeof(inotify_event) + ev->len;
        }
    // Exactly one file may be created during the save, and its name must match the pattern of the
    // save's copy.
    ASSERT_EQ(created.size(), 1u);
    EXPECT_TRUE(std::regex_match(created[0], std::regex(R"(\.config\.toml\.tmp-[A-Za-z0-9]{6})"))) << created[0];

    // Writes a secret-bearing file and backdates both its access and modification times by the
    // given seconds.
    auto aged = [&](const std::string& name, int seconds) {
        qwtest::write_text(dir / name, "api_key = \"secret\"\n");
        timespec t[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), t, 0), 0);
    };
    const std::string stale = created[0];
    // The save's copy, aged two minutes, is removed, while a differently named file aged an hour
    // survives. Removal therefore goes by the name, not by age alone.
    aged(stale, 120);
    aged(".config.toml.backup", 3600);
    remove_stale_config_copies();
    EXPECT_FALSE(std::filesystem::exists(dir / stale));
    EXPECT_TRUE(std::filesystem::exists(dir / ".config.toml.backup"));
}

// One thread loads in a loop while the main thread saves 300 times. A failed load, or one with no
// providers, would mean the reader saw a partly written file.
TEST_F(ConfigFile, ConcurrentReadersNeverSeeATruncatedFile) {
    Config c = default_config();
    c.providers[0].api_key = "secret";
    ASSERT_TRUE(save_config(c).ok());
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop) {
            auto r = load_config();
            if (!r.ok() || r->providers.empty()) ++bad;
        }
    });
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(save_config(c).ok());
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

// The first enabled provider is shown as name · model. A provider built with only name and kind
// shows its kind instead, and an empty model leaves nothing after the dot. With no enabled
// provider the result is the message in the current locale, English here.
TEST(ProviderSummary, Rows) {
    set_current_locale("en");
    ProviderConfig a = provider("A", "openai");
    a.model = "m";
    ProviderConfig b = provider("B", "openai");
    ProviderConfig empty_model = provider("C", "deepl");
    empty_model.model = "";
    ProviderConfig off = provider("Off", "deepl");
    off.enabled = false;
    EXPECT_EQ(summarize_provider({off, a}), "A \u00B7 m");
    EXPECT_EQ(summarize_provider({b}), "B \u00B7 openai");
    EXPECT_EQ(summarize_provider({empty_model}), "C \u00B7 ");
    EXPECT_EQ(summarize_provider({off}), "No translation service configured");
    EXPECT_EQ(summarize_provider({}), "No translation service configured");
    // A null pointer marks that no provider is enabled.
    EXPECT_EQ(first_enabled_provider({off}), nullptr);
}
