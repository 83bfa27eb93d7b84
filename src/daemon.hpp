// Becoming the daemon: the engine's state, the popup host and the runtime, blocking on the
// engine loop. Run by the daemon's own program (src/bin/quillwing_daemon.cpp), which the command
// line becomes when no daemon answers.
#pragma once

#include <optional>
#include <string>

#include "action.hpp"
#include "config.hpp"
#include "error.hpp"

namespace qw {

// Runs the daemon with the configuration read at start and the action word of the command line,
// if any, as the engine's first command; when another daemon wins the socket, the word is
// handed to it and this returns at once. Returns only when the runtime directory or the runtime
// cannot be had, or the engine loop ends.
Status run_daemon(const Config& config, const std::optional<std::string>& word);

}  // namespace qw
