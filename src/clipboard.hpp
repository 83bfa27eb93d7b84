// The clipboard under Wayland: writing it by running wl-copy, and pasting it into the focused
// window by typing Control+V with wtype.
#pragma once

#include <string>

#include "error.hpp"
#include "runtime.hpp"

namespace qw {

// Puts `text` on the clipboard through `wl-copy` (found on PATH) and waits up to 3 s for it
// to exit once the text is written. Leaves suppress_until_ms to the caller.
Task<Status> copy_with_wl_copy(std::string text);

// True when some PATH entry holds a regular file named "wtype" (links followed, execute
// permission not checked; an empty entry means the working directory).
bool wtype_on_path();
// Types Control+V through `wtype -s 20 -M ctrl -k v -m ctrl` and waits for it to end. The
// keys follow a 20 ms pause: sent at once, a key can reach the compositor before the keymap
// of wtype's new virtual keyboard and the paste is lost. Fails when wtype cannot be started
// or waited for, or ends unsuccessfully.
Task<Status> paste_with_wtype();

}  // namespace qw
