// Raising the popup window through KWin scripting. On desktops without KWin every attempt
// fails quietly.
#pragma once

#include "runtime.hpp"

namespace qw {

// Detached after every popup "show"; logs a failure at DEBUG level only.
Task<void> kwin_raise_main_window();

}  // namespace qw
