// The daemon's socket server: listens on the socket path, accepts only peers of the daemon's
// own user, and turns each connection's lines into engine commands and their answers into
// reply lines.
#pragma once

#include <filesystem>
#include <optional>

#include "engine.hpp"
#include "unique_fd.hpp"

namespace qw {

// Serves the listener claimed at the daemon's start for the life of the daemon; logs the
// failure to claim one, or the server's own failure.
Task<void> ipc_server_task(CommandSender tx, Result<UniqueFd> listener);

// Creates the listening socket at `path` (mode 0600), replacing a stale file there. None
// when a daemon of this user still answers on the path: it is left alone.
Result<std::optional<UniqueFd>> open_listener(const std::filesystem::path& path);

// Accepts connections on `listener` until an accept error that is not about resources,
// which it returns. When descriptors or memory run short, it waits (up to a second) and
// accepts again, logging the shortage once.
Task<Status> serve_ipc(UniqueFd listener, CommandSender tx);

}  // namespace qw
