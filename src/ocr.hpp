// Screen-area recognition: runs tesseract on an image, and the Ocr action's whole flow (hide
// the popup, capture an area, recognise its text, translate it).
#pragma once

#include <filesystem>
#include <string>

#include "engine.hpp"
#include "error.hpp"
#include "image_check.hpp"
#include "popup_host.hpp"
#include "runtime.hpp"

namespace qw {

// The text tesseract reads in the checked image with the given languages ("chi_sim+eng"),
// trimmed and not empty. tesseract gets the checked descriptor and opens the file through it,
// so a file put at the image's name after the check is never read. `image` must outlive the
// task. The wait holds no thread.
Task<Result<std::string>> recognize_text(const CheckedImage& image, std::string langs);

// The Ocr action: every failure ends in a popup that says what went wrong; the image is
// deleted once it has been read.
Task<void> ocr_translate(EngineState& state, PopupHost& host);

}  // namespace qw
