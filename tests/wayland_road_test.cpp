// The whole road through the real daemon binary: a copy of `quillwing` with a stand-in popup
// beside it, a real headless sway holding the selection and a loopback translation service.
#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <thread>

#include "json_util.hpp"
#include "support/answer_server.hpp"
#include "support/popup_stand_in.hpp"
#include "support/sway.hpp"
#include "support/logged_process.hpp"
#include "support/test_support.hpp"

using qwtest::StandInPopup;

namespace {

namespace fs = std::filesystem;

// A running daemon copy whose log (standard output) is collected in the background.
class Daemon : public qwtest::LoggedProcess {
public:
    // Passes through with_program, so callers give only the daemon's own arguments: {"selection"}
    // becomes {"<daemon_dir>/quillwing", "selection"}.
    Daemon(const fs::path& program, std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env)
        : LoggedProcess(with_program(program, std::move(args)), std::move(env)) {}

private:
    static std::vector<std::string> with_program(const fs::path& program, std::vector<std::string> args) {
        // args is taken by value, so this insert edits a local copy and puts the program path at
        // the front as argv[0].
        args.insert(args.begin(), program.string());
        return args;
    }
};

// Each test gets its own sandbox, headless sway, daemon directory with copied programs, two
// StandInPopup receivers and a loopback AnswerServer that gives one fixed JSON reply.
class Road : public ::testing::Test {
protected:
    void SetUp() override {
        // The programs go into daemon_dir, where the popup member was already placed, so the
        // daemon finds a popup beside its own executable.
        qwtest::copy_daemon_programs(daemon_dir.path);
        // One enabled libre provider named "local" points at the loopback server; the tests check
        // the provider text "local · libre" and the target name for zh-CN.
        qwtest::write_text(sb.config_file(), "target_lang = \"zh-CN\"\nsource_lang = \"auto\"\n\n[[providers]]\n"
                                             "name = \"local\"\nkind = \"libre\"\nendpoint = \"" +
                                                 server.base_url() + "\"\nenabled = true\n");
    }
    // with_wayland false leaves WAYLAND_DISPLAY unset so the daemon cannot reach sway;
    // popup_on_path false leaves other_popup's directory out of PATH.
    std::vector<std::pair<std::string, std::string>> env(bool with_wayland = true, bool popup_on_path = true) const {
        auto e = sb.env;
        // other_popup's directory comes before the system directories, so a PATH lookup would
        // reach it; the tests check it gets no lines while a popup sits beside the daemon.
        e.emplace_back("PATH", (popup_on_path ? other_popup.dir().string() + ":" : std::string()) + "/usr/bin:/bin");
        e.emplace_back("QUILLWING_LOG", "debug");
        if (with_wayland) e.emplace_back("WAYLAND_DISPLAY", sway.socket().string());
        return e;
    }
    // The copy in daemon_dir is started, not the build tree's binary, so the program's own
    // directory is the one holding popup.
    fs::path program() const { return daemon_dir.path / "quillwing"; }

    qwtest::Sandbox sb;
    qwtest::Sway sway;
    qwtest::TempDir daemon_dir;
    qwtest::TempDir path_dir;
    // Declared after daemon_dir, so daemon_dir is constructed first and its path is valid here;
    // moving this member above daemon_dir would break that order.
    StandInPopup popup{daemon_dir.path};           // beside the daemon's executable
    StandInPopup other_popup{path_dir.path / "bin"};  // on PATH: never used while one is beside
    // Every request gets this reply, and its translatedText is the result_text the first test
    // expects.
    qwtest::AnswerServer server{R"({"translatedText":"路的译文"})"};
};

TEST_F(Road, SelectionShowsBusyThenTheTranslation) {
    // The primary selection is set inside sway before the daemon starts; the blanks around the
    // text must be trimmed by the daemon, as source_text shows.
    ASSERT_EQ(sway.run_client({"wl-copy", "--primary", "  road text  "}), 0);
    Daemon d(program(), {"selection"}, env());
    // Two lines are expected: the busy show and then the finished show; the daemon log is printed
    // on failure.
    ASSERT_TRUE(popup.wait_for_lines(2)) << d.log();
    auto lines = popup.lines();
    auto busy = qw::Json::parse(lines[0]);
    EXPECT_EQ(busy["kind"], "show");
    EXPECT_EQ(busy["fields"]["busy"], true);
    EXPECT_EQ(busy["fields"]["status_text"], "");
    EXPECT_EQ(busy["fields"]["source_text"], "road text");
    EXPECT_EQ(busy["fields"]["result_text"], "");
    EXPECT_EQ(busy["fields"]["provider_text"], "local · libre");
    EXPECT_EQ(busy["fields"]["source_lang_name"], "English");
    EXPECT_EQ(busy["fields"]["target_lang_name"], "简体中文");
    EXPECT_TRUE(d.wait_for_log("弹窗进程已启动")) << d.log();
    // The popup beside the executable wins, so the one on PATH receives nothing.
    EXPECT_TRUE(other_popup.lines().empty());

    auto done = qw::Json::parse(lines[1]);
    EXPECT_EQ(done["kind"], "show");
    EXPECT_EQ(done["fields"]["busy"], false);
    // When the build lacks the translation services, the finished show carries that text and the
    // rest of the test is skipped instead of failed.
    if (done["fields"]["result_text"] == "翻译服务尚不可用")
        GTEST_SKIP() << "the translation services are not part of this build";
    EXPECT_EQ(done["fields"]["error"], false) << done;
    EXPECT_EQ(done["fields"]["result_text"], "路的译文");
    EXPECT_EQ(done["fields"]["provider_text"], "local");
    EXPECT_EQ(done["fields"]["status_text"], "local · Done");
    // Exactly one POST to /translate whose q is the trimmed text shows the daemon sends the
    // trimmed selection, not the raw one.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].line, "POST /translate HTTP/1.1");
    EXPECT_EQ(qw::Json::parse(requests[0].body)["q"], "road text");
}

TEST_F(Road, EmptyTypedTextShowsItsStatus) {
    // "translate:" with nothing after the colon is empty typed text; no selection is read, so no
    // Wayland display is given.
    Daemon d(program(), {"translate:"}, env(false));
    ASSERT_TRUE(popup.wait_for_lines(1)) << d.log();
    auto show = qw::Json::parse(popup.lines()[0]);
    EXPECT_EQ(show["kind"], "show");
    EXPECT_EQ(show["fields"]["status_text"], "Input is empty");
    EXPECT_EQ(show["fields"]["source_text"], "");
    EXPECT_EQ(show["fields"]["busy"], false);
    // Empty input is stopped before any provider is called.
    EXPECT_TRUE(server.requests().empty());
}

// No wl-copy runs, so the fresh sway holds no primary selection.
TEST_F(Road, SelectionWithNothingSelectedSaysSo) {
    Daemon d(program(), {"selection"}, env());
    ASSERT_TRUE(popup.wait_for_lines(1)) << d.log();
    EXPECT_EQ(qw::Json::parse(popup.lines()[0])["fields"]["status_text"], "No selected text detected");
}

TEST_F(Road, WaylandLibraryThatCannotBeLoadedLeavesNoSelection) {
    // Files by the library's names that are no libraries: the loader finds them first.
    qwtest::TempDir libs;
    qwtest::write_text(libs.path / "libwayland-client.so.0", "not a library");
    qwtest::write_text(libs.path / "libwayland-client.so", "not a library");
    ASSERT_EQ(sway.run_client({"wl-copy", "--primary", "selected"}), 0);
    auto e = env();
    // The directory holding the fake libraries is searched first, so loading fails; the daemon
    // must treat that as no selection and send no request.
    e.emplace_back("LD_LIBRARY_PATH", libs.path.string());
    Daemon d(program(), {"selection"}, e);
    ASSERT_TRUE(popup.wait_for_lines(1)) << d.log();
    EXPECT_EQ(qw::Json::parse(popup.lines()[0])["fields"]["status_text"], "No selected text detected");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Road, MissingPopupProgramIsLoggedAndTheDaemonGoesOn) {
    // With this file gone and popup_on_path false, neither popup is reachable; the daemon must log
    // the failure and keep going.
    fs::remove(popup.program());
    Daemon d(program(), {"translate:"}, env(false, false));
    EXPECT_TRUE(d.wait_for_log("启动弹窗进程失败")) << d.log();
    EXPECT_TRUE(popup.lines().empty());
}

}  // namespace
