/*
 * Builds the daemon's shared EngineState from the configuration and runs the engine loop. The loop
 * ensures the config file exists, starts two detached OS threads that watch the selection and gate
 * its events into the command queue, and spawns the shortcut and socket-server tasks. It then
 * takes commands off the queue and runs each one in a detached task of its own. The file also
 * holds the locked-string helpers, the saturating millisecond deadlines and the delayed process
 * exit.
 */
#include "engine.hpp"

#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>
#include <unistd.h>

#include "config.hpp"
#include "engine_actions.hpp"
#include "engine_requests.hpp"
#include "hotkeys.hpp"
#include "ipc_server.hpp"
#include "log.hpp"
#include "popup_host.hpp"
#include "selection_watch.hpp"

namespace qw {

namespace {
constexpr std::string_view kTarget = "quillwing::engine";

// Plain OS thread with a name; a thread that cannot be started is dropped silently.
template <class F>
void start_named_thread(const char* name, F f) {
    try {
        std::thread t(std::move(f));
        // The name is set only after the thread has started. "selection-watch" is 15 characters,
        // which fits Linux's 16-byte limit including the terminator.
        pthread_setname_np(t.native_handle(), name);
        t.detach();
    } catch (...) {
    }
}
}  // namespace

std::shared_ptr<EngineState> make_engine_state(const Config& config) {
    auto s = std::make_shared<EngineState>();
    // Only these configured values are copied; every other member keeps its default.
    s->auto_speak->store(config.behavior.auto_speak);
    s->auto_selection->store(config.behavior.auto_selection);
    s->source_lang.value = config.source_lang;
    s->target_lang.value = config.target_lang;
    s->provider_text.value = summarize_provider(config.providers);
    return s;
}

std::string read_shared_string(const Locked<std::string>& s) {
    std::lock_guard l(s.m);
    return s.value;
}

std::optional<std::string> read_shared_opt_string(const Locked<std::optional<std::string>>& s) {
    std::lock_guard l(s.m);
    return s.value;
}

void write_shared_string(Locked<std::string>& s, std::string value) {
    std::string old;
    {
        std::lock_guard l(s.m);
        // exchange hands back the old text so that its memory is released after the lock is
        // dropped, keeping the critical section to a swap.
        old = std::exchange(s.value, std::move(value));
    }
    // `old` is freed outside the lock.
}

uint64_t unix_now_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A clock before the epoch gives a negative count, which is clamped to 0.
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint64_t deadline_value_after_ms(int64_t now_ms, uint64_t delta_ms) {
    uint64_t now = now_ms < 0 ? 0 : static_cast<uint64_t>(now_ms);
    // The check avoids wrapping: with now 1000 and delta at the maximum, the result is the maximum
    // rather than 999.
    if (now > std::numeric_limits<uint64_t>::max() - delta_ms) return std::numeric_limits<uint64_t>::max();
    return now + delta_ms;
}

void deadline_after_ms(std::atomic<uint64_t>& deadline, uint64_t delta_ms) {
    deadline.store(deadline_value_after_ms(static_cast<int64_t>(unix_now_ms()), delta_ms));
}

void schedule_exit(asio::any_io_executor ex) {
    spawn_detached(
        ex,
        []() -> Task<void> {
            // The delay gives pending work, such as replies, time to go out. _exit skips
            // destructors and stdio flushing, so the logs and streams are flushed by hand first.
            co_await sleep_for(std::chrono::milliseconds(200));
            log::flush();
            std::fflush(stdout);
            std::fflush(stderr);
            ::_exit(0);
        }(),
        "delayed-exit");
}

Task<void> command_task(EngineCommand cmd, std::shared_ptr<PopupHost> popup, std::shared_ptr<EngineState> state) {
    if (auto* a = std::get_if<Action>(&cmd)) {
        co_await run_action(std::move(*a), std::move(popup), std::move(state));
    } else {
        // The variant has only two alternatives, so this branch always holds an IpcRequest.
        auto& req = std::get<IpcRequest>(cmd);
        RequestResult result = co_await handle_request(std::move(req.command), std::move(popup), std::move(state));
        // A client that disconnected meanwhile simply never sees it.
        req.reply.send(std::move(result));
    }
}

namespace {
Task<void> hotkeys_task(CommandSender tx) {
    Status r = co_await run_global_shortcuts(std::move(tx));
    if (!r) log::warn(kTarget, "全局快捷键注册失败", {{"error", r.error().outer()}});
}
}  // namespace

Task<void> run_engine(CommandReceiver rx, CommandSender tx, std::shared_ptr<PopupHost> popup,
                      std::shared_ptr<EngineState> state, Result<UniqueFd> listener) {
    if (auto r = ensure_config_file(); !r) log::error(kTarget, "初始化配置失败", {{"error", r.error().outer()}});

    auto [events_tx, events_rx] = SelectionEvents::make();
    start_named_thread("selection-watch", [events = std::move(events_tx), latest = state->latest_selection]() mutable {
        run_selection_watch(std::move(events), std::move(latest));
    });
    // The gate thread gets its own sender and the shared state pointer, which keep the queue and
    // the flags alive for as long as it runs.
    start_named_thread("selection-gate", [events = std::move(events_rx), tx, s = state]() mutable {
        run_selection_gate(std::move(events), std::move(tx), s->auto_selection, s->latest_selection, s->popup_visible,
                           s->suppress_until_ms);
    });

    auto ex = co_await asio::this_coro::executor;
    spawn_detached(ex, hotkeys_task(tx), "hotkeys");
    spawn_detached(ex, ipc_server_task(tx, std::move(listener)), "ipc-server");

    for (;;) {
        std::optional<EngineCommand> cmd = co_await rx.receive();
        if (!cmd) co_return;
        // Each command gets its own copies of the popup and state pointers and runs concurrently,
        // so a slow command never holds up the queue.
        spawn_detached(ex, command_task(std::move(*cmd), popup, state), "command");
    }
}

}  // namespace qw
