// The real `quillwing --help` in each interface language chosen in the configuration: the
// texts are that language's and the command list keeps its column.
#include <gtest/gtest.h>

#include <sstream>

#include "i18n.hpp"
#include "support/test_support.hpp"

namespace {

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string text_of(std::string_view locale, std::string_view key) {
    auto t = qw::translation_lookup(locale, key);
    EXPECT_TRUE(t) << locale << " " << key;
    return t ? std::string(*t) : std::string();
}

class UsageIn : public ::testing::TestWithParam<std::string_view> {};

TEST_P(UsageIn, PrintsTheLanguagesTextsWithTheDescriptionColumnAt33) {
    const std::string locale(GetParam());
    qwtest::Sandbox sb;
    qwtest::write_text(sb.config_file(), "[ui]\nlanguage = \"" + locale + "\"\n");

    auto r = qwtest::run_program("quillwing", {"--help"}, sb);
    ASSERT_EQ(r.status.code, 0) << r.err;
    const auto lines = split_lines(r.out);

    // The command list follows the usage header, one line per command, up to a blank line.
    auto header = std::find(lines.begin(), lines.end(), text_of(locale, "cli.usage"));
    ASSERT_NE(header, lines.end()) << r.out;
    const std::pair<const char*, const char*> commands[] = {
        {"quillwing", "cli.daemon"},
        {"quillwing tui [--settings]", "cli.tui"},
        {"quillwing input", "cli.input"},
        {"quillwing selection", "cli.selection"},
        {"quillwing ocr", "cli.ocr"},
        {"quillwing speak", "cli.speak"},
        {"quillwing settings", "cli.settings"},
        {"quillwing translate:<text>", "cli.translate"},
        {"quillwing quit", "cli.quit"},
    };
    auto line = header + 1;
    for (const auto& [command, key] : commands) {
        ASSERT_NE(line, lines.end());
        std::string left = "  " + std::string(command);
        left.resize(32, ' ');
        // Columns 1-32 hold the ASCII command, so the description starts at column 33 in bytes
        // and on screen alike.
        EXPECT_EQ(line->substr(0, 32), left) << *line;
        EXPECT_EQ(line->substr(32), text_of(locale, key)) << *line;
        ++line;
    }
    ASSERT_NE(line, lines.end());
    EXPECT_EQ(*line, "");

    for (const char* key : {"cli.hotkeys_header", "cli.hotkeys_body", "cli.tui_keys_header", "cli.tui_keys_body"})
        EXPECT_NE(r.out.find("\n" + text_of(locale, key) + "\n"), std::string::npos) << key << "\n" << r.out;
    EXPECT_NE(r.out.find(qw::fill_placeholders(text_of(locale, "cli.config_path"),
                                               {{"path", sb.config_file().string()}})),
              std::string::npos)
        << r.out;

    // Nothing of the usage is left in English (the product name and the commands aside).
    if (locale != "en") {
        for (const char* key : {"cli.usage", "cli.daemon", "cli.quit", "cli.hotkeys_header", "cli.tui_keys_header"})
            EXPECT_EQ(r.out.find(text_of("en", key)), std::string::npos) << key << "\n" << r.out;
    }
}

std::vector<std::string_view> ui_codes() {
    std::vector<std::string_view> out;
    for (const auto& l : qw::SUPPORTED_UI_LANGUAGES) out.push_back(l.code);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Languages, UsageIn, ::testing::ValuesIn(ui_codes()),
                         [](const ::testing::TestParamInfo<std::string_view>& info) {
                             std::string s(info.param);
                             std::replace(s.begin(), s.end(), '-', '_');
                             return s;
                         });

}  // namespace
