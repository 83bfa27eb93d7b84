// The daemon's socket server: accepts connections on the socket path and turns their lines
// into engine commands.
#pragma once

#include "engine.hpp"

namespace qw {

Task<void> ipc_server_task(CommandSender tx);

}  // namespace qw
