// The terminal UI's start-up pieces in-process: its arguments, the interface-language setting
// read from the configuration (created when missing, legacy file rewritten, locale left
// alone, nothing logged), and the resident pid file that never follows a planted link.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "i18n.hpp"
#include "log.hpp"
#include "support/test_support.hpp"
#include "tui/startup.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qw::tui;

TEST(TuiStartup, FlagsAreExactWordsAnywhere) {
    struct Case {
        std::vector<std::string> args;
        bool settings, with_selection;
    };
    const Case cases[] = {
        {{}, false, false},
        {{"--settings"}, true, false},
        {{"--with-selection", "--settings"}, true, true},
        {{"x", "--settings", "--settings", "y"}, true, false},
        {{"--Settings", "-s", "--with_selection", "settings", "--settings=1"}, false, false},
    };
    for (const auto& c : cases) {
        TuiFlags f = parse_flags(c.args);
        EXPECT_EQ(f.settings, c.settings) << testing::PrintToString(c.args);
        EXPECT_EQ(f.with_selection, c.with_selection) << testing::PrintToString(c.args);
    }
}

class TuiConfig : public ::testing::Test {
protected:
    TuiConfig() {
        sb.apply_to_process();
        qw::set_current_locale("en");
        qw::log::disable();  // as the program does first
    }
    qwtest::Sandbox sb;
};

TEST_F(TuiConfig, MissingConfigurationIsCreatedSilently) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_ui_language_setting(), "auto");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(fs::exists(sb.config_file()));
}

TEST_F(TuiConfig, LegacyConfigurationIsRewrittenAndTheLocaleNotApplied) {
    qwtest::write_text(sb.config_file(), "target_lang = \"en\"\n[appearance]\ntheme = \"dark\"\n[ui]\nlanguage = \"ja\"\n");
    EXPECT_EQ(read_ui_language_setting(), "ja");
    std::string after = qwtest::read_text(sb.config_file());
    EXPECT_EQ(after.find("appearance"), std::string::npos) << after;
    EXPECT_NE(after.find("language = \"ja\""), std::string::npos) << after;
    EXPECT_EQ(*qw::current_locale(), "en");
}

TEST_F(TuiConfig, UnreadableConfigurationMeansAutoAndIsLeftAlone) {
    for (const std::string& text : {std::string("[ui\nlanguage = "), std::string("[ui]\nlanguage = \"\xff\"\n")}) {
        qwtest::write_text(sb.config_file(), text);
        EXPECT_EQ(read_ui_language_setting(), "auto");
        EXPECT_EQ(qwtest::read_text(sb.config_file()), text);
    }
}

class TuiPidFile : public ::testing::Test {
protected:
    qwtest::TempDir dir;
    fs::path pid_file = dir.path / "quillwing-tui.pid";
};

TEST_F(TuiPidFile, WrittenAsBareDigitsReadableByTheOwnerOnly) {
    qwtest::write_text(pid_file, "99999999999 and more");
    ASSERT_TRUE(write_pid_file(pid_file, 4242).ok());
    EXPECT_EQ(qwtest::read_text(pid_file), "4242");
    fs::remove(pid_file);
    mode_t old = ::umask(0);
    ASSERT_TRUE(write_pid_file(pid_file, 7).ok());
    ::umask(old);
    struct stat st{};
    ASSERT_EQ(::stat(pid_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TuiPidFile, APlantedLinkIsNeitherFollowedNorRemoved) {
    fs::path victim = dir.path / "victim";
    qwtest::write_text(victim, "precious");
    fs::create_symlink(victim, pid_file);
    EXPECT_FALSE(write_pid_file(pid_file, 4242).ok());
    EXPECT_EQ(qwtest::read_text(victim), "precious");
    qwtest::write_text(victim, "4242");
    remove_pid_file_if_own(pid_file.c_str(), "4242");
    EXPECT_TRUE(fs::is_symlink(pid_file));
    EXPECT_EQ(qwtest::read_text(victim), "4242");
}

TEST_F(TuiPidFile, RemovedOnlyWhileItHoldsTheOwnPid) {
    struct Case {
        const char* content;
        bool removed;
    };
    const Case cases[] = {
        {"4242", true}, {"4242\n", true}, {" \t4242\r\n", true}, {"42420", false},
        {"424", false}, {"", false},      {"4242 1", false},     {"+4242", false},
    };
    for (const auto& c : cases) {
        qwtest::write_text(pid_file, c.content);
        remove_pid_file_if_own(pid_file.c_str(), "4242");
        EXPECT_EQ(!fs::exists(pid_file), c.removed) << '"' << c.content << '"';
    }
    remove_pid_file_if_own((dir.path / "absent").c_str(), "4242");  // nothing to do, no failure
}

}  // namespace
