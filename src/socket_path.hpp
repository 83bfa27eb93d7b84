// Where the daemon's socket lives (the runtime directory) and how clients reach it.
#pragma once

#include <filesystem>

#include "error.hpp"
#include "unique_fd.hpp"

namespace qw {

// XDG_RUNTIME_DIR unchanged when set (even empty or relative), else TMPDIR, else /tmp.
std::filesystem::path runtime_dir();
std::filesystem::path socket_path();

// Connects a stream socket to `path` and accepts the peer only when it runs as this
// process's own user, so that no other local user can pose as the daemon.
Result<UniqueFd> connect_own_socket(const std::filesystem::path& path);

}  // namespace qw
