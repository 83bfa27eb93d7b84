// File helpers shared by the configuration, favorites and other writers: whole-file reads
// and atomic whole-file replacement.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "error.hpp"

namespace qw {

// Reads the whole file; the OS error on failure.
Result<std::string> read_file(const std::filesystem::path& path);

// Why a file at a name in a directory that others may write to is not taken for one of ours.
enum class OwnFileFault { none, not_regular, other_owner, extra_links };

// Whether a second name for the file is refused: a writer would change, and a remover would
// delete, a file that lives on under the other name; a reader only reads it.
enum class OwnFileLinks { one, any };

// The check itself, on the opened file's status: a regular file owned by this user, with one
// link when `links` says so. Async-signal-safe.
OwnFileFault own_file_fault(const struct stat& st, OwnFileLinks links) noexcept;

// The fault in words, with the owner or the count of links of `st` ("属于其他用户（uid 65534）").
std::string own_file_fault_text(OwnFileFault fault, const struct stat& st);

// What open_own_regular_file found: the fault that refused the file, and the file's status
// whenever it was opened.
struct OwnFileStatus {
    OwnFileFault fault = OwnFileFault::none;
    struct stat st{};

    // The fault in words (own_file_fault_text).
    std::string fault_text() const { return own_file_fault_text(fault, st); }
};

// Opens a file of ours at a name in a directory that others may write to (a shared runtime
// directory): `flags` plus O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC, so that a planted link is not
// followed and a planted FIFO does not block. The descriptor is kept only when own_file_fault
// finds nothing; otherwise -1 with errno EPERM (or the open's error), and `status`, when
// given, says why. Async-signal-safe.
int open_own_regular_file(const char* path, int flags, mode_t mode = 0600, OwnFileStatus* status = nullptr,
                          OwnFileLinks links = OwnFileLinks::one) noexcept;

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
