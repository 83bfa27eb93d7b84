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
#include "ipc_server.hpp"
#include "log.hpp"
#include "popup_host.hpp"
#include "socket_path.hpp"
#include "terminal.hpp"

namespace fs = std::filesystem;

namespace qw {

namespace {
constexpr std::string_view kTarget = "quillwing";
}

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

namespace {

// Hands the word to a running daemon; false when none took it.
bool send_action_word(const std::string& word) {
    auto fd = connect_own_socket(socket_path());
    if (!fd) return false;
    if (!write_all(fd->get(), word + "\n")) return false;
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

Status exec_tui(const std::vector<std::string>& args) {
    std::string program = tui_program();
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    std::vector<char*> ptrs;
    for (auto& a : argv) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    std::fflush(stdout);
    if (program.find('/') != std::string::npos) ::execv(program.c_str(), ptrs.data());
    else ::execvp(program.c_str(), ptrs.data());
    int e = errno;
    return fail(ErrorChain("启动 TUI 失败（" + program + "）: " + os_error(e).outer()));
}

// Claims the socket path before anything of the daemon starts. When another daemon of this
// user, started at the same moment, already answers there, the word this process was
// started with is handed to that daemon (none: nothing is lost) and this process leaves.
// None = leave; otherwise the listener, or why there is none (the daemon runs on without).
std::optional<Result<UniqueFd>> claim_socket(const std::optional<std::string>& word) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto opened = open_listener(socket_path());
        if (!opened) return Result<UniqueFd>(fail(std::move(opened).error()));
        if (*opened) return Result<UniqueFd>(std::move(**opened));
        if (!word) break;
        if (send_action_word(*word)) return std::nullopt;
        // That daemon went away between the two connections: its socket is stale now.
    }
    log::info("quillwing::ipc", "已有常驻进程在此 socket 上应答，本进程退出", {{"path", display_path(socket_path())}});
    return std::nullopt;
}

Status become_daemon(const Config& config, const std::optional<std::string>& word, std::optional<Action> initial) {
    // Descriptors inherited from whoever started us must not reach our children (a popup's
    // stdin held open by a long-lived wl-copy, a terminal's pty, ...).
    mark_inherited_fds_cloexec();
    log::info(kTarget, "配置文件", {{"path", display_path(config_path())}});
    remove_stale_config_copies();
    // Without XDG_RUNTIME_DIR the socket lives in a directory of our own in the shared
    // temporary directory; a daemon that cannot have it would be deaf, and every later
    // action word would start another one.
    if (auto dir = prepare_runtime_dir(); !dir) return fail(std::move(dir).error());
    std::optional<Result<UniqueFd>> listener = claim_socket(word);
    if (!listener) return {};

    auto [tx, rx] = command_channel();
    auto state = make_engine_state(config);
    auto popup = std::make_shared<PopupHost>();
    if (initial) send_command(tx, std::move(*initial));

    std::unique_ptr<Runtime> runtime;
    try {
        // Two runtime threads: the daemon's tasks only wait (every blocking job has a thread of its
        // own), and each extra thread adds cross-thread wake-ups to a request's round trip (measured:
        // ping p50 130 us with four threads, 64 us with two).
        unsigned workers = 1;
        runtime = std::make_unique<Runtime>(workers);
    } catch (const std::system_error& e) {
        return fail(os_error(e.code().value()));
    }
    spawn_detached(
        runtime->executor(),
        [](CommandReceiver rx, CommandSender tx, std::shared_ptr<PopupHost> popup, std::shared_ptr<EngineState> state,
           Result<UniqueFd> listener, Runtime* rt) -> Task<void> {
            co_await run_engine(std::move(rx), std::move(tx), std::move(popup), std::move(state), std::move(listener));
            rt->stop();
        }(std::move(rx), std::move(tx), std::move(popup), std::move(state), std::move(*listener), runtime.get()),
        "engine");
    runtime->run();
    return {};
}

}  // namespace

Status cli_main(const std::vector<std::string>& args) {
    log::init(stdout);
    // Writes to a closed pipe or socket fail with EPIPE, which every writer handles.
    std::signal(SIGPIPE, SIG_IGN);

    auto loaded = load_config();
    Config config = loaded ? std::move(loaded).value() : default_config();
    apply_ui_language(config.ui.language);

    auto has = [&](std::string_view s) { return std::find(args.begin(), args.end(), s) != args.end(); };
    if (has("-h") || has("--help")) {
        print_usage();
        return {};
    }
    if (has("-V") || has("--version")) {
        std::cout << kVersionText << std::endl;
        return {};
    }
    if (!args.empty() && args[0] == "tui") return exec_tui(args);

    std::optional<Action> initial;
    std::optional<std::string> word;
    if (!args.empty()) {
        word = args[0];
        initial = parse_action(args[0]);
        if (!initial) {
            print_usage();
            return fail(localized_text("cli.unknown_command", {{"command", args[0]}}));
        }
        if (send_action_word(args[0])) return {};
    }
    if (auto fd = connect_own_socket(socket_path())) {
        fd->reset();
        std::cout << localized_text("cli.already_running") << std::endl;
        return {};
    }
    return become_daemon(config, word, std::move(initial));
}

}  // namespace qw
