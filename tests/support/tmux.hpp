// A private tmux server for driving a terminal program as a user would: one detached session
// of a fixed size running a shell command, keys and pastes sent to its pane, and the pane's
// screen read back (as text, or with its colours and attributes as escape sequences).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process.hpp"
#include "support/test_support.hpp"

namespace qwtest {

class Tmux {
public:
    // Starts the server and the session; the pane stays after its program ends so that the
    // test can still read its screen and state.
    Tmux(const fs::path& dir, int cols, int rows, const std::string& shell_command) : socket_(dir / "tmux.sock") {
        fs::path conf = dir / "tmux.conf";
        write_text(conf, "set -g remain-on-exit on\nset -g status off\nset -g default-terminal tmux-256color\n");
        conf_ = conf.string();
        run({"-f", conf_, "new-session", "-d", "-x", std::to_string(cols), "-y", std::to_string(rows), shell_command});
    }
    ~Tmux() { (void)tmux({"kill-server"}); }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    // One tmux command against this server, `input` on its standard input; throws when it fails.
    std::string run(const std::vector<std::string>& args, std::string_view input = {}) {
        auto r = tmux(args, input);
        if (!r.status.success()) throw std::runtime_error("tmux " + args.front() + " failed: " + r.err);
        return r.out;
    }

    // The pane's rows, trailing blanks removed; with `colours` the styles as SGR sequences.
    std::string screen(bool colours = false) {
        std::vector<std::string> args{"capture-pane", "-p"};
        if (colours) args.push_back("-e");
        return run(args);
    }
    // A format of the pane, e.g. "#{alternate_on}".
    std::string format(const std::string& fmt) {
        std::string out = run({"display-message", "-p", fmt});
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    // Keys by tmux name ("Enter", "C-y", "F2") or literal text with `literal`.
    void keys(const std::vector<std::string>& names) {
        std::vector<std::string> args{"send-keys"};
        args.insert(args.end(), names.begin(), names.end());
        run(args);
    }
    void type(const std::string& text) { run({"send-keys", "-l", text}); }
    // A bracketed paste of `text` as it stands (line feeds kept). The text goes in on tmux's
    // standard input: an argument holds at most 128 KiB.
    void paste(const std::string& text) {
        run({"load-buffer", "-b", "qwtest", "-"}, text);
        run({"paste-buffer", "-p", "-r", "-d", "-b", "qwtest"});
    }
    void resize(int cols, int rows) {
        run({"resize-window", "-x", std::to_string(cols), "-y", std::to_string(rows)});
    }

    // Waits until the screen satisfies `done`; the last screen is left in `last`.
    bool wait_screen(const std::function<bool(const std::string&)>& done, std::string& last,
                     std::chrono::milliseconds limit = std::chrono::seconds(20), bool colours = false) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            last = screen(colours);
            if (done(last)) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    bool wait_for_text(const std::string& text, std::string& last,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return wait_screen([&](const std::string& s) { return s.find(text) != std::string::npos; }, last, limit);
    }

private:
    qw::RunOutput tmux(const std::vector<std::string>& args, std::string_view input = {}) {
        qw::SpawnOptions o;
        o.argv = {"tmux", "-u", "-S", socket_.string()};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.pipe_stdout = true;
        o.pipe_stderr = true;
        auto r = qw::run_to_end(o, input, std::chrono::seconds(20));
        if (!r) throw std::runtime_error("cannot run tmux: " + r.error().display());
        return std::move(r).value();
    }

    fs::path socket_;
    std::string conf_;
};

// Single-quotes a word for the shell command a tmux pane runs.
inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace qwtest
