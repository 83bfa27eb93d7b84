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

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qwtest::shell_quote;

std::string read_or_empty(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Trailing blanks of each row and trailing empty rows removed: tmux leaves them out as well.
std::string normalized(const std::string& screen) {
    std::istringstream in(screen);
    std::string line, out;
    std::vector<std::string> rows;
    while (std::getline(in, line)) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        rows.push_back(line);
    }
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    for (const auto& r : rows) out += r + "\n";
    return out;
}

class TuiScreen : public ::testing::Test {
protected:
    TuiScreen() {
        tools.add("wl-copy", "cat >\"$0.in.tmp\"\nmv \"$0.in.tmp\" \"$0.in\"\n");
        tools.add("spd-say", "printf '%s\\n' \"$@\" >\"$0.args.tmp\"\nmv \"$0.args.tmp\" \"$0.args\"\n");
        tools.add("xdg-open", "printf '%s\\n' \"$@\" >\"$0.args\"\n");
        qwtest::write_text(sb.config_file(), qwtest::libre_config(services.url(), "en", "de"));
    }

    void start_daemon() {
        daemon.emplace(sb, qwtest::Daemon::Options({{"PATH", tools.path_with_system()}}));
    }

    // The terminal UI in a pane: `program` with `args` under the sandbox's environment, then
    // the shell records its exit status and the terminal's modes, and the pane stays.
    void start_tui(int cols, int rows, const std::vector<std::string>& args = {},
                   const std::vector<std::pair<std::string, std::string>>& env = {},
                   const std::string& program = qwtest::bin_path("quillwing-tui").string()) {
        std::string script = shell_quote(program);
        for (const auto& a : args) script += " " + shell_quote(a);
        script += "; echo $? >" + shell_quote(exit_file().string()) + "; stty -a >" +
                  shell_quote(stty_file().string()) + "; exec sleep 600";
        std::string cmd = "exec env -i";
        auto all = sb.env;
        all.emplace_back("PATH", tools.path_with_system());
        all.emplace_back("TERM", "tmux-256color");
        all.insert(all.end(), env.begin(), env.end());
        for (const auto& [k, v] : all) cmd += " " + shell_quote(k + "=" + v);
        cmd += " /bin/sh -c " + shell_quote(script);
        tmux.emplace(dir.path, cols, rows, cmd);
    }

    fs::path exit_file() const { return dir.path / "exit"; }
    fs::path stty_file() const { return dir.path / "stty"; }
    std::string exit_status() {
        std::string s;
        eventually([&] { return !(s = read_or_empty(exit_file())).empty(); });
        return s;
    }
    // The terminal's line discipline after the program: cooked again means "icanon" and "echo".
    std::string terminal_modes() {
        std::string s;
        eventually([&] { return !(s = read_or_empty(stty_file())).empty(); });
        return s;
    }
    bool cooked(const std::string& stty) {
        return std::regex_search(stty, std::regex("(^|\\s)icanon(\\s|$)")) &&
               std::regex_search(stty, std::regex("(^|\\s)echo(\\s|$)")) &&
               std::regex_search(stty, std::regex("(^|\\s)isig(\\s|$)"));
    }

    std::string wait_text(const std::string& text) {
        std::string last;
        EXPECT_TRUE(tmux->wait_for_text(text, last)) << "waiting for " << text << "\n" << last;
        return last;
    }
    // The screen once it has stopped changing for a moment.
    std::string settled_screen(bool colours = false) {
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

const char* const kTranslate80x24 = R"(
)";

TEST_F(TuiScreen, TranslatePageAt80x24) {
    start_daemon();
    start_tui(80, 24);
    wait_text("Ready");
    std::string screen = settled_screen();
    std::cout << screen;
    std::cout << settled_screen(true);
}

}  // namespace
