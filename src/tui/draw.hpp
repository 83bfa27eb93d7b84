// The terminal UI's screen: header, language line, the body of the current page and the
// two-line footer, drawn afresh from the App into the frame's cell buffer.
#pragma once

#include <string>

#include "tui/screen.hpp"

namespace qw::tui {

struct App;

// The localized "on" or "off".
std::string on_off_text(bool flag);

// Draws one whole frame. Only the input area's block and the result's laid-out lines (kept
// for the next frames) are changed in the App.
void draw_tui(App& app, Buffer& buf);

}  // namespace qw::tui
