// The terminal UI's start-up pieces in-process: its arguments, the interface-language setting
// read from the configuration (created when missing, legacy file rewritten, locale left
// alone, nothing logged), and the resident pid file, written and removed only as a regular
// file of our own: never through a planted link, into a FIFO or over another user's file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "fsutil.hpp"
#include "i18n.hpp"
#include "log.hpp"
#include "support/test_support.hpp"
#include "tui/startup.hpp"
#include "unique_fd.hpp"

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

// In a shared runtime directory anything may stand at the name. Only a regular file of our
// own with one link is written or removed; everything else is left exactly as it was, and a
// FIFO is neither written into nor read from (the test holds it open both ways and fills it
// past what a pid file holds, so that even blocking opens and reads would go through and be
// seen).
TEST_F(TuiPidFile, WhatIsNotARegularFileOfOursWithOneLinkIsLeftAlone) {
    const fs::path other = dir.path / "other";
    const bool root = ::getuid() == 0;
    qw::UniqueFd fifo_end;
    const std::string in_fifo = "4242" + std::string(96, ' ');
    struct Case {
        const char* name;
        bool needs_root;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"FIFO of ours", false,
         [&] {
             ASSERT_EQ(::mkfifo(pid_file.c_str(), 0600), 0);
             fifo_end = qw::UniqueFd(::open(pid_file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
             ASSERT_TRUE(fifo_end);
             ASSERT_TRUE(qw::write_all(fifo_end.get(), in_fifo));
         }},
        {"FIFO of another user", true,
         [&] {
             ASSERT_EQ(::mkfifo(pid_file.c_str(), 0666), 0);
             ASSERT_EQ(::chown(pid_file.c_str(), 65534, 65534), 0);
             fifo_end = qw::UniqueFd(::open(pid_file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
             ASSERT_TRUE(fifo_end);
             ASSERT_TRUE(qw::write_all(fifo_end.get(), in_fifo));
         }},
        {"regular file of another user", true,
         [&] {
             qwtest::write_text(pid_file, "4242");
             ASSERT_EQ(::chown(pid_file.c_str(), 65534, 65534), 0);
         }},
        {"file of ours with a second link", false,
         [&] {
             qwtest::write_text(other, "4242");
             fs::create_hard_link(other, pid_file);
         }},
        {"directory", false, [&] { fs::create_directory(pid_file); }},
    };
    for (const auto& c : cases) {
        if (c.needs_root && !root) continue;
        SCOPED_TRACE(c.name);
        fs::remove_all(pid_file);
        fs::remove(other);
        fifo_end.reset();
        c.plant();
        struct stat before{};
        ASSERT_EQ(::lstat(pid_file.c_str(), &before), 0);

        EXPECT_FALSE(write_pid_file(pid_file, 777).ok());
        remove_pid_file_if_own(pid_file.c_str(), "4242");

        struct stat after{};
        if (::lstat(pid_file.c_str(), &after) != 0) {
            ADD_FAILURE() << "removed";
            continue;
        }
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_nlink, before.st_nlink);
        if (S_ISREG(after.st_mode)) {
            EXPECT_EQ(qwtest::read_text(pid_file), "4242");
        }
        if (fifo_end) {
            char buf[256];
            ssize_t n = ::read(fifo_end.get(), buf, sizeof buf);
            EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), in_fifo) << "read or written";
        }
    }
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
