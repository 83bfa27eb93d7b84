// What each socket request does and answers, against the real daemon: reply bytes and the
// effect on config.toml, favorites.jsonl and the programs it runs.
#include <gtest/gtest.h>

#include "engine_requests.hpp"
#include "i18n.hpp"
#include "ipc_test_client.hpp"

using namespace qwtest;
using qw::Json;

namespace {

// Builds the exact reply line a successful request must get back: keys in the order data, id, ok,
// then a newline. `id` is pasted in as raw JSON text, so a string id has to be passed already
// quoted, as the quit test does with "\"q\"". For example, ok("{\"pong\":true}") gives
// {"data":{"pong":true},"id":null,"ok":true} followed by a newline.
std::string ok(std::string_view data, std::string_view id = "null") {
    return "{\"data\":" + std::string(data) + ",\"id\":" + std::string(id) + ",\"ok\":true}\n";
}
// The same for a refused request. The message is inserted as is, without JSON escaping, so the
// messages passed here contain no quote or backslash.
std::string err(std::string_view error, std::string_view id = "null") {
    return "{\"error\":\"" + std::string(error) + "\",\"id\":" + std::string(id) + ",\"ok\":false}\n";
}

// A configuration file written by the test, with the given language pair.
std::string config_with(std::string_view source, std::string_view target) {
    // Every configuration written this way points the service at port 9 on loopback. The tests
    // that use it check replies and files, not translated text.
    return libre_config("http://127.0.0.1:9", source, target);
}

// A daemon with stand-in programs first on PATH. spd-say (the speech program; there is no
// sound device here) records its arguments, one a line, in the file `spoken`.
struct Fixture {
    Fixture() : bin(sb.dir.path / "bin") {
        bin.add("spd-say", "printf '%s\\n' \"$@\" >\"" + spoken().string() + ".tmp\"\nmv \"" + spoken().string() +
                               ".tmp\" \"" + spoken().string() + "\"\n");
    }
    fs::path spoken() const { return sb.dir.path / "spoken"; }
    // Polls up to 200 times, 25 ms apart (about 5 s), then reads the file whether or not it has
    // appeared.
    std::string wait_spoken() const {
        for (int i = 0; i < 200 && !fs::exists(spoken()); ++i) std::this_thread::sleep_for(25ms);
        return read_text(spoken());
    }
    Daemon& start(std::vector<std::pair<std::string, std::string>> env = {}) {
        env.emplace_back("PATH", bin.path_with_system());
        daemon.emplace(sb, Daemon::Options{std::move(env)});
        return *daemon;
    }
    std::string request(std::string_view line) { return daemon->request(line); }
    std::string config() const { return read_text(sb.config_file()); }
    // Declaration order matters: the constructor's initialiser for `bin` reads `sb`.
    Sandbox sb;
    StandIns bin;
    std::optional<Daemon> daemon;
};

// The exact `data` of a state reply for the sandbox's configuration when the test writes none.
// Keys are in alphabetical order, so the comparison is byte for byte.
const std::string kDefaultState =
    "{\"auto_selection\":false,\"auto_speak\":false,\"hotkey_summary\":\"\",\"launch_mode\":\"window\","
    "\"provider_summary\":\"openai · gpt-4o-mini\",\"source_lang\":\"auto\",\"status\":\"\",\"status_error\":false,"
    "\"target_lang\":\"zh-CN\",\"ui_language\":\"en\",\"ui_language_setting\":\"auto\"}";

// A numeric id is echoed back, a request without one gets "id":null, and the extra payload sent
// with ping does not change its answer.
TEST(StateRequest, AnswersTheConfigurationAndTheEngineState) {
    Fixture f;
    f.start();
    EXPECT_EQ(f.request("{\"id\":1,\"cmd\":\"state\"}\n"), ok(kDefaultState, "1"));
    EXPECT_EQ(f.request("{\"cmd\":\"selection_text\"}\n"), ok("{\"text\":\"\"}"));
    EXPECT_EQ(f.request("{\"cmd\":\"ping\",\"payload\":{\"x\":1}}\n"), ok("{\"pong\":true}"));
}

// Only boolean values are stored. Every reply carries both current flags, whichever ones were
// sent.
TEST(SettingsRequests, SetBehaviorStoresTheFlagsThatArePresent) {
    Fixture f;
    f.start();
    std::string before = f.config();
    // Neither flag: the file is written back unchanged and the flags are answered.
    EXPECT_EQ(f.request("{\"cmd\":\"set_behavior\",\"payload\":{}}\n"),
              ok("{\"auto_selection\":false,\"auto_speak\":false}"));
    EXPECT_EQ(f.config(), before);
    // A value that is not a boolean is no change.
    EXPECT_EQ(f.request("{\"id\":1,\"cmd\":\"set_behavior\",\"payload\":{\"auto_speak\":\"yes\",\"auto_selection\":true}}\n"),
              ok("{\"auto_selection\":true,\"auto_speak\":false}", "1"));
    // Both keys are written under [behavior], auto_speak first, even though only auto_selection
    // changed.
    EXPECT_NE(f.config().find("[behavior]\nauto_speak = false\nauto_selection = true\n"), std::string::npos) << f.config();
    EXPECT_EQ(f.request("{\"cmd\":\"set_behavior\",\"payload\":{\"auto_speak\":true}}\n"),
              ok("{\"auto_selection\":true,\"auto_speak\":true}"));
    EXPECT_NE(f.config().find("[behavior]\nauto_speak = true\nauto_selection = true\n"), std::string::npos);
    // The change is in memory too, not only in the file.
    std::string state = f.request("{\"cmd\":\"state\"}\n");
    EXPECT_NE(state.find("\"auto_selection\":true,\"auto_speak\":true"), std::string::npos) << state;
}

// The mode is compared case-sensitively: "Window" is refused and the file stays byte-identical.
TEST(SettingsRequests, SetLaunchModeTakesOnlyTheTwoModes) {
    Fixture f;
    f.start();
    std::string before = f.config();
    EXPECT_EQ(f.request("{\"cmd\":\"set_launch_mode\",\"payload\":{\"mode\":\"Window\"}}\n"),
              err("launch_mode must be window or resident"));
    EXPECT_EQ(f.config(), before);
    EXPECT_EQ(f.request("{\"cmd\":\"set_launch_mode\",\"payload\":{\"mode\":\"resident\"}}\n"),
              ok("{\"launch_mode\":\"resident\"}"));
    EXPECT_NE(f.config().find("[tui]\nlaunch_mode = \"resident\"\n"), std::string::npos);
}

// An unknown code is refused. A supported one is saved under [ui] and changes the language of
// later status texts and error messages.
TEST(SettingsRequests, SetUiLanguageSwitchesTheDaemonsTexts) {
    Fixture f;
    f.start();
    EXPECT_EQ(f.request("{\"cmd\":\"set_ui_language\",\"payload\":{\"language\":\"xx\"}}\n"),
              err("unsupported interface language: xx"));
    EXPECT_EQ(f.request("{\"cmd\":\"set_ui_language\",\"payload\":{\"language\":\"zh-CN\"}}\n"),
              ok("{\"ui_language\":\"zh-CN\",\"ui_language_setting\":\"zh-CN\"}"));
    EXPECT_NE(f.config().find("[ui]\nlanguage = \"zh-CN\"\n"), std::string::npos);
    std::string state = f.request("{\"cmd\":\"state\"}\n");
    EXPECT_NE(state.find("\"status\":\"就绪\",\"status_error\":false"), std::string::npos) << state;
    EXPECT_NE(state.find("\"ui_language\":\"zh-CN\",\"ui_language_setting\":\"zh-CN\""), std::string::npos);
    // Localised errors now come in the new language.
    EXPECT_EQ(f.request("{\"cmd\":\"translate\",\"payload\":{\"text\":\"  \"}}\n"), err("输入为空"));
    // "auto" resolves from the environment (LANGUAGE=en in the sandbox).
    EXPECT_EQ(f.request("{\"cmd\":\"set_ui_language\",\"payload\":{\"language\":\"auto\"}}\n"),
              ok("{\"ui_language\":\"en\",\"ui_language_setting\":\"auto\"}"));
    // After "auto", the status is back in English, matching the sandbox's LANGUAGE.
    state = f.request("{\"cmd\":\"state\"}\n");
    EXPECT_NE(state.find("\"status\":\"Ready\""), std::string::npos) << state;
}

// An empty payload changes nothing but still answers the current pair. A code missing from the
// language table, such as "xx-YY", is accepted as is. A payload with only one side keeps the other
// side as it was.
TEST(SettingsRequests, SetLangs) {
    Fixture f;
    f.start();
    std::string before = f.config();
    EXPECT_EQ(f.request("{\"cmd\":\"set_langs\",\"payload\":{}}\n"),
              ok("{\"source_lang\":\"auto\",\"target_lang\":\"zh-CN\"}"));
    EXPECT_EQ(f.config(), before);
    // A target of "auto" refuses the whole request, the source too.
    EXPECT_EQ(f.request("{\"cmd\":\"set_langs\",\"payload\":{\"source_lang\":\"en\",\"target_lang\":\"auto\"}}\n"),
              err("The target language cannot be Auto-detect"));
    EXPECT_EQ(f.config(), before);
    EXPECT_EQ(f.request("{\"cmd\":\"set_langs\",\"payload\":{\"source_lang\":\"ja\",\"target_lang\":\"xx-YY\"}}\n"),
              ok("{\"source_lang\":\"ja\",\"target_lang\":\"xx-YY\"}"));
    EXPECT_EQ(f.request("{\"cmd\":\"set_langs\",\"payload\":{\"source_lang\":\"auto\"}}\n"),
              ok("{\"source_lang\":\"auto\",\"target_lang\":\"xx-YY\"}"));
    // Saved with target_lang written before source_lang.
    EXPECT_NE(f.config().find("target_lang = \"xx-YY\"\nsource_lang = \"auto\"\n"), std::string::npos) << f.config();
}

// Each request that reads config.toml fails with the parse error once the file is broken. Requests
// that write the file put the "not saved" prefix in front of that same message, and none of them
// overwrites the file.
TEST(SettingsRequests, AnUnreadableConfigurationIsReportedNotIgnored) {
    Fixture f;
    f.start();
    // An unclosed array, which the TOML reader cannot parse.
    const std::string broken = "target_lang = [\n";
    write_text(f.sb.config_file(), broken);
    const std::string path = f.sb.config_file().string();
    std::string parse_failure = "解析配置失败: " + path;
    struct Case {
        const char* line;
        std::string prefix;
    } cases[] = {
        {"{\"cmd\":\"state\"}\n", parse_failure},
        {"{\"cmd\":\"set_behavior\",\"payload\":{\"auto_speak\":true}}\n", "读取配置失败，本次修改未保存: " + parse_failure},
        {"{\"cmd\":\"set_launch_mode\",\"payload\":{\"mode\":\"resident\"}}\n",
         "读取配置失败，本次修改未保存: " + parse_failure},
        {"{\"cmd\":\"set_ui_language\",\"payload\":{\"language\":\"de\"}}\n",
         "读取配置失败，本次修改未保存: " + parse_failure},
        {"{\"cmd\":\"set_langs\",\"payload\":{\"source_lang\":\"en\"}}\n", "读取配置失败，本次修改未保存: " + parse_failure},
        {"{\"cmd\":\"swap_langs\",\"payload\":{\"source_text\":\"hi\"}}\n", parse_failure},
    };
    for (const auto& c : cases) {
        std::string reply = f.request(c.line);
        // rfind with position 0 succeeds only when the reply starts with {"error":" followed by
        // the expected prefix.
        EXPECT_EQ(reply.rfind("{\"error\":\"" + c.prefix, 0), 0u) << c.line << " -> " << reply;
        EXPECT_NE(reply.find("\"ok\":false}\n"), std::string::npos) << reply;
    }
    // None of the six requests rewrote the broken file.
    EXPECT_EQ(f.config(), broken);
    EXPECT_TRUE(f.daemon->wait_log("WARN quillwing::engine: 读取配置失败，本次修改未保存 error=" + parse_failure));
    // The failed language change left the daemon's texts alone.
    EXPECT_EQ(f.request("{\"cmd\":\"translate\",\"payload\":{\"text\":\"\"}}\n"), err("Input is empty"));
    // Nor did the failed behaviour change reach memory: "not saved" means not applied.
    write_text(f.sb.config_file(), config_with("auto", "zh-CN"));
    // With a readable file back in place, both flags still read false: the auto_speak:true from
    // the failed set_behavior was never kept.
    std::string state = f.request("{\"cmd\":\"state\"}\n");
    EXPECT_NE(state.find("\"auto_selection\":false,\"auto_speak\":false"), std::string::npos) << state;
}

// One swap: the configured pair, the payload sent, and the `data` expected back.
struct SwapCase {
    const char* source;
    const char* target;
    const char* payload;  // the request's payload
    const char* reply;    // the new pair
};

// Each case gets a fresh sandbox whose configuration is written before the daemon starts. Traced:
// ja/zh-TW is a plain swap to zh-TW/ja. auto/en with Japanese text becomes en/ja. auto/de with a
// non-string text takes the source as English, giving de/en. en/en does not give en/en back; it
// gives en/zh-CN.
TEST(SwapLangsRequest, SwapsAndSavesThePair) {
    const SwapCase cases[] = {
        {"auto", "zh-CN", R"({"source_text":"Good morning"})", R"({"source_lang":"zh-CN","target_lang":"en"})"},
        {"auto", "zh-CN", R"({"source_text":"早上好"})", R"({"source_lang":"zh-CN","target_lang":"en"})"},
        {"auto", "en", R"({"source_text":"おはようございます"})", R"({"source_lang":"en","target_lang":"ja"})"},
        {"en", "en", R"({})", R"({"source_lang":"en","target_lang":"zh-CN"})"},
        {"ja", "zh-TW", R"({})", R"({"source_lang":"zh-TW","target_lang":"ja"})"},
        // Nothing to detect (empty view, no text): the source is taken as English.
        {"auto", "en", R"(null)", R"({"source_lang":"en","target_lang":"zh-CN"})"},
        {"auto", "de", R"({"source_text":5})", R"({"source_lang":"de","target_lang":"en"})"},
    };
    for (const auto& c : cases) {
        Fixture f;
        write_text(f.sb.config_file(), config_with(c.source, c.target));
        f.start();
        EXPECT_EQ(f.request(std::string("{\"cmd\":\"swap_langs\",\"payload\":") + c.payload + "}\n"), ok(c.reply))
            << c.source << " " << c.target << " " << c.payload;
        auto pair = Json::parse(c.reply);
        // The saved pair must be the first two lines of the file, target_lang first.
        EXPECT_EQ(f.config().rfind("target_lang = \"" + pair["target_lang"].get<std::string>() + "\"\nsource_lang = \"" +
                                       pair["source_lang"].get<std::string>() + "\"\n",
                                   0),
                  0u)
            << f.config();
    }
}

// With an "auto" target, the swap is refused even without a payload, and the file is left
// unchanged.
TEST(SwapLangsRequest, RefusesAnAutoTarget) {
    Fixture f;
    write_text(f.sb.config_file(), config_with("en", "auto"));
    f.start();
    std::string before = f.config();
    EXPECT_EQ(f.request("{\"cmd\":\"swap_langs\"}\n"), err("The target language cannot be Auto-detect"));
    EXPECT_EQ(f.config(), before);
}

TEST(SpeakRequest, NeedsATextOrATranslationInView) {
    Fixture f;
    f.start();
    // Refused cases: no payload, an empty object, text that is only whitespace (including U+3000,
    // which counts as blank), and a text that is not a string.
    for (const char* payload : {"null", "{}", "{\"text\":\" \\n\\u3000\"}", "{\"text\":7}"})
        EXPECT_EQ(f.request(std::string("{\"cmd\":\"speak\",\"payload\":") + payload + "}\n"), err("No translation to speak"))
            << payload;
    EXPECT_EQ(f.request("{\"cmd\":\"speak\",\"payload\":{\"text\":\"hello\",\"lang\":\"en\"}}\n"), ok("{\"spoken\":true}"));
}

TEST(CopyRequest, HandsTheTextToWlCopy) {
    Fixture f;
    const fs::path record = f.sb.dir.path / "copied";
    // Stands in for wl-copy: records its arguments and standard input.
    f.bin.add("wl-copy", "printf '%s|' \"$#\" >\"" + record.string() + ".args\"\ncat >\"" + record.string() + "\"\n");
    f.start();
    const std::string text = "  première ligne\nsecond line 第二行  ";
    EXPECT_EQ(f.request("{\"id\":3,\"cmd\":\"copy\",\"payload\":{\"text\":" + Json(text).dump() + "}}\n"),
              ok("{\"copied\":true}", "3"));
    // The text reaches standard input byte for byte: surrounding spaces, the inner newline and
    // non-ASCII characters included, with nothing appended.
    EXPECT_EQ(read_text(record), text);  // unchanged, no line end added
    // "0|" means wl-copy was started with no arguments.
    EXPECT_EQ(read_text(record.string() + ".args"), "0|");
    // An empty text is still handed over and answered as copied.
    EXPECT_EQ(f.request("{\"cmd\":\"copy\",\"payload\":{\"text\":\"\"}}\n"), ok("{\"copied\":true}"));
    EXPECT_EQ(read_text(record), "");
}

// One daemon per case. The replies tell apart a program that cannot start, a nonzero exit, death
// by signal (no exit code), and a program that outlives the daemon's wait.
TEST(CopyRequest, FailuresOfWlCopy) {
    struct Case {
        const char* name;
        const char* script;  // "" = no wl-copy anywhere on PATH
        std::string reply;
    } cases[] = {
        {"missing", "", err("启动 wl-copy 失败（请安装 wl-clipboard）: No such file or directory (os error 2)")},
        {"exit 1", "cat >/dev/null\nexit 1\n", err("wl-copy 退出码 Some(1)")},
        {"killed", "cat >/dev/null\nkill -9 $$\n", err("wl-copy 退出码 None")},
        {"hangs", "cat >/dev/null\nexec sleep 5\n", err("wl-copy 超时: deadline has elapsed")},
    };
    for (const auto& c : cases) {
        Fixture f;
        if (*c.script) {
            f.bin.add("wl-copy", c.script);
            f.start();
        } else {
            f.daemon.emplace(f.sb, Daemon::Options{{{"PATH", f.bin.dir.string()}}});
        }
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(f.request("{\"cmd\":\"copy\",\"payload\":{\"text\":\"x\"}}\n"), c.reply) << c.name;
        // The hanging case must take at least 2.9 s, showing the daemon waited for its deadline
        // rather than failing at once.
        if (std::string_view(c.name) == "hangs") {
            EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
        }
    }
}

TEST(OpenConfigRequest, StartsXdgOpenWithTheConfigurationPath) {
    Fixture f;
    const fs::path record = f.sb.dir.path / "opened";
    // Stands in for xdg-open, which hands the file to the desktop's editor.
    f.bin.add("xdg-open", "printf '%s\\n' \"$@\" >\"" + record.string() + ".tmp\"\nmv \"" + record.string() +
                              ".tmp\" \"" + record.string() + "\"\n");
    f.start();
    EXPECT_EQ(f.request("{\"cmd\":\"open_config\"}\n"), ok("{\"opened\":true}"));
    for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_EQ(read_text(record), f.sb.config_file().string() + "\n");
}

// No xdg-open on PATH still yields opened:true.
TEST(OpenConfigRequest, AnswersEvenWithoutXdgOpen) {
    Fixture f;
    f.daemon.emplace(f.sb, Daemon::Options{{{"PATH", f.bin.dir.string()}}});
    EXPECT_EQ(f.request("{\"cmd\":\"open_config\"}\n"), ok("{\"opened\":true}"));
}

// The configuration is unparseable, yet the blank text (tabs, U+2003 and a newline count as blank)
// gets the empty-input error, so that check comes before the configuration is read.
TEST(TranslateRequest, BlankTextIsRefusedBeforeAnythingElse) {
    Fixture f;
    write_text(f.sb.config_file(), "not toml at all = = =\n");
    f.start();
    EXPECT_EQ(f.request("{\"cmd\":\"translate\",\"payload\":{\"text\":\" \\t\\u2003\\n\"}}\n"), err("Input is empty"));
}

// The server answers at once with a fixed body. The request's own languages are sent to the
// service but are neither saved nor used by speak.
TEST(TranslateRequest, TranslatesWithPerRequestLanguagesAndFillsTheView) {
    SlowHttpServer http("{\"translatedText\":\"Bonjour\"}", 0ms);
    Fixture f;
    write_text(f.sb.config_file(), libre_config(http.url(), "auto", "zh-CN"));
    f.start();
    std::string reply = f.request(
        "{\"id\":1,\"cmd\":\"translate\",\"payload\":{\"text\":\" Hello \",\"source_lang\":\"en\",\"target_lang\":\"fr\"}}\n");
    EXPECT_EQ(reply, ok("{\"favorited\":false,\"provider\":\"loopback\",\"source_lang\":\"en\",\"target_lang\":\"fr\","
                        "\"text\":\"Bonjour\"}",
                        "1"));
    ASSERT_EQ(http.bodies().size(), 1u);
    auto body = Json::parse(http.bodies()[0]);
    EXPECT_EQ(body["q"], " Hello ");  // sent as received
    EXPECT_EQ(body["source"], "en");
    EXPECT_EQ(body["target"], "fr");
    // Nothing was saved; the view now holds the translation, which speak falls back to.
    EXPECT_NE(f.config().find("target_lang = \"zh-CN\"\nsource_lang = \"auto\"\n"), std::string::npos);
    EXPECT_EQ(f.request("{\"cmd\":\"speak\"}\n"), ok("{\"spoken\":true}"));
    // ... in the configured target language, not the request's.
    EXPECT_EQ(f.wait_spoken(), "-l\nzh\n--\nBonjour\n");
    // "auto" as target goes to the service unchanged.
    f.request("{\"cmd\":\"translate\",\"payload\":{\"text\":\"x\",\"target_lang\":\"auto\"}}\n");
    ASSERT_EQ(http.bodies().size(), 2u);
    EXPECT_EQ(Json::parse(http.bodies()[1])["target"], "auto");
}

// A missing target_lang is stored as "". created_at is an unsigned number. The file line starts
// with the four fields in that order. Sending the same pair again removes the entry and empties
// the file.
TEST(FavoriteRequests, ToggleAndList) {
    Fixture f;
    f.start();
    const std::string add =
        "{\"cmd\":\"favorite\",\"payload\":{\"source\":\"hello\",\"target\":\"你好\",\"source_lang\":\"en\"}}\n";
    std::string first = f.request(add);
    EXPECT_EQ(first, ok("{\"favorited\":true}"));
    std::string list = f.request("{\"cmd\":\"favorites\"}\n");
    auto items = Json::parse(list)["data"]["items"];
    ASSERT_EQ(items.size(), 1u) << list;
    EXPECT_EQ(items[0]["source"], "hello");
    EXPECT_EQ(items[0]["target"], "你好");
    EXPECT_EQ(items[0]["source_lang"], "en");
    EXPECT_EQ(items[0]["target_lang"], "");
    EXPECT_TRUE(items[0]["created_at"].is_number_unsigned());
    const fs::path file = f.sb.config_file().parent_path() / "favorites.jsonl";
    EXPECT_EQ(read_text(file).rfind("{\"source\":\"hello\",\"target\":\"你好\",\"source_lang\":\"en\",\"target_lang\":\"\",", 0), 0u);
    // The same pair again removes it.
    EXPECT_EQ(f.request(add), ok("{\"favorited\":false}"));
    EXPECT_EQ(f.request("{\"cmd\":\"favorites\"}\n"), ok("{\"items\":[]}"));
    EXPECT_EQ(read_text(file), "");
}

// The id is echoed in error replies as well.
TEST(PopupActionRequest, AnUnknownActionIsRefused) {
    Fixture f;
    f.start();
    EXPECT_EQ(f.request("{\"id\":4,\"cmd\":\"popup_action\",\"payload\":{\"action\":\"Close\"}}\n"),
              err("未知的弹窗动作: Close", "4"));
}

// The reply arrives before the daemon exits, with the string id echoed as a string. The daemon
// must then end with status 0 within 5 s.
TEST(QuitRequest, AnswersThenTheDaemonExits) {
    Fixture f;
    f.start();
    EXPECT_EQ(f.request("{\"id\":\"q\",\"cmd\":\"quit\"}\n"), ok("{\"quitting\":true}", "\"q\""));
    auto st = f.daemon->wait_exit(5s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 0);
}

// The locale is set first because known hotkey names are shown localised. An unknown name such as
// "my-own" is kept as written, an empty list gives "", and entries are joined by six spaces in the
// order given.
TEST(HotkeySummary, LocalisedNamesJoinedBySixSpaces) {
    qw::set_current_locale("en");
    EXPECT_EQ(qw::hotkey_summary({}), "");
    EXPECT_EQ(qw::hotkey_summary({{"translate-selection", "Ctrl+Alt+T"},
                                  {"translate-input", "Ctrl+Alt+I"},
                                  {"ocr-translate", "Ctrl+Alt+O"},
                                  {"my-own", "F9"}}),
              "Translate selection: Ctrl+Alt+T      Translate input: Ctrl+Alt+I      Translate screenshot: Ctrl+Alt+O"
              "      my-own: F9");
}

}  // namespace
