// Screen-area recognition: runs tesseract on an image, and the Ocr action's whole flow (hide
// the popup, capture an area, recognise its text, translate it).
#pragma once

#include <filesystem>
#include <string>

#include "engine.hpp"
#include "error.hpp"
#include "popup_host.hpp"
#include "runtime.hpp"

namespace qw {

// The text tesseract reads in the image with the given languages ("chi_sim+eng"), trimmed and
// not empty. The wait holds no thread.
Task<Result<std::string>> recognize_text(std::filesystem::path image, std::string langs);

// The Ocr action: every failure ends in a popup that says what went wrong; the image is
// deleted once it has been read.
Task<void> ocr_translate(EngineState& state, PopupHost& host);

}  // namespace qw
