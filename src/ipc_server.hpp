// The daemon's socket server: listens on the socket path, accepts only peers of the daemon's
// own user, and turns each connection's lines into engine commands and their answers into
// reply lines.
#pragma once

#include <filesystem>
#include <optional>

#include "engine.hpp"
#include "unique_fd.hpp"

namespace qw {

// Runs for the life of the daemon; logs its own failure. When another daemon of this user
// already answers on the socket path, this process logs that and exits with status 0.
Task<void> ipc_server_task(CommandSender tx);

// Creates the listening socket at `path` (mode 0600), replacing a stale file there. None
// when a daemon of this user still answers on the path: it is left alone.
Result<std::optional<UniqueFd>> open_listener(const std::filesystem::path& path);

// Accepts connections on `listener` until an accept error, which it returns.
Task<Status> serve_ipc(UniqueFd listener, CommandSender tx);

}  // namespace qw
