// The terminal UI's settings page: its nine rows with their labels and values, and the
// actions that change a setting in the App at once and send the change to the daemon, which
// owns the configuration file.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace qw::tui {

struct App;

enum class SettingsRow { LaunchMode, UiLanguage, AutoSpeak, AutoSelection, SourceLang, TargetLang, Provider, OpenConfig, Back };

inline constexpr std::array<SettingsRow, 9> kSettingsRows{
    SettingsRow::LaunchMode, SettingsRow::UiLanguage, SettingsRow::AutoSpeak,
    SettingsRow::AutoSelection, SettingsRow::SourceLang, SettingsRow::TargetLang,
    SettingsRow::Provider, SettingsRow::OpenConfig, SettingsRow::Back};

enum class LangList { Source, Target };

std::string_view settings_label_key(SettingsRow row);
// The value shown for the row, computed afresh from the App.
std::string settings_value_text(const App& app, SettingsRow row);

// The Enter-or-Space action of the row under the cursor.
void activate_setting(App& app);
// The Left (-1) or Right (+1) action of the row under the cursor.
void change_setting(App& app, int direction);
void toggle_launch_mode(App& app);
// The code `direction` steps from `code` in the list, wrapping at both ends; a code not in
// the list counts as its first entry.
std::string cycle_lang_code(std::string_view code, int direction, LangList which);
void cycle_lang(App& app, LangList which, int direction);
void cycle_ui_language(App& app, int direction);

}  // namespace qw::tui
