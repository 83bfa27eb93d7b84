// The terminal itself: raw mode, the alternate screen, bracketed paste, auto-wrap, the window
// title, restoring all of it (also from a signal handler), and the back end that writes
// frames to the terminal as the difference from the frame before.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "tui/screen.hpp"

namespace qw::tui {

inline constexpr std::string_view kEnterAltScreen = "\x1b[?1049h";
inline constexpr std::string_view kLeaveAltScreen = "\x1b[?1049l";
inline constexpr std::string_view kEnableBracketedPaste = "\x1b[?2004h";
inline constexpr std::string_view kDisableBracketedPaste = "\x1b[?2004l";
// Auto-wrap off while the program draws: a cluster that a terminal lays out wider than
// counted is clipped at the right margin instead of spilling onto the next row.
inline constexpr std::string_view kDisableAutoWrap = "\x1b[?7l";
inline constexpr std::string_view kEnableAutoWrap = "\x1b[?7h";
inline constexpr std::string_view kHideCursor = "\x1b[?25l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";
inline constexpr std::string_view kClearScreen = "\x1b[2J";

struct TermSize {
    int cols = 0, rows = 0;
    bool operator==(const TermSize&) const = default;
};

// The size of the terminal on `fd` (TIOCGWINSZ); an error when it is not a terminal. A
// terminal whose window is being created or is minimised may report 0 rows or columns.
Result<TermSize> terminal_size(int fd);

// Raw mode on the terminal `fd`: no echo, no line editing, no signal keys (Ctrl+C arrives as a
// key), no flow control (Ctrl+Q and Ctrl+S arrive as keys), no CR/LF translation either way
// (Enter arrives as CR, Ctrl+J as LF). The attributes before are kept for the restore.
Status enable_raw_mode(int fd);
// Puts the attributes kept by enable_raw_mode back; nothing to do when raw mode is off.
Status disable_raw_mode();

// ESC[?1049h, ESC[?2004h then ESC[?7l (auto-wrap off) on `fd`, written whole.
Status enter_screen(int fd);
// ESC]0;<title>BEL on `fd`; control characters in the title are dropped.
Status set_title(int fd, std::string_view title);

// The restore in this order: raw mode off; ESC[?1049l (main screen), ESC[?2004l (bracketed
// paste off), then ESC[?7h (auto-wrap on); show the cursor. The first step that fails ends
// the restore with its error. Steps done already (also by restore_terminal_from_signal) are
// not done again.
Status restore_terminal(int out_fd);

// The same restore for a signal handler or a dying process: async-signal-safe (tcsetattr
// and write only, no allocation, no locks), errors ignored, each step done at most once
// in the process whichever restore runs first. Does nothing when nothing was set up. It
// writes to the descriptor enter_screen was given.
void restore_terminal_from_signal() noexcept;

// Writes the frames: a full-screen viewport over the terminal on `out_fd`.
class Terminal {
public:
    // Queries the size; fails when the size cannot be had (a size of 0 is not a failure).
    static Result<Terminal> open(int out_fd);

    Rect area() const { return current_.area(); }
    // ESC[2J; the next frame is then written whole.
    Status clear();
    // Draws one frame: queries the size (a changed size clears the screen and writes the
    // frame whole), lets `render` draw into a blank buffer of the terminal's size, writes the
    // cells that differ from the last frame, hides the cursor on the first frame and flushes.
    // A terminal of 0 rows or columns gets nothing; the frame after its next resize is whole.
    Status draw(const std::function<void(Buffer&)>& render);

private:
    explicit Terminal(int fd, TermSize size);
    int fd_;
    Buffer current_;   // what the terminal shows
    bool cleared_ = true;
    bool cursor_hidden_ = false;
    std::string out_;
};

}  // namespace qw::tui
