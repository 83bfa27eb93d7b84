// The translation table as the build generates it from locales/*.json: per locale, its
// entries sorted by key in byte order.
#pragma once

#include <cstddef>
#include <string_view>

namespace qw::translations {

struct Entry {
    std::string_view key;
    std::string_view text;
};

struct Locale {
    std::string_view code;
    const Entry* entries;
    std::size_t count;
};

extern const Locale kLocales[];
extern const std::size_t kLocaleCount;

}  // namespace qw::translations
