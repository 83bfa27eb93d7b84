// Becoming the daemon: the engine's state, the popup host and the runtime, blocking on the
// engine loop. Run by the daemon's own program (src/bin/quillwing_daemon.cpp), which the command
// line becomes when no daemon answers.
#pragma once

#include <optional>

#include "action.hpp"
#include "config.hpp"
#include "error.hpp"

namespace qw {

// Runs the daemon with the configuration read at start and the action of the command line, if
// any, as the engine's first command. Returns only when the runtime cannot be created or the
// engine loop ends.
Status run_daemon(const Config& config, std::optional<Action> initial);

}  // namespace qw
