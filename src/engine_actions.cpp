#include "engine_actions.hpp"

#include <cstdlib>
#include <thread>

#include "i18n.hpp"
#include "log.hpp"
#include "ocr.hpp"
#include "popup_messages.hpp"
#include "selection.hpp"
#include "terminal.hpp"
#include "text.hpp"
#include "translate_show.hpp"

namespace qw {

namespace {
constexpr std::string_view kTarget = "quillwing::engine";

// The result slot between one blocking job and the task that waits for it with a limit: the
// first of the job and the timer completes the waiter; a late job finds it done and drops its
// value without touching the runtime.
template <class R>
struct BoundedSlot {
    std::mutex m;
    bool done = false;
    std::unique_ptr<detail::Waiter<std::optional<R>>> waiter;

    void complete(std::optional<R> v) {
        std::unique_ptr<detail::Waiter<std::optional<R>>> w;
        {
            std::lock_guard lock(m);
            if (done) return;
            done = true;
            w = std::move(waiter);
        }
        w->complete(std::move(v));
    }
};

// Runs `fn` on a thread of its own and waits for it at most `limit`; none when the limit ran
// out first or no thread could be started. (A plain function: g++ 12 destroys lambda
// temporaries inside a co_await expression twice.)
template <class F, class R = std::invoke_result_t<F&>>
Task<std::optional<R>> run_blocking_for(F fn, std::chrono::steady_clock::duration limit) {
    auto initiation = [](auto handler, F f, std::chrono::steady_clock::duration limit) {
        auto ex = asio::get_associated_executor(handler);
        auto slot = std::make_shared<BoundedSlot<R>>();
        slot->waiter = detail::make_waiter<std::optional<R>>(std::move(handler));
        try {
            std::thread([slot, f = std::move(f)]() mutable { slot->complete(f()); }).detach();
        } catch (...) {
            slot->complete(std::nullopt);
            return;
        }
        auto timer = std::make_shared<asio::steady_timer>(ex, limit);
        timer->async_wait([slot, timer](const asio::error_code&) { slot->complete(std::nullopt); });
    };
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<R>)>(initiation, asio::use_awaitable,
                                                                                       std::move(fn), limit);
}

Task<void> selection_action(EngineState& state, PopupHost& host) {
    if (auto kept = read_shared_opt_string(*state.latest_selection); kept && !trim_unicode_whitespace(*kept).empty()) {
        co_await translate_and_show(state, host, std::move(*kept));
        co_return;
    }
    auto text = co_await read_selection();
    if (text) co_await translate_and_show(state, host, std::move(text).value());
    else co_await show_status(state, host, localized_text("status.no_selection"));
}

// Plain functions: g++ 12 cannot keep braced lists alive across a coroutine's suspension.
// The status to show when the terminal UI could not be opened; none when it was.
std::optional<std::string> open_tui(EngineState& state, asio::any_io_executor ex, bool settings) {
    Status r = launch_tui(state, std::move(ex), settings, !settings);
    if (r) return std::nullopt;
    log::warn_failure(kTarget, "启动终端界面失败", r.error());
    return localized_text("status.launch_failed", {{"error", r.error().display()}});
}

}  // namespace

Task<Result<std::string>> read_selection(std::chrono::milliseconds limit) {
    if (!std::getenv("WAYLAND_DISPLAY")) co_return fail("当前会话不是 Wayland，X11 取词尚未实现");
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < 2; ++i) {
        bool primary = i == 0;
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) co_return fail("读取选中文本超时");
        auto job = [primary] { return read_wayland_selection(primary); };
        auto r = co_await run_blocking_for(std::move(job), left);
        if (!r) co_return fail("读取选中文本超时");
        if (*r) {
            std::string_view trimmed = trim_unicode_whitespace(r->value());
            if (!trimmed.empty()) co_return std::string(trimmed);
        }
    }
    co_return fail("没有读到选中文本（PRIMARY/剪贴板均为空）");
}

Task<void> run_action(Action action, std::shared_ptr<PopupHost> popup, std::shared_ptr<EngineState> state) {
    EngineState& s = *state;
    PopupHost& host = *popup;
    if (std::holds_alternative<action::Input>(action) || std::holds_alternative<action::OpenSettings>(action)) {
        auto ex = co_await asio::this_coro::executor;
        auto failed = open_tui(s, ex, std::holds_alternative<action::OpenSettings>(action));
        if (failed) co_await show_status(s, host, std::move(*failed));
    } else if (std::holds_alternative<action::Selection>(action)) {
        co_await selection_action(s, host);
    } else if (auto* a = std::get_if<action::AutoSelection>(&action)) {
        co_await translate_and_show(s, host, std::move(a->text));
    } else if (std::holds_alternative<action::Ocr>(action)) {
        co_await ocr_translate(s, host);
    } else if (auto* t = std::get_if<action::TranslateText>(&action)) {
        if (trim_unicode_whitespace(t->text).empty()) co_await show_status(s, host, localized_text("status.input_empty"));
        else co_await translate_and_show(s, host, std::move(t->text));
    } else if (std::holds_alternative<action::Speak>(action)) {
        co_await speak_current(s, host);
    } else if (auto* st = std::get_if<action::Status>(&action)) {
        write_shared_string(s.status_text, st->text);
        if (s.popup_visible->load()) popup_update_status(host, st->text);
    } else if (auto* h = std::get_if<action::HotkeySummary>(&action)) {
        std::lock_guard lock(s.bound_shortcuts.m);
        s.bound_shortcuts.value = std::move(h->shortcuts);
    } else if (std::holds_alternative<action::Quit>(action)) {
        auto ex = co_await asio::this_coro::executor;
        schedule_exit(ex);
    }
}

}  // namespace qw
