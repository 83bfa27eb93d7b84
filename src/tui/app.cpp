/*
 * Keeps the terminal UI's App state in step with the daemon. Keys and pastes either edit the input
 * area or send commands through request_tx, and each send records its id and RequestKind in
 * app.pending. drain_replies polls reply_rx without blocking, matches each reply to its pending
 * entry and passes it to apply_reply, which updates fields and the status line. start_translate
 * sets busy so that only one translation is in flight; busy is cleared by the Translate reply or
 * by a failed send. send_initial_requests asks for the state and, optionally, the selection, which
 * may start a translation.
 */
#include "tui/app.hpp"

#include <algorithm>
#include <chrono>

#include "i18n.hpp"
#include "text.hpp"
#include "tui/heap.hpp"
#include "tui/settings.hpp"

namespace qw::tui {
namespace {

constexpr Color kInputText = Color::rgb(230, 233, 239);

// True for an empty text and for one made only of Unicode White_Space.
bool blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// Inserts text at the cursor, a line break before every piece after the first "\n".
void insert_lines(TextArea& area, std::string_view text) {
    // For the pieces "a" and "b" this inserts a, a line break, then b. Because there is no break
    // before the first piece, inserted text joins the line at the cursor.
    bool first = true;
    for_each_line(text, [&](std::string_view line) {
        if (!first) area.insert_newline();
        first = false;
        area.insert_str(line);
    });
}

// Returns null for non-object data or a missing member, so callers can check the type without
// risking an exception.
const Json* member(const Json& data, const char* name) {
    if (!data.is_object()) return nullptr;
    auto it = data.find(name);
    return it == data.end() ? nullptr : &*it;
}

// An empty string leaves the field as it was, so a reply cannot blank a language or mode.
void take_if_nonempty(const Json& data, const char* name, std::string& field) {
    if (std::string v = json_str_field(data, name); !v.empty()) field = std::move(v);
}

// A missing or non-boolean member leaves the field unchanged.
void take_if_bool(const Json& data, const char* name, bool& field) {
    if (const Json* v = member(data, name); v && v->is_boolean()) field = v->get<bool>();
}

// A valid interface-language setting in the reply is stored and its locale applied at once
// (the daemon's resolved locale when it names one); true when it was.
bool take_ui_language(App& app, const Json& data) {
    // An empty or invalid setting changes nothing, not even the placeholder.
    std::string setting = json_str_field(data, "ui_language_setting");
    if (setting.empty() || !is_valid_ui_language(setting)) return false;
    std::string locale = json_str_field(data, "ui_language");
    app.ui_language_setting = setting;
    apply_ui_language(locale.empty() ? setting : locale);
    // The placeholder was localized when the area was built, so it has to be rebuilt for the new
    // locale.
    app.input_area.set_placeholder(placeholder_text());
    return true;
}

void apply_state(App& app, const Json& data) {
    // These five strings are overwritten even when absent, unlike the flags below, which keep
    // their values.
    app.provider_summary = json_str_field(data, "provider_summary");
    app.source_lang = json_str_field(data, "source_lang");
    app.target_lang = json_str_field(data, "target_lang");
    app.launch_mode = json_str_field(data, "launch_mode");
    app.hotkey_summary = json_str_field(data, "hotkey_summary");
    take_if_bool(data, "auto_speak", app.auto_speak);
    take_if_bool(data, "auto_selection", app.auto_selection);
    take_if_bool(data, "status_error", app.status_error);
    take_ui_language(app, data);
    // A status from the daemon wins. Otherwise the current status is kept, and only an empty
    // status becomes the localized ready text.
    if (std::string status = json_str_field(data, "status"); !status.empty()) app.status = std::move(status);
    else if (app.status.empty()) app.status = localized_text("status.ready");
}

void apply_selection(App& app, const Json& data) {
    std::string text = json_str_field(data, "text");
    if (blank(text)) return;
    // A fresh area replaces the input rather than adding to it. start_translate returns at once if
    // a translation is already running.
    TextArea area = new_input_area();
    insert_lines(area, text);
    app.input_area = std::move(area);
    start_translate(app);
}

// Ctrl with a character on the translate page.
void control_key(App& app, char32_t ch) {
    switch (ch) {
        case U'y':
            if (app.result.empty()) return set_error_status(app, localized_text("status.no_result_copy"));
            send_request(app, "copy", Json{{"text", app.result.str()}}, RequestKind::Copy);
            return;
        case U'r':
            if (app.result.empty()) return set_error_status(app, localized_text("status.no_result_speak"));
            send_request(app, "speak", Json{{"text", app.result.str()}, {"lang", app.target_lang}}, RequestKind::Speak);
            set_status(app, localized_text("status.speaking"));
            return;
        case U'd': {
            if (app.result.empty()) return set_error_status(app, localized_text("status.no_result_favorite"));
            // last_source is the text last sent for translation, so the saved pair matches the
            // shown result even if the input was edited since.
            std::string source = app.last_source.empty() ? input_text(app) : app.last_source;
            send_request(app, "favorite",
                         Json{{"source", source}, {"target", app.result.str()}, {"source_lang", app.source_lang},
                              {"target_lang", app.target_lang}},
                         RequestKind::Favorite);
            return;
        }
        // The reply handler retranslates the input in the new direction when the input is not
        // blank.
        case U's': send_request(app, "swap_langs", Json{{"source_text", input_text(app)}}, RequestKind::SwapLangs); return;
        case U'j': app.input_area.insert_newline(); return;
        default: return;
    }
}

void settings_key(App& app, const KeyEvent& key) {
    switch (key.key) {
        case Key::Enter: activate_setting(app); return;
        case Key::Left: change_setting(app, -1); return;
        case Key::Right: change_setting(app, +1); return;
        // Adding 8 modulo 9 moves up one row with wrap-around over nine rows: row 3 gives 2, and
        // row 0 gives 8.
        case Key::Up: app.selected_row = (app.selected_row + 8) % 9; return;
        // Row 8 wraps to 0.
        case Key::Down: app.selected_row = (app.selected_row + 1) % 9; return;
        case Key::Esc: app.tui_mode = TuiMode::Translate; return;
        case Key::Char:
            switch (key.ch) {
                case U' ': activate_setting(app); return;
                case U'k': app.selected_row = (app.selected_row + 8) % 9; return;
                case U'j': app.selected_row = (app.selected_row + 1) % 9; return;
                // Asks the daemon for its state again; the reply replaces the shown settings.
                case U'r': send_request(app, "state", Json::object(), RequestKind::State); return;
                default: return;
            }
        default: return;
    }
}

// Keys the text area handles itself; the rest of the translate page's keys do nothing.
bool for_text_area(const KeyEvent& key) {
    switch (key.key) {
        case Key::Backspace:
        case Key::Left:
        case Key::Right:
        case Key::Up:
        case Key::Down:
        case Key::Home:
        case Key::End:
        case Key::Tab:
        case Key::BackTab:
        case Key::Delete:
        case Key::Insert:
        case Key::F:
        case Key::Char: return true;
        default: return false;
    }
}

void translate_key(App& app, const KeyEvent& key) {
    // Every Ctrl chord stops here; only character chords reach control_key. Ctrl+C and Ctrl+Q
    // never get this far.
    if (key.ctrl()) {
        if (key.key == Key::Char) control_key(app, key.ch);
        return;
    }
    switch (key.key) {
        case Key::Enter:
            // Shift+Enter or Alt+Enter breaks the line; a plain Enter translates.
            if (key.shift() || key.alt()) app.input_area.insert_newline();
            else start_translate(app);
            return;
        // Moves five lines, clamped at 0: 12 gives 7, 3 gives 0. PageDown stops at 65535: both
        // 65530 and 65533 give 65535.
        case Key::PageUp: app.result_scroll = app.result_scroll < 5 ? 0 : app.result_scroll - 5; return;
        case Key::PageDown: app.result_scroll = app.result_scroll > 65530 ? 65535 : app.result_scroll + 5; return;
        default:
            if (for_text_area(key)) {
                KeyEvent plain = key;
                plain.mods &= static_cast<uint8_t>(~kCtrl);
                app.input_area.input(plain);
            }
            return;
    }
}

}  // namespace

// The input area is built by new_input_area, so it has its placeholder and style from the start.
App::App(RequestSender requests, ReplyReceiver replies)
    : input_area(new_input_area()), request_tx(std::move(requests)), reply_rx(std::move(replies)) {}

std::string placeholder_text() { return localized_text("tui.placeholder"); }

TextArea new_input_area() {
    TextArea area;
    area.set_placeholder(placeholder_text());
    area.set_style(Style::fg_only(kInputText));
    area.set_cursor_line_style(Style{});
    return area;
}

std::string input_text(const App& app) {
    return app.input_area.text();
}

void set_status(App& app, std::string text) {
    app.status = std::move(text);
    app.status_error = false;
}

void set_error_status(App& app, std::string text) {
    app.status = std::move(text);
    app.status_error = true;
}

// The id is consumed even when the send fails, so ids never repeat. A pending entry is added only
// after a successful send, so a failed send leaves nothing waiting for a reply.
bool send_request(App& app, std::string_view cmd, Json payload, RequestKind kind) {
    uint64_t id = app.next_id++;
    if (!app.request_tx.send(ClientRequest{id, std::string(cmd), std::move(payload)})) {
        set_error_status(app, localized_text("error.daemon_down"));
        return false;
    }
    app.pending.push_back({id, kind});
    return true;
}

// While busy, a second request is ignored silently. A blank input gets an error status and sends
// nothing.
void start_translate(App& app) {
    if (app.busy) return;
    std::string text = input_text(app);
    if (blank(text)) return set_error_status(app, localized_text("status.input_empty"));
    app.busy = true;
    app.result.set({});  // a large result's memory goes now, not at the reply
    app.result_scroll = 0;
    set_status(app, localized_text("status.translating"));
    replace_text(app.last_source, text);
    Json payload{{"text", text}, {"source_lang", app.source_lang}, {"target_lang", app.target_lang}};
    // A failed send clears busy again, so the user can retry.
    if (!send_request(app, "translate", std::move(payload), RequestKind::Translate)) app.busy = false;
}

void apply_reply(App& app, RequestKind kind, const ClientReply& reply) {
    // busy is cleared for ok and failed replies alike, before anything else, so a failed
    // translation does not lock out further ones.
    if (kind == RequestKind::Translate) app.busy = false;
    if (!reply.ok) {
        // A failed selection request is dropped silently and leaves the input as it was.
        if (kind == RequestKind::SelectionText) return;
        if (kind == RequestKind::State) {
            // The error text becomes the status, but status_error keeps its previous value.
            app.status = reply.error;
            return;
        }
        return set_error_status(app, reply.error);
    }
    const Json& data = reply.data;
    switch (kind) {
        case RequestKind::State: apply_state(app, data); return;
        case RequestKind::Translate: {
            app.result.set(json_str_field(data, "text"));
            take_if_nonempty(data, "source_lang", app.source_lang);
            take_if_nonempty(data, "target_lang", app.target_lang);
            app.result_scroll = 0;
            std::string provider = json_str_field(data, "provider");
            set_status(app, provider.empty() ? localized_text("status.done")
                                             : localized_text("status.done_with", {{"provider", provider}}));
            return;
        }
        case RequestKind::SwapLangs:
            take_if_nonempty(data, "source_lang", app.source_lang);
            take_if_nonempty(data, "target_lang", app.target_lang);
            // If a translation is already running, start_translate returns without changing the
            // status.
            if (!blank(input_text(app))) start_translate(app);
            else set_status(app, localized_text("status.langs_swapped"));
            return;
        case RequestKind::Favorite: {
            const Json* f = member(data, "favorited");
            // A missing or non-boolean member counts as not favourited.
            bool saved = f && f->is_boolean() && f->get<bool>();
            set_status(app, localized_text(saved ? "status.favorited" : "status.unfavorited"));
            return;
        }
        case RequestKind::Copy: set_status(app, localized_text("status.copied")); return;
        case RequestKind::Speak: set_status(app, localized_text("status.speaking")); return;
        case RequestKind::Settings:
            take_if_nonempty(data, "source_lang", app.source_lang);
            take_if_nonempty(data, "target_lang", app.target_lang);
            take_if_nonempty(data, "launch_mode", app.launch_mode);
            take_if_bool(data, "auto_speak", app.auto_speak);
            take_if_bool(data, "auto_selection", app.auto_selection);
            if (take_ui_language(app, data)) {
                set_status(app, localized_text("status.ready"));
                // A changed interface language also re-requests the state, so the summaries the
                // daemon writes are fetched again.
                send_request(app, "state", Json::object(), RequestKind::State);
            }
            return;
        case RequestKind::OpenConfig: set_status(app, localized_text("status.config_opened")); return;
        case RequestKind::SelectionText: apply_selection(app, data); return;
    }
}

bool drain_replies(App& app) {
    bool took = false;
    for (;;) {
        bool timed_out = false;
        // A zero wait returns at once. An empty queue and a closed channel both yield none, and
        // both end the loop.
        auto reply = app.reply_rx.recv_for(std::chrono::milliseconds(0), timed_out);
        if (!reply) return took;
        // took is set even for replies dropped below as unmatched.
        took = true;
        auto it = std::find_if(app.pending.begin(), app.pending.end(),
                               [&](const PendingRequest& p) { return p.id == reply->id; });
        if (it == app.pending.end()) continue;
        RequestKind kind = it->kind;
        // The entry is erased before apply_reply because apply_reply may send new requests, and
        // appending to pending would invalidate the iterator.
        app.pending.erase(it);
        apply_reply(app, kind, *reply);
    }
}

void send_initial_requests(App& app) {
    // State is requested first, so its reply carries the lower id.
    send_request(app, "state", Json::object(), RequestKind::State);
    if (app.with_selection) send_request(app, "selection_text", Json::object(), RequestKind::SelectionText);
}

bool handle_key_event(App& app, const KeyEvent& key) {
    // The only false result, returned for Ctrl+C or Ctrl+Q; every other key returns true.
    if (key.ctrl() && key.key == Key::Char && (key.ch == U'c' || key.ch == U'q')) return false;
    // F2 toggles between the two pages from either one.
    if (key.key == Key::F && key.fn == 2) {
        app.tui_mode = app.tui_mode == TuiMode::Translate ? TuiMode::Settings : TuiMode::Translate;
        return true;
    }
    if (app.tui_mode == TuiMode::Settings) settings_key(app, key);
    else translate_key(app, key);
    return true;
}

void handle_paste(App& app, std::string_view text) {
    // A paste is inserted line by line at the cursor and starts no translation; dirty is set so
    // the view is redrawn.
    insert_lines(app.input_area, text);
    app.dirty = true;
}

}  // namespace qw::tui
