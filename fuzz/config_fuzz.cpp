// A hand-edited config.toml: loaded from the real file, then saved and loaded again. A file
// that loads must survive the round trip unchanged in meaning, and the saved text is the
// writer's own form of it, stable from one save to the next.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "config.hpp"
#include "fsutil.hpp"
#include "fuzz_support.hpp"

namespace {

const std::filesystem::path& config_file() {
    static const std::filesystem::path path = qw::fuzz::private_config_home() / "config.toml";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!qw::write_file_atomic(config_file(), text, 0600)) std::abort();

    auto loaded = qw::load_config();
    if (!loaded) {
        // A file that does not load is never rewritten.
        auto after = qw::read_file(config_file());
        QW_FUZZ_CHECK(after && *after == text, loaded.error().report());
        return 0;
    }
    auto saved = qw::save_config(*loaded);
    QW_FUZZ_CHECK(saved, saved.error().report());
    auto written = qw::read_file(config_file());
    QW_FUZZ_CHECK(static_cast<bool>(written), "config.toml unreadable after a save");
    auto expected = qw::config_to_toml(*loaded);
    QW_FUZZ_CHECK(expected && *written == *expected, *written);

    auto again = qw::load_config();
    QW_FUZZ_CHECK(again, again ? std::string() : again.error().report() + "\n" + *written);
    QW_FUZZ_CHECK(*again == *loaded, *written);
    return 0;
}
