// Engine actions, run in-process on a runtime with the stand-in popup: the statuses they show,
// the view they leave, the selection flow against a real headless sway.
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <cstdlib>
#include <thread>

#include "engine.hpp"
#include "engine_actions.hpp"
#include "i18n.hpp"
#include "json_util.hpp"
#include "popup_host.hpp"
#include "support/popup_stand_in.hpp"
#include "support/sway.hpp"
#include "support/terminal_stand_in.hpp"
#include "support/draining_runtime.hpp"
#include "support/test_support.hpp"

using qwtest::StandInPopup;

namespace {

using qwtest::DrainingRuntime;

class Actions : public ::testing::Test {
protected:
    void SetUp() override {
        // Ignoring SIGPIPE keeps a write to a popup or child process that has already exited from
        // ending the whole test process.
        std::signal(SIGPIPE, SIG_IGN);
        sb.apply_to_process();
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("WAYLAND_SOCKET");
        ::unsetenv("TERMINAL");
        // Saved so that TearDown, and tests that change PATH, can rebuild it; an unset PATH is
        // kept as an empty string.
        old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (popup.dir().string() + ":" + old_path).c_str(), 1);
        // Fixes the locale to English, so the English status texts compared below are the ones
        // produced.
        qw::set_current_locale("en");
        // Speech programs stand in for the real ones, which would talk to a sound system.
        for (const char* speech : {"spd-say", "espeak-ng"}) {
            qwtest::write_text(popup.dir() / speech, "#!/bin/sh\n: > \"$0.ran\"\nexit 0\n");
            // owner_all includes the execute bit; without it a lookup through PATH would not run
            // the script.
            std::filesystem::permissions(popup.dir() / speech, std::filesystem::perms::owner_all);
        }
        // A service that refuses at once: every translation fails quickly.
        qwtest::write_text(sb.config_file(),
                           "target_lang = \"en\"\nsource_lang = \"auto\"\n\n[[providers]]\nname = \"local\"\n"
                           "kind = \"libre\"\nendpoint = \"http://127.0.0.1:9\"\nenabled = true\n");
    }
    // Restores PATH, which SetUp and several tests change for the whole process.
    void TearDown() override { ::setenv("PATH", old_path.c_str(), 1); }

    // Spawns the action as a coroutine on the runtime's executor and blocks on its future, so the
    // action has finished before the test checks anything, and an exception it threw is rethrown
    // here.
    void run(qw::Action a) {
        auto f = asio::co_spawn(rt.executor(), qw::run_action(std::move(a), host, state), asio::use_future);
        f.get();
    }
    std::vector<qw::Json> messages() const {
        std::vector<qw::Json> out;
        for (const auto& l : popup.lines()) out.push_back(qw::Json::parse(l));
        return out;
    }
    // Waits until the popup holds exactly count lines and returns the last one. For example, count
    // 2 after a busy show and a failure returns the failure. A null Json stands in when nothing
    // arrived, so back() is never called on an empty vector.
    qw::Json last(size_t count) const {
        EXPECT_TRUE(popup.wait_for_lines(count));
        auto m = messages();
        EXPECT_EQ(m.size(), count);
        return m.empty() ? qw::Json() : m.back();
    }

    qwtest::Sandbox sb;
    qwtest::TempDir dir;
    StandInPopup popup{dir.path / "bin"};
    std::string old_path;
    DrainingRuntime rt;
    // The host and state are shared by every run call in one test, so what one action leaves
    // behind (a visible popup, a result text) is seen by the next.
    std::shared_ptr<qw::PopupHost> host = std::make_shared<qw::PopupHost>();
    std::shared_ptr<qw::EngineState> state = std::make_shared<qw::EngineState>();
};

// Each case must produce one "show" whose fields clear the old view and carry its status. The
// provider summary and target language come from the configuration written in SetUp.
TEST_F(Actions, StatusOnlyPopups) {
    struct Case {
        const char* name;
        qw::Action action;
        std::string status;
    };
    const Case cases[] = {
        {"blank typed text", qw::action::TranslateText{" \t\u3000"}, "Input is empty"},
        {"empty typed text", qw::action::TranslateText{""}, "Input is empty"},
        // PATH holds no terminal emulator (only the stand-in popup's folder) for these two.
        {"terminal UI", qw::action::Input{}, "Could not launch the terminal UI: 未找到可用的终端模拟器（可设置 $TERMINAL）"},
        {"settings", qw::action::OpenSettings{}, "Could not launch the terminal UI: 未找到可用的终端模拟器（可设置 $TERMINAL）"},
    };
    // Each case adds exactly one line, so the nth case checks for n lines in total.
    size_t count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A previous view is emptied by every status popup.
        write_shared_string(state->source_text, "old source");
        write_shared_string(state->result_text, "old result");
        state->status_error = true;
        state->favorited = true;
        // The two terminal-UI actions run with PATH holding only the popup folder, so no terminal
        // emulator can be found. The next line restores PATH for the following case.
        bool launches = std::holds_alternative<qw::action::Input>(c.action) ||
                        std::holds_alternative<qw::action::OpenSettings>(c.action);
        if (launches) ::setenv("PATH", popup.dir().c_str(), 1);
        run(c.action);
        ::setenv("PATH", (popup.dir().string() + ":" + old_path).c_str(), 1);
        qw::Json show = last(++count);
        EXPECT_EQ(show["kind"], "show");
        const auto& f = show["fields"];
        EXPECT_EQ(f["status_text"], c.status);
        EXPECT_EQ(f["busy"], false);
        EXPECT_EQ(f["source_text"], "");
        EXPECT_EQ(f["result_text"], "");
        EXPECT_EQ(f["error"], false);
        EXPECT_EQ(f["favorited"], false);
        EXPECT_EQ(f["provider_text"], "local · libre");
        EXPECT_EQ(f["target_lang_name"], "English");
        // After every status show, the state reads the popup as visible.
        EXPECT_TRUE(state->popup_visible->load());
    }
}

TEST_F(Actions, TerminalUiActionsOpenItWithTheirFlagAndShowNothing) {
    qwtest::StandInTerminals terms(dir.path / "terms");
    terms.install("foot");
    ::setenv("PATH", (terms.bin().string() + ":" + popup.dir().string() + ":" + old_path).c_str(), 1);
    run(qw::action::Input{});
    run(qw::action::OpenSettings{});
    ASSERT_TRUE(terms.wait_terminals(2));
    // A set, because the two launches may be recorded in either order.
    std::set<std::string> flags;
    for (const auto& r : terms.terminals()) flags.insert(r.args.back());
    EXPECT_EQ(flags, (std::set<std::string>{"--with-selection", "--settings"}));
    EXPECT_TRUE(popup.lines().empty());
}

TEST_F(Actions, TypedTextIsTranslatedUntrimmedAndAFailureShowsItsChain) {
    run(qw::action::TranslateText{"  two words \n"});
    ASSERT_TRUE(popup.wait_for_lines(2));
    auto m = messages();
    ASSERT_EQ(m.size(), 2u);
    // The first message is the busy show: the typed text is kept byte for byte, including its
    // leading spaces and trailing newline.
    const auto& busy = m[0]["fields"];
    EXPECT_EQ(busy["busy"], true);
    EXPECT_EQ(busy["status_text"], "");
    EXPECT_EQ(busy["source_text"], "  two words \n");
    EXPECT_EQ(busy["result_text"], "");
    EXPECT_EQ(busy["popup_height"], 236.0);
    EXPECT_EQ(busy["source_lang_name"], "English");
    // The second message is the failure. Its result text carries the error chain, and the state
    // keeps the same text.
    const auto& failed = m[1]["fields"];
    EXPECT_EQ(failed["busy"], false);
    EXPECT_EQ(failed["error"], true);
    EXPECT_EQ(failed["status_text"], "Translation failed");
    EXPECT_NE(failed["result_text"], "");
    EXPECT_EQ(failed["provider_text"], "local · libre");  // the summary stays on failure
    EXPECT_TRUE(state->status_error.load());
    // The state's result text equals the shown one, so a later action that reads the state sees
    // the error text.
    EXPECT_EQ(read_shared_string(state->result_text), failed["result_text"].get<std::string>());

    // Nothing to speak while the view holds an error.
    run(qw::action::Speak{});
    // While status_error is set, Speak sends only this update, with no show, as the popup's third
    // line.
    EXPECT_EQ(last(3), qw::Json::parse(R"({"fields":{"status_text":"No translation to speak"},"kind":"update"})"));
}

// A configuration that fails to parse leaves the defaults in effect, which is visible in the
// target language and the provider summary. The status begins with the read error.
TEST_F(Actions, UnreadableConfigurationShowsItsStatusWithTheDefaults) {
    qwtest::write_text(sb.config_file(), "target_lang = [unclosed\n");
    run(qw::action::TranslateText{"text"});
    qw::Json show = last(1);
    const auto& f = show["fields"];
    EXPECT_TRUE(f["status_text"].get<std::string>().starts_with("Could not read the configuration: ")) << f;
    EXPECT_EQ(f["source_text"], "");
    EXPECT_EQ(f["target_lang_name"], "简体中文");
    EXPECT_EQ(f["provider_text"], "openai · gpt-4o-mini");
}

TEST_F(Actions, SpeakAnswersWithAStatusUpdateOnly) {
    run(qw::action::Speak{});  // no popup yet: the update is dropped and nothing starts
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // No pids means no popup process was ever started for the dropped update.
    EXPECT_TRUE(popup.pids().empty());

    // Blank input opens the popup with a status, so the later update has a visible popup to reach.
    run(qw::action::TranslateText{" "});
    // Gives Speak a result and a language directly through the shared state, without a real
    // translation.
    write_shared_string(state->result_text, "a result");
    write_shared_string(state->target_lang, "de");
    run(qw::action::Speak{});
    EXPECT_EQ(last(2), qw::Json::parse(R"({"fields":{"status_text":"Speaking…"},"kind":"update"})"));
    // The speech runs on a thread of its own that reads the environment to start its child:
    // wait for the child before TearDown changes PATH under it.
    auto started = [&] {
        return std::filesystem::exists(popup.dir() / "spd-say.ran") || std::filesystem::exists(popup.dir() / "espeak-ng.ran");
    };
    // Polls up to 200 times at 50 ms intervals, about 10 s in all, for either marker file.
    for (int i = 0; i < 200 && !started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(started());
}

TEST_F(Actions, StatusReachesOnlyAVisiblePopup) {
    run(qw::action::Status{"Hotkeys registered"});
    // The status text is recorded in the state whether or not a popup is visible.
    EXPECT_EQ(read_shared_string(state->status_text), "Hotkeys registered");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(popup.pids().empty());  // a hidden popup is not shown for it

    // Empty typed text shows a status popup, which makes the popup visible for the second status.
    run(qw::action::TranslateText{""});
    run(qw::action::Status{"second"});
    EXPECT_EQ(read_shared_string(state->status_text), "second");
    EXPECT_EQ(last(2), qw::Json::parse(R"({"fields":{"status_text":"second"},"kind":"update"})"));
}

// PATH points at a folder that does not exist, so the popup program cannot start. Even so, the
// state marks the popup visible and no child is recorded.
TEST_F(Actions, PopupCountsAsShownEvenWhenItCannotStart) {
    ::setenv("PATH", (dir.path / "nowhere").c_str(), 1);
    run(qw::action::TranslateText{""});
    EXPECT_TRUE(state->popup_visible->load());
    EXPECT_FALSE(host->child.has_value());
    EXPECT_EQ(qw::read_shared_string(state->source_text), "");
}

// A new summary replaces the earlier one instead of merging with it, so an empty list leaves none.
TEST_F(Actions, HotkeySummaryReplacesTheWholeList) {
    run(qw::action::HotkeySummary{{{"translate-selection", "Ctrl+Alt+T"}, {"ocr-translate", "Ctrl+Alt+O"}}});
    EXPECT_EQ(state->bound_shortcuts.value.size(), 2u);
    run(qw::action::HotkeySummary{{}});
    EXPECT_TRUE(state->bound_shortcuts.value.empty());
}

// A kept selection is used as it is, spaces included, and no read takes place.
TEST_F(Actions, SelectionUsesTheKeptTextUnchanged) {
    state->latest_selection->value = "  kept words ";
    run(qw::action::Selection{});
    ASSERT_TRUE(popup.wait_for_lines(2));
    EXPECT_EQ(messages()[0]["fields"]["source_text"], "  kept words ");
}

TEST_F(Actions, SelectionWithoutWaylandShowsNoSelectionAtOnce) {
    // The same status popup for empty typed text is the baseline: a read attempt would add its
    // 600 ms limit on top, however slow the machine (or the sanitizer) makes both.
    auto timed = [&](qw::Action a) {
        auto start = std::chrono::steady_clock::now();
        run(std::move(a));
        return std::chrono::steady_clock::now() - start;
    };
    auto baseline = timed(qw::action::TranslateText{""});
    // A blank kept selection is skipped, so the action reads the selection. With the Wayland
    // variables unset in SetUp, that read must give up at once.
    state->latest_selection->value = " \n ";  // blank: not used
    auto selection = timed(qw::action::Selection{});
    // The 400 ms margin stays below the 600 ms read limit, so a read attempt would fail this
    // check.
    EXPECT_LT(selection, baseline + std::chrono::milliseconds(400));
    EXPECT_EQ(last(2)["fields"]["status_text"], "No selected text detected");
}

// Adds a headless sway and points the process at it, so the selection is read from a real
// compositor.
class SelectionRead : public Actions {
protected:
    void SetUp() override {
        Actions::SetUp();
        // Runs after the base SetUp, which unsets the Wayland variables, so whatever sway applies
        // to the process is not undone.
        sway.apply_to_process();
    }
    qwtest::Sway sway;
};

// There is no primary owner, so the clipboard is read, and its text is trimmed, unlike kept
// selections or typed text.
TEST_F(SelectionRead, EmptyPrimaryFallsBackToTheClipboardTrimmed) {
    qwtest::SelectionOwner clip(sway, {.primary = false, .types = {"text/plain"}, .data = "\n  clip text \t"});
    run(qw::action::Selection{});
    ASSERT_TRUE(popup.wait_for_lines(2));
    EXPECT_EQ(messages()[0]["fields"]["source_text"], "clip text");
}

TEST_F(SelectionRead, PrimaryComesFirst) {
    qwtest::SelectionOwner clip(sway, {.primary = false, .types = {"text/plain"}, .data = "clipboard"});
    qwtest::SelectionOwner primary(sway, {.primary = true, .types = {"UTF8_STRING"}, .data = " primary "});
    run(qw::action::Selection{});
    ASSERT_TRUE(popup.wait_for_lines(2));
    EXPECT_EQ(messages()[0]["fields"]["source_text"], "primary");
    // The clipboard owner received no request: once the primary gave text, the clipboard was never
    // asked.
    EXPECT_TRUE(clip.requests().empty());
}

// A PNG-only primary and a blank clipboard both yield no text, so the only line is the status
// show.
TEST_F(SelectionRead, NothingAnywhereShowsNoSelection) {
    qwtest::SelectionOwner image(sway, {.primary = true, .types = {"image/png"}, .data = "png"});
    qwtest::SelectionOwner blank(sway, {.primary = false, .types = {"text/plain"}, .data = " \n "});
    run(qw::action::Selection{});
    EXPECT_EQ(last(1)["fields"]["status_text"], "No selected text detected");
}

TEST_F(SelectionRead, HangingPrimaryGivesUpAfterTheLimitWithoutTryingTheClipboard) {
    qwtest::SelectionOwner clip(sway, {.primary = false, .types = {"text/plain"}, .data = "clipboard"});
    qwtest::SelectionOwner primary(sway, {.primary = true, .types = {"text/plain"}, .data = "x", .hang = true});
    auto start = std::chrono::steady_clock::now();
    run(qw::action::Selection{});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(last(1)["fields"]["status_text"], "No selected text detected");
    // 590 ms leaves a little slack below the 600 ms limit.
    EXPECT_GE(took, std::chrono::milliseconds(590));
    // Well before the transfer's own limit: the abandoned read did not hold the action.
    EXPECT_LT(took, std::chrono::milliseconds(4000));
    // The primary was asked once, for text/plain.
    EXPECT_EQ(primary.requests(), std::vector<std::string>{"text/plain"});
    EXPECT_TRUE(clip.requests().empty());
}

}  // namespace
