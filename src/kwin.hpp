// Raising windows through KWin scripting: the popup after every show, the resident terminal
// UI's terminal when the launcher starts or finds it. A small script is written into the
// runtime directory, loaded, run and unloaded over the session bus. On desktops without KWin
// every attempt fails quietly (DEBUG log only).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "runtime.hpp"

namespace qw {

// Makes the popup window (found by its class or title) visible, kept above and active.
inline constexpr std::string_view RAISE_SCRIPT =
    "const t = workspace.windowList().find(w => w.resourceClass == \"quillwing\" || w.resourceClass == "
    "\"quillwing-popup\" || w.caption == \"Quillwing\");\n"
    "if (t) { t.minimized = false; t.keepAbove = true; workspace.activeWindow = t; }";

// Makes the terminal UI's window (by the terminal's pid, when above 0, or its title) visible and
// active. "PID" stands for the pid in decimal.
inline constexpr std::string_view RAISE_TUI_SCRIPT =
    "const pid = PID;\n"
    "const t = workspace.windowList().find(w => (pid > 0 && w.pid === pid) || (w.caption || \"\").indexOf(\"Quillwing "
    "TUI\") >= 0);\n"
    "if (t) { t.minimized = false; workspace.activeWindow = t; }";

// The raise-tui script for one pid (0 when unknown).
std::string raise_tui_script(std::uint32_t pid);

// Where a script of the given name ("raise", "raise-tui") is written: the runtime directory,
// made absolute, since KWin would resolve a relative path against its own directory.
std::filesystem::path kwin_script_path(std::string_view name);

namespace detail {
class KwinBus;
}

// The state behind the raises: the plugin-name counter and the session-bus connection that
// all KWin calls share (opened by the first call that needs it, on a thread of its own, and
// opened again by the next call after a failed opening). Calls of different raises are in
// flight on it at the same time, so each raise waits only for its own replies. The daemon
// has one for the whole process; tests make their own.
class KwinClient {
public:
    // call_timeout bounds the wait for each of KWin's replies; zero leaves it to the bus's
    // default (25 s).
    explicit KwinClient(std::chrono::milliseconds call_timeout = std::chrono::milliseconds(0));
    ~KwinClient();
    KwinClient(const KwinClient&) = delete;
    KwinClient& operator=(const KwinClient&) = delete;

    // Writes the script file, then loads, runs and (50 ms later) unloads the script. Fails
    // when the file cannot be written, the bus cannot be reached, or loadScript fails; the
    // outcomes of run and unloadScript do not count.
    Task<Status> run_script(std::string script, std::string name);

private:
    std::atomic<std::uint64_t> counter_{0};
    std::shared_ptr<detail::KwinBus> bus_;
};

// The process's one client.
KwinClient& process_kwin();

// Detached after every popup "show": 50 ms later, one raise; a failure at DEBUG level only.
Task<void> kwin_raise_main_window();
Task<void> kwin_raise_main_window(KwinClient& kwin);

// Two raises of the terminal UI's window, 180 ms after the start and 500 ms after the first
// has finished; failures at DEBUG level only.
Task<void> kwin_raise_tui_window(KwinClient& kwin, std::optional<std::uint32_t> pid);

// Starts the terminal UI's raise as a detached task on ex and returns at once; pid, when
// known, is the terminal's process id.
void spawn_kwin_raise_tui(asio::any_io_executor ex, std::optional<std::uint32_t> pid);

}  // namespace qw
