// favorites.jsonl as found on disk, read and then toggled twice on the real file. Toggling
// an entry that is not saved appends it; toggling it again takes it away, leaving exactly
// the entries read at first. Lines that do not decode are kept, never lost.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "favorites.hpp"
#include "fsutil.hpp"
#include "fuzz_support.hpp"
#include "text.hpp"

namespace {

void write_favorites_file(std::string_view text) {
    static const std::filesystem::path home = qw::fuzz::private_config_home();
    if (!qw::write_file_atomic(qw::favorites_path(), text, 0600)) std::abort();
}

std::string describe(const std::vector<qw::Favorite>& list) {
    std::string out;
    for (const auto& f : list) out += qw::encode_favorite(f) + "\n";
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    write_favorites_file(text);
    std::vector<qw::Favorite> before = qw::load_favorites();

    // A pair the file cannot hold yet: the longest source seen, extended.
    qw::Favorite fresh{"x", "y", "en", "zh", 1};
    for (const auto& f : before)
        if (f.source.size() >= fresh.source.size()) fresh.source = f.source + "x";
    QW_FUZZ_CHECK(!qw::is_favorite(fresh.source, fresh.target), describe(before));

    auto added = qw::toggle_favorite(fresh);
    if (!added) {
        // Only a file that is not UTF-8 refuses a rewrite, and it stays as it was.
        QW_FUZZ_CHECK(!qw::valid_utf8(text), added.error().report());
        auto after = qw::read_file(qw::favorites_path());
        QW_FUZZ_CHECK(after && *after == text, added.error().report());
        return 0;
    }
    QW_FUZZ_CHECK(*added, "a new pair reported as removed");
    std::vector<qw::Favorite> with = qw::load_favorites();
    std::vector<qw::Favorite> expected = before;
    expected.push_back(fresh);
    QW_FUZZ_CHECK(with == expected, describe(with) + "--- expected\n" + describe(expected));

    auto removed = qw::toggle_favorite(fresh);
    QW_FUZZ_CHECK(removed && !*removed, "the pair was not removed again");
    std::vector<qw::Favorite> after = qw::load_favorites();
    QW_FUZZ_CHECK(after == before, describe(after) + "--- expected\n" + describe(before));

    // Toggling the first saved entry takes it away and keeps the rest in order.
    if (!before.empty()) {
        auto first = qw::toggle_favorite(before.front());
        QW_FUZZ_CHECK(first && !*first, "a saved pair was not removed");
        std::vector<qw::Favorite> rest = qw::load_favorites();
        std::vector<qw::Favorite> want = before;
        auto same = [&](const qw::Favorite& f) {
            return f.source == before.front().source && f.target == before.front().target;
        };
        want.erase(std::find_if(want.begin(), want.end(), same));
        QW_FUZZ_CHECK(rest == want, describe(rest) + "--- expected\n" + describe(want));
    }
    return 0;
}
