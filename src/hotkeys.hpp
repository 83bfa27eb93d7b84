// Global shortcuts through the desktop portal: binding and forwarding activations as actions.
#pragma once

#include "engine.hpp"

namespace qw {

// Binds the shortcuts and forwards activations for as long as the portal delivers them.
Task<Status> run_global_shortcuts(CommandSender tx);

}  // namespace qw
