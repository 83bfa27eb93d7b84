/*
 * Gives each settings row its label key and shown value, and turns Enter/Space or Left/Right on
 * the selected row into a change. Each action first updates the App field, then, in most cases,
 * sends the new value to the daemon with send_request. The selected row is app.selected_row taken
 * modulo the row count, and the language lists wrap at both ends through wrap.
 */
#include "tui/settings.hpp"

#include "i18n.hpp"
#include "lang.hpp"
#include "tui/app.hpp"
#include "tui/draw.hpp"

namespace qw::tui {
namespace {

// The modulo keeps any selected_row inside the nine rows instead of indexing past the array.
SettingsRow selected(const App& app) { return kSettingsRows[app.selected_row % kSettingsRows.size()]; }

// Position of `i + direction` in a list of `n` entries, wrapping at both ends.
size_t wrap(size_t i, int direction, size_t n) {
    // Signed arithmetic because C++ % keeps the sign: i=0, direction=-1, n=5 gives -1, and the
    // next line adds n to make 4, the last entry.
    long long at = (static_cast<long long>(i) + direction) % static_cast<long long>(n);
    return static_cast<size_t>(at < 0 ? at + static_cast<long long>(n) : at);
}

// The App shows the flipped value at once, and the request carries it under `member`.
void toggle_behavior(App& app, bool& flag, const char* member) {
    flag = !flag;
    send_request(app, "set_behavior", Json{{member, flag}}, RequestKind::Settings);
}

}  // namespace

std::string_view settings_label_key(SettingsRow row) {
    switch (row) {
        case SettingsRow::LaunchMode: return "settings.launch_mode";
        case SettingsRow::UiLanguage: return "ui.language";
        case SettingsRow::AutoSpeak: return "settings.auto_speak";
        case SettingsRow::AutoSelection: return "settings.auto_selection";
        case SettingsRow::SourceLang: return "settings.source_lang";
        case SettingsRow::TargetLang: return "settings.target_lang";
        case SettingsRow::Provider: return "settings.provider";
        case SettingsRow::OpenConfig: return "settings.open_config";
        case SettingsRow::Back: return "settings.back";
    }
    // Reached only for a value outside the listed enumerators.
    return "";
}

std::string settings_value_text(const App& app, SettingsRow row) {
    switch (row) {
        case SettingsRow::LaunchMode:
            return localized_text(app.launch_mode == "resident" ? "settings.launch_resident" : "settings.launch_window");
        case SettingsRow::UiLanguage:
            // "auto" shows the language it resolves to now; an unknown stored code falls back to
            // the name of "en".
            if (app.ui_language_setting == "auto")
                return localized_text("ui.follow_system_with",
                                      {{"language", ui_language_name(resolve_ui_language("auto"))}});
            return std::string(ui_language_name(find_ui_language(app.ui_language_setting).value_or("en")));
        case SettingsRow::AutoSpeak: return on_off_text(app.auto_speak);
        case SettingsRow::AutoSelection: return on_off_text(app.auto_selection);
        case SettingsRow::SourceLang: return language_display_name(app.source_lang);
        case SettingsRow::TargetLang: return language_display_name(app.target_lang);
        case SettingsRow::Provider: return app.provider_summary;
        case SettingsRow::OpenConfig: return localized_text("common.enter");
        case SettingsRow::Back: return "F2 / Esc";
    }
    return {};
}

void activate_setting(App& app) {
    switch (selected(app)) {
        case SettingsRow::LaunchMode: toggle_launch_mode(app); break;
        case SettingsRow::UiLanguage: cycle_ui_language(app, +1); break;
        case SettingsRow::AutoSpeak: toggle_behavior(app, app.auto_speak, "auto_speak"); break;
        case SettingsRow::AutoSelection: toggle_behavior(app, app.auto_selection, "auto_selection"); break;
        case SettingsRow::SourceLang: cycle_lang(app, LangList::Source, +1); break;
        case SettingsRow::TargetLang: cycle_lang(app, LangList::Target, +1); break;
        // Provider has no action; its value is the daemon's summary.
        case SettingsRow::Provider: break;
        case SettingsRow::OpenConfig: send_request(app, "open_config", Json::object(), RequestKind::OpenConfig); break;
        case SettingsRow::Back:
            // Leaving the page asks for fresh state for the translate page.
            app.tui_mode = TuiMode::Translate;
            send_request(app, "state", Json::object(), RequestKind::State);
            break;
    }
}

void change_setting(App& app, int direction) {
    switch (selected(app)) {
        case SettingsRow::LaunchMode: toggle_launch_mode(app); break;
        case SettingsRow::UiLanguage: cycle_ui_language(app, direction); break;
        case SettingsRow::SourceLang: cycle_lang(app, LangList::Source, direction); break;
        case SettingsRow::TargetLang: cycle_lang(app, LangList::Target, direction); break;
        // The on/off rows, Provider, OpenConfig and Back ignore Left and Right; only Enter or
        // Space acts on them.
        default: break;
    }
}

void toggle_launch_mode(App& app) {
    // Any value other than "resident", even an empty one, becomes "resident".
    app.launch_mode = app.launch_mode == "resident" ? "window" : "resident";
    send_request(app, "set_launch_mode", Json{{"mode", app.launch_mode}}, RequestKind::Settings);
}

std::string cycle_lang_code(std::string_view code, int direction, LangList which) {
    // The target list is the language table without "auto", its first row.
    size_t first = which == LangList::Source ? 0 : 1;
    size_t n = LANGUAGES.size() - first;
    size_t i = 0;
    for (size_t k = 0; k < n; ++k)
        if (LANGUAGES[first + k].code == code) {
            i = k;
            break;
        }
    return std::string(LANGUAGES[first + wrap(i, direction, n)].code);
}

void cycle_lang(App& app, LangList which, int direction) {
    // A reference, so the chosen App field is the one rewritten.
    std::string& code = which == LangList::Source ? app.source_lang : app.target_lang;
    code = cycle_lang_code(code, direction, which);
    send_request(app, "set_langs", Json{{which == LangList::Source ? "source_lang" : "target_lang", code}},
                 RequestKind::Settings);
}

void cycle_ui_language(App& app, int direction) {
    // "auto", then the interface locales in their order.
    constexpr size_t n = SUPPORTED_UI_LANGUAGES.size() + 1;
    size_t i = 0;
    for (size_t k = 0; k < SUPPORTED_UI_LANGUAGES.size(); ++k)
        if (SUPPORTED_UI_LANGUAGES[k].code == app.ui_language_setting) i = k + 1;
    size_t at = wrap(i, direction, n);
    std::string next = at == 0 ? "auto" : std::string(SUPPORTED_UI_LANGUAGES[at - 1].code);
    app.ui_language_setting = next;
    // The language is applied first, so the placeholder and status text fetched next come after
    // the switch.
    apply_ui_language(next);
    app.input_area.set_placeholder(placeholder_text());
    set_status(app, localized_text("status.ready"));
    // Marks the page for redraw, since the label texts may have changed.
    app.dirty = true;
    send_request(app, "set_ui_language", Json{{"language", next}}, RequestKind::Settings);
}

}  // namespace qw::tui
