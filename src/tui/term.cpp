/*
 * Switches the terminal into raw mode and the alternate screen, and restores both either by a
 * normal call or from a signal handler. enable_raw_mode saves the old attributes in g_saved and
 * records the descriptor in g_raw_fd. enter_screen records where it wrote and marks the screen as
 * set up. Both restore paths claim these atomics with exchange or compare-exchange, so whichever
 * runs first does a step and the other skips it. Terminal keeps the frame it drew last, and each
 * draw sends only what changed since then.
 */
#include "tui/term.hpp"

#include <atomic>
#include <cerrno>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "fsutil.hpp"
#include "tui/unicode.hpp"

namespace qw::tui {
namespace {

// What the restore needs, readable from a signal handler: plain atomics, no locks.
static_assert(std::atomic<int>::is_always_lock_free);
// The attributes from before raw mode. They are written only while g_raw_fd is -1, so a second
// enable_raw_mode cannot replace them with raw ones.
struct termios g_saved{};
std::atomic<int> g_raw_fd{-1};        // the terminal in raw mode, -1 when it is not
std::atomic<int> g_screen_fd{-1};     // where the screen sequences went
std::atomic<int> g_screen_state{0};   // 0 never set up, 1 set up, 2 restored

// A fixed array, so the signal path writes it without building a string. The write uses sizeof
// minus one to leave out the terminating NUL.
constexpr char kSignalRestore[] = "\x1b[?1049l\x1b[?2004l\x1b[?7h\x1b[?25h";

}  // namespace

Result<TermSize> terminal_size(int fd) {
    struct winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return fail(os_error(errno).context("cannot read the terminal size"));
    return TermSize{ws.ws_col, ws.ws_row};
}

Status enable_raw_mode(int fd) {
    struct termios t{};
    if (::tcgetattr(fd, &t) != 0) return fail(os_error(errno).context("cannot read the terminal mode"));
    // Saving only while raw mode is off keeps the first, non-raw attributes for the restore.
    if (g_raw_fd.load() < 0) g_saved = t;
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    t.c_cflag |= CS8;
    // A read then blocks until at least one byte arrives, with no timeout.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return fail(os_error(errno).context("cannot switch the terminal to raw mode"));
    // This is stored only after tcsetattr succeeded, so a failed switch leaves nothing for either
    // restore to undo.
    g_raw_fd.store(fd);
    return {};
}

Status disable_raw_mode() {
    // The exchange claims the descriptor. A restore that races this one finds -1 and skips
    // tcsetattr, so the attributes are set back at most once.
    int fd = g_raw_fd.exchange(-1);
    if (fd < 0) return {};
    if (::tcsetattr(fd, TCSANOW, &g_saved) != 0)
        return fail(os_error(errno).context("cannot switch raw mode off"));
    return {};
}

Status enter_screen(int fd) {
    // The state is set before the write, so a signal during a partial write still sends the leave
    // sequences.
    g_screen_fd.store(fd);
    g_screen_state.store(1);
    std::string seq(kEnterAltScreen);
    seq += kEnableBracketedPaste;
    seq += kDisableAutoWrap;
    return write_all(fd, seq);
}

Status set_title(int fd, std::string_view title) {
    std::string seq = "\x1b]0;";
    GraphemeIter it(title);
    Grapheme g;
    // Clusters of width 0, which include ESC and BEL, are left out of the title.
    while (it.next(g))
        if (g.width > 0) seq += g.bytes;
    seq += '\a';
    return write_all(fd, seq);
}

Status restore_terminal(int out_fd) {
    // If raw mode cannot be switched off, the screen state stays 1, so a later signal restore
    // still writes the leave sequences.
    if (auto r = disable_raw_mode(); !r) return r;
    if (g_screen_state.exchange(2) == 2) return {};  // already done, perhaps by a signal
    std::string seq(kLeaveAltScreen);
    seq += kDisableBracketedPaste;
    seq += kEnableAutoWrap;
    if (auto r = write_all(out_fd, seq); !r) return r;
    return write_all(out_fd, kShowCursor);
}

void restore_terminal_from_signal() noexcept {
    // The handler interrupts code that may read errno next, so errno is put back at the end.
    int saved_errno = errno;
    int fd = g_raw_fd.exchange(-1);
    if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_saved);
    int set_up = 1;
    // The swap happens only from 1. A state of 0 (never set up) or 2 (already restored) writes
    // nothing.
    if (g_screen_state.compare_exchange_strong(set_up, 2)) {
        int out = g_screen_fd.load();
        const char* p = kSignalRestore;
        size_t left = sizeof kSignalRestore - 1;
        while (left > 0) {
            ssize_t n = ::write(out, p, left);
            // A write interrupted by a signal is retried. Any other error, or a zero-byte write,
            // ends the loop, since errors are ignored here.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    errno = saved_errno;
}

Terminal::Terminal(int fd, TermSize size) : fd_(fd), current_(Rect{0, 0, size.cols, size.rows}) {}

Result<Terminal> Terminal::open(int out_fd) {
    auto size = terminal_size(out_fd);
    if (!size) return fail(std::move(size).error());
    return Terminal(out_fd, *size);
}

Status Terminal::clear() {
    if (auto r = write_all(fd_, kClearScreen); !r) return r;
    current_.reset();
    return {};
}

Status Terminal::draw(const std::function<void(Buffer&)>& render) {
    // The size is queried on every frame, so a resize is noticed without waiting for a signal.
    auto size = terminal_size(fd_);
    if (!size) return fail(std::move(size).error());
    out_.clear();
    const Rect area{0, 0, size->cols, size->rows};
    if (area.empty()) {
        // Nothing fits; remember the empty screen so that a real size redraws everything.
        current_ = Buffer(area);
        return {};
    }
    if (!(area == current_.area())) {
        // A new size: the terminal may have reflowed what it showed, so start from blank.
        out_ += kClearScreen;
        current_ = Buffer(area);
    }
    Buffer next(area);
    render(next);
    write_frame_diff(current_, next, out_);
    if (!cursor_hidden_) {
        out_ += kHideCursor;
        cursor_hidden_ = true;
    }
    // The new frame becomes the baseline that the next draw diffs against.
    current_ = std::move(next);
    // When no cell changed, no write is made.
    if (out_.empty()) return {};
    return write_all(fd_, out_);
}

}  // namespace qw::tui
