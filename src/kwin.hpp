// Raising windows through KWin scripting: the popup after every show, the resident terminal
// UI's terminal when the launcher starts or finds it. On desktops without KWin every attempt
// fails quietly (DEBUG log only).
#pragma once

#include <cstdint>
#include <optional>

#include "runtime.hpp"

namespace qw {

// Detached after every popup "show"; logs a failure at DEBUG level only.
Task<void> kwin_raise_main_window();

// Starts the terminal UI's raise as a detached task on ex and returns at once; pid, when
// known, is the terminal's process id.
void spawn_kwin_raise_tui(asio::any_io_executor ex, std::optional<std::uint32_t> pid);

}  // namespace qw
