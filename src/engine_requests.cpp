/*
 * Turns each decoded socket command into a reply. handle_request visits the command's variant and
 * dispatches it to one Handler overload, which reads the configuration, the shared EngineState or
 * the favorites file and builds the reply's JSON data. Configuration changes go through
 * update_config and swap_languages, and both hold CONFIG_LOCK from the load to the save, so two
 * requests cannot lose each other's change. Handlers write the state's shared strings and atomics
 * directly, so the popup and later requests see the new values. Speech is spawned detached, so its
 * reply goes out without waiting for the speech.
 */
#include "engine_requests.hpp"

#include "clipboard.hpp"
#include "favorites.hpp"
#include "i18n.hpp"
#include "lang.hpp"
#include "log.hpp"
#include "popup_actions.hpp"
#include "process.hpp"
#include "text.hpp"
#include "translate.hpp"
#include "tts.hpp"

namespace qw {

std::mutex CONFIG_LOCK;

namespace {

constexpr std::string_view kTarget = "quillwing::engine";

// The error reply carries the whole chain joined by ": ", not just the outer text.
RequestResult error_chain(const ErrorChain& e) { return RequestResult::err(e.display()); }

bool blank(std::string_view s) { return trim_unicode_whitespace(s).empty(); }

// Speaks in the background; the request has already been answered.
Task<void> speak_request_task(std::string text, std::string lang) {
    // A failed speech is dropped here, since no reply waits for it any more.
    Status ignored = co_await speak_text(std::move(text), std::move(lang));
    (void)ignored;
}

using C = IpcCommand;

// Each overload is a member coroutine reached through `this`, so the Handler must outlive the task
// it returns, which handle_request's frame ensures; the shared pointers keep the popup host and
// state alive across every await.
struct Handler {
    std::shared_ptr<PopupHost> popup;
    std::shared_ptr<EngineState> state;

    Task<RequestResult> operator()(C::State) {
        auto config = load_config();
        if (!config) co_return error_chain(config.error());
        std::vector<BoundShortcut> shortcuts;
        {
            // Copied under the lock so that the summary is built without holding it.
            std::lock_guard lock(state->bound_shortcuts.m);
            shortcuts = state->bound_shortcuts.value;
        }
        Json data = Json::object();
        data["provider_summary"] = summarize_provider(config->providers);
        data["source_lang"] = config->source_lang;
        data["target_lang"] = config->target_lang;
        // These two come from the session flags, not the file; SetBehavior keeps them equal to the
        // file once a save succeeds.
        data["auto_speak"] = state->auto_speak->load();
        data["auto_selection"] = state->auto_selection->load();
        data["launch_mode"] = config->tui.launch_mode;
        data["hotkey_summary"] = hotkey_summary(shortcuts);
        data["status"] = read_shared_string(state->status_text);
        data["status_error"] = state->status_error.load();
        data["ui_language"] = *current_locale();
        data["ui_language_setting"] = config->ui.language;
        co_return RequestResult::ok(std::move(data));
    }

    // Request languages override only this translation's copy of the configuration; nothing is
    // saved.
    Task<RequestResult> operator()(C::Translate t) {
        if (blank(t.text)) co_return RequestResult::err(localized_text("status.input_empty"));
        auto loaded = load_config();
        if (!loaded) co_return error_chain(loaded.error());
        Config config = std::move(loaded).value();
        if (t.source_lang) config.source_lang = *t.source_lang;
        if (t.target_lang) config.target_lang = *t.target_lang;
        // Copied out because config is moved into translate_text on the next line.
        std::string source_lang = config.source_lang, target_lang = config.target_lang;
        Result<Translation> done = co_await translate_text(std::move(config), t.text);
        if (!done) co_return error_chain(done.error());
        // The state is written only after a success, so a failed translation leaves the previous
        // result and flags in place; favorited is looked up in the file for this exact source and
        // result pair.
        bool favorited = is_favorite(t.text, done->text);
        write_shared_string(state->source_text, t.text);
        write_shared_string(state->result_text, done->text);
        write_shared_string(state->source_lang, source_lang);
        write_shared_string(state->target_lang, target_lang);
        write_shared_string(state->provider_text, done->provider);
        state->status_error.store(false);
        state->favorited.store(favorited);
        Json data = Json::object();
        data["text"] = done->text;
        data["provider"] = done->provider;
        data["source_lang"] = source_lang;
        data["target_lang"] = target_lang;
        data["favorited"] = favorited;
        co_return RequestResult::ok(std::move(data));
    }

    Task<RequestResult> operator()(C::SelectionText) {
        // An empty text when no selection has been kept.
        co_return RequestResult::ok({{"text", read_shared_opt_string(*state->latest_selection).value_or("")}});
    }

    Task<RequestResult> operator()(C::Speak s) {
        std::string text;
        // Explicit non-blank text wins; otherwise the last result is spoken, and that is refused
        // when it is empty or the last status was an error.
        if (s.text && !blank(*s.text)) {
            text = std::move(*s.text);
        } else {
            text = read_shared_string(state->result_text);
            if (text.empty() || state->status_error.load())
                co_return RequestResult::err(localized_text("status.no_result_speak"));
        }
        std::string lang;
        if (s.lang) {
            lang = std::move(*s.lang);
        } else {
            auto config = load_config();
            // A failed load falls back to "en" rather than failing the request.
            lang = config ? config->target_lang : "en";
        }
        spawn_detached(co_await asio::this_coro::executor, speak_request_task(std::move(text), std::move(lang)),
                       "speak-request");
        co_return RequestResult::ok({{"spoken", true}});
    }

    Task<RequestResult> operator()(C::Copy c) {
        Status copied = co_await copy_with_wl_copy(std::move(c.text));
        if (!copied) co_return error_chain(copied.error());
        // Only a successful copy moves suppress_until_ms to a deadline 1500 ms ahead.
        deadline_after_ms(*state->suppress_until_ms, 1500);
        co_return RequestResult::ok({{"copied", true}});
    }

    Task<RequestResult> operator()(C::SetBehavior b) {
        // The flags change only once they are saved: an answer that says "not saved" leaves
        // the session as it was. Stored under the lock, so memory and file agree on the last
        // of two concurrent changes.
        Status saved = update_config(
            [&](Config& c) {
                if (b.auto_speak) c.behavior.auto_speak = *b.auto_speak;
                if (b.auto_selection) c.behavior.auto_selection = *b.auto_selection;
            },
            [&] {
                if (b.auto_speak) state->auto_speak->store(*b.auto_speak);
                if (b.auto_selection) state->auto_selection->store(*b.auto_selection);
            });
        if (!saved) co_return error_chain(saved.error());
        // Read back from the atomics, so a flag the request left out is reported with its current
        // value.
        co_return RequestResult::ok({{"auto_speak", state->auto_speak->load()},
                                     {"auto_selection", state->auto_selection->load()}});
    }

    Task<RequestResult> operator()(C::SetLaunchMode m) {
        // Only these two modes are accepted, and they are checked before the lock is taken.
        if (m.mode != "window" && m.mode != "resident") co_return RequestResult::err(localized_text("error.launch_mode"));
        Status saved = update_config([&](Config& c) { c.tui.launch_mode = m.mode; });
        if (!saved) co_return error_chain(saved.error());
        co_return RequestResult::ok({{"launch_mode", m.mode}});
    }

    Task<RequestResult> operator()(C::SetUiLanguage l) {
        if (!is_valid_ui_language(l.language))
            co_return RequestResult::err("unsupported interface language: " + l.language);
        Status saved = update_config([&](Config& c) { c.ui.language = l.language; });
        if (!saved) co_return error_chain(saved.error());
        // The status is reset to the ready text in the newly applied language, with its error flag
        // cleared.
        std::string_view locale = apply_ui_language(l.language);
        write_shared_string(state->status_text, localized_text("status.ready"));
        state->status_error.store(false);
        co_return RequestResult::ok({{"ui_language", std::string(locale)}, {"ui_language_setting", l.language}});
    }

    Task<RequestResult> operator()(C::SetLangs l) {
        // Only the target may not be "auto"; an "auto" source is stored as given.
        if (l.target_lang && *l.target_lang == "auto") co_return RequestResult::err(localized_text("error.target_auto"));
        Status saved = update_config([&](Config& c) {
            if (l.source_lang) c.source_lang = *l.source_lang;
            if (l.target_lang) c.target_lang = *l.target_lang;
        });
        if (!saved) co_return error_chain(saved.error());
        // Reloaded after the save so that the reply shows what the file holds; the lock is already
        // released, so another change may have landed in between.
        auto config = load_config();
        if (!config) co_return error_chain(config.error());
        co_return RequestResult::ok({{"source_lang", config->source_lang}, {"target_lang", config->target_lang}});
    }

    Task<RequestResult> operator()(C::SwapLangs s) {
        // The text is used only to resolve an "auto" source; without one in the request, the last
        // translated source is used.
        std::string text = s.source_text ? std::move(*s.source_text) : read_shared_string(state->source_text);
        auto swapped = swap_languages(text);
        if (!swapped) co_return error_chain(swapped.error());
        co_return RequestResult::ok({{"source_lang", swapped->source_lang}, {"target_lang", swapped->target_lang}});
    }

    Task<RequestResult> operator()(C::OpenConfig) {
        SpawnOptions options;
        options.argv = {"xdg-open", config_path().string()};
        // The reply does not depend on whether the opener started; a started child is detached and
        // never waited for.
        if (auto child = spawn(options)) child->detach();
        co_return RequestResult::ok({{"opened", true}});
    }

    Task<RequestResult> operator()(C::Favorite f) {
        // Missing languages are stored as empty strings.
        Favorite entry = new_favorite(f.source, f.target, f.source_lang.value_or(""), f.target_lang.value_or(""));
        Result<bool> now = toggle_favorite(entry);
        if (!now) co_return error_chain(now.error());
        // The session flag changes only when the toggled pair is the one currently shown.
        if (read_shared_string(state->source_text) == f.source && read_shared_string(state->result_text) == f.target)
            state->favorited.store(*now);
        co_return RequestResult::ok({{"favorited", *now}});
    }

    Task<RequestResult> operator()(C::PopupAction a) {
        co_return co_await run_popup_action(std::move(a.action), *state, *popup);
    }

    Task<RequestResult> operator()(C::Favorites) {
        Json items = Json::array();
        // Lines that do not decode are skipped, and an unreadable file gives an empty list.
        for (const Favorite& f : load_favorites())
            items.push_back({{"source", f.source},
                             {"target", f.target},
                             {"source_lang", f.source_lang},
                             {"target_lang", f.target_lang},
                             {"created_at", f.created_at}});
        co_return RequestResult::ok({{"items", std::move(items)}});
    }

    Task<RequestResult> operator()(C::Ping) { co_return RequestResult::ok({{"pong", true}}); }

    Task<RequestResult> operator()(C::Quit) {
        // The exit is only scheduled, so this reply can still be sent.
        schedule_exit(co_await asio::this_coro::executor);
        co_return RequestResult::ok({{"quitting", true}});
    }
};

}  // namespace

Status update_config(const std::function<void(Config&)>& change, const std::function<void()>& after_save) {
    std::lock_guard lock(CONFIG_LOCK);
    auto config = load_config();
    if (!config) {
        log::warn(kTarget, "读取配置失败，本次修改未保存", {{"error", config.error().outer()}});
        return fail(std::move(config).error().context("读取配置失败，本次修改未保存"));
    }
    // change runs on a freshly loaded copy, so fields it leaves alone keep what the file held
    // under the lock, not what an earlier read saw.
    change(*config);
    if (Status saved = save_config(*config); !saved) {
        log::warn(kTarget, "保存配置失败", {{"error", saved.error().outer()}});
        return fail(std::move(saved).error().context("保存配置失败"));
    }
    log::debug(kTarget, "配置已保存", {{"providers", std::to_string(config->providers.size())}});
    // Runs only after a successful save and still under the lock, so in-memory flags change in the
    // same order as the file writes.
    if (after_save) after_save();
    return {};
}

Result<LanguagePair> swap_languages(std::string_view text) {
    std::lock_guard lock(CONFIG_LOCK);
    auto loaded = load_config();
    if (!loaded) return fail(std::move(loaded).error());
    Config config = std::move(loaded).value();
    std::string target = config.target_lang;
    if (target == "auto") return fail(localized_text("error.target_auto"));
    std::string source = config.source_lang;
    if (source == "auto") {
        auto detected = detect_text_language(text);
        // A failed detection falls back to "en".
        source = detected ? std::string(*detected) : "en";
    }
    // Example: source "auto", target "zh-CN", text detected as "zh-CN": the source equals the
    // target and becomes "en", so the saved and returned pair is source "zh-CN", target "en".
    if (source == target) source = target.starts_with("zh") ? "en" : "zh-CN";
    config.source_lang = target;
    config.target_lang = source;
    if (Status saved = save_config(config); !saved) return fail(std::move(saved).error());
    return LanguagePair{std::move(target), std::move(source)};
}

// The three known ids get localised names; any other id is shown as it stands. An empty list gives
// an empty string.
std::string hotkey_summary(const std::vector<BoundShortcut>& shortcuts) {
    std::string out;
    bool first = true;
    for (const BoundShortcut& s : shortcuts) {
        std::string name;
        if (s.id == "translate-selection") name = localized_text("hotkey.selection");
        else if (s.id == "translate-input") name = localized_text("hotkey.input");
        else if (s.id == "ocr-translate") name = localized_text("hotkey.ocr");
        else name = s.id;
        // The separator goes only between entries, never before the first.
        if (!first) out += "      ";
        first = false;
        out += localized_text("hotkey.summary", {{"name", name}, {"trigger", s.trigger}});
    }
    return out;
}

Task<RequestResult> handle_request(IpcCommand command, std::shared_ptr<PopupHost> popup,
                                   std::shared_ptr<EngineState> state) {
    Handler handler{std::move(popup), std::move(state)};
    // The command's variant is moved into the visitor, and the returned task is awaited while
    // handler still lives in this frame.
    co_return co_await std::visit([&](auto c) { return handler(std::move(c)); }, std::move(command.command));
}

}  // namespace qw
