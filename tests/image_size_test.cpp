// The pixel bounds of the recognition check: headers of every format it lets through, written
// byte for byte to files and checked through open_checked_image as a capture checks them.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "image_check.hpp"
#include "support/test_support.hpp"

using namespace qw;
using namespace std::string_literals;

namespace {

namespace fs = std::filesystem;

// Writes the low `bytes` bytes of v with the most significant first, so be(13, 4) gives 00 00 00
// 0d. Bits above `bytes` bytes are dropped.
std::string be(std::uint64_t v, int bytes) {
    std::string s;
    for (int i = bytes; i-- > 0;) s += static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}
// Same as be but least significant byte first, so le(54, 4) gives 36 00 00 00.
std::string le(std::uint64_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}
// Padding after the headers, so that every file is long enough to be told an image.
const std::string kBody(64, '\0');

// After the signature come a chunk length of 13, the chunk name (IHDR unless a case passes
// another), big-endian width and height, five fixed bytes, four zero bytes, and then padding.
std::string png(std::uint64_t w, std::uint64_t h, const std::string& chunk = "IHDR") {
    return "\x89PNG\r\n\x1a\n"s + be(13, 4) + chunk + be(w, 4) + be(h, 4) + "\x08\x02\0\0\0"s + be(0, 4) + kBody;
}

// The length field counts its own two bytes but not the marker, so a 14-byte payload gets a length
// of 16.
std::string jpeg_segment(unsigned char marker, const std::string& data) {
    return "\xff"s + static_cast<char>(marker) + be(data.size() + 2, 2) + data;
}
// SOI, JFIF, `before` (more segments), then the baseline frame header.
std::string jpeg(std::uint64_t w, std::uint64_t h, const std::string& before = "") {
    // The frame header writes height before width, so jpeg(1920, 0) leaves the height at zero.
    // Segments passed in `before` sit between JFIF and the frame header.
    return "\xff\xd8"s + jpeg_segment(0xe0, "JFIF\0\x01\x01\0\0\x01\0\x01\0\0"s) + before +
           jpeg_segment(0xc0, "\x08"s + be(h, 2) + be(w, 2) + "\x01\x01\x11\0"s) + kBody;
}
// Two EXIF-sized segments: the frame header lies beyond the first window of the file.
const std::string kLargeMetadata = jpeg_segment(0xe1, std::string(65000, 'x')) + jpeg_segment(0xe2, std::string(65000, 'y'));

// Each frame is a fixed extension block, then a block holding zero left and top positions and the
// frame's width and height as two-byte little-endian numbers, then a few bytes of data.
std::string gif_frame(std::uint64_t w, std::uint64_t h) {
    return "\x21\xf9\x04\0\0\0\0\0"s + "\x2c"s + le(0, 2) + le(0, 2) + le(w, 2) + le(h, 2) + "\0"s + "\x02\x02\x4c\x01\0"s;
}
// A frame whose data runs over `blocks` full sub-blocks, past the first window of the file.
std::string gif_frame_data(std::uint64_t w, std::uint64_t h, int blocks) {
    // Left and top are written together as four zero bytes. Each sub-block is a length byte of 255
    // followed by 255 bytes, and a zero byte ends the data, so 400 blocks add 102,400 bytes.
    std::string s = "\x2c"s + le(0, 4) + le(w, 2) + le(h, 2) + "\0\x08"s;
    for (int i = 0; i < blocks; ++i) s += "\xff"s + std::string(255, '\x2a');
    return s + "\0"s;
}
std::string gif(std::uint64_t w, std::uint64_t h, const std::vector<std::string>& frames, bool trailer = true) {
    // The screen width and height come first and may differ from the frames' sizes. Without the
    // trailer, the file simply ends after the last frame.
    std::string s = "GIF89a"s + le(w, 2) + le(h, 2) + "\x80\0\0"s + std::string(6, '\xff');
    for (const auto& f : frames) s += f;
    return s + (trailer ? ";" : "");
}

// Negative sizes are cast to unsigned and cut to the field width, which gives the two's-complement
// bytes BMP reads as a negative height. `core` writes the short header with two-byte size fields
// instead of four-byte ones.
std::string bmp(std::int64_t w, std::int64_t h, bool core = false) {
    std::string s = "BM"s + le(0, 4) + le(0, 4) + le(54, 4);
    if (core) return s + le(12, 4) + le(static_cast<std::uint64_t>(w), 2) + le(static_cast<std::uint64_t>(h), 2) + "\x01\0\x18\0"s + kBody;
    return s + le(40, 4) + le(static_cast<std::uint64_t>(w), 4) + le(static_cast<std::uint64_t>(h), 4) + "\x01\0\x18\0"s + kBody;
}

// The RIFF size counts "WEBP", the 8-byte chunk header and the data, but not the padding after
// them; a 10-byte chunk gives a size of 22.
std::string riff(const std::string& chunk, const std::string& data) {
    return "RIFF"s + le(4 + 8 + data.size(), 4) + "WEBP" + chunk + le(data.size(), 4) + data + kBody;
}
std::string webp_lossy(std::uint64_t w, std::uint64_t h) { return riff("VP8 ", "\0\0\0\x9d\x01\x2a"s + le(w, 2) + le(h, 2)); }
std::string webp_lossless(std::uint64_t w, std::uint64_t h) {
    // After one leading byte, width minus one goes in the low 14 bits and height minus one in the
    // 14 bits above, so 1920 × 1080 packs 1919 and 1079.
    return riff("VP8L", "\x2f"s + le((w - 1) | ((h - 1) << 14), 4));
}
// Width and height minus one are each stored in three bytes, after four zero flag bytes.
std::string webp_extended(std::uint64_t w, std::uint64_t h) { return riff("VP8X", le(0, 4) + le(w - 1, 3) + le(h - 1, 3)); }

// One directory per page, each naming the next; `looped` points the last back at the first.
std::string tiff(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pages, bool looped = false,
                 bool big_endian = false) {
    auto n = [&](std::uint64_t v, int bytes) { return big_endian ? be(v, bytes) : le(v, bytes); };
    std::string s = (big_endian ? "MM\0*"s : "II*\0"s) + n(8, 4);
    for (size_t i = 0; i < pages.size(); ++i) {
        // Each directory is a 2-byte count, three 12-byte entries and a 4-byte link, and the next
        // directory is written right after it. The first, at offset 8, therefore links to 50. The
        // last links to 0, or back to 8 when looped.
        std::uint64_t next = i + 1 < pages.size() ? s.size() + 2 + 3 * 12 + 4 : (looped ? 8 : 0);
        s += n(3, 2);
        s += n(256, 2) + n(4, 2) + n(1, 4) + n(pages[i].first, 4);  // ImageWidth, LONG
        // A SHORT value is followed by two zero bytes that fill the four-byte value field.
        s += n(257, 2) + n(3, 2) + n(1, 4) + n(pages[i].second, 2) + n(0, 2);  // ImageLength, SHORT
        s += n(258, 2) + n(3, 2) + n(1, 4) + n(8, 2) + n(0, 2);
        s += n(next, 4);
    }
    return s + kBody;
}
// One little-endian page of the given entries (tag, type, value), each of one value.
std::string tiff_page(const std::vector<std::array<std::uint64_t, 3>>& entries) {
    std::string s = "II*\0"s + le(8, 4) + le(entries.size(), 2);
    // Every value is written as four bytes with a count of one, whatever its type.
    for (const auto& [tag, type, value] : entries) s += le(tag, 2) + le(type, 2) + le(1, 4) + le(value, 4);
    return s + le(0, 4) + kBody;
}
// These are the TIFF field type numbers given to tiff_page. kSignedLong is the type the cases
// expect the check not to read as a width.
constexpr std::uint64_t kShort = 3, kLong = 4, kSignedLong = 9;
// A TIFF page without ImageLength.
std::string tiff_without_length() {
    // The page has one entry, a SHORT ImageWidth of 900, and no next directory.
    return "II*\0"s + le(8, 4) + le(1, 2) + le(256, 2) + le(3, 2) + le(1, 4) + le(900, 2) + le(0, 2) + le(0, 4) + kBody;
}

std::string j2k(std::uint64_t w, std::uint64_t h, std::uint64_t components = 3, std::uint64_t offset = 0) {
    // The extents are written as size plus offset and the origin as offset, so the span from
    // origin to extent is still w × h. Each three-byte group adds one component to the count that
    // a case checks against.
    std::string siz = be(0, 2) + be(w + offset, 4) + be(h + offset, 4) + be(offset, 4) + be(offset, 4) +
                      be(w + offset, 4) + be(h + offset, 4) + be(0, 4) + be(0, 4) + be(components, 2);
    for (std::uint64_t c = 0; c < components; ++c) siz += "\x07\x01\x01"s;
    return "\xff\x4f\xff\x51"s + be(siz.size() + 2, 2) + siz + kBody;
}
// The 4-byte length counts the 8 header bytes too, so a box with 12 bytes of data is 20 long.
std::string box(const std::string& type, const std::string& data) { return be(8 + data.size(), 4) + type + data; }
// The header box says one size, the codestream another: the codestream is what is decoded.
std::string jp2(std::uint64_t w, std::uint64_t h, std::uint64_t header_w = 900, std::uint64_t header_h = 120) {
    // The ihdr box writes height before width. jp2(60000, 60000) is refused despite its 900 × 120
    // header.
    return "\0\0\0\x0cjP  \r\n\x87\n"s + box("ftyp", "jp2 "s + be(0, 4) + "jp2 ") +
           box("jp2h", box("ihdr", be(header_h, 4) + be(header_w, 4) + be(3, 2) + "\x07\x07\0\0"s)) +
           box("jp2c", j2k(w, h));
}

// A box whose 64-bit length is `length` (the box's whole size, its headers included).
std::string large_box(const std::string& type, std::uint64_t length, const std::string& data) {
    // A 4-byte length of 1 marks that an 8-byte length follows the type. One case passes 0, which
    // JPEG 2000 reads as a box that runs to the end of the file.
    return be(1, 4) + type + be(length, 8) + data;
}
const std::string kJp2Signature = "\0\0\0\x0cjP  \r\n\x87\n"s;

// The limits quoted here are the bounds the cases probe: 15360 × 4320 is exactly 66355200 pixels
// and passes, while 15361 × 4320 is refused.
const std::string kTooLarge = "像素，超过上限（每边 32767 像素，共 66355200 像素）";
const std::string kNoSize = "文件头读不出图片尺寸";
std::string too_large(std::uint64_t w, std::uint64_t h) {
    // For example, too_large(60000, 60000) gives "尺寸 60000×60000 " followed by kTooLarge.
    return "尺寸 " + std::to_string(w) + "×" + std::to_string(h) + " " + kTooLarge;
}

using Checked = Result<std::optional<CheckedImage>>;

// open_checked_image on a thread of its own: a walk that never ends fails the test instead of
// hanging it (the thread is left to spin until the process ends).
std::optional<Checked> check_within(const fs::path& file, std::chrono::seconds limit) {
    // The promise is shared so that a thread still running after check_within returns keeps it
    // alive. A local promise would be destroyed before the thread could set it.
    auto done = std::make_shared<std::promise<Checked>>();
    auto result = done->get_future();
    std::thread([file, done] { done->set_value(open_checked_image(file)); }).detach();
    // On timeout the caller gets nothing and reports that the check did not end.
    if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result.get();
}

TEST(ImageSize, HeadersWithinTheBoundsPassAndLargerOrUnreadableOnesAreRefused) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string reason;  // empty: passes
    };
    // Each case is a whole file: an empty reason expects a CheckedImage, and any other reason
    // expects the full refusal message built below. As a worked sum, two 12000 × 5000 frames or
    // pages come to 120000000 pixels together, over the limit although each alone is under it.
    // 8640 × 7680 is again exactly 66355200.
    const std::vector<Case> cases = {
        // PNG
        {"PNG of a screen", png(1920, 1080), ""},
        {"PNG of two 8K screens", png(15360, 4320), ""},
        {"PNG of two 8K screens, portrait", png(8640, 7680), ""},
        {"PNG, the longest side within the pixels", png(32767, 2025), ""},
        {"PNG declaring 60000 × 60000", png(60000, 60000), too_large(60000, 60000)},
        {"PNG, one pixel over", png(15361, 4320), too_large(15361, 4320)},
        {"PNG, a side too long", png(32768, 1), too_large(32768, 1)},
        {"PNG, the largest number", png(0xffffffff, 0xffffffff), too_large(0xffffffff, 0xffffffff)},
        {"PNG of no width", png(0, 100), kNoSize},
        {"PNG without IHDR first", png(100, 100, "IDAT"), kNoSize},
        {"PNG cut after the signature", "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0"s, kNoSize},
        // JPEG
        {"JPEG", jpeg(1920, 1080), ""},
        {"JPEG, frame header after large metadata", jpeg(1920, 1080, kLargeMetadata), ""},
        {"JPEG, fill bytes before a marker", jpeg(1920, 1080, "\xff\xff"s + jpeg_segment(0xdb, std::string(65, 'q'))), ""},
        {"JPEG, progressive", "\xff\xd8"s + jpeg_segment(0xc2, "\x08"s + be(1080, 2) + be(1920, 2) + "\x01\x01\x11\0"s) + kBody, ""},
        {"JPEG declaring 60000 × 60000", jpeg(60000, 60000), too_large(60000, 60000)},
        {"JPEG, too large after large metadata", jpeg(20000, 20000, kLargeMetadata), too_large(20000, 20000)},
        {"JPEG, height left to a DNL marker", jpeg(1920, 0), kNoSize},
        {"JPEG, a scan before any frame header", "\xff\xd8"s + jpeg_segment(0xda, "\x01\x01\0\0\x3f\0"s) + kBody, kNoSize},
        {"JPEG, the frame header after thousands of markers",
         "\xff\xd8"s + [] { std::string m; for (int i = 0; i < 4096; ++i) m += "\xff\xd0"; return m; }() +
             jpeg_segment(0xc0, "\x08"s + be(1080, 2) + be(1920, 2) + "\x01\x01\x11\0"s) + kBody,
         kNoSize},
        {"JPEG cut inside its metadata", ("\xff\xd8"s + kLargeMetadata).substr(0, 70000), kNoSize},
        {"JPEG, no marker where one belongs", "\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0" "garbage"s + kBody, kNoSize},
        // GIF
        {"GIF", gif(900, 120, {gif_frame(900, 120)}), ""},
        {"GIF, frames together within", gif(900, 120, {gif_frame(900, 120), gif_frame(900, 120)}), ""},
        {"GIF cut after its frame", gif(900, 120, {gif_frame(900, 120)}, false), ""},
        {"GIF, logical screen too large", gif(65535, 65535, {gif_frame(10, 10)}), too_large(65535, 65535)},
        {"GIF, a frame too large", gif(900, 120, {gif_frame(900, 120), gif_frame(20000, 20000)}), too_large(20000, 20000)},
        {"GIF, a frame too large after a long one",
         gif(900, 120, {gif_frame_data(900, 120, 400), gif_frame(900, 120), gif_frame(20000, 20000)}), too_large(20000, 20000)},
        {"GIF, frames together too large", gif(12000, 5000, {gif_frame(12000, 5000), gif_frame(12000, 5000)}),
         "各帧合计 120000000 像素，超过上限 66355200 像素"},
        {"GIF of many frames", gif(10, 10, std::vector<std::string>(257, gif_frame(10, 10))), "帧数超过上限 256 帧"},
        {"GIF without a frame", gif(900, 120, {}), kNoSize},
        {"GIF, an unknown block", gif(900, 120, {"\x99"s}), kNoSize},
        // BMP
        {"BMP", bmp(1920, 1080), ""},
        {"BMP, top-down", bmp(1920, -1080), ""},
        {"BMP, core header", bmp(1920, 1080, true), ""},
        {"BMP declaring 60000 × 60000", bmp(60000, 60000), too_large(60000, 60000)},
        {"BMP, top-down and too tall", bmp(100, -40000), too_large(100, 40000)},
        {"BMP, core header too large", bmp(40000, 40000, true), too_large(40000, 40000)},
        {"BMP, negative width", bmp(-100, 100), kNoSize},
        // WebP
        {"WebP, lossy", webp_lossy(1920, 1080), ""},
        {"WebP, lossless", webp_lossless(1920, 1080), ""},
        {"WebP, extended", webp_extended(1920, 1080), ""},
        {"WebP, lossy too large", webp_lossy(16383, 16383), too_large(16383, 16383)},
        {"WebP, lossless too large", webp_lossless(16384, 16384), too_large(16384, 16384)},
        {"WebP, extended too large", webp_extended(60000, 60000), too_large(60000, 60000)},
        {"WebP, lossy without its start code", riff("VP8 ", "\0\0\0\x9d\x01\x2b"s + le(100, 2) + le(100, 2)), kNoSize},
        {"WebP, an unknown first chunk", riff("ALPH", std::string(10, '\0')), kNoSize},
        // PNM and PAM
        {"PGM", "P5\n900 120\n255\n"s + kBody, ""},
        {"PPM, comments between the numbers", "P6\n# made by hand\n900 # wide\n  120\n255\n"s + kBody, ""},
        {"PBM, plain", "P1 16 2 0 1 0 1 0 1 0 1 0 1 0 1 0 1 0 1\n"s + kBody, ""},
        {"PAM", "P7\nWIDTH 900\nHEIGHT 120\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n"s + kBody, ""},
        {"PAM, a comment first", "P7\n# by hand\nHEIGHT 120\nWIDTH 900\nDEPTH 1\nMAXVAL 255\nENDHDR\n"s + kBody, ""},
        {"PGM declaring 60000 × 60000", "P5\n60000 60000\n255\n"s + kBody, too_large(60000, 60000)},
        {"PGM, the largest width", "P5\n4294967295 1\n255\n"s + kBody, too_large(4294967295, 1)},
        {"PGM, a width beyond 32 bits", "P5\n99999999999999999999999 1\n255\n"s + kBody, kNoSize},
        {"PAM declaring 60000 × 60000", "P7\nWIDTH 60000\nHEIGHT 60000\nDEPTH 3\nMAXVAL 255\nENDHDR\n"s + kBody,
         too_large(60000, 60000)},
        {"PGM, no height", "P5\n900 x\n"s + kBody, kNoSize},
        {"PGM, a comment and then words", "P2\n# the plan\nfirst we write\n"s + kBody, kNoSize},
        {"PAM without HEIGHT", "P7\nWIDTH 900\nDEPTH 3\nENDHDR\n"s + kBody, kNoSize},
        {"PAM, an unknown header line", "P7\nWIDTH 900\nHEIGHT 120\nCOLOUR red\nENDHDR\n"s + kBody, kNoSize},
        {"PAM without ENDHDR", "P7\nWIDTH 900\nHEIGHT 120\nDEPTH 3\n"s, kNoSize},
        // TIFF
        {"TIFF", tiff({{1920, 1080}}), ""},
        {"TIFF, big-endian", tiff({{1920, 1080}}, false, true), ""},
        {"TIFF, two pages", tiff({{1920, 1080}, {1920, 1080}}), ""},
        {"TIFF declaring 60000 × 60000", tiff({{60000, 60000}}), too_large(60000, 60000)},
        {"TIFF, big-endian, too large", tiff({{40000, 40000}}, false, true), too_large(40000, 40000)},
        {"TIFF, a later page too large", tiff({{1920, 1080}, {50000, 100}}), too_large(50000, 100)},
        {"TIFF, pages together too large", tiff({{12000, 5000}, {12000, 5000}}),
         "各页合计 120000000 像素，超过上限 66355200 像素"},
        {"TIFF, pages in a loop", tiff({{10, 10}, {10, 10}}, true), "页数超过上限 256 页"},
        {"TIFF without ImageLength", tiff_without_length(), kNoSize},
        // The decoder goes by the first of two declarations.
        {"TIFF declaring its size twice, the large one first",
         tiff_page({{256, kLong, 20000}, {257, kLong, 20000}, {258, kShort, 8}, {256, kLong, 100}, {257, kLong, 100}}),
         kNoSize},
        {"TIFF declaring its size twice, the large one last",
         tiff_page({{256, kLong, 100}, {257, kLong, 100}, {256, kLong, 20000}, {257, kLong, 20000}}), kNoSize},
        {"TIFF declaring its width twice, the same", tiff_page({{256, kShort, 900}, {256, kShort, 900}, {257, kShort, 120}}),
         kNoSize},
        {"TIFF, a width of an unread type before a small one",
         tiff_page({{256, kSignedLong, 60000}, {256, kLong, 100}, {257, kLong, 100}}), kNoSize},
        {"TIFF, a page of entries made by hand", tiff_page({{256, kShort, 900}, {257, kLong, 120}, {258, kShort, 8}}), ""},
        {"TIFF, directory beyond the end", "II*\0"s + le(4000, 4) + kBody, kNoSize},
        // JPEG 2000
        {"JPEG 2000 codestream", j2k(1920, 1080), ""},
        {"JPEG 2000 codestream, with an offset", j2k(1920, 1080, 3, 5000), ""},
        {"JPEG 2000 file", jp2(1920, 1080), ""},
        {"JPEG 2000 codestream declaring 60000 × 60000", j2k(60000, 60000), too_large(60000, 60000)},
        {"JPEG 2000 file, codestream larger than its header says", jp2(60000, 60000), too_large(60000, 60000)},
        {"JPEG 2000, many components", j2k(1920, 1080, 5), "颜色分量 5 个，超过上限 4 个"},
        {"JPEG 2000 file, a box of 64-bit length before the codestream",
         kJp2Signature + large_box("ftyp", 28, "jp2 "s + be(0, 4) + "jp2 ") + box("jp2c", j2k(1920, 1080)), ""},
        {"JPEG 2000 codestream box of 64-bit length", kJp2Signature + large_box("jp2c", 0, j2k(60000, 60000)),
         too_large(60000, 60000)},
        // 2^64 - 12 from offset 12 is offset 0 again, were the sum to wrap.
        {"JPEG 2000 file, a box length that wraps to the start", kJp2Signature + large_box("free", -12ull, be(0, 4)),
         kNoSize},
        {"JPEG 2000 file, a box length that wraps back to an earlier box",
         kJp2Signature + box("ftyp", "jp2 "s + be(0, 4) + "jp2 ") + large_box("free", -20ull, be(0, 4)) + kBody, kNoSize},
        {"JPEG 2000 file, a box past the end", kJp2Signature + box("free", "") + be(4000, 4) + "free" + kBody, kNoSize},
        {"JPEG 2000 file, a box of length 4", kJp2Signature + be(4, 4) + "free" + kBody, kNoSize},
        {"JPEG 2000 file without a codestream", "\0\0\0\x0cjP  \r\n\x87\n"s + box("ftyp", "jp2 "s + be(0, 8)) + kBody,
         kNoSize},
    };
    qwtest::TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a file of its own, so every expected message carries a different path.
        fs::path file = dir.path / ("image-" + std::to_string(n++));
        qwtest::write_text(file, c.bytes);
        // Five seconds bounds each check, which matters for the looped TIFF and the JP2 box
        // lengths whose walk leads back to an earlier offset.
        auto checked = check_within(file, std::chrono::seconds(5));
        if (!checked) {
            ADD_FAILURE() << "the check did not end";
            continue;
        }
        auto& r = *checked;
        if (c.reason.empty()) {
            // A success that holds no image still fails, reported as "missing".
            EXPECT_TRUE(r && r->has_value()) << (r ? "missing" : r.error().display());
        } else {
            // A check that passed is turned into the text "passed" so that it shows in the
            // comparison. A refusal must match the prefix, the path and the reason exactly.
            EXPECT_EQ(r ? "passed" : r.error().display(), "截图文件未通过检查: " + file.string() + ": " + c.reason);
        }
    }
}

}  // namespace
