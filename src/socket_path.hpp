// Where the daemon's socket lives (the runtime directory) and how clients reach it.
#pragma once

#include <filesystem>

#include "error.hpp"
#include "unique_fd.hpp"

namespace qw {

// XDG_RUNTIME_DIR unchanged when set (even empty or relative); otherwise a directory of this
// user's own inside the temporary directory (TMPDIR, else /tmp): "quillwing-<uid>". Every
// program computes the same path; nothing is created here.
std::filesystem::path runtime_dir();
std::filesystem::path socket_path();

// Makes the runtime directory ready for the daemon's files. XDG_RUNTIME_DIR is taken as it
// is. The fallback directory is created with mode 0700 and used only when it is a real
// directory (not a link) owned by this user with exactly that mode: in a shared temporary
// directory another user could have put anything at that name first.
Result<std::filesystem::path> prepare_runtime_dir();

// Connects a stream socket to `path` and accepts the peer only when it runs as this
// process's own user, so that no other local user can pose as the daemon.
Result<UniqueFd> connect_own_socket(const std::filesystem::path& path);

}  // namespace qw
