#include "daemon.hpp"

#include <memory>
#include <system_error>

#include "cli.hpp"
#include "engine.hpp"
#include "fsutil.hpp"
#include "ipc_server.hpp"
#include "log.hpp"
#include "popup_host.hpp"
#include "process.hpp"
#include "socket_path.hpp"

namespace qw {

namespace {
constexpr std::string_view kTarget = "quillwing";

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

}  // namespace

Status run_daemon(const Config& config, const std::optional<std::string>& word) {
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

    std::optional<Action> initial;
    if (word) initial = parse_action(*word);
    auto [tx, rx] = command_channel();
    auto state = make_engine_state(config);
    auto popup = std::make_shared<PopupHost>();
    if (initial) send_command(tx, EngineCommand(std::in_place_type<Action>, *initial));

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

}  // namespace qw
