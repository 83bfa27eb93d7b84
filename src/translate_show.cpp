/*
 * Drives the popup through one translation or status message. Each entry point loads the
 * configuration afresh and writes the shared EngineState fields the popup reads before calling
 * popup_show. translate_and_show first shows a busy popup, awaits translate_text, then writes
 * either the translation or the error chain and shows the final status. If the configuration
 * cannot be read, show_status is used with default settings. Speech is spawned detached on the
 * coroutine's executor, so neither the popup nor the caller waits for the speech programs to end.
 */
#include "translate_show.hpp"

#include "config.hpp"
#include "favorites.hpp"
#include "i18n.hpp"
#include "log.hpp"
#include "popup_messages.hpp"
#include "translate.hpp"
#include "tts.hpp"

namespace qw {

namespace {

constexpr std::string_view kTarget = "quillwing::engine";

// Clears the result, the error flag and the favourite flag, so nothing from the previous
// translation is left in the view while the new one runs. The source text is the only value that
// does not come from the configuration.
void fill_view(EngineState& state, const Config& config, std::string source) {
    write_shared_string(state.source_text, std::move(source));
    write_shared_string(state.result_text, "");
    write_shared_string(state.source_lang, config.source_lang);
    write_shared_string(state.target_lang, config.target_lang);
    write_shared_string(state.provider_text, summarize_provider(config.providers));
    state.status_error.store(false);
    state.favorited.store(false);
}

// Plain functions: g++ 12 cannot keep braced lists alive across a coroutine's suspension.
std::string config_failed_status(const ErrorChain& e) {
    log::warn_failure(kTarget, "读取配置失败，无法翻译", e);
    return localized_text("status.config_read_failed", {{"error", e.display()}});
}
std::string done_status(const std::string& provider) { return localized_text("status.done_with", {{"provider", provider}}); }

}  // namespace

Task<void> auto_speak_task(std::string text, std::string lang) {
    (void)co_await speak_text(std::move(text), std::move(lang));
}

Task<void> speak_current_task(std::string text, std::string lang) {
    (void)co_await speak_text(std::move(text), std::move(lang));
}

// When loading fails, default_config still fills the language and provider lines. The popup is
// shown in its not-busy state with only the given status.
Task<void> show_status(EngineState& state, PopupHost& host, std::string status) {
    auto loaded = load_config();
    Config config = loaded ? std::move(loaded).value() : default_config();
    fill_view(state, config, "");
    co_await popup_show(state, host, false, std::move(status));
}

Task<void> translate_and_show(EngineState& state, PopupHost& host, std::string text) {
    auto loaded = load_config();
    if (!loaded) {
        co_await show_status(state, host, config_failed_status(loaded.error()));
        co_return;
    }
    Config config = std::move(loaded).value();
    fill_view(state, config, text);
    // The busy popup with an empty status comes first, so the user sees the source text while the
    // request is under way.
    co_await popup_show(state, host, true, "");

    auto translated = co_await translate_text(config, text);
    if (!translated) {
        // On failure the error chain goes into the result area, and status_error is set so that
        // speak_current will not read it aloud.
        write_shared_string(state.result_text, translated.error().display());
        state.status_error.store(true);
        co_await popup_show(state, host, false, localized_text("status.translate_failed"));
        co_return;
    }
    Translation t = std::move(translated).value();
    write_shared_string(state.result_text, t.text);
    write_shared_string(state.provider_text, t.provider);
    // The favourite mark is looked up by the pair of source text and translation, so the same
    // source with a different translation shows as not favourited.
    state.favorited.store(is_favorite(text, t.text));
    co_await popup_show(state, host, false, done_status(t.provider));
    // Speech is started only after the final status is shown. t.text can be moved here because
    // result_text already holds its own copy.
    if (state.auto_speak->load()) {
        auto ex = co_await asio::this_coro::executor;
        spawn_detached(ex, auto_speak_task(std::move(t.text), config.target_lang), "auto-speak");
    }
}

Task<void> speak_current(EngineState& state, PopupHost& host) {
    std::string result = read_shared_string(state.result_text);
    // The status_error check is needed because, after a failed translation, result_text holds the
    // error chain rather than a translation.
    if (!result.empty() && !state.status_error.load()) {
        std::string lang = read_shared_string(state.target_lang);
        auto ex = co_await asio::this_coro::executor;
        spawn_detached(ex, speak_current_task(std::move(result), std::move(lang)), "speak-current");
        popup_update_status(host, localized_text("status.speaking"));
    } else {
        popup_update_status(host, localized_text("status.no_result_speak"));
    }
}

}  // namespace qw
