#include "image_check.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fsutil.hpp"
#include "image_size.hpp"

namespace fs = std::filesystem;

namespace qw {

namespace {

using namespace std::string_view_literals;

// Enough for every signature below.
constexpr size_t kHeadBytes = 32;
// leptonica needs twelve bytes to tell a format; tesseract takes a shorter file for a list of
// image names, whatever it starts with.
constexpr size_t kShortestImage = 16;

constexpr std::string_view kNotAnImage =
    "不是 tesseract 能读的图片格式（PNG、JPEG、TIFF、BMP、GIF、WebP、PNM、JPEG 2000）";

}  // namespace

bool CheckedImage::named_by(const fs::path& path) const {
    struct stat st{};
    return fd && ::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

std::string CheckedImage::child_path(int child_fd) { return "/dev/fd/" + std::to_string(child_fd); }

bool image_signature(std::string_view h) {
    auto starts = [&](std::string_view sig) { return h.substr(0, sig.size()) == sig; };
    if (starts("\x89PNG\r\n\x1a\n"sv)) return true;
    if (starts("\xff\xd8\xff"sv)) return true;                     // JPEG
    if (starts("II*\0"sv) || starts("MM\0*"sv)) return true;       // TIFF
    if (starts("GIF87a"sv) || starts("GIF89a"sv)) return true;
    if (starts("RIFF"sv) && h.size() >= 12 && h.substr(8, 4) == "WEBP"sv) return true;
    if (starts("\0\0\0\x0cjP  \r\n\x87\n"sv) || starts("\xff\x4f\xff\x51"sv)) return true;  // JPEG 2000
    if (h.size() >= 3 && h[0] == 'P' && h[1] >= '1' && h[1] <= '7') return pnm_header_start(h[1], h.substr(2));
    // BMP: "BM" alone starts too many texts; the size of its info header follows at 14.
    if (starts("BM"sv) && h.size() >= 18) {
        std::uint64_t info = little_endian(h.substr(14, 4));
        return info == 12 || info == 40 || info == 52 || info == 56 || info == 64 || info == 108 || info == 124;
    }
    return false;
}

Result<std::optional<CheckedImage>> open_checked_image(const fs::path& path) {
    using Checked = Result<std::optional<CheckedImage>>;
    auto refused = [&](ErrorChain why) -> Checked {
        return fail(std::move(why).context("截图文件未通过检查: " + display_path(path)));
    };
    auto nothing = [] { return Checked(std::optional<CheckedImage>()); };

    // Looked at before it is opened: opening a FIFO or a device can block or set it going.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? nothing() : refused(os_error(errno));
    if (S_ISLNK(st.st_mode)) return refused(ErrorChain("是符号链接"));
    if (OwnFileFault fault = own_file_fault(st, OwnFileLinks::one); fault != OwnFileFault::none)
        return refused(ErrorChain(own_file_fault_text(fault, st)));

    // The checks below hold for what this descriptor reads, whatever happens to the name. A
    // second name would let the deletion after recognition take a file that lives on elsewhere.
    OwnFileStatus found;
    UniqueFd fd(open_own_regular_file(path.c_str(), O_RDONLY | O_NOCTTY, 0, &found));
    if (!fd) {
        if (found.fault != OwnFileFault::none) return refused(ErrorChain(found.fault_text()));
        if (errno == ENOENT) return nothing();
        return refused(errno == ELOOP ? ErrorChain("是符号链接") : os_error(errno));
    }
    st = found.st;
    if (st.st_size == 0) return nothing();
    if (st.st_size > kMaxImageBytes)
        return refused(ErrorChain("大小 " + std::to_string(st.st_size) + " 字节，超过上限 " +
                                  std::to_string(kMaxImageBytes) + " 字节"));

    // tesseract takes a file that no image reader recognises for a list of image names.
    char head[kHeadBytes];
    size_t got = 0;
    while (got < sizeof head) {
        ssize_t n = ::pread(fd.get(), head + got, sizeof head - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refused(os_error(errno));
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    std::string_view signature(head, got);
    if (got < kShortestImage || !image_signature(signature)) return refused(ErrorChain(std::string(kNotAnImage)));
    if (auto sized = check_declared_size(fd.get(), st.st_size, signature); !sized)
        return refused(std::move(sized).error());
    CheckedImage image;
    image.fd = std::move(fd);
    image.dev = st.st_dev;
    image.ino = st.st_ino;
    return std::optional<CheckedImage>(std::move(image));
}

}  // namespace qw
