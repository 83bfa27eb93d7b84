#include "tui/startup.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "config.hpp"
#include "fsutil.hpp"
#include "i18n.hpp"
#include "process.hpp"
#include "socket_path.hpp"
#include "tui/app.hpp"
#include "tui/term.hpp"

namespace fs = std::filesystem;

namespace qw::tui {
namespace {

constexpr int kProbes = 40;

// Sleeps the whole interval even when a signal interrupts it.
void sleep_100ms() {
    timespec left{0, 100'000'000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Starts `program` with `args`, detached from this process's session and with its standard
// streams on the null device. A resident terminal UI's marker stays with the UI.
bool start_detached(std::vector<std::string> argv) {
    SpawnOptions o;
    o.argv = std::move(argv);
    o.null_stdout = true;
    o.null_stderr = true;
    o.env_unset = {"QUILLWING_TUI_RESIDENT"};
    auto child = spawn(o);
    if (!child) return false;
    child->detach();
    return true;
}

// What the signal handlers need, prepared before they are installed.
volatile int g_stop_signal = 0;
volatile sig_atomic_t g_pid_armed = 0;
char g_pid_path[4096];
char g_pid_text[24];

void on_stop_signal(int sig) { g_stop_signal = sig; }

// A crash or an outside kill that cannot wait for the loop: restore the terminal, drop the
// pid file if it is ours, then die by the same signal.
void on_fatal_signal(int sig) {
    restore_terminal_from_signal();
    if (g_pid_armed) remove_pid_file_if_own(g_pid_path, g_pid_text);
    ::raise(sig);  // the handler was reset on entry: the default action now
}

void install_signal_handlers() {
    struct sigaction stop{};
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(sig, &stop, nullptr);
    struct sigaction fatal{};
    fatal.sa_handler = on_fatal_signal;
    fatal.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&fatal.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT}) ::sigaction(sig, &fatal, nullptr);
}

bool resident() { return std::getenv("QUILLWING_TUI_RESIDENT") != nullptr; }

// The pid file of a resident terminal UI, written once the terminal is set up.
void announce_resident() {
    if (!resident()) return;
    std::string path = tui_pid_path().string();
    std::string pid = std::to_string(::getpid());
    if (path.size() >= sizeof g_pid_path) return;
    std::memcpy(g_pid_path, path.c_str(), path.size() + 1);
    std::memcpy(g_pid_text, pid.c_str(), pid.size() + 1);
    g_pid_armed = 1;
    (void)write_pid_file(path, ::getpid());
}

void withdraw_resident() {
    if (!resident()) return;
    if (g_pid_armed) remove_pid_file_if_own(g_pid_path, g_pid_text);
    g_pid_armed = 0;
}

// Raw mode, alternate screen with bracketed paste and auto-wrap off, title, and the frame
// writer with the screen cleared. What succeeded is undone when a later step fails.
Result<Terminal> setup_terminal() {
    if (auto r = enable_raw_mode(STDIN_FILENO); !r) return fail(std::move(r).error());
    auto undo = [](ErrorChain e) -> Result<Terminal> {
        (void)restore_terminal(STDOUT_FILENO);
        return fail(std::move(e));
    };
    if (auto r = enter_screen(STDOUT_FILENO); !r) return undo(std::move(r).error());
    (void)set_title(STDOUT_FILENO, "Quillwing TUI");
    auto term = Terminal::open(STDOUT_FILENO);
    if (!term) return undo(std::move(term).error());
    if (auto r = term->clear(); !r) return undo(std::move(r).error());
    return term;
}

}  // namespace

int stop_signal() { return g_stop_signal; }

TuiFlags parse_flags(const std::vector<std::string>& args) {
    TuiFlags f;
    for (const auto& a : args) {
        if (a == "--settings") f.settings = true;
        if (a == "--with-selection") f.with_selection = true;
    }
    return f;
}

bool daemon_alive() { return connect_own_socket(socket_path()).ok(); }

fs::path tui_pid_path() { return runtime_dir() / "quillwing-tui.pid"; }

std::string daemon_program() { return program_beside_self("quillwing"); }

Status ensure_daemon() {
    if (daemon_alive()) return {};
    std::cout << localized_text("status.backend_starting") << "\n" << std::flush;
    std::string daemon = daemon_program();
    if (!start_detached({"setsid", daemon})) start_detached({daemon});
    for (int i = 0; i < kProbes; ++i) {
        if (daemon_alive()) return {};
        sleep_100ms();
    }
    return fail(localized_text("error.backend_start_failed", {{"socket", display_path(socket_path())}}));
}

std::string read_ui_language_setting() {
    auto config = load_config();
    return config ? config->ui.language : "auto";
}

Status write_pid_file(const fs::path& path, pid_t pid) {
    // The runtime directory may be shared: whatever another user left at the name (a FIFO, a
    // file of theirs, a link) stays as it is, and the terminal UI goes on without the file.
    UniqueFd fd(open_own_regular_file(path.c_str(), O_WRONLY | O_CREAT, 0600));
    if (!fd) return fail(os_error(errno));
    if (::fchmod(fd.get(), 0600) != 0 || ::ftruncate(fd.get(), 0) != 0) return fail(os_error(errno));
    return write_all(fd.get(), std::to_string(pid));
}

void remove_pid_file_if_own(const char* path, const char* pid_text) {
    int fd = open_own_regular_file(path, O_RDONLY);
    if (fd < 0) return;
    char buf[64];
    size_t len = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf + len, sizeof buf - len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        len += static_cast<size_t>(n);
        if (len == sizeof buf) break;  // far longer than any pid: not ours
    }
    ::close(fd);
    if (len == sizeof buf) return;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    size_t begin = 0, end = len;
    while (begin < end && blank(buf[begin])) ++begin;
    while (end > begin && blank(buf[end - 1])) --end;
    size_t want = std::strlen(pid_text);
    if (end - begin == want && std::memcmp(buf + begin, pid_text, want) == 0) ::unlink(path);
}

}  // namespace qw::tui

namespace qw::tui {

Status run_tui(const TuiFlags& flags) {
    if (auto r = ensure_daemon(); !r) return r;
    auto [request_tx, request_rx] = ThreadChannel<ClientRequest>::make();
    auto [reply_tx, reply_rx] = ThreadChannel<ClientReply>::make();
    auto events = EventSource::open(STDIN_FILENO, STDOUT_FILENO);
    if (!events) return fail(std::move(events).error());
    // Without the thread the channel is closed and the first request shows the daemon down.
    (void)spawn_ipc_client(std::move(request_rx), std::move(reply_tx), [w = events->waker()] { w.wake(); });

    App app(std::move(request_tx), std::move(reply_rx));
    app.ui_language_setting = read_ui_language_setting();
    app.tui_mode = flags.settings ? TuiMode::Settings : TuiMode::Translate;
    app.with_selection = flags.with_selection;

    install_signal_handlers();
    auto term = setup_terminal();
    if (!term) return fail(std::move(term).error());
    announce_resident();
    Status ran = run_app(app, *term, *events, &g_stop_signal);
    Status restored = restore_terminal(STDOUT_FILENO);
    withdraw_resident();
    if (!ran) return ran;
    return restored;
}

}  // namespace qw::tui
