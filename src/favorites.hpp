// Favorites: saved translations, one JSON record per line in favorites.jsonl beside the
// configuration file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "error.hpp"

namespace qw {

struct Favorite {
    std::string source;
    std::string target;
    std::string source_lang;
    std::string target_lang;
    uint64_t created_at = 0;  // Unix seconds
    bool operator==(const Favorite&) const = default;
};

std::filesystem::path favorites_path();
Favorite new_favorite(std::string source, std::string target, std::string source_lang, std::string target_lang);
std::vector<Favorite> load_favorites();
bool is_favorite(std::string_view source, std::string_view target);
// The pair's new state (true = now saved); a failed save is an error, not a new state.
Result<bool> toggle_favorite(const Favorite& favorite);

}  // namespace qw
