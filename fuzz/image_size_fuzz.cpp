// The image header reader as a capture meets it: the input written to a real file and checked
// through open_checked_image (signature, then the size the headers declare). Every walk must
// end (the fuzzer's time limit) and read nothing outside what it was given (AddressSanitizer);
// a file is either taken or refused in the check's own words.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_support.hpp"
#include "image_check.hpp"
#include "unique_fd.hpp"

namespace {

const std::filesystem::path& shot_path() {
    static const std::filesystem::path path = qw::fuzz::private_config_home() / "shot.png";
    return path;
}

void write_shot(const uint8_t* data, size_t size) {
    qw::UniqueFd fd(::open(shot_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) std::abort();
    for (size_t done = 0; done < size;) {
        ssize_t n = ::write(fd.get(), data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    write_shot(data, size);
    auto checked = qw::open_checked_image(shot_path());
    if (!checked) {
        const std::string refusal = "截图文件未通过检查: " + shot_path().string() + ": ";
        QW_FUZZ_CHECK(checked.error().display().starts_with(refusal), checked.error().display());
        return 0;
    }
    // Only an empty file is no file at all.
    QW_FUZZ_CHECK(checked->has_value() == (size > 0), "an empty file taken, or a file taken for none");
    return 0;
}
