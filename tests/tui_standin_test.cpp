// The real terminal UI against a stand-in daemon of the same user (a socket served by this
// test): reply lines it must refuse without stopping (a NUL byte with text after it, a million
// levels of nesting), the memory a very large result or a large input deleted by keys leaves
// behind, a terminal that reports 0 rows or columns, what another user may leave where the
// resident pid file goes in a shared runtime directory, and emoji sequences that tmux lays out
// in other widths than the program counts.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "fsutil.hpp"
#include "json_util.hpp"
#include "support/proc_usage.hpp"
#include "support/test_support.hpp"
#include "support/tmux.hpp"
#include "unique_fd.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qw::Json;

constexpr uid_t kNobody = 65534;

const std::string kStateReply =
    "{\"ok\":true,\"data\":{\"provider_summary\":\"stand-in\",\"source_lang\":\"en\",\"target_lang\":\"de\","
    "\"launch_mode\":\"window\",\"hotkey_summary\":\"\",\"status\":\"\"}}\n";

// Listens on the daemon's socket and answers each request line: the next scripted answer for
// its command when there is one, else the state reply (or an empty success).
class StandInDaemon {
public:
    explicit StandInDaemon(const fs::path& socket) {
        fd_ = qw::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_.get(), 8) != 0)
            throw std::runtime_error("cannot listen on " + socket.string());
        thread_ = std::thread([this] { serve(); });
    }
    ~StandInDaemon() {
        stopping_ = true;
        ::shutdown(fd_.get(), SHUT_RDWR);
        if (int c = conn_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
        thread_.join();
    }
    void script(const std::string& cmd, std::string line) {
        std::lock_guard l(m_);
        script_[cmd].push_back(std::move(line));
    }
    std::vector<std::string> commands() {
        std::lock_guard l(m_);
        return commands_;
    }

private:
    std::string answer(const std::string& request) {
        std::string cmd = Json::parse(request).value("cmd", "");
        std::lock_guard l(m_);
        commands_.push_back(cmd);
        if (auto& queue = script_[cmd]; !queue.empty()) {
            std::string a = std::move(queue.front());
            queue.erase(queue.begin());
            return a;
        }
        return cmd == "state" ? kStateReply : "{\"ok\":true,\"data\":{}}\n";
    }
    void serve() {
        for (;;) {
            qw::UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!c || stopping_) return;
            conn_ = c.get();
            std::string buf;
            char chunk[4096];
            ssize_t n;
            while ((n = ::read(c.get(), chunk, sizeof chunk)) > 0) {
                buf.append(chunk, static_cast<size_t>(n));
                for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
                    std::string a = answer(buf.substr(0, nl));
                    buf.erase(0, nl + 1);
                    (void)qw::write_all(c.get(), a);
                }
            }
            conn_ = -1;
        }
    }

    qw::UniqueFd fd_;
    std::atomic<int> conn_{-1};
    std::atomic<bool> stopping_{false};
    std::mutex m_;
    std::map<std::string, std::vector<std::string>> script_;
    std::vector<std::string> commands_;
    std::thread thread_;
};

// The real terminal UI on a pseudo-terminal of the given size, under the sandbox's environment.
class TuiOnPty {
public:
    TuiOnPty(const qwtest::Sandbox& sb, int cols, int rows, const std::vector<std::pair<std::string, std::string>>& extra) {
        std::string program = qwtest::bin_path("quillwing-tui").string();
        std::vector<std::string> env_text;
        for (const auto& [k, v] : sb.env) env_text.push_back(k + "=" + v);
        for (const auto& [k, v] : extra) env_text.push_back(k + "=" + v);
        env_text.push_back("PATH=/usr/bin:/bin");
        env_text.push_back("TERM=xterm-256color");
        std::vector<char*> envp, argv{program.data(), nullptr};
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        struct winsize ws{};
        ws.ws_col = static_cast<unsigned short>(cols);
        ws.ws_row = static_cast<unsigned short>(rows);
        pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
        if (pid_ == 0) {
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~TuiOnPty() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }
    pid_t pid() const { return pid_; }

    void send(std::string_view bytes) { ASSERT_TRUE(qw::write_all(master_, bytes)); }
    // The new size; the kernel signals the terminal's foreground process (SIGWINCH).
    void resize(int cols, int rows) {
        struct winsize ws{};
        ws.ws_col = static_cast<unsigned short>(cols);
        ws.ws_row = static_cast<unsigned short>(rows);
        ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
    }

    // Output from here on is what the next waits look at.
    void mark() { from_ = out_.size(); }
    std::string since_mark() const { return out_.substr(from_); }
    // Reads until `what` appears after the mark; false after the time limit or the end.
    bool wait_for(std::string_view what, std::chrono::milliseconds limit = 20s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (out_.find(what, from_) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= 0ms || !read_some(static_cast<int>(left.count()))) return out_.find(what, from_) != std::string::npos;
        }
        return true;
    }
    // Waits until the program has read every byte sent to it and sleeps in its wait for input,
    // so that the keys sent are handled (and drawn, when anything can be); false after the limit.
    bool wait_idle(std::chrono::milliseconds limit = 20s) {
        qw::UniqueFd slave(::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC));
        const std::string syscall = "/proc/" + std::to_string(pid_) + "/syscall";
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int unread = -1;
            if (slave) ::ioctl(slave.get(), FIONREAD, &unread);
            // A task blocked in a system call shows its number there: 7 is poll, 271 ppoll.
            std::string call = qwtest::read_text(syscall);
            if (unread == 0 && (call.rfind("7 ", 0) == 0 || call.rfind("271 ", 0) == 0)) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            read_some(10);
        }
    }
    // Keeps reading for `span`; whether the program still runs afterwards.
    bool alive_after(std::chrono::milliseconds span) {
        auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) read_some(20);
        if (reaped_) return false;
        if (::waitpid(pid_, &status_, WNOHANG) == 0) return true;
        reaped_ = true;
        return false;
    }
    // Reads to the end and reaps the program within `limit`; its exit status, -1 when it did
    // not end in time.
    int finish(std::chrono::milliseconds limit = 20s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!reaped_) {
            if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
                reaped_ = true;
                break;
            }
            if (std::chrono::steady_clock::now() > end) return -1;
            read_some(50);
        }
        while (read_some(100)) {
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }
    const std::string& output() const { return out_; }

private:
    bool read_some(int timeout_ms) {
        struct pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[65536];
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return false;  // EIO once the program's side is closed
        out_.append(buf, static_cast<size_t>(n));
        return true;
    }

    int master_ = -1;
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    std::string out_;
    size_t from_ = 0;
};

class TuiStandIn : public ::testing::Test {
protected:
    TuiStandIn() { std::signal(SIGPIPE, SIG_IGN); }
    // The shell words that run `command` in the sandbox's environment alone, with `extra`.
    std::string in_sandbox(const std::string& command, std::vector<std::pair<std::string, std::string>> extra = {}) const {
        std::string cmd = "exec env -i";
        auto env = sb.env;
        env.emplace_back("PATH", "/usr/bin:/bin");
        env.emplace_back("TERM", "tmux-256color");
        env.insert(env.end(), extra.begin(), extra.end());
        for (const auto& [k, v] : env) cmd += " " + qwtest::shell_quote(k + "=" + v);
        return cmd + " " + command;
    }

    // The real terminal UI in a tmux pane of the given size; "exit <status>" shows when it ends.
    void start_in_tmux(int cols, int rows) {
        std::string script =
            qwtest::shell_quote(qwtest::bin_path("quillwing-tui").string()) + "; echo exit $?; exec sleep 600";
        tmux.emplace(tmux_dir.path, cols, rows, in_sandbox("/bin/sh -c " + qwtest::shell_quote(script)));
    }

    qwtest::Sandbox sb;
    StandInDaemon daemon{sb.socket()};
    qwtest::TempDir tmux_dir;
    std::optional<qwtest::Tmux> tmux;
};

// The replies go through the program's own reader: each refused line shows the parse failure
// (never "Done"), the program keeps running on the same connection, and the next good reply
// is shown.
TEST_F(TuiStandIn, RefusedReplyLinesShowTheParseFailureAndTheProgramGoesOn) {
    daemon.script("state", "{\"ok\":true,\"data\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') +
                               ",\"id\":1}\n");
    daemon.script("translate", std::string("{\"ok\":true,\"data\":{\"text\":\"C\"}}\0junk\n", 37));
    daemon.script("translate", "{\"ok\":true,\"data\":{\"text\":\"Hallo\"}}\n");
    start_in_tmux(120, 24);
    std::string screen;
    ASSERT_TRUE(tmux->wait_for_text(
        "Could not parse the daemon response: recursion limit exceeded at line 1 column 145", screen))
        << screen;
    tmux->type("hi");
    tmux->keys({"Enter"});
    ASSERT_TRUE(tmux->wait_for_text(
        "Could not parse the daemon response: trailing characters at line 1 column 32", screen))
        << screen;
    EXPECT_EQ(screen.find("Done"), std::string::npos) << screen;
    tmux->keys({"Enter"});
    ASSERT_TRUE(tmux->wait_for_text("Done", screen)) << screen;
    EXPECT_NE(screen.find("Hallo"), std::string::npos) << screen;
    EXPECT_EQ(daemon.commands(), (std::vector<std::string>{"state", "translate", "translate"}));
    tmux->keys({"C-q"});
    EXPECT_TRUE(tmux->wait_for_text("exit 0", screen)) << screen;
}

// A 10 MiB result replaced by a short one (short enough to be kept inside the string itself,
// where an assignment used to leave the large buffer behind) gives its memory back: the
// resident memory of the running program, read from /proc, comes back to what it was with a
// short result. AddressSanitizer holds freed blocks in a quarantine (turned off here), keeps
// some of its own caches (about 2.5 MiB here, against 10 MiB or more for a large text left
// behind) and starts at several times the size, so the bound on the whole program holds only
// where no sanitizer runs; the growth is checked in both.
TEST_F(TuiStandIn, AVeryLargeResultReplacedByAShortOneGivesItsMemoryBack) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "not measured under ThreadSanitizer, whose allocator and shadow memory are its own; "
                    "the AddressSanitizer and plain builds check it";
#endif
    constexpr long kMiB = 1024;  // in KiB, as /proc reports
    auto reply = [](const std::string& text, const char* provider) {
        return qw::json_compact(Json{{"ok", true}, {"data", {{"text", text}, {"provider", provider}}}}) + "\n";
    };
    std::string large;
    while (large.size() < (10u << 20)) large += large.size() % 600 < 60 ? "words 用来测试自动换行。\n" : "words of a translation ";
    daemon.script("translate", reply("a short one", "first"));
    daemon.script("translate", reply(large, "large"));
    daemon.script("translate", reply("ok", "second"));
    qwtest::TempDir dir;
    qwtest::Tmux pane(dir.path, 80, 24,
                      in_sandbox(qwtest::shell_quote(qwtest::bin_path("quillwing-tui").string()),
                                 {{"ASAN_OPTIONS", "quarantine_size_mb=0"}}));
    const pid_t pid = std::stoi(pane.format("#{pane_pid}"));
    std::string screen;
    ASSERT_TRUE(pane.wait_for_text("Ready", screen)) << screen;
    pane.type("x");
    // Each translation's status names its provider: the frame is drawn once it shows.
    auto translate = [&](const std::string& provider) {
        pane.keys({"Enter"});
        EXPECT_TRUE(pane.wait_for_text(provider + " \u00B7 Done", screen, std::chrono::seconds(90))) << screen;
        return qwtest::proc_usage(pid).rss_kib;
    };
    const long fresh = translate("first");
    const long with_large = translate("large");
    EXPECT_NE(screen.find("words of a translation"), std::string::npos) << screen;
    EXPECT_GT(with_large - fresh, 10 * kMiB) << "the large result is not where it is read from";
    const long after = translate("second");
    EXPECT_NE(screen.find("\u2502ok "), std::string::npos) << screen;
    EXPECT_LT(after - fresh, 5 * kMiB) << "resident " << fresh << " KiB with a short result, " << with_large
                                       << " KiB with 10 MiB, " << after << " KiB once it was replaced";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(after, 8 * kMiB) << "resident once the large result was replaced, in KiB";
#endif
    pane.keys({"C-q"});
}

// 10 MiB pasted into the input as lines, each far below the size whose freeing alone is worth
// a trim, then deleted with the input's own keys (Alt+Backspace takes a line's one word, then
// the line break before it) gives its memory back: the lines are freed one at a time, and the
// resident memory of the running program comes back near what it was before the paste (about
// 15 MiB stayed). The bounds are those of a large result replaced by a short one, but for
// AddressSanitizer, which gives memory back on a timer of its own unless told not to (here it
// is told), and keeps the shadow of the heap the lines used (an eighth of it) and the pages of
// its own that are only partly free: about 5.5 MiB stays there, against 17 MiB when nothing is
// given back.
TEST_F(TuiStandIn, ALargePasteDeletedWithKeysGivesItsMemoryBack) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "not measured under ThreadSanitizer, whose allocator and shadow memory are its own; "
                    "the AddressSanitizer and plain builds check it";
#endif
    constexpr long kMiB = 1024;  // in KiB, as /proc reports
    std::string pasted;
    int lines = 0;
    for (; pasted.size() < (10u << 20); ++lines)
        pasted += std::string(1000 + lines * 37 % 6000, static_cast<char>('a' + lines % 26)) + "\n";
    pasted += "last";
    ++lines;
    qwtest::TempDir dir;
    qwtest::Tmux pane(dir.path, 80, 24,
                      in_sandbox(qwtest::shell_quote(qwtest::bin_path("quillwing-tui").string()),
                                 {{"ASAN_OPTIONS", "quarantine_size_mb=0:allocator_release_to_os_interval_ms=-1"}}));
    const pid_t pid = std::stoi(pane.format("#{pane_pid}"));
    std::string screen;
    ASSERT_TRUE(pane.wait_for_text("Ready", screen)) << screen;
    const long fresh = qwtest::proc_usage(pid).rss_kib;
    pane.paste(pasted);
    ASSERT_TRUE(pane.wait_for_text("\u2502last", screen, std::chrono::seconds(90))) << screen;
    const long with_paste = qwtest::proc_usage(pid).rss_kib;
    EXPECT_GT(with_paste - fresh, 10 * kMiB) << "the pasted lines are not where they are kept";
    pane.run({"send-keys", "-N", std::to_string(2 * lines), "M-BSpace"});
    ASSERT_TRUE(pane.wait_for_text("Type or paste text to translate", screen, std::chrono::seconds(180))) << screen;
    const long after = qwtest::proc_usage(pid).rss_kib;
#ifdef __SANITIZE_ADDRESS__
    constexpr long kGrowth = 8 * kMiB;
#else
    constexpr long kGrowth = 5 * kMiB;
#endif
    EXPECT_LT(after - fresh, kGrowth) << "resident " << fresh << " KiB before the paste, " << with_paste
                                      << " KiB with it, " << after << " KiB once its lines were deleted";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(after, 8 * kMiB) << "resident once the pasted lines were deleted, in KiB";
#endif
    pane.keys({"C-q"});
}

// A terminal that starts with no size (its window still being created) is waited out; the
// first real size gets the first frame.
TEST_F(TuiStandIn, StartingWithoutASizeWaitsForOne) {
    TuiOnPty tui(sb, 0, 0, {});
    ASSERT_TRUE(tui.alive_after(1500ms)) << tui.output();
    tui.mark();
    tui.resize(80, 24);
    EXPECT_TRUE(tui.wait_for("Quillwing")) << tui.output();
    EXPECT_TRUE(tui.wait_for("Ready")) << tui.output();
    tui.send("\x11");  // Ctrl+Q
    EXPECT_EQ(tui.finish(), 0) << tui.output();
}

// A terminal of 0 rows, 0 columns or both is drawn as nothing, keys typed meanwhile
// included; the next real size gets a whole frame.
TEST_F(TuiStandIn, ResizesToNoSizeAreWaitedOut) {
    TuiOnPty tui(sb, 80, 24, {});
    ASSERT_TRUE(tui.wait_for("Ready")) << tui.output();
    struct Size {
        int cols, rows;
    };
    const Size zero[] = {{0, 80}, {80, 0}, {0, 0}};
    const Size real[] = {{100, 30}, {80, 24}, {60, 20}};
    for (size_t i = 0; i < std::size(zero); ++i) {
        SCOPED_TRACE(std::to_string(zero[i].cols) + "x" + std::to_string(zero[i].rows));
        tui.resize(zero[i].cols, zero[i].rows);
        tui.send("ab");  // keys while nothing can be shown mark the screen for drawing
        tui.mark();
        ASSERT_TRUE(tui.alive_after(700ms)) << tui.output();
        // The keys are handled before the size comes back, however slowly the program runs.
        ASSERT_TRUE(tui.wait_idle()) << tui.output();
        EXPECT_EQ(tui.since_mark().find("Error"), std::string::npos) << tui.since_mark();
        tui.resize(real[i].cols, real[i].rows);
        // The frame is written whole onto a cleared screen, the keys typed meanwhile in it. It
        // may be read in several pieces: each part is waited for.
        std::string typed;
        for (size_t k = 0; k <= i; ++k) typed += "ab";
        for (const std::string& part : {std::string("\x1b[2J"), std::string("Quillwing"), typed, std::string("Ready")})
            EXPECT_TRUE(tui.wait_for(part)) << part << " in " << tui.since_mark();
    }
    tui.send("\x11");  // Ctrl+Q
    EXPECT_EQ(tui.finish(), 0) << tui.output();
}

// What stands at the pid file's name in a shared (1777) runtime directory, and whether the
// program may write and later remove it there.
TEST_F(TuiStandIn, ThePidFileIsOnlyARegularFileOfOurOwnWithOneLink) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to plant files of another user";
    fs::permissions(sb.runtime_dir, fs::perms::all | fs::perms::sticky_bit);
    const fs::path pid_file = sb.runtime_dir / "quillwing-tui.pid";
    const fs::path elsewhere = sb.runtime_dir / "elsewhere";
    struct Case {
        const char* name;
        std::function<void()> plant;  // nothing planted: the program's own file
    };
    const Case cases[] = {
        {"nothing there", {}},
        {"FIFO of another user",
         [&] {
             ASSERT_EQ(::mkfifo(pid_file.c_str(), 0666), 0);
             ASSERT_EQ(::chown(pid_file.c_str(), kNobody, kNobody), 0);
         }},
        {"regular file of another user",
         [&] {
             qwtest::write_text(pid_file, "theirs");
             ASSERT_EQ(::chmod(pid_file.c_str(), 0666), 0);
             ASSERT_EQ(::chown(pid_file.c_str(), kNobody, kNobody), 0);
         }},
        {"file of ours with a second link",
         [&] {
             qwtest::write_text(elsewhere, "theirs");
             fs::create_hard_link(elsewhere, pid_file);
         }},
        {"symbolic link",
         [&] {
             qwtest::write_text(elsewhere, "theirs");
             fs::create_symlink(elsewhere, pid_file);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(pid_file);
        fs::remove(elsewhere);
        if (c.plant) c.plant();
        struct stat before{};
        ::lstat(pid_file.c_str(), &before);

        TuiOnPty tui(sb, 80, 24, {{"QUILLWING_TUI_RESIDENT", "1"}});
        // Drawn at once: nothing at the name holds the program up.
        if (!tui.wait_for("Ready")) {
            ADD_FAILURE() << "not drawn: " << tui.output();
            continue;
        }
        if (!c.plant) {
            EXPECT_EQ(qwtest::read_text(pid_file), std::to_string(tui.pid()));
        }
        tui.send("\x11");  // Ctrl+Q
        EXPECT_EQ(tui.finish(), 0) << tui.output();

        struct stat after{};
        if (!c.plant) {
            EXPECT_NE(::lstat(pid_file.c_str(), &after), 0) << "the own pid file stays behind";
            continue;
        }
        if (::lstat(pid_file.c_str(), &after) != 0) {
            ADD_FAILURE() << "removed";
            continue;
        }
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        if (S_ISREG(after.st_mode) || S_ISLNK(after.st_mode)) {
            EXPECT_EQ(qwtest::read_text(pid_file), "theirs");
        }
    }
}

// Emoji clusters that terminals lay out in other widths than the program counts (tmux: ❤️ in
// one column, 👩🏽‍💻 as 👩 + 🏽‍💻 in four, 👨‍👩‍👧 in two), with the columns the program gives
// them: ZWJ sequences their widest layout, as foot and xterm draw them code point by code point.
struct EmojiCase {
    const char* name;
    std::string text;
    int width;
};
const EmojiCase kEmoji[] = {
    {"heart", "\u2764\uFE0F", 2},
    {"technologist", "\U0001F469\U0001F3FD\u200D\U0001F4BB", 6},
    {"family", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 6},
    {"couple", "\U0001F469\u200D\u2764\uFE0F\u200D\U0001F468", 6},
    {"handshake", "\U0001F9D1\U0001F3FD\u200D\U0001F91D\u200D\U0001F9D1\U0001F3FB", 10},
    {"thumbs up", "\U0001F44D\U0001F3FD", 4},
    {"flag", "\U0001F1E9\U0001F1EA", 2},
};

// The code points of a UTF-8 text, each as its own text.
std::vector<std::string> code_points(std::string_view s) {
    std::vector<std::string> out;
    for (size_t i = 0; i < s.size();) {
        size_t n = 1;
        while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
        out.emplace_back(s.substr(i, n));
        i += n;
    }
    return out;
}

// The text with blanks and the cluster's own code points taken out: what else a row holds.
std::string besides(std::string_view text, const std::string& cluster) {
    auto own = code_points(cluster);
    std::string out;
    for (const auto& cp : code_points(text))
        if (cp != " " && std::find(own.begin(), own.end(), cp) == own.end()) out += cp;
    return out;
}

std::vector<std::string> rows_of(const std::string& screen) {
    std::vector<std::string> rows;
    std::istringstream in(screen);
    for (std::string r; std::getline(in, r);) rows.push_back(r);
    return rows;
}

// The translate page at 80x24: rows 2 to 21 are the input block (its text on rows 3 to 8) and
// the result block (rows 11 to 20), each row with both its borders. Empty when they are intact,
// else what is wrong.
std::string border_damage(const std::string& screen) {
    auto rows = rows_of(screen);
    if (rows.size() < 22) return "only " + std::to_string(rows.size()) + " rows";
    for (size_t y = 2; y < 22; ++y) {
        bool top = y == 2 || y == 10, bottom = y == 9 || y == 21;
        std::string left = top ? "╭" : bottom ? "╰" : "│", right = top ? "╮" : bottom ? "╯" : "│";
        const std::string& r = rows[y];
        if (!r.starts_with(left) || !r.ends_with(right)) return "row " + std::to_string(y) + ": " + r;
    }
    return {};
}

// The text between a row's borders.
std::string inside(const std::string& row) {
    const std::string bar = "│";
    if (!row.starts_with(bar) || !row.ends_with(bar) || row.size() < 2 * bar.size()) return row;
    return row.substr(bar.size(), row.size() - 2 * bar.size());
}

// Waits until the screen differs from `before`; the code point typed last was a joiner, which
// changes nothing on screen, the program gets a moment instead.
std::string next_screen(qwtest::Tmux& tmux, const std::string& before, bool joiner) {
    if (joiner) {
        std::this_thread::sleep_for(300ms);
        return tmux.screen();
    }
    std::string now;
    tmux.wait_screen([&](const std::string& s) { return s != before; }, now, 5s);
    return now;
}

// Types the cluster whole or one code point at a time, each drawn before the next is typed;
// `check` looks at the screen after each.
void type_cluster(qwtest::Tmux& tmux, const std::string& cluster, bool by_code_point,
                  const std::function<void(const std::string&)>& check) {
    auto failures = [] {
        return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    };
    const int before = failures();
    std::string screen = tmux.screen();
    for (const auto& cp : by_code_point ? code_points(cluster) : std::vector<std::string>{cluster}) {
        tmux.type(cp);
        screen = next_screen(tmux, screen, cp == "\u200D");
        check(screen);
        if (failures() != before) return;  // the first broken screen tells
    }
}

// Whether row `y` holds the cluster whole: a terminal drawing it in fewer columns than counted
// keeps all of it, none of its code points drawn over by the text after it.
bool shows_whole(const std::string& screen, size_t y, const std::string& cluster) {
    auto rows = rows_of(screen);
    return y < rows.size() && rows[y].find(cluster) != std::string::npos;
}

// Waits for row `y` to hold the cluster whole: a cluster typed whole may still reach a slow
// program in two reads, each drawn, so the first changed screen can be the cluster's start.
bool wait_whole(qwtest::Tmux& tmux, size_t y, const std::string& cluster, std::string& screen) {
    return tmux.wait_screen([&](const std::string& s) { return shows_whole(s, y, cluster); }, screen, 5s);
}

// Empties the input: End, then Backspace until the placeholder shows.
void clear_input(qwtest::Tmux& tmux) {
    tmux.keys({"End"});
    tmux.keys({"-N", "100", "BSpace"});
    std::string screen;
    ASSERT_TRUE(tmux.wait_for_text("Type or paste text", screen)) << screen;
}

// Typed before drawn text (`abcdefgh`, Home, the cluster), whole and one code point at a
// time: next to the cluster only blanks, never an old cell, and both borders stay.
TEST_F(TuiStandIn, EmojiTypedBeforeTextLeavesNoOldCell) {
    start_in_tmux(80, 24);
    std::string screen;
    ASSERT_TRUE(tmux->wait_for_text("Ready", screen)) << screen;
    for (const auto& c : kEmoji) {
        for (bool by_code_point : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (by_code_point ? ", one code point at a time" : ", whole"));
            tmux->type("abcdefgh");
            ASSERT_TRUE(tmux->wait_for_text("│abcdefgh", screen)) << screen;
            tmux->keys({"Home"});
            std::this_thread::sleep_for(100ms);
            type_cluster(*tmux, c.text, by_code_point, [&](const std::string& s) {
                EXPECT_EQ(border_damage(s), "") << s;
                std::string row = inside(rows_of(s).at(3));
                size_t text = row.find("abcdefgh");
                ASSERT_NE(text, std::string::npos) << s;
                std::string before = row.substr(0, text);
                EXPECT_EQ(besides(before, c.text), "") << "old cells: " << s;
                EXPECT_FALSE(before.starts_with(" ")) << s;
                EXPECT_LE(std::count(before.begin(), before.end(), ' '), c.width - 1) << s;
                EXPECT_EQ(besides(row.substr(text + 8), c.text), "") << s;
            });
            EXPECT_TRUE(wait_whole(*tmux, 3, c.text, screen)) << screen;
            // The screen the issue asks for, exactly: "│❤️abcdefgh" or "│❤️ abcdefgh".
            if (c.text == "\u2764\uFE0F") {
                std::string row = rows_of(tmux->screen()).at(3);
                EXPECT_TRUE(row.starts_with("│" + c.text + "abcdefgh ") ||
                            row.starts_with("│" + c.text + " abcdefgh "))
                    << row;
            }
            clear_input(*tmux);
        }
    }
    tmux->keys({"C-q"});
    EXPECT_TRUE(tmux->wait_for_text("exit 0", screen)) << screen;
}

// 76 × x and the cluster at the right edge of the input, pasted together, typed whole after
// them and typed one code point at a time: nothing spills onto the next row, every row keeps
// both borders.
TEST_F(TuiStandIn, EmojiAtTheRightEdgeOfTheInputKeepsBothBorders) {
    start_in_tmux(80, 24);
    std::string screen;
    ASSERT_TRUE(tmux->wait_for_text("Ready", screen)) << screen;
    const std::string xs(76, 'x');
    for (const auto& c : kEmoji) {
        auto check = [&](const std::string& s) {
            EXPECT_EQ(border_damage(s), "") << s;
            auto rows = rows_of(s);
            // The input scrolls sideways to keep the cursor after the cluster in view.
            std::string rest = besides(inside(rows.at(3)), c.text);
            EXPECT_TRUE(rest.size() >= static_cast<size_t>(77 - c.width) && rest == std::string(rest.size(), 'x')) << s;
            EXPECT_EQ(inside(rows.at(4)), std::string(78, ' ')) << s;
        };
        {
            SCOPED_TRACE(std::string(c.name) + ", pasted with the x's");
            tmux->paste(xs + c.text);
            ASSERT_TRUE(tmux->wait_for_text("│" + std::string(60, 'x'), screen)) << screen;
            EXPECT_TRUE(wait_whole(*tmux, 3, c.text, screen)) << screen;
            check(screen);
            clear_input(*tmux);
        }
        for (bool by_code_point : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (by_code_point ? ", one code point at a time" : ", whole"));
            tmux->paste(xs);
            ASSERT_TRUE(tmux->wait_for_text("│" + xs, screen)) << screen;
            type_cluster(*tmux, c.text, by_code_point, check);
            EXPECT_TRUE(wait_whole(*tmux, 3, c.text, screen)) << screen;
            clear_input(*tmux);
        }
    }
    tmux->keys({"C-q"});
    EXPECT_TRUE(tmux->wait_for_text("exit 0", screen)) << screen;
}

// Translations whose wrapped rows end in each cluster in the last column and hold it again
// in the middle of the next row, drawn over a result that filled every cell and then over
// each other (five clusters to a result block of ten rows): both borders on every row, and
// besides the clusters only the result's own text.
TEST_F(TuiStandIn, ResultRowsEndingInEmojiKeepBothBorders) {
    std::string full;
    for (int i = 0; i < 10; ++i) full += std::string(78, 'o') + "\\n";
    daemon.script("translate", "{\"ok\":true,\"data\":{\"text\":\"" + full + "\"}}\n");
    std::vector<std::vector<EmojiCase>> results;
    for (size_t i = 0; i < std::size(kEmoji); i += 5)
        results.emplace_back(std::begin(kEmoji) + i, std::begin(kEmoji) + std::min(i + 5, std::size(kEmoji)));
    for (const auto& cases : results) {
        std::string emoji;
        for (const auto& c : cases)
            emoji += std::string(static_cast<size_t>(78 - c.width), 'x') + c.text + "ab" + c.text + "cd\\n";
        daemon.script("translate", "{\"ok\":true,\"data\":{\"text\":\"" + emoji + "\"}}\n");
    }
    start_in_tmux(80, 24);
    std::string screen;
    ASSERT_TRUE(tmux->wait_for_text("Ready", screen)) << screen;
    tmux->type("hi");
    tmux->keys({"Enter"});
    ASSERT_TRUE(tmux->wait_for_text("│" + std::string(78, 'o') + "│", screen)) << screen;
    for (const auto& cases : results) {
        tmux->keys({"Enter"});
        // The first row holds this result's first cluster after its x's.
        auto replaced = [&](const std::string& s) {
            auto rows = rows_of(s);
            return rows.size() > 11 && s.find("ooo") == std::string::npos &&
                   rows[11].find("x" + cases.front().text) != std::string::npos;
        };
        ASSERT_TRUE(tmux->wait_screen(replaced, screen, 20s)) << screen;
        std::this_thread::sleep_for(300ms);
        screen = tmux->screen();
        EXPECT_EQ(border_damage(screen), "") << screen;
        auto rows = rows_of(screen);
        for (size_t i = 0; i < cases.size(); ++i) {
            const auto& c = cases[i];
            SCOPED_TRACE(c.name);
            EXPECT_EQ(besides(inside(rows.at(11 + 2 * i)), c.text), std::string(static_cast<size_t>(78 - c.width), 'x'))
                << screen;
            EXPECT_EQ(besides(inside(rows.at(12 + 2 * i)), c.text), "abcd") << screen;
            EXPECT_TRUE(shows_whole(screen, 11 + 2 * i, c.text) && shows_whole(screen, 12 + 2 * i, c.text)) << screen;
        }
        for (size_t y = 11 + 2 * cases.size(); y < 21; ++y) EXPECT_EQ(inside(rows.at(y)), std::string(78, ' ')) << screen;
    }
    tmux->keys({"C-q"});
    EXPECT_TRUE(tmux->wait_for_text("exit 0", screen)) << screen;
}

// A result line that ends in a zero-width joiner (an emoji sequence cut short): the joiner is
// not sent, so tmux does not join the emoji written next (the next row's first) to the cell
// before it, which is the block's left border.
TEST_F(TuiStandIn, AResultLineEndingInAJoinerLeavesTheNextEmojiInItsCells) {
    daemon.script("translate",
                  "{\"ok\":true,\"data\":{\"text\":\"\U0001F469\U0001F3FD\u200D\\n\U0001F44D\U0001F44D ok\"}}\n");
    start_in_tmux(80, 24);
    std::string screen;
    ASSERT_TRUE(tmux->wait_for_text("Ready", screen)) << screen;
    tmux->type("hi");
    tmux->keys({"Enter"});
    ASSERT_TRUE(tmux->wait_for_text(" ok", screen)) << screen;
    std::this_thread::sleep_for(300ms);
    screen = tmux->screen();
    auto rows = rows_of(screen);
    EXPECT_TRUE(rows.at(11).starts_with("│\U0001F469\U0001F3FD ")) << screen;
    EXPECT_TRUE(rows.at(12).starts_with("│\U0001F44D\U0001F44D ok ")) << screen;
    EXPECT_EQ(border_damage(screen), "") << screen;
    tmux->keys({"C-q"});
    EXPECT_TRUE(tmux->wait_for_text("exit 0", screen)) << screen;
}

}  // namespace
