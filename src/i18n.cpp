/*
 * Holds the process-wide interface locale, looks keys up in the static per-locale translation
 * tables, and fills %{name} placeholders. Lookup tries the exact locale, then shorter tags made by
 * dropping trailing "-" parts, then "en", and localized_text shows the key itself when nothing
 * matches. The interface language comes either from a setting or, for "auto", from LANGUAGE,
 * LC_ALL, LC_MESSAGES and LANG in that order. apply_ui_language stores the result, and until then
 * every lookup uses "en".
 */
#include "i18n.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "text.hpp"
#include "translations.hpp"

namespace qw {
namespace {

std::atomic<std::shared_ptr<const std::string>>& locale_slot() {
    // A function-local static, so it is ready on first use whatever the order of initialization;
    // the atomic shared_ptr lets a reader keep the old string alive while another thread stores a
    // new one.
    static std::atomic<std::shared_ptr<const std::string>> slot{std::make_shared<const std::string>("en")};
    return slot;
}

}  // namespace

std::shared_ptr<const std::string> current_locale() { return locale_slot().load(); }
void set_current_locale(std::string locale) {
    locale_slot().store(std::make_shared<const std::string>(std::move(locale)));
}

std::optional<std::string_view> translation_lookup(std::string_view locale, std::string_view key) {
    // The table is static data, complete before main: no lazy building, no lock.
    for (size_t i = 0; i < translations::kLocaleCount; ++i) {
        const auto& l = translations::kLocales[i];
        if (l.code != locale) continue;
        const auto* end = l.entries + l.count;
        // lower_bound needs each locale's entries sorted by key in ascending order.
        const auto* it = std::lower_bound(l.entries, end, key,
                                          [](const translations::Entry& e, std::string_view k) { return e.key < k; });
        if (it != end && it->key == key) return it->text;
        // The locale matched but lacks the key: no other table of the same code is searched.
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string_view> lookup_with_fallback(std::string_view locale, std::string_view key) {
    if (auto t = translation_lookup(locale, key)) return t;
    std::string_view c = locale;
    while (c.find('-') != std::string_view::npos) {
        // "en-x-foo" is cut to "en-x", the trailing "-x" is stripped, and "en" is tried;
        // "zh-Hant-TW" tries "zh-Hant", then "zh".
        c = c.substr(0, c.rfind('-'));
        while (c.size() >= 2 && c.substr(c.size() - 2) == "-x") c.remove_suffix(2);
        if (auto t = translation_lookup(c, key)) return t;
    }
    return translation_lookup("en", key);
}

// "Hi %{name}!" with name=Ann gives "Hi Ann!". An unclosed "%{" stops the scan and the rest is
// copied as it stands; with no values the text is returned unchanged.
std::string fill_placeholders(std::string_view text, Placeholders values) {
    if (values.size() == 0) return std::string(text);
    std::string out;
    out.reserve(text.size() + 32);
    size_t i = 0;
    while (i < text.size()) {
        size_t open = text.find("%{", i);
        if (open == std::string_view::npos) break;
        size_t close = text.find('}', open + 2);
        if (close == std::string_view::npos) break;
        std::string_view name = text.substr(open + 2, close - open - 2);
        auto it = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == name; });
        // The text before the placeholder is copied whether the name is known or not.
        out.append(text.substr(i, open - i));
        if (it != values.end()) {
            out.append(it->second);
            i = close + 1;
        } else {
            // Unknown name: keep "%{" and rescan after it, so "%{a%{b}" still fills b.
            out.append("%{");
            i = open + 2;
        }
    }
    out.append(text.substr(i));
    return out;
}

std::string localized_text(std::string_view key, Placeholders values) {
    auto locale = current_locale();
    // A key missing from every table is shown as the key itself.
    std::string_view text = lookup_with_fallback(*locale, key).value_or(key);
    return fill_placeholders(text, values);
}

std::optional<std::string> process_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<std::string_view> find_ui_language(std::string_view code) {
    for (const auto& e : SUPPORTED_UI_LANGUAGES)
        if (e.code == code) return e.code;
    return std::nullopt;
}

bool is_valid_ui_language(std::string_view setting) { return setting == "auto" || find_ui_language(setting); }

std::string_view ui_language_name(std::string_view code) {
    for (const auto& e : SUPPORTED_UI_LANGUAGES)
        if (e.code == code) return e.native_name;
    // "?" for a code not in the list.
    return "?";
}

namespace {

std::optional<std::string_view> match_env_piece(std::string_view raw) {
    std::string_view piece = trim_unicode_whitespace(raw);
    // "de_DE.UTF-8" is cut at the dot to "de_DE", then turned to "de-de" below.
    piece = piece.substr(0, piece.find('.'));
    piece = trim_unicode_whitespace(piece);
    // C and POSIX name no language, so the next piece or variable is tried.
    if (piece.empty() || piece == "C" || piece == "POSIX") return std::nullopt;
    std::string p(piece);
    for (char& c : p) {
        if (c == '_') c = '-';
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Every zh tag maps to one of the two Chinese codes, by script or region.
    if (p.starts_with("zh")) {
        bool traditional = p.find("hant") != std::string::npos || p.starts_with("zh-tw") || p.starts_with("zh-hk") ||
                           p.starts_with("zh-mo");
        return traditional ? std::string_view("zh-TW") : std::string_view("zh-CN");
    }
    for (const auto& e : SUPPORTED_UI_LANGUAGES) {
        std::string_view base = e.code.substr(0, e.code.find('-'));
        // The base must be followed by "-", so "pt" matches "pt-br" but not "ptx".
        if (p == e.code || p == base || (p.size() > base.size() && p.starts_with(base) && p[base.size()] == '-'))
            return e.code;
    }
    return std::nullopt;
}

}  // namespace

std::string_view resolve_ui_language(std::string_view setting, const EnvGetter& env) {
    // An unknown explicit setting falls back to "en" without reading the environment.
    if (setting != "auto") return find_ui_language(setting).value_or("en");
    // The first variable with a matching piece wins; a set variable with no match moves on to the
    // next one.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto value = env(name);
        if (!value) continue;
        std::string text = utf8_lossy(*value);
        size_t start = 0;
        // Each variable may hold a colon-separated list such as "fr:de", tried left to right.
        for (;;) {
            size_t colon = text.find(':', start);
            std::string_view piece = std::string_view(text).substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            if (auto m = match_env_piece(piece)) return *m;
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    return "en";
}

std::string_view apply_ui_language(std::string_view setting) {
    std::string_view locale = resolve_ui_language(setting);
    // Stored before returning, so localized_text uses it from here on.
    set_current_locale(std::string(locale));
    return locale;
}

}  // namespace qw
