// The real terminal UI in a tmux pane against the real daemon and a loopback translation
// service: whole screens of both pages compared at two sizes (text and colours), typing,
// pasting and the control keys producing their requests and shown results, a resize, and the
// terminal handed back intact after Ctrl+Q, after SIGTERM, and when no daemon can be started.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "ipc_test_client.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"
#include "support/tmux.hpp"
#include "support/x11.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qwtest::shell_quote;

// Reads the whole file as raw bytes. A file that is missing or cannot be opened gives an empty
// string, so callers that poll treat "empty" as "not written yet".
std::string read_or_empty(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Forwards to qwtest::eventually with a 20 second default limit. Callers use the returned bool as
// whether `done` became true before the limit ran out.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return qwtest::eventually(done, limit);
}

// Trailing blanks of each row and trailing empty rows removed: tmux leaves them out as well.
std::string normalized(const std::string& screen) {
    std::istringstream in(screen);
    std::string line, out;
    std::vector<std::string> rows;
    // getline drops each line feed, and the loop below puts one back after every kept row. For
    // example, "ab  \n\n \n" becomes the rows "ab", "" and "", and the result is "ab\n".
    while (std::getline(in, line)) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        rows.push_back(line);
    }
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    for (const auto& r : rows) out += r + "\n";
    return out;
}

// Each test gets its own sandbox, temporary directory, loopback translation service and directory
// of scripts. It starts the daemon and the terminal UI itself, in the order and with the options
// it needs.
class TuiScreen : public ::testing::Test {
protected:
    TuiScreen() {
        // $0 is the script's own path inside tools.dir. Stdin is written to a .tmp file and then
        // renamed, so a test polling "wl-copy.in" through read_or_empty never sees a partly
        // written file.
        tools.add("wl-copy", "cat >\"$0.in.tmp\"\nmv \"$0.in.tmp\" \"$0.in\"\n");
        // Records each argument on its own line and uses the same write-then-rename step, so
        // "spd-say.args" appears all at once with its contents complete.
        tools.add("spd-say", "printf '%s\\n' \"$@\" >\"$0.args.tmp\"\nmv \"$0.args.tmp\" \"$0.args\"\n");
        // Writes the arguments directly, one per line. The settings test polls until the file is
        // non-empty and then expects exactly the configuration path followed by one line feed.
        tools.add("xdg-open", "printf '%s\\n' \"$@\" >\"$0.args\"\n");
        // Every screen below that shows "English ⇄ Deutsch" depends on this en→de configuration. A
        // test that needs other languages rewrites the file before start_daemon.
        qwtest::write_text(sb.config_file(), qwtest::libre_config(services.url(), "en", "de"));
    }

    void start_daemon() {
        // The daemon gets PATH from tools.path_with_system(), so the scripts above answer its
        // calls to wl-copy, spd-say and xdg-open. The clipboard, speech and open-file tests then
        // read what those scripts recorded.
        daemon.emplace(sb, qwtest::Daemon::Options({{"PATH", tools.path_with_system()}}));
    }

    // The terminal UI in a pane: `program` with `args` under the sandbox's environment, then
    // the shell records its exit status and the terminal's modes, and the pane stays.
    void start_tui(int cols, int rows, const std::vector<std::string>& args = {},
                   const std::vector<std::pair<std::string, std::string>>& env = {},
                   const std::string& program = qwtest::bin_path("quillwing-tui").string()) {
        std::string script = shell_quote(program);
        for (const auto& a : args) script += " " + shell_quote(a);
        // The exit status and the `stty -a` output are written only after the program ends. `exec
        // sleep 600` keeps the pane open, so tmux->screen and tmux->format still work after Ctrl+Q
        // or SIGTERM.
        script += "; echo $? >" + shell_quote(exit_file().string()) + "; stty -a >" +
                  shell_quote(stty_file().string()) + "; exec sleep 600";
        // `env -i` starts from an empty environment. The UI therefore sees only the sandbox's
        // variables, PATH, TERM and the test's extra pairs. The extras are added last, so env
        // applies them after the defaults.
        std::string cmd = "exec env -i";
        auto all = sb.env;
        all.emplace_back("PATH", tools.path_with_system());
        all.emplace_back("TERM", "tmux-256color");
        all.insert(all.end(), env.begin(), env.end());
        // Each KEY=value pair is quoted as a single shell word, so values that contain spaces or
        // quotes arrive unchanged.
        for (const auto& [k, v] : all) cmd += " " + shell_quote(k + "=" + v);
        cmd += " /bin/sh -c " + shell_quote(script);
        tmux.emplace(dir.path, cols, rows, cmd);
    }

    fs::path exit_file() const { return dir.path / "exit"; }
    fs::path stty_file() const { return dir.path / "stty"; }
    std::string exit_status() {
        std::string s;
        // Polls until the shell has written `$?`. The text keeps the line feed from echo, which is
        // why tests compare against strings such as "0\n". If the limit passes, the result is
        // empty and the comparison fails instead of hanging.
        eventually([&] { return !(s = read_or_empty(exit_file())).empty(); });
        return s;
    }
    // The terminal's line discipline after the program: cooked again means "icanon" and "echo".
    std::string terminal_modes() {
        std::string s;
        eventually([&] { return !(s = read_or_empty(stty_file())).empty(); });
        return s;
    }
    // All three flags must appear as whole words, so isig is required as well as icanon and echo.
    // The surrounding whitespace or line edges keep "-icanon", which stty prints for a cleared
    // flag, from matching.
    bool cooked(const std::string& stty) {
        return std::regex_search(stty, std::regex("(^|\\s)icanon(\\s|$)")) &&
               std::regex_search(stty, std::regex("(^|\\s)echo(\\s|$)")) &&
               std::regex_search(stty, std::regex("(^|\\s)isig(\\s|$)"));
    }

    std::string wait_text(const std::string& text) {
        std::string last;
        // This is EXPECT, not ASSERT: a timeout is recorded but the test goes on. The failure
        // message includes the last screen seen, and that screen is also returned for further
        // checks.
        EXPECT_TRUE(tmux->wait_for_text(text, last)) << "waiting for " << text << "\n" << last;
        return last;
    }
    // The screen once it has stopped changing for a moment.
    std::string settled_screen(bool colours = false) {
        // Samples the pane every 100 ms, up to 100 times, and returns the first sample that equals
        // the one before it. If the screen never stops changing within about ten seconds, the
        // latest sample is returned.
        std::string prev = tmux->screen(colours), now;
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(100ms);
            now = tmux->screen(colours);
            if (now == prev) return now;
            prev = now;
        }
        return now;
    }

    qwtest::Sandbox sb;
    qwtest::TempDir dir;
    qwtest::FakeServices services;
    qwtest::StandIns tools{dir.path / "tools"};
    std::optional<qwtest::Daemon> daemon;
    std::optional<qwtest::Tmux> tmux;
};

// Escape bytes shown as "\e" so that screens with colours can be written out in the test.
std::string visible(const std::string& s) {
    std::string out;
    for (char c : s) {
        // Only ESC (0x1b) is rewritten. The expected colour screens are raw literals in which "\e"
        // is a real backslash and "e", so the rewritten capture compares to them byte for byte.
        if (c == '\x1b') out += "\\e";
        else out += c;
    }
    return out;
}

// An expected screen as written below: its first line feed dropped.
std::string expected(const char* text) { return normalized(text + 1); }

// The pid of the daemon behind the socket, from the connection's peer credentials.
pid_t socket_peer(const fs::path& socket) {
    // Connects to the socket and asks the kernel for the peer's credentials. If either step fails
    // the result is -1, which the caller rejects with ASSERT_GT.
    qw::UniqueFd fd = qwtest::connect_unix(socket);
    ucred cred{};
    socklen_t len = sizeof cred;
    if (!fd || ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
    return cred.pid;
}

// Twenty-four rows: the header, the language line, a Source block of 6 inner rows plus 2 borders,
// a Translation block of 10 inner rows plus 2 borders, the status line and the key hints (2 + 8 +
// 12 + 2).
const char* const kTranslatePage80x24 = R"(
 Quillwing · Terminal translation                              loopback · libre
 English ⇄   Deutsch                                                Ctrl+S swap
╭ Source ──────────────────────────────────────────────────────────────────────╮
│Type or paste text to translate…                                              │
│                                                                              │
│                                                                              │
│                                                                              │
│                                                                              │
│                                                                              │
╰──────────────────────────────────────────────────────────────────────────────╯
╭ Translation ─────────────────────────────────────────────────────────────────╮
│Translation will appear here                                                  │
│                                                                              │
│                                                                              │
│                                                                              │
│                                                                              │
│                                                                              │
│                                                                              │
│                                                                              │
│                                                                              │
│                                                                              │
╰──────────────────────────────────────────────────────────────────────────────╯
 Ready
 Enter translate · Alt+Enter newline · Ctrl+S swap · Ctrl+R speak · Ctrl+Y copy
)";

// The same screen as tmux reports it with attributes. The first cell of the placeholder carries
// reverse video (\e[7m) and the rest of it does not. As with the plain screens, rows are compared
// after normalized trims trailing blanks.
const char* const kTranslatePageColours = R"(
\e[1m\e[38;2;124;156;255m Quillwing \e[0m\e[38;2;125;133;148m\e[49m· Terminal translation\e[39m                              \e[38;2;125;133;148mloopback · libre
\e[38;2;230;233;239m English \e[38;2;124;156;255m⇄  \e[38;2;230;233;239m Deutsch \e[39m                                               \e[38;2;125;133;148mCtrl+S swap
\e[38;2;74;81;96m╭\e[38;2;124;156;255m Source \e[38;2;74;81;96m──────────────────────────────────────────────────────────────────────╮
│\e[7m\e[90mT\e[0m\e[90m\e[49mype or paste text to translate…\e[39m                                              \e[38;2;74;81;96m│
│\e[39m                                                                              \e[38;2;74;81;96m│
│\e[39m                                                                              \e[38;2;74;81;96m│
│\e[39m                                                                              \e[38;2;74;81;96m│
│\e[39m                                                                              \e[38;2;74;81;96m│
│\e[39m                                                                              \e[38;2;74;81;96m│
╰──────────────────────────────────────────────────────────────────────────────╯
╭\e[38;2;124;156;255m Translation \e[38;2;74;81;96m─────────────────────────────────────────────────────────────────╮
│\e[38;2;125;133;148mTranslation will appear here\e[39m                                                  \e[38;2;74;81;96m│
│\e[39m                                                                              \e[38;2;74;81;96m│
│\e[39m                                                                              \e[38;2;74;81;96m│
│\e[39m                                                                              \e[38;2;74;81;96m│
│\e[39m                                                                              \e[38;2;74;81;96m│
│\e[39m                                                                              \e[38;2;74;81;96m│
│\e[39m                                                                              \e[38;2;74;81;96m│
│\e[39m                                                                              \e[38;2;74;81;96m│
│\e[39m                                                                              \e[38;2;74;81;96m│
│\e[39m                                                                              \e[38;2;74;81;96m│
╰──────────────────────────────────────────────────────────────────────────────╯
\e[38;2;125;133;148m Ready
 Enter translate · Alt+Enter newline · Ctrl+S swap · Ctrl+R speak · Ctrl+Y copy
)";

// alternate_on of "1" shows that the UI switched the pane to the alternate screen while it runs.
// The Ctrl+Q and SIGTERM tests check that this is undone.
TEST_F(TuiScreen, TranslatePageAt80x24) {
    start_daemon();
    start_tui(80, 24);
    wait_text("Ready");
    EXPECT_EQ(normalized(settled_screen()), expected(kTranslatePage80x24));
    EXPECT_EQ(normalized(visible(settled_screen(true))), expected(kTranslatePageColours));
    EXPECT_EQ(tmux->format("#{alternate_on}"), "1");
}

// Opened with --settings, the first row, the launch mode, carries the "›" marker. The Hotkeys
// block shows its message because the daemon has registered none.
const char* const kSettingsPage80x24 = R"(
 Quillwing · Settings                                          loopback · libre
 English ⇄   Deutsch                                                Ctrl+S swap
╭ Settings ────────────────────────────────────────────────────────────────────╮
│› Launch TUI    New window each time                                          │
│  Interface language    Follow system (English)                               │
│  Speak translation automatically    Off                                      │
│  Translate selection automatically    Off                                    │
│  Source language    English                                                  │
│  Target language    Deutsch                                                  │
│                                                                              │
│  Translation service    loopback · libre                                     │
│  Open configuration file    Enter                                            │
│  Back to translation    F2 / Esc                                             │
│                                                                              │
│                                                                              │
│                                                                              │
│                                                                              │
╰──────────────────────────────────────────────────────────────────────────────╯
╭ Hotkeys ─────────────────────────────────────────────────────────────────────╮
│Hotkeys are not registered yet (they appear after the daemon starts)          │
│                                                                              │
╰──────────────────────────────────────────────────────────────────────────────╯
 Ready
 ↑/↓ select · Enter/Space toggle · ←/→ change · F2/Esc back · Ctrl+Q quit
)";

const char* const kSettingsPageColours = R"(
\e[1m\e[38;2;124;156;255m Quillwing \e[0m\e[38;2;125;133;148m\e[49m· Settings\e[39m                                          \e[38;2;125;133;148mloopback · libre
\e[38;2;230;233;239m English \e[38;2;124;156;255m⇄  \e[38;2;230;233;239m Deutsch \e[39m                                               \e[38;2;125;133;148mCtrl+S swap
\e[38;2;74;81;96m╭\e[38;2;124;156;255m Settings \e[38;2;74;81;96m────────────────────────────────────────────────────────────────────╮
│\e[1m\e[38;2;124;156;255m› Launch TUI\e[0m\e[39m\e[49m    \e[97mNew window each time\e[39m                                          \e[38;2;74;81;96m│
│\e[38;2;230;233;239m  Interface language\e[39m    \e[38;2;125;133;148mFollow system (English)\e[39m                               \e[38;2;74;81;96m│
│\e[38;2;230;233;239m  Speak translation automatically\e[39m    \e[38;2;125;133;148mOff\e[39m                                      \e[38;2;74;81;96m│
│\e[38;2;230;233;239m  Translate selection automatically\e[39m    \e[38;2;125;133;148mOff\e[39m                                    \e[38;2;74;81;96m│
│\e[38;2;230;233;239m  Source language\e[39m    \e[38;2;125;133;148mEnglish\e[39m                                                  \e[38;2;74;81;96m│
│\e[38;2;230;233;239m  Target language\e[39m    \e[38;2;125;133;148mDeutsch\e[39m                                                  \e[38;2;74;81;96m│
│\e[39m                                                                              \e[38;2;74;81;96m│
│\e[38;2;230;233;239m  Translation service\e[39m    \e[38;2;125;133;148mloopback · libre\e[39m                                     \e[38;2;74;81;96m│
│\e[38;2;230;233;239m  Open configuration file\e[39m    \e[38;2;125;133;148mEnter\e[39m                                            \e[38;2;74;81;96m│
│\e[38;2;230;233;239m  Back to translation\e[39m    \e[38;2;125;133;148mF2 / Esc\e[39m                                             \e[38;2;74;81;96m│
│\e[39m                                                                              \e[38;2;74;81;96m│
│\e[39m                                                                              \e[38;2;74;81;96m│
│\e[39m                                                                              \e[38;2;74;81;96m│
│\e[39m                                                                              \e[38;2;74;81;96m│
╰──────────────────────────────────────────────────────────────────────────────╯
╭\e[38;2;125;133;148m Hotkeys \e[38;2;74;81;96m─────────────────────────────────────────────────────────────────────╮
│\e[38;2;125;133;148mHotkeys are not registered yet (they appear after the daemon starts)\e[39m          \e[38;2;74;81;96m│
│\e[39m                                                                              \e[38;2;74;81;96m│
╰──────────────────────────────────────────────────────────────────────────────╯
\e[38;2;125;133;148m Ready
 ↑/↓ select · Enter/Space toggle · ←/→ change · F2/Esc back · Ctrl+Q quit
)";

// Uses the same steps as the translate page: the text first, then the colours after they settle.
// Both comparisons use the --settings start.
TEST_F(TuiScreen, SettingsPageAt80x24) {
    start_daemon();
    start_tui(80, 24, {"--settings"});
    wait_text("Ready");
    EXPECT_EQ(normalized(settled_screen()), expected(kSettingsPage80x24));
    EXPECT_EQ(normalized(visible(settled_screen(true))), expected(kSettingsPageColours));
}

// At 50 columns the title is cut to "Ter" while "loopback · libre" stays at the right. The Source
// block shrinks to 2 inner rows and the Translation block to 4: 2 + 4 + 6 + 2 = 14 rows.
const char* const kTranslatePage50x14 = R"(
 Quillwing · Ter                 loopback · libre
 English ⇄   Deutsch                  Ctrl+S swap
╭ Source ────────────────────────────────────────╮
│Type or paste text to translate…                │
│                                                │
╰────────────────────────────────────────────────╯
╭ Translation ───────────────────────────────────╮
│Translation will appear here                    │
│                                                │
│                                                │
│                                                │
╰────────────────────────────────────────────────╯
 Ready
 Enter translate · Alt+Enter newline · Ctrl+S swap
)";

// Here the settings block keeps 7 inner rows, and the Hotkeys block is reduced to a single bottom
// border that still carries its title: 2 + 9 + 1 + 2 = 14 rows. The key hints are cut at column
// 50.
const char* const kSettingsPage50x14 = R"(
 Quillwing · Set                 loopback · libre
 English ⇄   Deutsch                  Ctrl+S swap
╭ Settings ──────────────────────────────────────╮
│› Launch TUI    New window each time            │
│  Interface language    Follow system (English) │
│  Speak translation automatically    Off        │
│  Translate selection automatically    Off      │
│  Source language    English                    │
│  Target language    Deutsch                    │
│                                                │
╰────────────────────────────────────────────────╯
╰ Hotkeys ───────────────────────────────────────╯
 Ready
 ↑/↓ select · Enter/Space toggle · ←/→ change · F2
)";

// A resize is drawn again at the new size; the settings page started small looks the same.
TEST_F(TuiScreen, SmallTerminal) {
    start_daemon();
    start_tui(80, 24);
    wait_text("Ready");
    tmux->resize(50, 14);
    std::string last;
    // The predicate waits for a redraw at the new width. Some row must still end in "╮", but the
    // long run of dashes before "╮" is longer than any 50-column border, so it only matches the
    // old 80-column drawing.
    EXPECT_TRUE(tmux->wait_screen([](const std::string& s) { return s.find("╮\n") != std::string::npos &&
                                                                    s.find("──────────────────────────────────────────────╮") == std::string::npos; },
                                  last));
    EXPECT_EQ(normalized(settled_screen()), expected(kTranslatePage50x14));
    // F2 switches to the settings page after the resize. The comparison therefore checks the
    // layout chosen from the new size, not from the starting size.
    tmux->keys({"F2"});
    wait_text("Interface language");
    EXPECT_EQ(normalized(settled_screen()), expected(kSettingsPage50x14));
}

// The input row holds the typed text, and the result is that text with "T:" in front. The status
// line reads "loopback · Done" instead of "Ready".
const char* const kTranslated80x24 = R"(
 Quillwing · Terminal translation                              loopback · libre
 English ⇄   Deutsch                                                Ctrl+S swap
╭ Source ──────────────────────────────────────────────────────────────────────╮
│hello world                                                                   │
│                                                                              │
│                                                                              │
│                                                                              │
│                                                                              │
│                                                                              │
╰──────────────────────────────────────────────────────────────────────────────╯
╭ Translation ─────────────────────────────────────────────────────────────────╮
│T:hello world                                                                 │
│                                                                              │
│                                                                              │
│                                                                              │
│                                                                              │
│                                                                              │
│                                                                              │
│                                                                              │
│                                                                              │
│                                                                              │
╰──────────────────────────────────────────────────────────────────────────────╯
 loopback · Done
 Enter translate · Alt+Enter newline · Ctrl+S swap · Ctrl+R speak · Ctrl+Y copy
)";

TEST_F(TuiScreen, TypedTextAndEnterTranslate) {
    start_daemon();
    start_tui(80, 24);
    wait_text("Ready");
    tmux->type("hello world");
    tmux->keys({"Enter"});
    wait_text("loopback · Done");
    // The UI's request reaches the loopback service through the daemon. requests().back() is the
    // newest one, and its JSON body carries the text and both language codes from the
    // configuration.
    ASSERT_TRUE(services.wait_for_requests(1));
    auto body = qw::Json::parse(services.requests().back().body);
    EXPECT_EQ(body["q"], "hello world");
    EXPECT_EQ(body["source"], "en");
    EXPECT_EQ(body["target"], "de");
    EXPECT_EQ(normalized(settled_screen()), expected(kTranslated80x24));
}

// Ctrl+Y, Ctrl+R, Ctrl+D and Ctrl+S reach the daemon, whose effects land where they belong.
TEST_F(TuiScreen, ControlKeysSendTheirRequests) {
    start_daemon();
    start_tui(80, 24);
    wait_text("Ready");
    // A translation is done first so that Ctrl+Y, Ctrl+R and Ctrl+D have a result to act on. Each
    // key is then checked, in order, against the file its script or the daemon writes.
    tmux->type("good morning");
    tmux->keys({"Enter"});
    wait_text("loopback · Done");

    tmux->keys({"C-y"});
    wait_text("Copied to clipboard");
    // Exact equality: the wl-copy script received exactly the translated text on stdin, with no
    // line feed added.
    EXPECT_EQ(read_or_empty(tools.dir / "wl-copy.in"), "T:good morning");

    tmux->keys({"C-r"});
    // The spd-say file appears only after the rename in its script. The text is then searched for,
    // because the script records every argument, not just the text.
    EXPECT_TRUE(eventually([&] { return !read_or_empty(tools.dir / "spd-say.args").empty(); }));
    EXPECT_NE(read_or_empty(tools.dir / "spd-say.args").find("T:good morning"), std::string::npos);
    wait_text("Speaking…");

    tmux->keys({"C-d"});
    wait_text(" Saved");
    // Read once, right after the status line shows " Saved". The favorite is stored as JSON lines
    // next to config.toml, with the input under "source" and the result under "target".
    std::string favorites = read_or_empty(sb.config_file().parent_path() / "favorites.jsonl");
    EXPECT_NE(favorites.find("\"source\":\"good morning\""), std::string::npos) << favorites;
    EXPECT_NE(favorites.find("\"target\":\"T:good morning\""), std::string::npos) << favorites;

    // Swapping with text in the input translates it again in the new direction.
    tmux->keys({"C-s"});
    wait_text("Deutsch ⇄   English");
    // Two requests: the first from the Enter above, the second from the retranslation that the
    // swap triggers. The newest request must use the swapped pair, and config.toml must hold the
    // swapped pair too.
    ASSERT_TRUE(services.wait_for_requests(2));
    auto body = qw::Json::parse(services.requests().back().body);
    EXPECT_EQ(body["source"], "de");
    EXPECT_EQ(body["target"], "en");
    std::string config = qwtest::read_text(sb.config_file());
    EXPECT_NE(config.find("target_lang = \"en\""), std::string::npos) << config;
    EXPECT_NE(config.find("source_lang = \"de\""), std::string::npos) << config;
}

TEST_F(TuiScreen, MultiLinePasteLandsInTheInput) {
    start_daemon();
    start_tui(80, 24);
    wait_text("Ready");
    // Two lines in one paste must land as two rows of the input block. The screen is awaited until
    // "│second line" shows, which proves that row begins at the block's left border.
    tmux->paste("first line\nsecond line");
    std::string screen = wait_text("│second line");
    EXPECT_NE(screen.find("│first line"), std::string::npos) << screen;
    tmux->keys({"Enter"});
    wait_text("loopback · Done");
    // The request sent by the later Enter carries both pasted lines joined by a line feed.
    auto body = qw::Json::parse(services.requests().back().body);
    EXPECT_EQ(body["q"], "first line\nsecond line");
}

TEST_F(TuiScreen, CtrlQRestoresTheTerminal) {
    start_daemon();
    start_tui(80, 24);
    wait_text("Ready");
    // While the UI runs, the alternate screen is on and tmux reports wrap_flag 0 (automatic
    // wrapping off). Afterwards, alternate screen off, a visible cursor and wrapping back on show
    // those modes were undone.
    EXPECT_EQ(tmux->format("#{alternate_on} #{wrap_flag}"), "1 0");
    tmux->keys({"C-q"});
    EXPECT_EQ(exit_status(), "0\n");
    EXPECT_TRUE(cooked(terminal_modes())) << terminal_modes();
    EXPECT_EQ(tmux->format("#{alternate_on} #{cursor_flag} #{wrap_flag}"), "0 1 1");
}

// Killed from outside, a resident terminal UI still hands the terminal back and removes its
// pid file, and it dies by the signal.
TEST_F(TuiScreen, SigtermRestoresTheTerminalAndRemovesThePidFile) {
    start_daemon();
    // The extra variable is passed with an empty value. That is enough for this test to expect the
    // pid file under the runtime directory.
    start_tui(80, 24, {}, {{"QUILLWING_TUI_RESIDENT", ""}});
    wait_text("Ready");
    fs::path pid_file = sb.runtime_dir / "quillwing-tui.pid";
    ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }));
    // Masking with perms::all compares only the permission bits, so the file must be readable and
    // writable by its owner and by no one else.
    EXPECT_EQ(fs::status(pid_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    pid_t pid = std::stoi(qwtest::read_text(pid_file));
    EXPECT_EQ(tmux->format("#{wrap_flag}"), "0");
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    // A shell reports death by a signal as 128 plus the signal number. SIGTERM is 15 on Linux, so
    // the expected status is "143\n". An exit of 0 would mean the signal was caught and the
    // program exited normally.
    EXPECT_EQ(exit_status(), std::to_string(128 + SIGTERM) + "\n");
    EXPECT_TRUE(cooked(terminal_modes())) << terminal_modes();
    EXPECT_EQ(tmux->format("#{alternate_on} #{cursor_flag} #{wrap_flag}"), "0 1 1");
    EXPECT_FALSE(fs::exists(pid_file));
}

// Without a daemon the terminal UI starts one from beside its own program; that daemon does
// not take the resident marker with it.
TEST_F(TuiScreen, StartsTheDaemonWhenNoneAnswers) {
    // start_daemon is not called, so nothing answers the socket when the UI starts.
    start_tui(80, 24, {}, {{"QUILLWING_TUI_RESIDENT", "1"}});
    wait_text("Ready");
    // Whatever answers the socket once "Ready" shows is the daemon the UI started. Its pid comes
    // from the peer credentials.
    pid_t daemon_pid = socket_peer(sb.socket());
    ASSERT_GT(daemon_pid, 0);
    // /proc/<pid>/environ holds the daemon's variables separated by NUL bytes. A substring search
    // is enough to check that one name is present and the other absent.
    std::string environ = read_or_empty("/proc/" + std::to_string(daemon_pid) + "/environ");
    EXPECT_NE(environ.find("XDG_RUNTIME_DIR="), std::string::npos);
    EXPECT_EQ(environ.find("QUILLWING_TUI_RESIDENT"), std::string::npos);
    tmux->keys({"C-q"});
    EXPECT_EQ(exit_status(), "0\n");
    // The daemon outlives the terminal UI; stop it the way a user would.
    qwtest::round_trip(sb.socket(), "{\"cmd\":\"quit\",\"id\":1,\"payload\":{}}\n");
    // kill with signal 0 sends nothing and only checks whether the process still exists. The call
    // starts failing once the daemon has gone after its quit command.
    EXPECT_TRUE(eventually([&] { return ::kill(daemon_pid, 0) != 0; }));
}

// With no daemon and none to start, the error comes after the 40 probes and the terminal was
// never switched to the alternate screen.
TEST_F(TuiScreen, NoDaemonAndNoneStartable) {
    // The UI binary is copied alone into an empty directory, so there is no daemon program beside
    // it to start. owner_all makes the copy executable.
    fs::path lonely = dir.path / "lonely";
    fs::create_directories(lonely);
    fs::copy_file(qwtest::bin_path("quillwing-tui"), lonely / "quillwing-tui");
    fs::permissions(lonely / "quillwing-tui", fs::perms::owner_all);
    // The clock starts before the pane is created, so the measured time includes all of the UI's
    // probing before it gives up.
    auto started = std::chrono::steady_clock::now();
    start_tui(80, 24, {}, {}, (lonely / "quillwing-tui").string());
    EXPECT_EQ(exit_status(), "1\n");
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 3500ms);  // 40 probes 100 ms apart, however loaded the machine
    std::string screen = tmux->screen();
    // rfind with start position 0 only matches at the very beginning, so this checks that the
    // screen begins with exactly these two lines and nothing before them.
    EXPECT_EQ(screen.rfind("Starting the Quillwing daemon…\nError: The daemon did not start (socket: " +
                               sb.socket().string() + ")\n",
                           0),
              0u)
        << screen;
    EXPECT_TRUE(cooked(terminal_modes()));
    // With alternate_on still "0", the error was printed on the normal screen and the UI never
    // entered full-screen mode.
    EXPECT_EQ(tmux->format("#{alternate_on}"), "0");
}

// After the earlier Enter the launch mode shows the resident choice, and the "›" marker is on the
// second row. The Hotkeys message wraps to two rows, and the key hints are cut at column 80.
const char* const kSettingsInPortuguese = R"(
 Quillwing · Configurações                                     loopback · libre
 English ⇄   Deutsch                                            Ctrl+S inverter
╭ Configurações ───────────────────────────────────────────────────────────────╮
│  Abertura da TUI    Trazer a janela residente para a frente                  │
│› Idioma da interface    Português                                            │
│  Ler a tradução automaticamente    Desativado                                │
│  Traduzir a seleção automaticamente    Desativado                            │
│  Idioma de origem    English                                                 │
│  Idioma de destino    Deutsch                                                │
│                                                                              │
│  Serviço de tradução    loopback · libre                                     │
│  Abrir o arquivo de configuração    Enter                                    │
│  Voltar à tradução    F2 / Esc                                               │
│                                                                              │
│                                                                              │
│                                                                              │
│                                                                              │
╰──────────────────────────────────────────────────────────────────────────────╯
╭ Atalhos ─────────────────────────────────────────────────────────────────────╮
│Os atalhos ainda não foram registrados (aparecem depois que o daemon é        │
│iniciado)                                                                     │
╰──────────────────────────────────────────────────────────────────────────────╯
 Pronto
 ↑/↓ selecionar · Enter/Espaço alternar · ←/→ alterar · F2/Esc voltar · Ctrl+Q s
)";

// Every row of the settings page changes config.toml through the daemon; the interface
// language switches the whole screen at once.
TEST_F(TuiScreen, SettingsRowsChangeTheConfigurationThroughTheDaemon) {
    start_daemon();
    start_tui(80, 24, {"--settings"});
    wait_text("Ready");
    // Polls config.toml until the line appears, then records an EXPECT failure with the file's
    // contents if it never does. A missing setting does not stop the remaining rows from being
    // checked.
    auto config_has = [&](const std::string& line) {
        bool found = eventually([&] { return qwtest::read_text(sb.config_file()).find(line) != std::string::npos; });
        EXPECT_TRUE(found) << line << "\n" << qwtest::read_text(sb.config_file());
    };

    // Enter on the first row changes the launch mode. The new value must show on the page and be
    // written as "resident".
    tmux->keys({"Enter"});
    wait_text("Raise resident window");
    config_has("launch_mode = \"resident\"");

    // The page shows the Portuguese text before config.toml is checked. The full screen is then
    // compared against the Portuguese page.
    tmux->keys({"Down", "Left"});  // auto → pt, shown at once
    wait_text("Idioma da interface");
    config_has("language = \"pt\"");
    EXPECT_EQ(normalized(settled_screen()), expected(kSettingsInPortuguese));
    tmux->keys({"Right"});  // pt → auto: the sandbox's environment says English
    wait_text("Follow system (English)");
    config_has("language = \"auto\"");

    // Each step moves one row down and changes that row, using Space or Enter for on/off rows and
    // Left or Right for choice rows. Every change is checked in config.toml before the next key.
    tmux->keys({"Down", "Space"});
    config_has("auto_speak = true");
    tmux->keys({"Down", "Enter"});
    config_has("auto_selection = true");
    tmux->keys({"Down", "Right"});  // source en → ja
    config_has("source_lang = \"ja\"");
    tmux->keys({"Down", "Left"});  // target de → fr
    config_has("target_lang = \"fr\"");
    // The page must show both the new source and the new target language names, and the automatic
    // speech setting as On.
    std::string screen = wait_text("Target language    Français");
    EXPECT_NE(screen.find("Source language    日本語"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Speak translation automatically    On"), std::string::npos) << screen;

    // From the target language, two Downs reach "Open configuration file". The page's layout shows
    // one blank row and the service row between them, so the cursor does not stop on the blank
    // row.
    tmux->keys({"Down", "Down", "Enter"});  // past the provider to the configuration file
    wait_text("Configuration file opened");
    EXPECT_TRUE(eventually([&] { return !read_or_empty(tools.dir / "xdg-open.args").empty(); }));
    EXPECT_EQ(read_or_empty(tools.dir / "xdg-open.args"), sb.config_file().string() + "\n");

    // The next row down is "Back to translation". The language line of the translation page then
    // shows the pair chosen on the settings page.
    tmux->keys({"Down", "Enter"});  // Back
    wait_text("Terminal translation");
    EXPECT_NE(tmux->screen().find(" 日本語 ⇄   Français"), std::string::npos);
}

TEST_F(TuiScreen, EscAndF2LeaveTheSettingsPage) {
    start_daemon();
    start_tui(80, 24, {"--settings"});
    wait_text("Ready");
    // Each key leaves the settings page ("Source ─" appears only on the translation page). F2 then
    // reopens it, so the second key also starts from the settings page. SCOPED_TRACE names the key
    // in any failure.
    for (const char* key : {"Escape", "F2"}) {
        SCOPED_TRACE(key);
        tmux->keys({key});
        wait_text("Source ─");
        tmux->keys({"F2"});
        wait_text("Interface language");
    }
}

// With the daemon gone, a change stays on the page and the failure shows as an error.
TEST_F(TuiScreen, AFailedSettingKeepsTheChangedValue) {
    start_daemon();
    start_tui(80, 24, {"--settings"});
    wait_text("Ready");
    // The daemon is told to quit through its socket, and the test waits for it to exit. The UI's
    // next setting change then has no daemon to reach.
    qwtest::round_trip(sb.socket(), "{\"cmd\":\"quit\",\"id\":1,\"payload\":{}}\n");
    ASSERT_TRUE(daemon->wait_exit(10s).has_value());
    // Two Downs go from the launch mode row to automatic speech, and Space turns it on. The page
    // must show On even though saving it fails.
    tmux->keys({"Down", "Down", "Space"});
    std::string screen = wait_text("Speak translation automatically    On");
    std::string last;
    EXPECT_TRUE(tmux->wait_screen(
        [](const std::string& s) {
            return s.find(" The connection to the daemon is closed") != std::string::npos ||
                   s.find(" The daemon did not respond") != std::string::npos ||
                   s.find(" Could not connect to the daemon") != std::string::npos;
        },
        last));
    // The status line in the error colour.
    EXPECT_NE(tmux->screen(true).find("\x1b[38;2;255;154;154m "), std::string::npos) << visible(tmux->screen(true));
    EXPECT_NE(last.find("Speak translation automatically    On"), std::string::npos) << last;
}

// While the service works the result block says so and the status is in the accent colour;
// a failed translation shows the daemon's error in the error colour and no result.
TEST_F(TuiScreen, BusyAndFailedTranslations) {
    start_daemon();
    start_tui(80, 24);
    wait_text("Ready");
    // The reply queued under "held" is given out only after release("held") below. Until then the
    // request stays in progress, which is what lets the busy screen be inspected.
    services.answer(200, "{\"translatedText\":\"late\"}", "application/json", "held");
    tmux->type("slow one");
    tmux->keys({"Enter"});
    std::string screen = wait_text("╭ Translation · translating… ─");
    EXPECT_NE(screen.find("│Translating…"), std::string::npos) << screen;
    EXPECT_NE(tmux->screen(true).find("\x1b[38;2;124;156;255m Translating…"), std::string::npos)
        << visible(tmux->screen(true));
    services.release("held");
    screen = wait_text("│late");
    EXPECT_NE(screen.find("╭ Translation ─"), std::string::npos) << screen;

    // The next answer is an HTTP 500. Enter with the same text in the input sends a second
    // request, which is expected to fail.
    services.answer(500, "{\"error\":\"boom\"}");
    tmux->keys({"Enter"});
    std::string last;
    ASSERT_TRUE(tmux->wait_screen(
        [](const std::string& s) {
            // Waits until the busy text is gone and the result block shows its placeholder again,
            // meaning no result is shown for the failed request.
            return s.find("Translating…") == std::string::npos && s.find("│Translation will appear here") != std::string::npos;
        },
        last))
        << last;
    std::string coloured = visible(settled_screen(true));
    EXPECT_NE(coloured.find("\\e[38;2;255;154;154m "), std::string::npos) << coloured;
}

// Every row between the language line and the footer of an 80x24 screen is a row of a block:
// it starts and ends with that block's border. A cluster given too few columns pushes the
// right border off its row and onto the next.
void expect_rows_keep_borders(const std::string& screen) {
    // Each border glyph is three bytes of UTF-8, so prefix and suffix checks compare bytes, not
    // columns. The ASSERT on the row count returns only from this helper.
    std::istringstream in(screen);
    std::vector<std::string> rows;
    for (std::string r; std::getline(in, r);) rows.push_back(r);
    ASSERT_EQ(rows.size(), 24u) << screen;
    auto starts = [](const std::string& r, const std::string& p) { return r.compare(0, p.size(), p) == 0; };
    auto ends = [](const std::string& r, const std::string& p) {
        return r.size() >= p.size() && r.compare(r.size() - p.size(), p.size(), p) == 0;
    };
    // Rows 2 through 21 are the four border rows and sixteen inner rows of the Source and
    // Translation blocks. Row 1 is the language line and row 22 is the status line.
    for (size_t y = 2; y < 22; ++y) {
        const std::string& r = rows[y];
        bool ok = (starts(r, "│") && ends(r, "│")) || (starts(r, "╭") && ends(r, "╮")) ||
                  (starts(r, "╰") && ends(r, "╯"));
        EXPECT_TRUE(ok) << "row " << y << ": " << r << "\n" << screen;
    }
}

// Hindi typed into the input and translated: its vowel signs show, and every row keeps its
// borders, as for any other text.
TEST_F(TuiScreen, HindiInputShowsWhole) {
    start_daemon();
    start_tui(80, 24);
    wait_text("Ready");
    tmux->type("हिन्दी");
    // The text must be shown right after the input's left border before it is translated.
    wait_text("│हिन्दी");
    tmux->keys({"Enter"});
    wait_text("loopback · Done");
    ASSERT_TRUE(services.wait_for_requests(1));
    EXPECT_EQ(qw::Json::parse(services.requests().back().body)["q"], "हिन्दी");
    // The same screen as for "hello world" (eleven columns), with the five of "हिन्दी".
    std::string want = expected(kTranslated80x24);
    // Every occurrence is replaced, both the input row and "T:hello world". The five columns of
    // the Hindi word plus six spaces fill the eleven of "hello world", so the right borders stay
    // where they were. The loop ends because the replacement does not contain "hello world".
    for (size_t at; (at = want.find("hello world")) != std::string::npos;) want.replace(at, 11, "हिन्दी      ");
    std::string screen = settled_screen();
    EXPECT_EQ(normalized(screen), want);
    expect_rows_keep_borders(screen);
}

// A long Hindi result wraps at its spaces, and every row of the result block keeps both borders.
TEST_F(TuiScreen, LongHindiResultKeepsBothBorders) {
    start_daemon();
    start_tui(80, 24);
    wait_text("Ready");
    const std::vector<std::string> words = {"हिन्दी", "में", "लंबा", "अनुवाद", "यहाँ", "दिखता", "है।", "क्षत्रिय", "प्रतिष्ठित"};
    std::string text;
    // 150 words cycling through the nine above, each followed by a space, with the last space
    // removed. The text is far longer than ten rows can hold, so only its beginning can be shown.
    for (int i = 0; i < 150; ++i) text += words[static_cast<size_t>(i) % words.size()] + " ";
    text.pop_back();
    services.answer(200, qw::Json{{"translatedText", text}}.dump());
    tmux->type("long");
    tmux->keys({"Enter"});
    wait_text("loopback · Done");
    std::string screen = settled_screen();
    expect_rows_keep_borders(screen);
    // The result rows hold whole words only, in the order of the text.
    std::istringstream in(screen);
    std::vector<std::string> rows;
    for (std::string r; std::getline(in, r);) rows.push_back(r);
    ASSERT_EQ(rows.size(), 24u);
    std::string shown;
    // Rows 11 through 20 are the inner rows of the Translation block. substr(3, size - 6) removes
    // one three-byte "│" from each end, and rows are joined with single spaces, as a wrap at
    // spaces would have split them.
    for (size_t y = 11; y < 21; ++y) {
        std::string r = rows[y];
        if (r.rfind("│", 0) != 0 || r.size() < 6) continue;
        r = r.substr(3, r.size() - 6);
        while (!r.empty() && r.back() == ' ') r.pop_back();
        if (!r.empty()) shown += (shown.empty() ? "" : " ") + r;
    }
    // The joined rows must be an exact prefix of the text, so words are neither split nor
    // reordered. More than half the text must be shown, so wrapping does not leave rows mostly
    // empty.
    EXPECT_EQ(text.substr(0, shown.size()), shown) << screen;
    EXPECT_GT(shown.size(), text.size() / 2) << screen;
}

// Changing the target language next to a Hindi source name redraws the language line whole.
TEST_F(TuiScreen, LanguageLineWithAHindiNameRedrawsWhole) {
    // Rewrites the configuration before the daemon starts, so the language line begins with a
    // Hindi source and a Traditional Chinese target.
    qwtest::write_text(sb.config_file(), qwtest::libre_config(services.url(), "hi", "zh-TW"));
    start_daemon();
    start_tui(80, 24, {"--settings"});
    wait_text(" हिन्दी ⇄   繁體中文");
    // Five Downs go from the launch mode row to the target language row, and Left changes the
    // target. The new value is checked in config.toml before the page is read.
    tmux->keys({"Down", "Down", "Down", "Down", "Down", "Left"});
    EXPECT_TRUE(eventually([&] {
        return qwtest::read_text(sb.config_file()).find("target_lang = \"zh-CN\"") != std::string::npos;
    }));
    wait_text("Target language    简体中文");
    std::string screen = settled_screen();
    std::istringstream in(screen);
    std::string header, language_line;
    std::getline(in, header);
    std::getline(in, language_line);
    // The whole second row is compared exactly, padding included, so any cell left over from the
    // previous target name, or any shift from the Hindi name's width, makes the comparison fail.
    EXPECT_EQ(language_line, " हिन्दी ⇄   简体中文" + std::string(49, ' ') + "Ctrl+S swap") << screen;
    expect_rows_keep_borders(screen);
}

}  // namespace
