#include "favorites.hpp"

#include "config.hpp"

namespace qw {

std::filesystem::path favorites_path() { return config_path().parent_path() / "favorites.jsonl"; }
Favorite new_favorite(std::string s, std::string t, std::string sl, std::string tl) {
    return Favorite{std::move(s), std::move(t), std::move(sl), std::move(tl), 0};
}
std::vector<Favorite> load_favorites() { return {}; }
bool is_favorite(std::string_view, std::string_view) { return false; }
Result<bool> toggle_favorite(const Favorite&) { return fail(ErrorChain("收藏尚不可用")); }

}  // namespace qw
