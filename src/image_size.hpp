// The size an image file declares, read from its headers before any decoder sees it. A file
// small in bytes can declare a huge image (a 948 KB PNG of 60000 × 60000 pixels held tesseract
// for two minutes at 3.4 GB), so recognition bounds the pixels the headers declare as well.
#pragma once

#include <cstdint>
#include <string_view>
#include <sys/types.h>

#include "error.hpp"

namespace qw {

// Two 8K screens side by side (15360 × 4320): no screenshot is larger. The frames of a GIF and
// the pages of a TIFF count together: the GIF reader holds every frame at once, and tesseract
// reads every page.
inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t(15360) * 4320;
// tesseract gives up on a longer side (its coordinates are 16-bit), but only after the image
// has been decoded whole; a thin strip of many pixels is no screenshot either.
inline constexpr std::uint64_t kMaxImageSide = 32767;
// A screenshot has one frame or page; many tiny ones would add up to minutes of work without
// coming near the pixel bound.
inline constexpr std::uint32_t kMaxImageFrames = 256;
// The JPEG 2000 decoder holds every component (at four bytes a sample) before the recogniser,
// which takes at most four (grey, grey and alpha, RGB, RGBA), sees them.
inline constexpr std::uint32_t kMaxImageComponents = 4;

// Whether the image in `fd` (a regular file of `size` bytes whose first bytes `head` passed
// image_signature) declares no more than the bounds above. Fails with the reason when it
// declares more, or when its size cannot be read from its headers (a decoder could not read
// them either). Reads through pread alone: the descriptor's offset stays as it is. Most
// formats need their first bytes; a JPEG's frame header comes after its metadata, and a GIF's
// frames, a TIFF's pages and a JPEG 2000 file's codestream are found by walking the file.
// Every walk ends, whatever the lengths and offsets it meets: no declared length can wrap an
// offset around; the walks of a JPEG, a GIF and a JPEG 2000 file only move forward, and stop
// at the end of the file (a JPEG's also after a few thousand segments); a TIFF's directories
// may lead back, and the bound on pages stops it.
Status check_declared_size(int fd, off_t size, std::string_view head);

// The number `bytes` (at most eight) hold, least significant first.
std::uint64_t little_endian(std::string_view bytes);

// Whether `rest`, what follows a Netpbm magic number "P<kind>", starts a header: white space,
// then the width or a comment (P1 to P6), or a header line or a comment (P7, PAM). A text that
// merely starts with "P3 " is neither.
bool pnm_header_start(char kind, std::string_view rest);

}  // namespace qw
