// The popup's actions run in-process through the request handler against a stand-in popup
// that records the command stream, with stand-in wl-copy and wtype programs on PATH and the
// loopback translation service for the swap.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "clipboard.hpp"
#include "engine.hpp"
#include "engine_requests.hpp"
#include "favorites.hpp"
#include "i18n.hpp"
#include "ipc_test_client.hpp"
#include "json_util.hpp"
#include "popup_host.hpp"
#include "support/http_server.hpp"
#include "support/popup_stand_in.hpp"
#include "support/draining_runtime.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using qwtest::DrainingRuntime;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 8s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

std::string read_or_empty(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class PopupActions : public ::testing::Test {
protected:
    void SetUp() override {
        // With SIGPIPE ignored, a write to a program whose input has closed returns an error
        // instead of ending the test process.
        std::signal(SIGPIPE, SIG_IGN);
        sb.apply_to_process();
        ::unsetenv("WAYLAND_DISPLAY");
        // Saved for TearDown; an unset PATH comes back as an empty one.
        old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        // Pins the locale so that the English status texts compared below are the ones produced.
        qw::set_current_locale("en");
        // wl-copy records what it was given; its exit code can be set per test.
        tools.add("wl-copy", "cat > \"$0.in\"; echo x >> \"$0.runs\"; exit \"$(cat \"$0.code\" 2>/dev/null || echo 0)\"\n");
        // wtype records its arguments, lingers a little so that the wait for it shows, and
        // then marks its end.
        paster.add("wtype", "echo \"$*\" > \"$0.args\"; sleep 0.3; echo done > \"$0.ended\"; "
                            "exit \"$(cat \"$0.code\" 2>/dev/null || echo 0)\"\n");
        for (const char* speech : {"spd-say", "espeak-ng"}) tools.add(speech, "echo \"$*\" >> \"$0.args\"\n");
        for (const char* real : {"cat", "sleep", "curl"}) fs::create_symlink(fs::path("/usr/bin") / real, tools.dir / real);
        // wtype is reachable by default; the manual-paste test removes it with use_path(false).
        use_path(true);
        // Points the translation service at the loopback fake with en to de, the same pair that
        // view() writes into the state.
        qwtest::write_text(sb.config_file(), qwtest::libre_config(services.url(), "en", "de"));
    }
    void TearDown() override { ::setenv("PATH", old_path.c_str(), 1); }

    void use_path(bool with_wtype) {
        // Only the stand-ins and the few real tools they and the daemon need: the system's own
        // wtype must not be found.
        std::string p = popup.dir().string() + ":" + tools.dir.string();
        // The paste directory holds only wtype. Leaving it out hides wtype while wl-copy stays
        // findable.
        if (with_wtype) p += ":" + paster.dir.string();
        ::setenv("PATH", p.c_str(), 1);
    }
    // Fills in the engine state that the actions read, as though a translation were on screen.
    // `error` marks the result as an error text, which copy, replace, speak and favorite refuse,
    // as the tests show.
    void view(std::string source, std::string result, bool error = false) {
        qw::write_shared_string(state->source_text, std::move(source));
        qw::write_shared_string(state->result_text, std::move(result));
        qw::write_shared_string(state->source_lang, "en");
        qw::write_shared_string(state->target_lang, "de");
        state->status_error = error;
        state->favorited = false;
    }
    // Starts the popup (the stand-in) with one show, so that later lines have a reader.
    void shown() {
        qw::popup_send(*host, qw::Json{{"status_text", "shown"}}, "show", true);
        ASSERT_TRUE(popup.wait_for_lines(1));
        // The visibility flag is set here by hand, so that close and replace can be checked for
        // clearing it.
        state->popup_visible->store(true);
    }
    // Wraps the action as an IPC command and runs handle_request as a coroutine on the test
    // runtime. It blocks on the future, so whatever the handler awaited has finished on return.
    qw::RequestResult act(const std::string& action) {
        qw::IpcCommand cmd{qw::IpcCommand::PopupAction{action}};
        return asio::co_spawn(rt.executor(), qw::handle_request(std::move(cmd), host, state), asio::use_future).get();
    }
    // The lines after the first show, once `n` of them have come.
    std::vector<std::string> after_show(size_t n) {
        // Waits for n + 1 lines because the first is the show from shown(). A shortfall only fails
        // an EXPECT, so callers that index check the size themselves.
        EXPECT_TRUE(popup.wait_for_lines(n + 1));
        auto all = popup.lines();
        return {all.begin() + 1, all.end()};
    }
    // A successful action answers exactly {"ok": true}. On failure the value holds the error
    // string, which is printed with the assertion.
    static void expect_ok(const qw::RequestResult& r) {
        ASSERT_TRUE(r.is_ok()) << std::get<std::string>(r.value);
        EXPECT_EQ(std::get<qw::Json>(r.value), (qw::Json{{"ok", true}}));
    }
    // A message line as the stand-in records it, without its line feed.
    static std::string line_of(const qw::Json& fields, std::string_view kind) {
        std::string line = qw::popup_message_line(fields, kind);
        line.pop_back();
        return line;
    }
    static std::string status_line(const std::string& status) {
        return line_of(qw::Json{{"status_text", status}}, "update");
    }
    // A failed action's status, which the popup also shows whole in its body.
    static std::string failure_line(const std::string& status) {
        // Same as status_line, but with status_failed set, which the popup renders as a failure.
        return line_of(qw::Json{{"status_failed", true}, {"status_text", status}}, "update");
    }
    // How far the selection suppression reaches beyond now, in milliseconds.
    int64_t suppressed_for() const {
        // Both values are cast to signed, so a deadline already past gives a negative count
        // instead of wrapping. For example, a 1500 ms deadline read 20 ms later gives about 1480.
        return static_cast<int64_t>(state->suppress_until_ms->load()) - static_cast<int64_t>(qw::unix_now_ms());
    }

    qwtest::Sandbox sb;
    qwtest::TempDir dir;
    qwtest::StandInPopup popup{dir.path / "popup"};
    qwtest::StandIns tools{dir.path / "tools"};
    qwtest::StandIns paster{dir.path / "paster"};
    qwtest::FakeServices services;
    std::string old_path;
    // Runs the handle_request coroutines that act() starts.
    DrainingRuntime rt;
    std::shared_ptr<qw::PopupHost> host = std::make_shared<qw::PopupHost>();
    std::shared_ptr<qw::EngineState> state = std::make_shared<qw::EngineState>();
};

TEST_F(PopupActions, UnknownActionsAreRefusedExactlyAndChangeNothing) {
    shown();
    view("src", "result");
    // Matching is exact. A different case, a trailing space, the empty name and the unlisted
    // "hide" are each refused with the message followed by the name as given.
    for (const char* action : {"Close", "COPY", "", "copy ", "hide"}) {
        SCOPED_TRACE(action);
        qw::RequestResult r = act(action);
        ASSERT_FALSE(r.is_ok());
        EXPECT_EQ(std::get<std::string>(r.value), std::string("未知的弹窗动作: ") + action);
    }
    // Leaves time for any stray line to arrive; only the first show may be there.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(popup.lines().size(), 1u);
    EXPECT_TRUE(state->popup_visible->load());
    EXPECT_FALSE(fs::exists(tools.dir / "wl-copy.runs"));
}

TEST_F(PopupActions, CloseHidesAndSuppressesSelectionBriefly) {
    shown();
    // The deadline is 600 ms after the hide, which falls between these two readings.
    auto before = static_cast<int64_t>(qw::unix_now_ms());
    expect_ok(act("close"));
    auto after = static_cast<int64_t>(qw::unix_now_ms());
    EXPECT_EQ(after_show(1), std::vector<std::string>{"{\"kind\":\"hide\"}"});
    EXPECT_FALSE(state->popup_visible->load());
    auto until = static_cast<int64_t>(state->suppress_until_ms->load());
    // If the hide happened at t, then before ≤ t ≤ after, so the deadline t + 600 must lie between
    // before + 600 and after + 600.
    EXPECT_GE(until, before + 600);
    EXPECT_LE(until, after + 600);
}

TEST_F(PopupActions, CopyPutsTheResultOnTheClipboardOrSaysWhyNot) {
    struct Case {
        const char* name;
        std::string result;
        bool error;
        int wl_copy_code;
        std::string status;
        bool copied;
        bool failed;  // the status is sent as a failure
    };
    // The first case has outer spaces, a line feed and non-ASCII text, to show that copy passes
    // the result unchanged. In the last case wl-copy runs and receives the text, but its exit code
    // 1 turns into a failure status.
    const Case cases[] = {
        {"translation, kept byte for byte", " Hallo\nWelt 你好 ", false, 0, "Copied to clipboard", true, false},
        {"empty result", "", false, 0, "No translation to copy", false, false},
        {"error chain shown", "请求失败: connection refused", true, 0, "No translation to copy", false, false},
        {"wl-copy fails", "Hallo", false, 1, "Copy failed: wl-copy 退出码 Some(1)", true, true},
    };
    shown();
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's input, so the exists() check reflects this case alone.
        fs::remove(tools.dir / "wl-copy.in");
        qwtest::write_text(tools.dir / "wl-copy.code", std::to_string(c.wl_copy_code));
        // Reset so that a reading of 0 afterwards means this case set no suppression.
        state->suppress_until_ms->store(0);
        view("Hello", c.result, c.error);
        expect_ok(act("copy"));
        // Each case adds exactly one line, so after the n-th case n lines follow the show.
        auto lines = after_show(++n);
        ASSERT_EQ(lines.size(), n);
        EXPECT_EQ(lines.back(), c.failed ? failure_line(c.status) : status_line(c.status));
        EXPECT_EQ(fs::exists(tools.dir / "wl-copy.in"), c.copied);
        if (c.copied) {
            EXPECT_EQ(read_or_empty(tools.dir / "wl-copy.in"), c.result);
        }
        // Only a successful write suppresses the selection echo.
        if (c.copied && c.wl_copy_code == 0) {
            // The clipboard write's 1500 ms window, less the little time the test has spent since.
            EXPECT_GT(suppressed_for(), 1200);
        } else {
            EXPECT_EQ(state->suppress_until_ms->load(), 0u);
        }
        // Copy never hides the popup, whatever its outcome.
        EXPECT_TRUE(state->popup_visible->load());
    }
}

TEST_F(PopupActions, CopyWithoutWlCopyNamesTheMissingProgram) {
    shown();
    fs::remove(tools.dir / "wl-copy");
    use_path(true);
    view("Hello", "Hallo");
    expect_ok(act("copy"));
    std::string line = after_show(1).at(0);
    auto fields = qw::Json::parse(line)["fields"];
    auto status = fields["status_text"].get<std::string>();
    // rfind at position 0 checks only the start of the status: the launch-failure text. The
    // operating system's error that follows varies.
    EXPECT_EQ(status.rfind("Copy failed: 启动 wl-copy 失败（请安装 wl-clipboard）: ", 0), 0u) << status;
    EXPECT_EQ(fields["status_failed"], true) << line;
}

TEST_F(PopupActions, ReplaceWithWtypeHidesWaitsAndPastesBeforeAnswering) {
    shown();
    view("Hello", "Hallo");
    auto start = std::chrono::steady_clock::now();
    expect_ok(act("replace"));
    auto took = std::chrono::steady_clock::now() - start;
    // The answer leaves only after the paste program has ended.
    EXPECT_EQ(read_or_empty(paster.dir / "wtype.ended"), "done\n");
    EXPECT_EQ(read_or_empty(paster.dir / "wtype.args"), "-s 20 -M ctrl -k v -m ctrl\n");
    EXPECT_EQ(read_or_empty(tools.dir / "wl-copy.in"), "Hallo");
    EXPECT_GE(took, 150ms + 300ms);
    // No status: only the hide, whose 600 ms replaced the 1500 ms of the clipboard write.
    EXPECT_EQ(after_show(1), std::vector<std::string>{"{\"kind\":\"hide\"}"});
    EXPECT_FALSE(state->popup_visible->load());
    // The 600 ms deadline was set before the paste, and the paste's 0.3 s has already passed, so
    // at most 300 ms remain.
    EXPECT_LE(suppressed_for(), 600 - 300);

    // A paste that fails is only logged: still no status.
    qwtest::write_text(paster.dir / "wtype.code", "3");
    expect_ok(act("replace"));
    // Gives a status line, if one were sent, time to appear before the lines are compared.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(after_show(2), (std::vector<std::string>{"{\"kind\":\"hide\"}", "{\"kind\":\"hide\"}"}));
}

TEST_F(PopupActions, ReplaceWithoutWtypeAsksForAManualPasteAndFreesTheSelectionGate) {
    shown();
    // Rebuilds PATH without the paste directory: wtype is gone, while wl-copy is still found.
    use_path(false);
    view("Hello", "Hallo");
    expect_ok(act("replace"));
    EXPECT_EQ(after_show(1), std::vector<std::string>{status_line(
                                 "Copied; press Ctrl+V to replace (install wtype for automatic paste)")});
    EXPECT_EQ(read_or_empty(tools.dir / "wl-copy.in"), "Hallo");
    EXPECT_FALSE(fs::exists(paster.dir / "wtype.args"));
    // With no hide after the clipboard write, its longer suppression window stays in force.
    EXPECT_GT(suppressed_for(), 1200);
    // The popup hid itself before reporting; automatic translation must not stay blocked.
    EXPECT_FALSE(state->popup_visible->load());
}

TEST_F(PopupActions, ReplaceWithNothingToPasteCopiesNothing) {
    shown();
    for (bool error : {false, true}) {
        view("Hello", error ? "失败" : "", error);
        expect_ok(act("replace"));
    }
    // An empty result and an error result get the same status. Neither starts wl-copy or wtype,
    // and the popup stays shown.
    EXPECT_EQ(after_show(2), std::vector<std::string>(2, status_line("No translation to replace")));
    EXPECT_FALSE(fs::exists(tools.dir / "wl-copy.runs"));
    EXPECT_FALSE(fs::exists(paster.dir / "wtype.args"));
    EXPECT_TRUE(state->popup_visible->load());
}

TEST(WtypeLookup, FollowsTheEntriesOfPathAsTheSystemWould) {
    qwtest::TempDir d;
    fs::create_directories(d.path / "plain");
    fs::create_directories(d.path / "dir" / "wtype");
    fs::create_directories(d.path / "link");
    fs::create_directories(d.path / "cwd");
    fs::create_directories(d.path / "empty");
    // A regular file counts as found even without its execute bit.
    qwtest::write_text(d.path / "plain" / "wtype", "not even executable");
    fs::create_symlink(d.path / "plain" / "wtype", d.path / "link" / "wtype");
    // A link whose target is missing does not count.
    fs::create_symlink(d.path / "nowhere", d.path / "empty" / "wtype");
    qwtest::write_text(d.path / "cwd" / "wtype", "");
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    fs::path old_cwd = fs::current_path();
    // Moves into the directory that holds a wtype file, so that empty PATH entries resolve to it.
    fs::current_path(d.path / "cwd");
    struct Case {
        const char* name;
        std::optional<std::string> path;
        bool found;
    };
    const Case cases[] = {
        {"regular file, no execute bit", (d.path / "plain").string(), true},
        {"a directory of that name", (d.path / "dir").string(), false},
        {"link to a file", (d.path / "dir").string() + ":" + (d.path / "link").string(), true},
        {"dangling link", (d.path / "empty").string(), false},
        {"empty entry is the working directory", (d.path / "empty").string() + "::/nonexistent", true},
        {"empty PATH is the working directory too", "", true},
        {"PATH unset", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.path) ::setenv("PATH", c.path->c_str(), 1);
        else ::unsetenv("PATH");
        // Only EXPECTs are used in the loop, so the PATH and working directory below are restored
        // even when a case fails.
        EXPECT_EQ(qw::wtype_on_path(), c.found);
    }
    ::setenv("PATH", old_path.c_str(), 1);
    fs::current_path(old_cwd);
}

TEST_F(PopupActions, SpeakSpeaksTheShownTranslationOrSaysWhyNot) {
    shown();
    // The first two actions are refused for an empty result and an error result; only the third
    // should reach a speech program.
    view("Hello", "", false);
    expect_ok(act("speak"));
    view("Hello", "失败", true);
    expect_ok(act("speak"));
    view("Hello", "Guten Tag", false);
    expect_ok(act("speak"));
    EXPECT_EQ(after_show(3), (std::vector<std::string>{status_line("No translation to speak"),
                                                       status_line("No translation to speak"),
                                                       status_line("Speaking…")}));
    // Speech is started and not awaited, so this polls for the text in whichever speech program
    // ran.
    EXPECT_TRUE(eventually([&] {
        return read_or_empty(tools.dir / "spd-say.args").find("Guten Tag") != std::string::npos ||
               read_or_empty(tools.dir / "espeak-ng.args").find("Guten Tag") != std::string::npos;
    }));
    std::string spoken = read_or_empty(tools.dir / "spd-say.args") + read_or_empty(tools.dir / "espeak-ng.args");
    // The error text from the second view must never have been spoken.
    EXPECT_EQ(spoken.find("失败"), std::string::npos);
}

TEST_F(PopupActions, FavoriteTogglesThePairAndSendsTheThreeFields) {
    shown();
    // Each toggle sends favorited, the status and the star's label together in one update.
    auto favorite_line = [](bool on) {
        return line_of(qw::Json{{"favorited", on},
                                               {"status_text", on ? "Saved" : "Removed from saved"},
                                               {"favorite_label", on ? "Saved" : "Save"}},
                                      "update");
    };
    // The favorites are stored beside the config file.
    fs::path file = sb.config_file().parent_path() / "favorites.jsonl";
    view("Hello", "Hallo");
    expect_ok(act("favorite"));
    EXPECT_TRUE(state->favorited.load());
    auto saved = qw::load_favorites();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].source, "Hello");
    EXPECT_EQ(saved[0].target, "Hallo");
    EXPECT_EQ(saved[0].source_lang, "en");
    EXPECT_EQ(saved[0].target_lang, "de");
    // A second click on the same pair removes it again.
    expect_ok(act("favorite"));
    EXPECT_FALSE(state->favorited.load());
    EXPECT_TRUE(qw::load_favorites().empty());
    EXPECT_EQ(after_show(2), (std::vector<std::string>{favorite_line(true), favorite_line(false)}));

    // Blanks are a translation; only an empty one or an error is refused.
    view("   ", "   ");
    expect_ok(act("favorite"));
    // The blank pair brings the count back to one; the two refusals below add nothing.
    EXPECT_EQ(qw::load_favorites().size(), 1u);
    view("Hello", "");
    expect_ok(act("favorite"));
    view("Hello", "失败", true);
    expect_ok(act("favorite"));
    // Five lines: the two toggles, the save of the blank pair, then the two refusals.
    auto lines = after_show(5);
    EXPECT_EQ(lines[2], favorite_line(true));
    EXPECT_EQ(lines[3], status_line("No translation to save"));
    EXPECT_EQ(lines[4], status_line("No translation to save"));
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(PopupActions, FavoriteThatCannotBeWrittenStillShowsTheNewState) {
    shown();
    fs::path file = sb.config_file().parent_path() / "favorites.jsonl";
    // With a directory at the file's path, the write fails. Yet the state still flips and the
    // popup is still told the pair is saved.
    fs::create_directories(file);  // a directory where the file should be
    view("Hello", "Hallo");
    expect_ok(act("favorite"));
    EXPECT_TRUE(state->favorited.load());
    EXPECT_EQ(qw::Json::parse(after_show(1).at(0))["fields"]["favorited"], true);
}

// A favorites file that is not UTF-8 is never rewritten. The popup's star cannot tell: it turns
// to Saved on every click while nothing is written; the terminal UI's request gets the error.
TEST_F(PopupActions, FavoriteWithAFileThatIsNotUtf8ShowsSavedEachTimeAndWritesNothing) {
    shown();
    fs::path file = sb.config_file().parent_path() / "favorites.jsonl";
    // A valid first line followed by bytes that are not UTF-8.
    const std::string bytes = "{\"source\":\"Hello\",\"target\":\"Hallo\"}\n\xff\xfe not UTF-8\n";
    qwtest::write_text(file, bytes);
    view("Hello", "Hallo");
    expect_ok(act("favorite"));
    expect_ok(act("favorite"));
    const std::string saved = line_of(qw::Json{{"favorited", true}, {"status_text", "Saved"}, {"favorite_label", "Saved"}},
                                      "update");
    EXPECT_EQ(after_show(2), std::vector<std::string>(2, saved));
    EXPECT_TRUE(state->favorited.load());
    EXPECT_EQ(read_or_empty(file), bytes);

    // The same pair sent as a Favorite command reports the UTF-8 error and leaves the file as it
    // was.
    qw::IpcCommand request{qw::IpcCommand::Favorite{"Hello", "Hallo", "en", "de"}};
    qw::RequestResult r = asio::co_spawn(rt.executor(), qw::handle_request(std::move(request), host, state), asio::use_future).get();
    ASSERT_FALSE(r.is_ok());
    EXPECT_NE(std::get<std::string>(r.value).find("文件不是有效的 UTF-8"), std::string::npos) << std::get<std::string>(r.value);
    EXPECT_EQ(read_or_empty(file), bytes);
}

TEST_F(PopupActions, SwapExchangesTheLanguagesAndTranslatesAgain) {
    shown();
    view("Hallo Welt", "Hello world");
    expect_ok(act("swap"));
    auto config = qw::load_config();
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->source_lang, "de");
    EXPECT_EQ(config->target_lang, "en");
    // Exactly one request reaches the fake service, carrying the shown source text and the swapped
    // pair.
    auto requests = services.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto body = qw::Json::parse(requests[0].body);
    EXPECT_EQ(body["q"], "Hallo Welt");
    EXPECT_EQ(body["source"], "de");
    EXPECT_EQ(body["target"], "en");
    // The busy show, then the finished one; the answer came after both.
    auto lines = after_show(2);
    ASSERT_EQ(lines.size(), 2u);
    auto busy = qw::Json::parse(lines[0])["fields"], done = qw::Json::parse(lines[1])["fields"];
    EXPECT_EQ(busy["busy"], true);
    EXPECT_EQ(done["busy"], false);
    // The fake service answers by prefixing the text with "T:". The language names in the finished
    // show follow the swapped pair.
    EXPECT_EQ(done["result_text"], "T:Hallo Welt");
    EXPECT_EQ(done["source_lang_name"], "Deutsch");
    EXPECT_EQ(done["target_lang_name"], "English");
    EXPECT_EQ(qw::read_shared_string(state->source_lang), "de");
    EXPECT_EQ(qw::read_shared_string(state->target_lang), "en");
}

TEST_F(PopupActions, SwapWithoutTextOrWithAnAutoTargetOnlyReports) {
    shown();
    // A blank source (as after a status-only popup): swapped, nothing translated.
    view(" \n", "");
    expect_ok(act("swap"));
    auto config = qw::load_config();
    EXPECT_EQ(config->source_lang, "de");
    EXPECT_EQ(config->target_lang, "en");
    EXPECT_EQ(qw::read_shared_string(state->source_lang), "de");
    EXPECT_EQ(qw::read_shared_string(state->target_lang), "en");

    // An automatic target cannot become the source: nothing changes.
    qwtest::write_text(sb.config_file(), qwtest::libre_config(services.url(), "en", "auto"));
    view("Hello", "Hallo");
    expect_ok(act("swap"));
    config = qw::load_config();
    EXPECT_EQ(config->source_lang, "en");
    EXPECT_EQ(config->target_lang, "auto");
    EXPECT_EQ(qw::read_shared_string(state->source_lang), "en");
    // The first status reports the missing text; the refused swap is sent as a failure.
    EXPECT_EQ(after_show(2), (std::vector<std::string>{status_line("No source text to retranslate"),
                                                       failure_line("The target language cannot be Auto-detect")}));
    // Neither swap reached the translation service.
    EXPECT_TRUE(services.requests().empty());
}

}  // namespace
