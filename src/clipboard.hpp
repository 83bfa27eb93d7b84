// The clipboard under Wayland: writing it by running wl-copy.
#pragma once

#include <string>

#include "error.hpp"
#include "runtime.hpp"

namespace qw {

// Puts `text` on the clipboard through `wl-copy` (found on PATH) and waits up to 3 s for it
// to exit once the text is written. Leaves suppress_until_ms to the caller.
Task<Status> copy_with_wl_copy(std::string text);

}  // namespace qw
