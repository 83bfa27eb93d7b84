// Interface texts: the process-wide current interface locale, lookup by key with its
// fallback chain and placeholder filling, and the choice of the interface language from the
// configuration and the environment.
#pragma once

#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qw {

struct LanguageEntry {
    std::string_view code;
    std::string_view native_name;
};

inline constexpr std::array<LanguageEntry, 10> SUPPORTED_UI_LANGUAGES{{
    {"zh-CN", "简体中文"},
    {"zh-TW", "繁體中文"},
    {"en", "English"},
    {"ja", "日本語"},
    {"ko", "한국어"},
    {"de", "Deutsch"},
    {"fr", "Français"},
    {"es", "Español"},
    {"ru", "Русский"},
    {"pt", "Português"},
}};

using Placeholders = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// A snapshot of the current locale ("en" until something sets it).
std::shared_ptr<const std::string> current_locale();
void set_current_locale(std::string locale);

// The text for (locale, key) in the translation table, without any fallback.
std::optional<std::string_view> translation_lookup(std::string_view locale, std::string_view key);
// The text for the key in the given locale, with the fallback chain (shorter forms, then
// "en"); none when no locale has it.
std::optional<std::string_view> lookup_with_fallback(std::string_view locale, std::string_view key);

std::string localized_text(std::string_view key, Placeholders values = {});
std::string fill_placeholders(std::string_view text, Placeholders values);

// Reads an environment variable: none when unset.
using EnvGetter = std::function<std::optional<std::string>(const char*)>;
std::optional<std::string> process_env(const char* name);

std::string_view resolve_ui_language(std::string_view setting, const EnvGetter& env = process_env);
std::string_view apply_ui_language(std::string_view setting);
std::optional<std::string_view> find_ui_language(std::string_view code);
bool is_valid_ui_language(std::string_view setting);
std::string_view ui_language_name(std::string_view code);

}  // namespace qw
