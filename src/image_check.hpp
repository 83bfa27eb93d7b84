// The screenshot file as recognition may read it. The portal names its image by a URI that
// any program owning the portal's bus name can choose, so the file is opened without
// following a link and accepted only as a regular file of this user with a single name, of a
// sane size, starting like an image that tesseract reads and declaring no more pixels than a
// screenshot has (image_size). The descriptor opened for the check
// is what tesseract is then given, so the file checked is the file read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "error.hpp"
#include "unique_fd.hpp"

namespace qw {

// An uncompressed 32-bit image of two 8K screens side by side (2 x 7680 x 4320 x 4 bytes,
// 253 MiB) still fits, and the PNGs that portals and spectacle write are far smaller; a
// larger file would only hold tesseract for a long time at gigabytes of memory.
inline constexpr off_t kMaxImageBytes = off_t(256) << 20;

struct CheckedImage {
    UniqueFd fd;  // read-only, close-on-exec
    dev_t dev = 0;
    ino_t ino = 0;

    explicit operator bool() const { return static_cast<bool>(fd); }
    // Whether `path` still names this file (without following a link).
    bool named_by(const std::filesystem::path& path) const;
    // The name under which a child that got the descriptor as `child_fd` opens the file again.
    static std::string child_path(int child_fd);
};

// Whether the first bytes of a file are those of an image format tesseract reads here (PNG,
// JPEG, TIFF, BMP, GIF, WebP, PNM and PAM, JPEG 2000).
bool image_signature(std::string_view head);

// None when nothing is at `path` or the file is empty (the callers have their own words for
// that); fails with "截图文件未通过检查: " + the path over the reason when the file is anything
// but an acceptable image. Nothing but the headers is read, and nothing is changed.
Result<std::optional<CheckedImage>> open_checked_image(const std::filesystem::path& path);

}  // namespace qw
