// Keeps the README true: every configuration block in it decodes with the real configuration
// decoder and names a service kind the daemon knows, every command line in its shell blocks
// (and in its compositor key bindings) is one the programs (or the Makefile) really accept, its
// language codes are the language table's, and its way of putting `quillwing` on PATH works
// as written.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli.hpp"
#include "config.hpp"
#include "json_util.hpp"
#include "lang.hpp"
#include "socket_path.hpp"
#include "support/logged_process.hpp"
#include "support/popup_stand_in.hpp"
#include "support/test_support.hpp"

namespace {

struct Block {
    std::string lang;
    std::string text;
    int line = 0;  // of the opening fence
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<Block> fenced_blocks(const std::string& markdown) {
    std::vector<Block> blocks;
    std::istringstream in(markdown);
    std::string line;
    Block* open = nullptr;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        if (line.rfind("```", 0) == 0) {
            if (open) {
                open = nullptr;
            } else {
                blocks.push_back({line.substr(3), "", n});
                open = &blocks.back();
            }
        } else if (open) {
            open->text += line + "\n";
        }
    }
    return blocks;
}

// Shell words of one command line: blanks split, single and double quotes group, a '#' at the
// start of a word begins a comment.
std::vector<std::string> shell_words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (char c : line) {
        if (quote) {
            if (c == quote) quote = 0;
            else word += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
        } else if (c == ' ' || c == '\t') {
            if (in_word) words.push_back(word), word.clear(), in_word = false;
        } else if (c == '#' && !in_word) {
            break;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(word);
    return words;
}

std::set<std::string> makefile_targets() {
    std::set<std::string> targets;
    std::istringstream in(read_file(QW_SOURCE_DIR "/Makefile"));
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (line.empty() || line[0] == '\t' || line[0] == '#' || colon == std::string::npos) continue;
        if (line.find('=') != std::string::npos && line.find('=') < colon) continue;
        std::istringstream names(line.substr(0, colon));
        std::string name;
        while (names >> name) targets.insert(name);
    }
    return targets;
}

const std::vector<Block>& readme_blocks() {
    static const std::vector<Block> blocks = fenced_blocks(read_file(QW_SOURCE_DIR "/README.md"));
    return blocks;
}

// The first line of a `lang` block that starts with `prefix`, or "".
std::string readme_line(const std::string& lang, const std::string& prefix) {
    for (const auto& b : readme_blocks()) {
        if (b.lang != lang) continue;
        std::istringstream in(b.text);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix, 0) == 0) return line;
    }
    return "";
}

}  // namespace

TEST(Readme, ConfigurationBlocksDecodeAndCoverEveryServiceKind) {
    std::set<std::string> kinds;
    int toml_blocks = 0;
    for (const auto& b : readme_blocks()) {
        if (b.lang != "toml") continue;
        ++toml_blocks;
        auto config = qw::config_from_toml(b.text);
        ASSERT_TRUE(static_cast<bool>(config)) << "README line " << b.line << ": " << config.error().display();
        for (const auto& p : config->providers) {
            EXPECT_TRUE(p.kind == "openai" || p.kind == "deepl" || p.kind == "libre" || p.kind == "libretranslate")
                << "README line " << b.line << ": unknown kind " << p.kind;
            kinds.insert(p.kind == "libretranslate" ? "libre" : p.kind);
        }
    }
    ASSERT_GT(toml_blocks, 0) << "the README shows no configuration";
    EXPECT_EQ(kinds, (std::set<std::string>{"deepl", "libre", "openai"}));
}

TEST(Readme, CommandLinesAreRealOnes) {
    const auto targets = makefile_targets();
    for (const auto& b : readme_blocks()) {
        if (b.lang != "sh" && b.lang != "conf") continue;
        std::istringstream in(b.text);
        std::string line;
        while (std::getline(in, line)) {
            auto words = shell_words(line);
            // A compositor's key binding runs what follows its "exec".
            if (b.lang == "conf") {
                auto exec = std::find(words.begin(), words.end(), "exec");
                words.erase(words.begin(), exec == words.end() ? words.end() : exec + 1);
            }
            // Leading NAME=value words set the environment of the command that follows.
            while (!words.empty() && words[0].find('=') != std::string::npos) words.erase(words.begin());
            if (words.empty()) continue;
            std::string prog = words[0].substr(words[0].rfind('/') == std::string::npos ? 0 : words[0].rfind('/') + 1);
            std::vector<std::string> args(words.begin() + 1, words.end());
            SCOPED_TRACE("README line near " + std::to_string(b.line) + ": " + line);
            if (prog == "quillwing") {
                if (args.empty()) continue;
                const std::string& first = args[0];
                bool action = qw::parse_action(first).has_value();
                bool known = first == "tui" || first == "-h" || first == "--help" || first == "-V" ||
                             first == "--version" || action;
                EXPECT_TRUE(known) << first;
                // Only the first argument is sent: an unquoted "translate:some text" sends "some".
                if (action) {
                    EXPECT_EQ(args.size(), 1u) << "words after " << first << " are dropped; quote the text";
                }
                if (first == "tui") {
                    for (size_t i = 1; i < args.size(); ++i) EXPECT_EQ(args[i], "--settings");
                }
            } else if (prog == "quillwing-tui") {
                for (const auto& a : args) EXPECT_TRUE(a == "--settings" || a == "--with-selection") << a;
            } else if (prog == "make") {
                for (const auto& a : args) {
                    if (a.find('=') == std::string::npos) {
                        EXPECT_TRUE(targets.count(a)) << "make " << a;
                    }
                }
            }
        }
    }
}

// The list of language codes is the language table's, in its order ("auto" being the source's
// own value, told apart).
TEST(Readme, LanguageCodesAreTheTable) {
    const std::string readme = read_file(QW_SOURCE_DIR "/README.md");
    const std::string marker = "The language codes, in the order the terminal UI cycles through them:";
    size_t at = readme.find(marker);
    ASSERT_NE(at, std::string::npos) << "the README lists no language codes";
    at += marker.size();
    std::string list = readme.substr(at, readme.find('.', at) - at);  // up to the sentence's end
    std::vector<std::string> listed;
    for (size_t open = list.find('`'); open != std::string::npos; open = list.find('`', open)) {
        size_t close = list.find('`', open + 1);
        ASSERT_NE(close, std::string::npos) << list;
        listed.push_back(list.substr(open + 1, close - open - 1));
        open = close + 1;
    }
    std::vector<std::string> table;
    for (const auto& l : qw::LANGUAGES)
        if (l.code != "auto") table.emplace_back(l.code);
    EXPECT_EQ(listed, table);
    EXPECT_NE(readme.find("`source_lang` is `auto`"), std::string::npos);
}

// The README's way to put `quillwing` on PATH, followed as written: its block with the link run
// by sh in a stand-in clone, then the session's `exec` line and the translate line run by bare
// name, as sway runs them. Behind the link, `quillwing` must find the daemon's program beside
// the real executable, the daemon its popup there, and the quoted text must arrive whole.
TEST(Readme, LinkOnPathRunsTheBindingsAsWritten) {
    std::string setup;
    for (const auto& b : readme_blocks())
        if (b.lang == "sh" && b.text.find("ln -s") != std::string::npos) setup = b.text;
    ASSERT_FALSE(setup.empty()) << "the README does not say how to put quillwing on PATH";
    std::string session = readme_line("conf", "exec ");
    ASSERT_FALSE(session.empty()) << "the README does not start the daemon with the session";
    session.erase(0, 5);
    std::string translate = readme_line("sh", "quillwing \"translate:");
    ASSERT_FALSE(translate.empty());

    qwtest::Sandbox sb;
    const auto release = sb.dir.path / "clone" / "build" / "release";
    std::filesystem::create_directories(release);
    qwtest::copy_daemon_programs(release);
    qwtest::StandInPopup popup(release);
    // A service that refuses at once: the test needs the shown source text only.
    qwtest::write_text(sb.config_file(), "[[providers]]\nname = \"local\"\nkind = \"libre\"\n"
                                         "endpoint = \"http://127.0.0.1:9\"\nenabled = true\n");
    auto env = sb.env;
    env.emplace_back("PATH", (sb.home / ".local" / "bin").string() + ":/usr/bin:/bin");
    auto sh = [&](const std::string& script) {
        qw::SpawnOptions o;
        o.argv = {"/bin/sh", "-ec", "cd \"$1\"\n" + script, "sh", (sb.dir.path / "clone").string()};
        o.env_set = env;
        o.env_unset = {"WAYLAND_DISPLAY", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
        o.pipe_stdout = true;
        o.pipe_stderr = true;
        auto r = qw::run_to_end(o, "", std::chrono::seconds(20));
        if (!r) throw std::runtime_error(r.error().display());
        return std::move(r).value();
    };

    auto linked = sh(setup);
    ASSERT_EQ(linked.status.code, 0) << linked.err;
    EXPECT_TRUE(std::filesystem::is_symlink(sb.home / ".local" / "bin" / "quillwing"));

    qwtest::LoggedProcess daemon({"/bin/sh", "-c", session}, env);
    ASSERT_TRUE(daemon.wait_for_log("IPC socket 已就绪", std::chrono::seconds(30))) << daemon.log();

    auto sent = sh(translate);
    ASSERT_EQ(sent.status.code, 0) << sent.err;
    ASSERT_TRUE(popup.wait_for_lines(1, std::chrono::seconds(20))) << daemon.log();
    auto shown = qw::Json::parse(popup.lines().front(), nullptr, false);
    ASSERT_FALSE(shown.is_discarded()) << popup.lines().front();
    EXPECT_EQ(shown.value("kind", ""), "show");
    EXPECT_EQ(shown["fields"].value("source_text", ""), "some text");

    auto quit = sh(readme_line("sh", "quillwing quit"));
    EXPECT_EQ(quit.status.code, 0) << quit.err;
    // The daemon ends: its socket stops answering.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (qw::connect_own_socket(sb.socket()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(qw::connect_own_socket(sb.socket())) << daemon.log();
}
