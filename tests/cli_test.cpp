/*
 * Checks the command-line side of the program: which argument words parse_action turns into an
 * action, how action_debug_text renders each action, how the log level and colour switch are read
 * from raw environment values, and that usage_text lays out its command list in a fixed column.
 */
#include <gtest/gtest.h>

#include "cli.hpp"
#include "log.hpp"

using namespace qw;

TEST(ParseAction, Words) {
    struct Row {
        const char* word;
        const char* debug;  // nullptr = no action
    };
    // Each accepted word works bare or with a leading "--". A word that differs in case, spacing,
    // trailing newline or dash count is rejected. For translate: only the first prefix is stripped
    // and the rest is kept as written, so "translate:translate:" yields the text "translate:".
    const Row rows[] = {
        {"input", "Input"},           {"--input", "Input"},
        {"selection", "Selection"},   {"--selection", "Selection"},
        {"ocr", "Ocr"},               {"--ocr", "Ocr"},
        {"speak", "Speak"},           {"--speak", "Speak"},
        {"settings", "OpenSettings"}, {"--settings", "OpenSettings"},
        {"quit", "Quit"},             {"--quit", "Quit"},
        {"translate:", "TranslateText(\"\")"},
        {"translate: hi ", "TranslateText(\" hi \")"},
        {"translate:translate:", "TranslateText(\"translate:\")"},
        {"Input", nullptr},           {" input", nullptr},
        {"input\n", nullptr},         {"-input", nullptr},
        {"translate", nullptr},       {"Translate:x", nullptr},
        {"", nullptr},                {"tui", nullptr},
    };
    for (const auto& r : rows) {
        auto a = parse_action(r.word);
        if (!r.debug) {
            EXPECT_FALSE(a.has_value()) << r.word;
        } else {
            // ASSERT ends the test here, so *a below is never read from an empty optional.
            ASSERT_TRUE(a.has_value()) << r.word;
            EXPECT_EQ(action_debug_text(*a), r.debug) << r.word;
        }
    }
}

TEST(ActionDebugText, Payloads) {
    EXPECT_EQ(action_debug_text(action::AutoSelection{"a\"b\\c\nd\te\x01"}), "AutoSelection(\"a\\\"b\\\\c\\nd\\te\\u{1}\")");
    EXPECT_EQ(action_debug_text(action::Status{"快捷键已注册"}), "Status(\"快捷键已注册\")");
    EXPECT_EQ(action_debug_text(action::HotkeySummary{}), "HotkeySummary([])");
    EXPECT_EQ(action_debug_text(action::HotkeySummary{{{"translate-selection", "Ctrl+Alt+E"}, {"ocr-translate", ""}}}),
              "HotkeySummary([(\"translate-selection\", \"Ctrl+Alt+E\"), (\"ocr-translate\", \"\")])");
}

TEST(LogLevel, EnvironmentValues) {
    struct Row {
        const char* value;
        log::Level level;
    };
    // Only the bare names trace, debug, warn and error, in any letter case, pick a level. Unset,
    // empty, unknown words such as warning, directive lists, a leading blank and invalid UTF-8 all
    // give Info.
    const Row rows[] = {
        {nullptr, log::Level::Info},     {"", log::Level::Info},          {"trace", log::Level::Trace},
        {"DEBUG", log::Level::Debug},    {"Debug", log::Level::Debug},    {"warn", log::Level::Warn},
        {"ERROR", log::Level::Error},    {"warning", log::Level::Info},   {"debug,quillwing=trace", log::Level::Info},
        {"quillwing=debug", log::Level::Info}, {" debug", log::Level::Info}, {"info", log::Level::Info},
        {"deb\xffug", log::Level::Info},
    };
    for (const auto& r : rows) EXPECT_EQ(log::level_from_env_value(r.value), r.level) << (r.value ? r.value : "(unset)");
}

// Any non-empty value turns colours off, even "0".
TEST(LogColours, NoColorNeedsANonEmptyValue) {
    EXPECT_TRUE(log::colours_from_env_value(nullptr));
    EXPECT_TRUE(log::colours_from_env_value(""));
    EXPECT_FALSE(log::colours_from_env_value("1"));
    EXPECT_FALSE(log::colours_from_env_value("0"));
}

TEST(Usage, CommandColumnIsThirtyTwoWide) {
    std::string text = usage_text();
    EXPECT_EQ(text.rfind("quillwing 0.1.0\n\nUsage:\n", 0), 0u) << text;
    const char* commands[] = {"quillwing ",        "quillwing tui [--settings]", "quillwing input",
                              "quillwing selection", "quillwing ocr",              "quillwing speak",
                              "quillwing settings",  "quillwing translate:<text>", "quillwing quit"};
    // Scanning starts after the header. Each line must indent its command by two spaces and pad it
    // so that the description begins exactly at index 32, with index 31 blank.
    size_t pos = text.find("Usage:\n") + 7;
    for (const char* c : commands) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end - pos);
        EXPECT_EQ(line.rfind(std::string("  ") + c, 0), 0u) << line;
        ASSERT_GT(line.size(), 32u);
        EXPECT_EQ(line[31], ' ') << line;
        EXPECT_NE(line[32], ' ') << line;
        pos = end + 1;
    }
}
