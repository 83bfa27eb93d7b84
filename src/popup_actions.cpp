/*
 * Carries out each action word the popup reports, working on the engine's current result and
 * languages. Copy and replace share copy_result, which either puts the result on the clipboard or
 * tells the popup why not. Replace then sends a hide, waits briefly and pastes. Favorite toggles
 * the stored entry, and swap exchanges the language pair and translates again. Every outcome the
 * user sees goes back as an update through PopupHost, while the reply to the popup itself carries
 * nothing but ok.
 */
#include "popup_actions.hpp"

#include <chrono>

#include "clipboard.hpp"
#include "engine_requests.hpp"
#include "favorites.hpp"
#include "i18n.hpp"
#include "log.hpp"
#include "popup_messages.hpp"
#include "text.hpp"
#include "translate_show.hpp"

namespace qw {

namespace {

constexpr std::string_view kTarget = "quillwing::engine";
// This pause separates the hide message from the paste, so the popup, which reads its commands on
// its own thread, has time to go away first.
constexpr std::chrono::milliseconds kPasteDelay{150};

// A result held while status_error is set does not count as usable, just like an empty result.
bool nothing_to_use(const EngineState& state) {
    return read_shared_string(state.result_text).empty() || state.status_error.load();
}

// Puts the current result on the clipboard, or tells the popup why not; true when copied.
Task<bool> copy_result(EngineState& state, PopupHost& host, std::string_view nothing_key) {
    // nothing_key lets copy and replace each tell the user, in their own words, why there was
    // nothing to use.
    if (nothing_to_use(state)) {
        popup_update_status(host, localized_text(nothing_key));
        co_return false;
    }
    std::string result = read_shared_string(state.result_text);
    Status copied = co_await copy_with_wl_copy(std::move(result));
    if (!copied) {
        log::warn_failure(kTarget, "复制译文失败", copied.error());
        popup_update_failure(host, localized_text("status.copy_failed", {{"error", copied.error().display()}}));
        co_return false;
    }
    // The suppress deadline moves 1500 ms ahead only after a copy succeeds.
    deadline_after_ms(*state.suppress_until_ms, 1500);
    co_return true;
}

Task<void> copy_action(EngineState& state, PopupHost& host) {
    // Failures are already reported inside copy_result, so only a success needs a status here.
    bool copied = co_await copy_result(state, host, "status.no_result_copy");
    if (copied) popup_update_status(host, localized_text("status.copied"));
}

// The popup has already hidden itself when it reports a replace.
Task<void> replace_action(EngineState& state, PopupHost& host) {
    bool copied = co_await copy_result(state, host, "status.no_result_replace");
    if (!copied) co_return;
    // At this point the result is already on the clipboard, so without wtype the user only has to
    // paste it by hand.
    if (!wtype_on_path()) {
        log::warn(kTarget, "wtype 不可用：译文已复制，请手动 Ctrl+V");
        popup_update_status(host, localized_text("status.replace_manual"));
        // The popup is hidden and nothing will report a close for it: left set, the flag
        // would keep the selection gate from translating until some later hide.
        state.popup_visible->store(false);
        co_return;
    }
    // The popup has hidden itself already; this call mainly clears popup_visible and sets the 600
    // ms suppress deadline.
    popup_hide(state, host);
    co_await sleep_for(kPasteDelay);
    Status pasted = co_await paste_with_wtype();
    // A failed paste is only logged, since the clipboard still holds the result.
    if (!pasted) log::warn(kTarget, "wtype 执行失败：译文已复制到剪贴板，请手动 Ctrl+V");
}

void favorite_action(EngineState& state, PopupHost& host) {
    std::string result = read_shared_string(state.result_text);
    if (result.empty() || state.status_error.load()) {
        popup_update_status(host, localized_text("status.no_result_favorite"));
        return;
    }
    std::string source = read_shared_string(state.source_text);
    // The earlier state is read before toggling so that a failed write can still show the flip.
    // For example, was_saved false plus a failed toggle gives now = true.
    bool was_saved = is_favorite(source, result);
    Favorite entry = new_favorite(source, result, read_shared_string(state.source_lang),
                                  read_shared_string(state.target_lang));
    // A file that cannot be written still shows the state the user asked for.
    bool now = toggle_favorite(entry).value_or(!was_saved);
    state.favorited.store(now);
    // The favorited flag, status and label go together in one update, so the popup never shows
    // them out of step.
    Json fields = Json::object();
    fields["favorited"] = now;
    fields["status_text"] = localized_text(now ? "status.favorited" : "status.unfavorited");
    fields["favorite_label"] = localized_text(now ? "popup.favorited" : "popup.favorite");
    popup_update(host, fields);
}

Task<void> swap_action(EngineState& state, PopupHost& host) {
    std::string text = read_shared_string(state.source_text);
    Result<LanguagePair> swapped = swap_languages(text);
    // On failure the stored languages stay as they were and the error is shown as a failure
    // status.
    if (!swapped) {
        popup_update_failure(host, swapped.error().display());
        co_return;
    }
    write_shared_string(state.source_lang, swapped->source_lang);
    write_shared_string(state.target_lang, swapped->target_lang);
    // The swapped pair is stored even for blank text, so the next translation uses it.
    if (trim_unicode_whitespace(text).empty()) {
        popup_update_status(host, localized_text("status.no_source"));
        co_return;
    }
    co_await translate_and_show(state, host, std::move(text));
}

}  // namespace

Task<RequestResult> run_popup_action(std::string action, EngineState& state, PopupHost& host) {
    log::debug(kTarget, "弹窗动作", {{"action", action}});
    // A close only hides the popup and reports nothing to the user.
    if (action == "close") {
        popup_hide(state, host);
    } else if (action == "copy") {
        co_await copy_action(state, host);
    } else if (action == "replace") {
        co_await replace_action(state, host);
    } else if (action == "speak") {
        co_await speak_current(state, host);
    } else if (action == "favorite") {
        favorite_action(state, host);
    } else if (action == "swap") {
        co_await swap_action(state, host);
    } else {
        // An unknown word changes no state and gets an error reply.
        co_return RequestResult::err("未知的弹窗动作: " + action);
    }
    // The reply is ok for all six words, even when the action told the popup it failed.
    co_return RequestResult::ok({{"ok", true}});
}

}  // namespace qw
