// The terminal layer on a real pseudo-terminal: the exact set-up and restore sequences, raw
// mode letting Ctrl+C, Ctrl+Q, Ctrl+S, Enter and Ctrl+J through as keys, the restore from a
// signal handler, resize through SIGWINCH, the lone-Esc time-out, a paste split across
// writes and a wake-up from another thread. The code under test runs in a child process
// whose controlling terminal is the pty; the test drives the master side.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "fsutil.hpp"
#include "tui/events.hpp"
#include "tui/term.hpp"

using namespace qw::tui;
using namespace std::chrono_literals;

namespace {

class Pty {
public:
    // Forks a child on a new pty (80x24) running `body`; the child exits with its result.
    template <class F>
    explicit Pty(F body) {
        struct winsize ws{};
        ws.ws_col = 80;
        ws.ws_row = 24;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
        if (pid_ == 0) {
            int rc = body();
            ::_exit(rc);
        }
    }
    ~Pty() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    int master() const { return master_; }

    void send(std::string_view bytes) { ASSERT_TRUE(qw::write_all(master_, bytes)); }

    // Reads until `what` has appeared in the output; false after a generous time-out.
    bool wait_for(std::string_view what, std::chrono::milliseconds timeout = 20s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (out_.find(what) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= 0ms) return false;
            if (!read_some(static_cast<int>(left.count()))) return out_.find(what) != std::string::npos;
        }
        return true;
    }

    // Reads to the end of the output and reaps the child; its exit status.
    int finish() {
        while (read_some(20000)) {
        }
        int st = 0;
        ::waitpid(pid_, &st, 0);
        reaped_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

    const std::string& output() const { return out_; }

    // The pty's current line discipline settings, read through the slave side.
    struct termios modes() const {
        struct termios t{};
        int fd = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        if (fd >= 0) {
            ::tcgetattr(fd, &t);
            ::close(fd);
        }
        return t;
    }

private:
    bool read_some(int timeout_ms) {
        struct pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[4096];
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return false;  // EIO once the child's side is closed
        out_.append(buf, static_cast<size_t>(n));
        return true;
    }

    int master_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string out_;
};

void say(std::string_view s) { (void)qw::write_all(1, s); }

// The next event within 10 s, passing over wake-ups by signals; none on error or time-out.
std::optional<Event> next_event(EventSource& es) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        auto ev = es.next(1s);
        if (!ev) return std::nullopt;
        if (*ev) return **ev;
    }
    return std::nullopt;
}

// Prints every event as "EV:<description>;" (line ends in pastes shown as "\n").
void print_event(const Event& e) {
    std::string d = describe(e);
    std::string esc;
    for (char c : d) esc += c == '\n' ? std::string("\\n") : std::string(1, c);
    say("EV:" + esc + ";");
}

// Auto-wrap goes off with the alternate screen and comes back with the main screen.
constexpr std::string_view kSetup = "\x1b[?1049h\x1b[?2004h\x1b[?7l\x1b]0;Quillwing TUI\a";
constexpr std::string_view kRestore = "\x1b[?1049l\x1b[?2004l\x1b[?7h\x1b[?25h";

bool cooked(const struct termios& t) {
    return (t.c_lflag & ICANON) && (t.c_lflag & ECHO) && (t.c_lflag & ISIG) && (t.c_iflag & ICRNL);
}

int setup() {
    if (!enable_raw_mode(0)) return 10;
    if (!enter_screen(1)) return 11;
    if (!set_title(1, "Quillwing TUI")) return 12;
    return 0;
}

}  // namespace

TEST(TuiTerminal, RawModeKeysAndTheRestoreSequences) {
    Pty pty([] {
        if (int rc = setup()) return rc;
        auto es = EventSource::open(0, 1);
        if (!es) return 13;
        auto term = Terminal::open(1);
        if (!term) return 14;
        say("READY;");
        // Keys until Ctrl+Q.
        while (true) {
            auto ev = next_event(*es);
            if (!ev) return 15;
            print_event(*ev);
            if (auto* k = std::get_if<KeyEvent>(&*ev); k && *k == KeyEvent::chr('q', kCtrl)) break;
        }
        say("DONE;");
        return restore_terminal(1) ? 0 : 17;
    });
    ASSERT_TRUE(pty.started());
    ASSERT_TRUE(pty.wait_for("READY;")) << pty.output();
    EXPECT_EQ(pty.output().substr(0, kSetup.size()), kSetup);
    EXPECT_FALSE(cooked(pty.modes()));

    // In raw mode these reach the program as keys: no SIGINT, no flow control, no CR→LF.
    pty.send("\x03");
    pty.send("\x13");
    pty.send("\r");
    pty.send("\n");
    pty.send("\x1b[12~");
    pty.send("\x11");
    ASSERT_TRUE(pty.wait_for("DONE;")) << pty.output();
    EXPECT_EQ(pty.finish(), 0);
    const std::string& out = pty.output();
    EXPECT_NE(out.find("EV:Ctrl+c;EV:Ctrl+s;EV:Enter;EV:Ctrl+j;EV:F2;EV:Ctrl+q;DONE;"), std::string::npos) << out;
    ASSERT_GE(out.size(), kRestore.size());
    EXPECT_EQ(out.substr(out.size() - kRestore.size()), kRestore);
    EXPECT_TRUE(cooked(pty.modes())) << "the terminal's modes are back";
}

TEST(TuiTerminal, SignalHandlerRestoresTheTerminalOnce) {
    Pty pty([] {
        struct sigaction sa{};
        sa.sa_handler = [](int) {
            restore_terminal_from_signal();
            restore_terminal_from_signal();  // a second call writes nothing more
            ::_exit(3);
        };
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGTERM, &sa, nullptr);
        if (int rc = setup()) return rc;
        say("READY;");
        while (true) ::pause();
    });
    ASSERT_TRUE(pty.started());
    ASSERT_TRUE(pty.wait_for("READY;")) << pty.output();
    EXPECT_FALSE(cooked(pty.modes()));
    ::kill(pty.pid(), SIGTERM);
    EXPECT_EQ(pty.finish(), 3);
    const std::string& out = pty.output();
    size_t ready = out.find("READY;");
    EXPECT_EQ(out.substr(ready + 6), kRestore);
    EXPECT_TRUE(cooked(pty.modes()));
}

TEST(TuiTerminal, RestoreAfterASignalRestoreWritesNothingMore) {
    Pty pty([] {
        if (int rc = setup()) return rc;
        restore_terminal_from_signal();
        say("MID;");
        return restore_terminal(1) ? 0 : 20;
    });
    ASSERT_TRUE(pty.started());
    EXPECT_EQ(pty.finish(), 0);
    const std::string& out = pty.output();
    EXPECT_EQ(out, std::string(kSetup) + std::string(kRestore) + "MID;");
    EXPECT_TRUE(cooked(pty.modes()));
}

TEST(TuiTerminal, ResizeEscTimeoutSplitPasteAndWakeUp) {
    Pty pty([] {
        if (!enable_raw_mode(0)) return 10;
        auto es = EventSource::open(0, 1);
        if (!es) return 13;
        say("READY;");
        int events = 0;
        while (events < 3) {  // the resize, the Esc, the paste
            auto ev = next_event(*es);
            if (!ev) return 15;
            print_event(*ev);
            ++events;
        }
        // Another thread wakes the wait long before its time-out.
        Waker w = es->waker();
        std::thread t([w] {
            std::this_thread::sleep_for(50ms);
            w.wake();
        });
        auto start = std::chrono::steady_clock::now();
        auto ev = es->next(30s);
        t.join();
        if (!ev || *ev) return 16;
        say(std::chrono::steady_clock::now() - start < 20s ? "WOKE;" : "SLEPT;");
        (void)disable_raw_mode();
        return 0;
    });
    ASSERT_TRUE(pty.started());
    ASSERT_TRUE(pty.wait_for("READY;")) << pty.output();

    struct winsize ws{};
    ws.ws_col = 100;
    ws.ws_row = 30;
    ASSERT_EQ(::ioctl(pty.master(), TIOCSWINSZ, &ws), 0);  // the kernel sends SIGWINCH
    ASSERT_TRUE(pty.wait_for("EV:Resize(100x30);")) << pty.output();

    pty.send("\x1b");  // a lone Esc: told from a sequence by the time-out
    ASSERT_TRUE(pty.wait_for("EV:Esc;")) << pty.output();

    pty.send("\x1b[200~first\r\nsec");
    std::this_thread::sleep_for(100ms);  // longer than the Esc time-out: a paste waits
    pty.send("ond\x1b[2");
    std::this_thread::sleep_for(100ms);
    pty.send("01~");
    ASSERT_TRUE(pty.wait_for("EV:Paste(first\\nsecond);")) << pty.output();
    ASSERT_TRUE(pty.wait_for("WOKE;")) << pty.output();
    EXPECT_EQ(pty.finish(), 0);
}
