// Screenshots of an area the user picks: with spectacle under KDE, else through the desktop
// portal's Screenshot interface. The image belongs to its ScreenshotFile, which deletes it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "image_check.hpp"
#include "runtime.hpp"

namespace qw {

// One captured image: deleted (with the private directory made for it, if any) by remove()
// or when the owner goes away. Once checked, only the checked file is deleted: a name that
// has come to stand for another file meanwhile is left alone.
class ScreenshotFile {
public:
    ScreenshotFile() = default;
    ScreenshotFile(std::filesystem::path image, std::optional<std::filesystem::path> private_dir,
                   CheckedImage checked = {})
        : image_(std::move(image)), private_dir_(std::move(private_dir)), checked_(std::move(checked)) {}
    ScreenshotFile(ScreenshotFile&& o) noexcept
        : image_(std::move(o.image_)), private_dir_(std::move(o.private_dir_)), checked_(std::move(o.checked_)) {
        o.image_.clear();
        o.private_dir_.reset();
    }
    ScreenshotFile& operator=(ScreenshotFile&& o) noexcept;
    ScreenshotFile(const ScreenshotFile&) = delete;
    ScreenshotFile& operator=(const ScreenshotFile&) = delete;
    ~ScreenshotFile() { remove(); }

    const std::filesystem::path& path() const { return image_; }
    // The file as checked for recognition; every ScreenshotFile a capture returns has one.
    const CheckedImage& checked() const { return checked_; }
    void set_checked(CheckedImage checked) { checked_ = std::move(checked); }
    // Deletes the image and the private directory; failures are ignored.
    void remove();

private:
    std::filesystem::path image_;
    std::optional<std::filesystem::path> private_dir_;
    CheckedImage checked_;
};

// Whether spectacle takes the screenshot: the desktop (XDG_CURRENT_DESKTOP, valid UTF-8) names
// KDE in any letter case, and a directory of `path_env` holds a regular file "spectacle".
bool use_spectacle(const char* current_desktop, const char* path_env);

// The local path a portal's file URI names: "file:" with no host or "localhost", the path
// percent-decoded. Fails with the non-local message otherwise.
Result<std::filesystem::path> local_path_from_uri(std::string_view uri);

// Takes the screenshot the environment calls for; the result is an image file that passed
// open_checked_image. A file that does not pass fails the capture; a portal's file is then
// left as it is.
Task<Result<ScreenshotFile>> capture_screenshot();

// The two ways, for callers that know which they want. `limit` bounds the wait for spectacle,
// which is left running when it runs out.
Task<Result<ScreenshotFile>> capture_with_spectacle(std::chrono::milliseconds limit = std::chrono::seconds(180));
Task<Result<ScreenshotFile>> capture_with_portal();

}  // namespace qw
