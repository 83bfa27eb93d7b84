// The terminal UI's start-up and shut-down: its arguments, making sure the daemon runs
// (starting it when its socket does not answer), the interface-language setting, the
// resident pid file, and the order of terminal set-up, loop and restore.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

#include "error.hpp"

namespace qw::tui {

struct TuiFlags {
    bool settings = false;        // open on the settings page
    bool with_selection = false;  // fetch the selection and translate it
};

// "--settings" and "--with-selection" anywhere, exact; every other argument is ignored.
TuiFlags parse_flags(const std::vector<std::string>& args);

// Whether a connection to the daemon's socket can be made (nothing is sent).
bool daemon_alive();

// The runtime directory joined with "quillwing-tui.pid".
std::filesystem::path tui_pid_path();

// "quillwing" beside this program's executable when it is a regular file, else the bare name.
std::string daemon_program();

// Starts the daemon when its socket does not answer, then probes it up to 40 times 100 ms
// apart; the error names the socket.
Status ensure_daemon();

// The interface-language setting of the configuration ("auto" when it cannot be read);
// creates a missing file and rewrites a legacy one as the daemon's load does.
std::string read_ui_language_setting();

// The pid file: written whole, mode 0600, only into a regular file of this user with one
// link (created when absent); never through a link, never blocking on a FIFO.
Status write_pid_file(const std::filesystem::path& path, pid_t pid);
// Removes the file when it is such a file and its content, blanks trimmed, is `pid_text`.
// Async-signal-safe.
void remove_pid_file_if_own(const char* path, const char* pid_text);

// The termination signal (SIGTERM, SIGHUP, SIGINT) that ended the loop, 0 when none did; the
// caller dies by it once the terminal is restored.
int stop_signal();

// The whole program after its arguments: daemon, socket thread, state, terminal, loop.
Status run_tui(const TuiFlags& flags);

}  // namespace qw::tui
