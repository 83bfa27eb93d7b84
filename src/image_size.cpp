#include "image_size.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

namespace qw {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kNoSize = "文件头读不出图片尺寸";

// The file as the headers are read: a window of it, read with pread when a header lies
// outside. A walk through the file reads each byte about once.
class FileBytes {
public:
    static constexpr size_t kWindow = 64 * 1024;

    FileBytes(int fd, off_t size) : fd_(fd), size_(static_cast<std::uint64_t>(size)) {}

    // `n` bytes (at most kWindow) at `at`; none when the file ends first or cannot be read.
    std::optional<std::string_view> at(std::uint64_t at, size_t n) {
        if (n > kWindow || at > size_ || n > size_ - at) return std::nullopt;
        if (at < start_ || at + n > start_ + window_.size()) fill(at);
        if (at + n > start_ + window_.size()) return std::nullopt;
        return std::string_view(window_).substr(static_cast<size_t>(at - start_), n);
    }
    // The bytes from `at` to the end of the window (at least one); empty at the end of the file.
    std::string_view from(std::uint64_t at) {
        if (at >= size_) return {};
        if (at < start_ || at >= start_ + window_.size()) fill(at);
        if (at >= start_ + window_.size()) return {};
        return std::string_view(window_).substr(static_cast<size_t>(at - start_));
    }
    std::optional<unsigned char> byte(std::uint64_t at) {
        auto b = this->at(at, 1);
        return b ? std::optional<unsigned char>(static_cast<unsigned char>((*b)[0])) : std::nullopt;
    }
    // The offset `n` bytes after `at`; none when it lies past the end of the file. Lengths the
    // file declares are stepped over only through here, so no offset can wrap around to an
    // earlier one and send a walk back.
    std::optional<std::uint64_t> skip(std::uint64_t at, std::uint64_t n) const {
        if (at > size_ || n > size_ - at) return std::nullopt;
        return at + n;
    }
    // The errno of a failed read, 0 when none failed.
    int error() const { return error_; }
    std::uint64_t size() const { return size_; }

private:
    void fill(std::uint64_t at) {
        window_.resize(static_cast<size_t>(std::min<std::uint64_t>(kWindow, size_ - at)));
        size_t got = 0;
        while (got < window_.size()) {
            ssize_t r = ::pread(fd_, window_.data() + got, window_.size() - got, static_cast<off_t>(at + got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) error_ = errno;
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        window_.resize(got);
        start_ = at;
    }

    int fd_;
    std::uint64_t size_;
    std::string window_;
    std::uint64_t start_ = 0;
    int error_ = 0;
};

std::uint64_t big_endian(std::string_view s) {
    std::uint64_t v = 0;
    for (char c : s) v = (v << 8) | static_cast<unsigned char>(c);
    return v;
}

Status unreadable() { return fail(std::string(kNoSize)); }

// One image of w × h against the bounds.
Status check_extent(std::uint64_t w, std::uint64_t h) {
    if (w == 0 || h == 0) return unreadable();
    if (w > kMaxImageSide || h > kMaxImageSide || w * h > kMaxImagePixels)
        return fail("尺寸 " + std::to_string(w) + "×" + std::to_string(h) + " 像素，超过上限（每边 " +
                    std::to_string(kMaxImageSide) + " 像素，共 " + std::to_string(kMaxImagePixels) + " 像素）");
    return {};
}

// The frames of a GIF or the pages of a TIFF, each within the bounds and all together too.
class Frames {
public:
    explicit Frames(std::string_view unit) : unit_(unit) {}
    Status add(std::uint64_t w, std::uint64_t h) {
        if (auto r = check_extent(w, h); !r) return r;
        if (++count_ > kMaxImageFrames)
            return fail(std::string(unit_) + "数超过上限 " + std::to_string(kMaxImageFrames) + " " +
                        std::string(unit_));
        pixels_ += w * h;
        if (pixels_ > kMaxImagePixels)
            return fail("各" + std::string(unit_) + "合计 " + std::to_string(pixels_) + " 像素，超过上限 " +
                        std::to_string(kMaxImagePixels) + " 像素");
        return {};
    }
    // A file with no frame at all holds no image.
    Status done() const { return count_ ? Status{} : unreadable(); }

private:
    std::string_view unit_;
    std::uint32_t count_ = 0;
    std::uint64_t pixels_ = 0;
};

// Width and height right after the signature, in the IHDR chunk that must come first.
Status png_size(FileBytes& f) {
    auto h = f.at(0, 24);
    if (!h || h->substr(12, 4) != "IHDR"sv) return unreadable();
    return check_extent(big_endian(h->substr(16, 4)), big_endian(h->substr(20, 4)));
}

bool jpeg_frame_marker(unsigned char m) {
    return m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc;
}

// Far more segments than real files put before the frame header (tens, or a few hundred for
// an ICC profile cut into 64 KiB pieces): the walk stays short whatever the file holds.
constexpr int kMaxJpegSegments = 4096;

// The frame header (SOFn) after the metadata segments. Its height may be left to a later DNL
// marker, which the decoder here does not read: refused as unreadable like a header missing
// before the first scan.
Status jpeg_size(FileBytes& f) {
    std::uint64_t at = 2;
    for (int segments = 0; segments < kMaxJpegSegments; ++segments) {
        auto ff = f.byte(at);
        if (!ff || *ff != 0xff) return unreadable();
        // Fill bytes (0xff) may stand before the marker.
        for (std::string_view w; !(w = f.from(at + 1)).empty();) {
            size_t marker = w.find_first_not_of('\xff');
            at += marker == std::string_view::npos ? w.size() : marker;
            if (marker != std::string_view::npos) break;
        }
        auto m = f.byte(at + 1);
        if (!m) return unreadable();
        if (*m == 0x01 || (*m >= 0xd0 && *m <= 0xd7)) {  // markers without a segment
            at += 2;
            continue;
        }
        if (*m == 0xd8 || *m == 0xd9 || *m == 0xda) return unreadable();  // SOI, EOI, or a scan first
        auto seg = f.at(at + 2, 2);
        if (!seg) return unreadable();
        std::uint64_t len = big_endian(*seg);
        if (len < 2) return unreadable();
        if (jpeg_frame_marker(*m)) {
            auto sof = f.at(at + 4, 5);
            if (len < 7 || !sof) return unreadable();
            return check_extent(big_endian(sof->substr(3, 2)), big_endian(sof->substr(1, 2)));
        }
        auto next = f.skip(at, 2 + len);
        if (!next) return unreadable();
        at = *next;
    }
    return unreadable();
}

// Skips a chain of data sub-blocks (each a length byte and up to 255 bytes); the offset after
// its terminator, none when the file ends first. The frames' data is most of a GIF: walked a
// window at a time.
std::optional<std::uint64_t> gif_skip_blocks(FileBytes& f, std::uint64_t at) {
    for (;;) {
        std::string_view w = f.from(at);
        if (w.empty()) return std::nullopt;
        size_t i = 0;
        while (i < w.size()) {
            auto n = static_cast<unsigned char>(w[i]);
            if (n == 0) return at + i + 1;
            i += 1 + n;
        }
        at += i;
    }
}

// The logical screen, and every frame: the reader loads them all, whatever it shows.
Status gif_size(FileBytes& f) {
    auto screen = f.at(0, 13);
    if (!screen) return unreadable();
    if (auto r = check_extent(little_endian(screen->substr(6, 2)), little_endian(screen->substr(8, 2))); !r) return r;
    auto colour_table = [](unsigned char flags) -> std::uint64_t { return flags & 0x80 ? 3u << ((flags & 7) + 1) : 0; };
    std::uint64_t at = 13 + colour_table(static_cast<unsigned char>((*screen)[10]));
    Frames frames("帧");
    for (;;) {
        auto kind = f.byte(at);
        if (!kind || *kind == 0x3b) break;  // a cut file holds no more frames than it has
        if (*kind == 0x21) {                // extension: label, then sub-blocks
            auto next = gif_skip_blocks(f, at + 2);
            if (!next) break;
            at = *next;
        } else if (*kind == 0x2c) {  // image descriptor
            auto d = f.at(at + 1, 9);
            if (!d) break;
            if (auto r = frames.add(little_endian(d->substr(4, 2)), little_endian(d->substr(6, 2))); !r) return r;
            at += 10 + colour_table(static_cast<unsigned char>((*d)[8]));
            auto next = gif_skip_blocks(f, at + 1);  // after the LZW code size
            if (!next) break;
            at = *next;
        } else {
            return unreadable();
        }
    }
    return frames.done();
}

// The info header at 14: the old 12-byte one with 16-bit sides, else 32-bit signed sides, the
// height negative for a top-down image.
Status bmp_size(FileBytes& f) {
    auto h = f.at(0, 26);
    if (!h) return unreadable();
    if (little_endian(h->substr(14, 4)) == 12)
        return check_extent(little_endian(h->substr(18, 2)), little_endian(h->substr(20, 2)));
    auto w = static_cast<std::int32_t>(little_endian(h->substr(18, 4)));
    auto ht = static_cast<std::int64_t>(static_cast<std::int32_t>(little_endian(h->substr(22, 4))));
    if (w <= 0) return unreadable();
    return check_extent(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(ht < 0 ? -ht : ht));
}

// The first chunk: a lossy frame (VP8), a lossless one (VP8L) or the extended header's canvas
// (VP8X), which every frame of it must fit.
Status webp_size(FileBytes& f) {
    auto h = f.at(0, 30);
    if (!h) return unreadable();
    std::string_view chunk = h->substr(12, 4);
    if (chunk == "VP8 "sv) {
        if (h->substr(23, 3) != "\x9d\x01\x2a"sv) return unreadable();
        return check_extent(little_endian(h->substr(26, 2)) & 0x3fff, little_endian(h->substr(28, 2)) & 0x3fff);
    }
    if (chunk == "VP8L"sv) {
        if (static_cast<unsigned char>((*h)[20]) != 0x2f) return unreadable();
        std::uint64_t bits = little_endian(h->substr(21, 4));
        return check_extent((bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1);
    }
    if (chunk == "VP8X"sv)
        return check_extent(little_endian(h->substr(24, 3)) + 1, little_endian(h->substr(27, 3)) + 1);
    return unreadable();
}

bool pnm_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The words of a PAM header.
constexpr std::string_view kPamKeys[] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL", "TUPLTYPE", "ENDHDR"};

// Netpbm's header: numbers between blanks and comments ("#" to the line's end), within the
// first window of the file.
class PnmHeader {
public:
    explicit PnmHeader(FileBytes& f) : f_(f) {}
    // The next number; none when something else comes first, or a number beyond 32 bits, which
    // no reader takes.
    std::optional<std::uint64_t> number() {
        skip_blanks();
        std::uint64_t v = 0;
        bool any = false;
        for (std::optional<unsigned char> c; (c = peek()) && *c >= '0' && *c <= '9'; ++at_) {
            v = v * 10 + (*c - '0');
            if (v > UINT32_MAX) return std::nullopt;
            any = true;
        }
        return any ? std::optional<std::uint64_t>(v) : std::nullopt;
    }
    // The next word up to a blank.
    std::string word() {
        skip_blanks();
        std::string w;
        for (std::optional<unsigned char> c; (c = peek()) && !pnm_blank(*c) && w.size() < 16; ++at_)
            w += static_cast<char>(*c);
        return w;
    }
    // Past the end of the line.
    void skip_line() {
        for (std::optional<unsigned char> c; (c = peek()) && *c != '\n';) ++at_;
        ++at_;
    }

private:
    std::optional<unsigned char> peek() { return at_ < FileBytes::kWindow ? f_.byte(at_) : std::nullopt; }
    void skip_blanks() {
        for (std::optional<unsigned char> c; (c = peek());) {
            if (*c == '#') skip_line();
            else if (pnm_blank(*c)) ++at_;
            else break;
        }
    }

    FileBytes& f_;
    std::uint64_t at_ = 2;  // after the magic number
};

// P1 to P6: width and height are the first two numbers. P7 (PAM): header lines up to ENDHDR,
// among them WIDTH and HEIGHT.
Status pnm_size(FileBytes& f, char kind) {
    PnmHeader header(f);
    if (kind != '7') {
        auto w = header.number();
        auto h = w ? header.number() : std::nullopt;
        return w && h ? check_extent(*w, *h) : unreadable();
    }
    std::optional<std::uint64_t> w, h;
    for (;;) {
        std::string key = header.word();
        if (key == "ENDHDR") break;
        if (key == "WIDTH") w = header.number();
        else if (key == "HEIGHT") h = header.number();
        else if (std::find(std::begin(kPamKeys), std::end(kPamKeys), key) == std::end(kPamKeys)) return unreadable();
        header.skip_line();
    }
    return w && h ? check_extent(*w, *h) : unreadable();
}

// Every page: the chain of image file directories, each with ImageWidth (256) and
// ImageLength (257) once, as a SHORT or a LONG. A chain that leads back to an earlier
// directory ends at the bound on pages.
Status tiff_size(FileBytes& f) {
    auto h = f.at(0, 8);
    if (!h) return unreadable();
    const bool big = (*h)[0] == 'M';
    auto number = [big](std::string_view s) { return big ? big_endian(s) : little_endian(s); };
    Frames pages("页");
    for (std::uint64_t ifd = number(h->substr(4, 4)); ifd != 0;) {
        auto count = f.at(ifd, 2);
        if (!count) return unreadable();
        std::uint64_t entries = number(*count);
        std::optional<std::uint64_t> w, ht;
        for (std::uint64_t i = 0; i < entries; ++i) {
            auto e = f.at(ifd + 2 + 12 * i, 12);
            if (!e) return unreadable();
            std::uint64_t tag = number(e->substr(0, 2)), type = number(e->substr(2, 2));
            if (tag != 256 && tag != 257) continue;
            // The decoder keeps the first of two declarations of a side, whatever this check
            // would keep: a page that declares one twice has no size to go by.
            std::optional<std::uint64_t>& side = tag == 256 ? w : ht;
            if (side) return unreadable();
            if (type == 3) side = number(e->substr(8, 2));
            else if (type == 4) side = number(e->substr(8, 4));
            else return unreadable();
        }
        if (!w || !ht) return unreadable();
        if (auto r = pages.add(*w, *ht); !r) return r;
        auto next = f.at(ifd + 2 + 12 * entries, 4);
        if (!next) return unreadable();
        ifd = number(*next);
    }
    return pages.done();
}

// The codestream's SIZ segment, right after its start: the image area is the reference grid
// less its offset.
Status j2k_codestream_size(FileBytes& f, std::uint64_t at) {
    auto siz = f.at(at, 42);
    if (!siz || siz->substr(0, 4) != "\xff\x4f\xff\x51"sv) return unreadable();
    std::uint64_t xsiz = big_endian(siz->substr(8, 4)), ysiz = big_endian(siz->substr(12, 4));
    std::uint64_t xo = big_endian(siz->substr(16, 4)), yo = big_endian(siz->substr(20, 4));
    if (xo >= xsiz || yo >= ysiz) return unreadable();
    std::uint64_t components = big_endian(siz->substr(40, 2));
    if (components > kMaxImageComponents)
        return fail("颜色分量 " + std::to_string(components) + " 个，超过上限 " +
                    std::to_string(kMaxImageComponents) + " 个");
    return check_extent(xsiz - xo, ysiz - yo);
}

// A JP2 file: its boxes up to the codestream box ("jp2c"), whose size is what is decoded (the
// header box's copy of it is not what the decoder goes by).
Status jp2_size(FileBytes& f) {
    if (f.at(0, 4) == std::optional("\xff\x4f\xff\x51"sv)) return j2k_codestream_size(f, 0);
    for (std::uint64_t at = 0;;) {
        auto box = f.at(at, 8);
        if (!box) return unreadable();
        std::uint64_t len = big_endian(box->substr(0, 4)), header = 8;
        if (len == 1) {
            auto large = f.at(at + 8, 8);
            if (!large) return unreadable();
            len = big_endian(*large);
            header = 16;
        }
        if (box->substr(4, 4) == "jp2c"sv) return j2k_codestream_size(f, at + header);
        if (len < header) return unreadable();  // also 0, "to the end", on a box before the codestream
        auto next = f.skip(at, len);
        if (!next) return unreadable();
        at = *next;
    }
}

}  // namespace

std::uint64_t little_endian(std::string_view s) {
    std::uint64_t v = 0;
    for (size_t i = s.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(s[i]);
    return v;
}

bool pnm_header_start(char kind, std::string_view rest) {
    size_t blanks = 0;
    while (blanks < rest.size() && pnm_blank(static_cast<unsigned char>(rest[blanks]))) ++blanks;
    if (blanks == 0 || blanks == rest.size()) return false;
    rest.remove_prefix(blanks);
    if (rest[0] == '#') return true;
    if (kind != '7') return rest[0] >= '0' && rest[0] <= '9';
    for (std::string_view key : kPamKeys)
        if (rest.starts_with(key)) return true;
    return false;
}

Status check_declared_size(int fd, off_t size, std::string_view head) {
    FileBytes f(fd, size);
    auto starts = [&](std::string_view sig) { return head.substr(0, sig.size()) == sig; };
    Status r;
    if (starts("\x89PNG"sv)) r = png_size(f);
    else if (starts("\xff\xd8"sv)) r = jpeg_size(f);
    else if (starts("GIF"sv)) r = gif_size(f);
    else if (starts("BM"sv)) r = bmp_size(f);
    else if (starts("RIFF"sv)) r = webp_size(f);
    else if (starts("II"sv) || starts("MM"sv)) r = tiff_size(f);
    else if (starts("P"sv) && head.size() > 1) r = pnm_size(f, head[1]);
    else r = jp2_size(f);
    // What could not be read says why, not that the header is wrong.
    if (!r && f.error()) return fail(os_error(f.error()));
    return r;
}

}  // namespace qw
