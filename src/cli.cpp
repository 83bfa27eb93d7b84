/*
 * Parses action words, prints the localized usage, sends a word to a running daemon over its
 * socket, or replaces this process with the terminal UI or daemon program. cli_main calls
 * start_process first, then looks for help and version flags anywhere in the arguments, then
 * "tui", then an action word. An action word is sent if a daemon takes it, otherwise carried into
 * the daemon by exec. With no arguments it probes the socket and becomes the daemon only when
 * nothing answers. The exec helpers return only when the exec fails.
 */
#include "cli.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "config.hpp"
#include "fsutil.hpp"
#include "i18n.hpp"
#include "log.hpp"
#include "socket_path.hpp"

namespace fs = std::filesystem;

namespace qw {

// Each word is accepted bare or with a "--" prefix. After "translate:" the rest is taken verbatim,
// so "translate:" alone gives TranslateText with empty text. AutoSelection, Status and
// HotkeySummary are never produced from a word.
std::optional<Action> parse_action(std::string_view w) {
    if (w == "input" || w == "--input") return action::Input{};
    if (w == "selection" || w == "--selection") return action::Selection{};
    if (w == "ocr" || w == "--ocr") return action::Ocr{};
    if (w == "speak" || w == "--speak") return action::Speak{};
    if (w == "settings" || w == "--settings") return action::OpenSettings{};
    if (w == "quit" || w == "--quit") return action::Quit{};
    constexpr std::string_view prefix = "translate:";
    if (w.starts_with(prefix)) return action::TranslateText{std::string(w.substr(prefix.size()))};
    return std::nullopt;
}

namespace {

// A quoted string with the escapes a debug view shows.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace

// Each alternative is named by its type, and text fields are quoted through debug_quoted. For
// example, TranslateText with text "a\nb" renders as TranslateText("a\nb") with the newline
// escaped.
std::string action_debug_text(const Action& a) {
    struct V {
        std::string operator()(const action::Input&) const { return "Input"; }
        std::string operator()(const action::Selection&) const { return "Selection"; }
        std::string operator()(const action::AutoSelection& x) const { return "AutoSelection(" + debug_quoted(x.text) + ")"; }
        std::string operator()(const action::Ocr&) const { return "Ocr"; }
        std::string operator()(const action::TranslateText& x) const { return "TranslateText(" + debug_quoted(x.text) + ")"; }
        std::string operator()(const action::Speak&) const { return "Speak"; }
        std::string operator()(const action::OpenSettings&) const { return "OpenSettings"; }
        std::string operator()(const action::Status& x) const { return "Status(" + debug_quoted(x.text) + ")"; }
        std::string operator()(const action::HotkeySummary& x) const {
            std::string out = "HotkeySummary([";
            for (size_t i = 0; i < x.shortcuts.size(); ++i) {
                if (i) out += ", ";
                out += "(" + debug_quoted(x.shortcuts[i].id) + ", " + debug_quoted(x.shortcuts[i].trigger) + ")";
            }
            return out + "])";
        }
        std::string operator()(const action::Quit&) const { return "Quit"; }
    };
    return std::visit(V{}, a);
}

std::string usage_text() {
    std::string out;
    out.append(kVersionText).append("\n\n");
    out += localized_text("cli.usage") + "\n";
    const std::pair<std::string_view, std::string_view> commands[] = {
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
    for (const auto& [command, key] : commands) {
        std::string cmd(command);
        // Commands are padded to 30 columns so their descriptions line up. A longer command would
        // keep its full length and run straight into its text.
        cmd.resize(std::max<size_t>(cmd.size(), 30), ' ');
        out += "  " + cmd + localized_text(key) + "\n";
    }
    out += "\n" + localized_text("cli.hotkeys_header") + "\n" + localized_text("cli.hotkeys_body") + "\n";
    out += "\n" + localized_text("cli.tui_keys_header") + "\n" + localized_text("cli.tui_keys_body") + "\n";
    out += "\n" + localized_text("cli.config_path", {{"path", display_path(config_path())}}) + "\n";
    return out;
}

void print_usage() {
    std::string text = usage_text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

bool send_action_word(const std::string& word) {
    auto fd = connect_own_socket(socket_path());
    if (!fd) return false;
    if (!write_all(fd->get(), word + "\n")) return false;
    // After the word is written, replies are read and discarded until the daemon closes the
    // socket, an error occurs, or 2 seconds pass with no data. Any of these still counts as sent,
    // so the function returns true once the write succeeded.
    timeval tv{2, 0};
    ::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    for (;;) {
        ssize_t n = ::read(fd->get(), buf, sizeof buf);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    fd->reset();
    std::cout << localized_text("cli.sent", {{"command", word}}) << std::endl;
    return true;
}

namespace {

// Replaces this process with a program of ours: the one beside the running executable, else the
// bare name looked up through PATH. Returns only on failure, with `what` naming it.
Status exec_beside(const char* name, const std::vector<std::string>& args, std::string_view what) {
    std::string program = program_beside_self(name);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> ptrs;
    for (auto& a : argv) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    std::fflush(stdout);
    // A program name containing a slash is a path and is used as is. A bare name is looked up
    // through PATH by execvp.
    if (program.find('/') != std::string::npos) ::execv(program.c_str(), ptrs.data());
    else ::execvp(program.c_str(), ptrs.data());
    // errno is saved first, because building the message allocates and could overwrite it.
    int e = errno;
    return fail(ErrorChain(std::string(what) + "（" + program + "）: " + os_error(e).outer()));
}

Status exec_tui(const std::vector<std::string>& args) {
    // args[0] is "tui" itself and is dropped. The rest, such as "--settings", is passed on to the
    // terminal UI program.
    return exec_beside("quillwing-tui", std::vector<std::string>(args.begin() + 1, args.end()), "启动 TUI 失败");
}

// The daemon is a program of its own (quillwing-daemon, beside this one), which this process
// becomes with the action word, if any: the command line's paths then never load the D-Bus
// stack and the daemon's other libraries, and this program links the C++ runtime statically.
Status become_daemon(const std::optional<std::string>& word) {
    std::vector<std::string> args;
    if (word) args.push_back(*word);
    return exec_beside("quillwing-daemon", args, "启动守护进程失败");
}

}  // namespace

Config start_process() {
    log::init(stdout);
    // Writes to a closed pipe or socket fail with EPIPE, which every writer handles.
    std::signal(SIGPIPE, SIG_IGN);

    auto loaded = load_config();
    // A configuration that fails to load is replaced by the defaults without reporting the
    // failure.
    Config config = loaded ? std::move(loaded).value() : default_config();
    apply_ui_language(config.ui.language);
    return config;
}

int exit_status(const Status& result) {
    if (result) return 0;
    // Standard output is flushed first, so earlier output comes before the report when both
    // streams go to the same place.
    std::fflush(stdout);
    std::string text = result.error().report();
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
}

Status cli_main(const std::vector<std::string>& args) {
    start_process();

    auto has = [&](std::string_view s) { return std::find(args.begin(), args.end(), s) != args.end(); };
    // Flags are searched anywhere in the arguments, so "quillwing speak --help" prints the usage
    // instead of sending the word.
    if (has("-h") || has("--help")) {
        print_usage();
        return {};
    }
    if (has("-V") || has("--version")) {
        std::cout << kVersionText << std::endl;
        return {};
    }
    if (!args.empty() && args[0] == "tui") return exec_tui(args);

    if (!args.empty()) {
        // An unknown first word prints the usage and returns a failure, which exit_status turns
        // into status 1.
        if (!parse_action(args[0])) {
            print_usage();
            return fail(localized_text("cli.unknown_command", {{"command", args[0]}}));
        }
        if (send_action_word(args[0])) return {};
        // A daemon that comes up from here on takes the word from the daemon's program, which
        // hands it over when it loses the socket; a probe here would drop it.
        return become_daemon(args[0]);
    }
    // The connection only tests whether a daemon is listening. It is closed at once without
    // sending anything.
    if (auto fd = connect_own_socket(socket_path())) {
        fd->reset();
        std::cout << localized_text("cli.already_running") << std::endl;
        return {};
    }
    return become_daemon(std::nullopt);
}

}  // namespace qw
