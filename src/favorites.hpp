// Favorites: saved translations, one JSON record per line in favorites.jsonl beside the
// configuration file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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
// Decodes one line (a JSON object by name or a JSON array by position); the error is the
// decoding rule's message ("missing field `source`", ...).
Result<Favorite> decode_favorite(std::string_view line);
// One compact JSON object, members in declaration order, without the line feed.
std::string encode_favorite(const Favorite& favorite);
// The next line of `rest` that decodes; the lines before it (and it) are consumed.
std::optional<Favorite> next_favorite_line(std::string_view& rest);
// Writes the list as the whole file (atomically).
Status save_favorites(const std::vector<Favorite>& list);
Favorite new_favorite(std::string source, std::string target, std::string source_lang, std::string target_lang);
std::vector<Favorite> load_favorites();
bool is_favorite(std::string_view source, std::string_view target);
// The pair's new state (true = now saved); a failed save is an error, not a new state.
Result<bool> toggle_favorite(const Favorite& favorite);

}  // namespace qw
