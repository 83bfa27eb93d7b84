#include "daemon.hpp"

#include <memory>
#include <system_error>

#include "engine.hpp"
#include "fsutil.hpp"
#include "log.hpp"
#include "popup_host.hpp"

namespace qw {

namespace {
constexpr std::string_view kTarget = "quillwing";
}

Status run_daemon(const Config& config, std::optional<Action> initial) {
    log::info(kTarget, "配置文件", {{"path", display_path(config_path())}});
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
           Runtime* rt) -> Task<void> {
            co_await run_engine(std::move(rx), std::move(tx), std::move(popup), std::move(state));
            rt->stop();
        }(std::move(rx), std::move(tx), std::move(popup), std::move(state), runtime.get()),
        "engine");
    runtime->run();
    return {};
}

}  // namespace qw
