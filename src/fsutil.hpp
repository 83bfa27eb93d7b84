// File helpers shared by the configuration, favorites and other writers: whole-file reads
// and atomic whole-file replacement.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>

#include "error.hpp"

namespace qw {

// Reads the whole file; the OS error on failure.
Result<std::string> read_file(const std::filesystem::path& path);

// Opens a file of ours at a name in a directory that others may write to (a shared runtime
// directory): `flags` plus O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC, so that a planted link is not
// followed and a planted FIFO does not block. The descriptor is kept only when it is a regular
// file owned by this user with one link; otherwise -1 with errno EPERM (or the open's error),
// and `why`, when given, says which of these the file is not. Async-signal-safe.
int open_own_regular_file(const char* path, int flags, mode_t mode = 0600, const char** why = nullptr) noexcept;

// Writes all of `data` to the descriptor, retrying interrupted and partial writes.
Status write_all(int fd, std::string_view data);

// Replaces the file's content atomically: a temporary file beside the real target, named
// "." + its name + ".tmp-" + six letters and digits (a symlinked path is followed to its
// target, so the link survives), the target's mode kept
// (`new_mode` when the file is new), flushed to disk and renamed over the target. A reader
// sees the old or the new content, never a partial one.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t new_mode);

// Removes the temporary copies that write_file_atomic leaves beside `path` when its process
// is killed mid-write: those of this user not changed for `min_age` (a younger one may
// belong to a write still under way in another process). Only names of that exact form are
// touched; the user's own files beside `path` stay.
void remove_stale_temp_copies(const std::filesystem::path& path, std::chrono::seconds min_age);

// Creates the directory and its missing ancestors; the ones created get `mode`.
Status create_directories(const std::filesystem::path& dir, mode_t mode);

// Lossy UTF-8 display form of a path.
std::string display_path(const std::filesystem::path& path);

// One of our programs: the regular file `name` beside the running executable, else the bare
// name for a PATH search.
std::string program_beside_self(const std::string& name);

}  // namespace qw
