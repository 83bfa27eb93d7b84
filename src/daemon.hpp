// Becoming the daemon: the engine's state, the popup host and the runtime, blocking on the
// engine loop. Built into the daemon's module (quillwing-daemon.so beside the executable), which
// the command line loads only when the process becomes the daemon, so that its other paths
// never load the D-Bus stack and the rest of the daemon's libraries.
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

// The module's one entry point, looked up by name after loading it.
using RunDaemon = Status (*)(const Config&, std::optional<Action>);
inline constexpr const char* kDaemonModuleName = "quillwing-daemon.so";
inline constexpr const char* kDaemonEntryName = "quillwing_daemon_entry";

}  // namespace qw

extern "C" qw::RunDaemon quillwing_daemon_entry();
