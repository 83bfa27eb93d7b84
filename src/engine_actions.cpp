#include "engine_actions.hpp"

#include "cli.hpp"
#include "log.hpp"

namespace qw {

namespace {
constexpr std::string_view kTarget = "quillwing::engine";
}

Task<void> run_action(Action action, std::shared_ptr<PopupHost>, std::shared_ptr<EngineState> state) {
    if (std::holds_alternative<action::Quit>(action)) {
        schedule_exit(co_await asio::this_coro::executor);
    } else if (auto* s = std::get_if<action::Status>(&action)) {
        write_shared_string(state->status_text, s->text);
    } else if (auto* h = std::get_if<action::HotkeySummary>(&action)) {
        std::lock_guard lock(state->bound_shortcuts.m);
        state->bound_shortcuts.value = h->shortcuts;
    } else {
        log::debug(kTarget, "动作尚不可用", {{"action", action_debug_text(action)}});
    }
    co_return;
}

}  // namespace qw
