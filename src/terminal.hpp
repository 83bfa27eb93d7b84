// Opening the terminal UI from the daemon: picks an installed terminal emulator, builds its
// command line in that emulator's argument style and starts it running quillwing-tui; in
// resident mode it raises the one terminal UI that already runs instead of starting another.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine.hpp"
#include "error.hpp"
#include "process.hpp"
#include "runtime.hpp"

namespace qw {

// The argument style of an emulator, chosen from its program's file name.
enum class TerminalKind { Konsole, GnomeTerminal, Xfce4Terminal, WezTerm, XdgTerminalExec, Other };

struct TerminalCommand {
    std::string program;                  // as found or written: a bare name or a path
    std::vector<std::string> extra_args;  // the further words of TERMINAL
    TerminalKind style = TerminalKind::Other;
    bool operator==(const TerminalCommand&) const = default;
};

inline constexpr std::array<std::string_view, 9> FALLBACK_TERMINALS = {
    "konsole", "kgx", "gnome-terminal", "xfce4-terminal", "kitty", "foot", "alacritty", "wezterm", "xterm"};

// The window title the terminal UI's window gets (the KWin raise looks for it).
inline constexpr std::string_view TUI_WINDOW_TITLE = "Quillwing TUI";

// A regular file (links followed) of that name: the name itself when it holds "/", else the
// first PATH entry (an empty entry is the current directory) that has it. Execute permission
// is not tested; no PATH finds nothing.
std::optional<std::string> find_executable(std::string_view name);

TerminalKind terminal_kind(std::string_view program);

// TERMINAL (its first word, when found, with the rest as extra arguments), else
// xdg-terminal-exec, else the first of FALLBACK_TERMINALS that is installed.
std::optional<TerminalCommand> choose_terminal();

// The emulator's whole argument list: program, extra arguments, title arguments, execute
// arguments, the terminal UI's path and its flags.
std::vector<std::string> terminal_argv(const TerminalCommand& terminal, const std::string& tui_path,
                                       const std::vector<std::string>& flags);

// Starts the emulator with every standard stream on the null device. A resident terminal
// gets QUILLWING_TUI_RESIDENT=1; a window-mode one never inherits that variable.
Result<Child> spawn_terminal(const TerminalCommand& terminal, const std::string& tui_path,
                             const std::vector<std::string>& flags, bool resident);

// quillwing-tui beside the running executable when it is a regular file, else the bare name.
std::string tui_program();

struct TuiPidCheck {
    bool alive = false;
    std::uint32_t pid = 0;
};

// Whether the resident pid file names a running terminal UI (its command line holds
// "quillwing" and "tui"). The file counts only when it is a regular file, not a link, owned
// by this user, and the process it names runs as this user: another local user could plant
// one in a shared temporary directory.
TuiPidCheck tui_pid_alive();

// A cursor over a process's NUL-separated command line.
struct CmdlineCursor {
    std::string_view rest;
    bool done = false;
};
// The next piece as text (invalid UTF-8 replaced by U+FFFD); after the final NUL an empty
// last piece follows, then none.
std::optional<std::string> next_cmdline_arg(CmdlineCursor& cursor);

// The parent process named in /proc/<pid>/stat.
std::optional<std::uint32_t> parent_pid(std::uint32_t pid);

// Waits for a window-mode terminal to end and reaps it (thread "tui-window-reaper").
void reap_tui_window(Child terminal);

// Opens the terminal UI in the configured launch mode. Never waits for a child; a raise runs
// as a detached task on ex.
Status launch_tui(EngineState& state, asio::any_io_executor ex, bool settings, bool with_selection);

}  // namespace qw
