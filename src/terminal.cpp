/*
 * Starts the terminal UI inside a terminal emulator, chosen from TERMINAL, then xdg-terminal-exec,
 * then a fixed fallback list, with the argument list built from the emulator's file name. Window
 * mode starts a fresh terminal on each call and hands it to a detached reaper thread. Resident
 * mode keeps at most one, under the lock on state.resident_tui. It first asks the pid file,
 * through tui_pid_alive, whether a terminal UI runs and raises that process's parent. Otherwise it
 * raises the terminal child it holds, and it starts a new one only when neither is alive.
 */
#include "terminal.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "config.hpp"
#include "fsutil.hpp"
#include "kwin.hpp"
#include "log.hpp"
#include "socket_path.hpp"
#include "text.hpp"
#include "unique_fd.hpp"

namespace fs = std::filesystem;

namespace qw {

namespace {

constexpr std::string_view kTarget = "quillwing::terminal";
constexpr const char* kResidentVar = "QUILLWING_TUI_RESIDENT";

// stat follows links, so a link to a regular file counts, while a missing file or a directory does
// not.
bool is_regular_file(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The last path component; the whole text when there is none ("/", "..").
std::string_view file_name_of(std::string_view program) {
    // Trailing slashes are dropped first, keeping a lone "/": for example "/opt/term/" gives
    // "term".
    std::string_view s = program;
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    size_t slash = s.rfind('/');
    std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return program;
    return name;
}

// Only the file name is compared, so a path and a bare name get the same title arguments;
// emulators outside these lists get none.
std::vector<std::string> title_args(std::string_view program) {
    std::string_view name = file_name_of(program);
    std::string title(TUI_WINDOW_TITLE);
    if (name == "konsole") return {"-p", "tabtitle=" + title};
    for (std::string_view n : {"gnome-terminal", "kgx", "xfce4-terminal", "kitty", "foot", "alacritty"})
        if (name == n) return {"--title", title};
    if (name == "xterm") return {"-T", title};
    return {};
}

// Each style's arguments end the emulator's own options so that what follows runs as the command.
// XdgTerminalExec gets none, and Other falls through to "-e".
std::vector<std::string> execute_args(TerminalKind style) {
    switch (style) {
    case TerminalKind::Konsole: return {"--separate", "-e"};
    case TerminalKind::GnomeTerminal: return {"--window", "--"};
    case TerminalKind::Xfce4Terminal: return {"-x"};
    case TerminalKind::WezTerm: return {"start", "--"};
    case TerminalKind::XdgTerminalExec: return {};
    case TerminalKind::Other: break;
    }
    return {"-e"};
}

// Formats the pid for the debug log as "Some(42)" or "None".
std::string debug_pid(std::optional<std::uint32_t> pid) {
    return pid ? "Some(" + std::to_string(*pid) + ")" : std::string("None");
}

fs::path pid_file_path() { return runtime_dir() / "quillwing-tui.pid"; }

// A decimal u32 as Rust's parser takes it: digits with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    // Example: "+42" gives 42, while "+" and "" give none. "++1", "-1" and "42x" give none because
    // from_chars rejects the sign or stops early. Values above 4294967295 give none through the
    // range error.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The pid file's content, only when the file is a regular file of this user reached without
// following a link (a planted FIFO must not stall the launch), as the terminal UI writes it.
// A second name for it changes nothing that is read.
std::optional<std::string> read_own_pid_file() {
    UniqueFd fd(open_own_regular_file(pid_file_path().c_str(), O_RDONLY, 0, nullptr, OwnFileLinks::any));
    if (!fd) return std::nullopt;
    std::string out;
    char buf[512];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        // A read interrupted by a signal is retried; any other read error discards the whole
        // content.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > 4096) return std::nullopt;  // no pid file is that long
    }
    return out;
}

// Whether the process runs as this user: its real and effective user ids are ours.
bool runs_as_this_user(std::uint32_t pid) {
    // A process that has exited, or any failure to read its status, makes this false.
    auto status = read_file("/proc/" + std::to_string(pid) + "/status");
    if (!status) return false;
    std::string_view s = *status;
    size_t at = s.find("\nUid:");
    if (at == std::string_view::npos) return false;
    // The 5 bytes removed are "\nUid:", so only a field at the start of a line matches; the rest
    // of that line holds the ids.
    s.remove_prefix(at + 5);
    s = s.substr(0, s.find('\n'));
    // "Uid:" real, effective, saved, file-system.
    std::vector<std::string_view> ids = split_unicode_whitespace(s);
    if (ids.size() < 2) return false;
    auto real = parse_u32(ids[0]), effective = parse_u32(ids[1]);
    // Example: "1000 1000 1000 1000" passes only when both getuid() and geteuid() return 1000.
    return real && effective && *real == ::getuid() && *effective == ::geteuid();
}

// Joins the pieces with single spaces; the empty piece after the final NUL adds a trailing space,
// so "quillwing-tui\0--settings\0" becomes "quillwing-tui --settings ".
std::string tui_command_line(std::string_view bytes) {
    CmdlineCursor cursor{bytes};
    std::string joined;
    bool first = true;
    while (auto piece = next_cmdline_arg(cursor)) {
        if (!first) joined += ' ';
        joined += *piece;
        first = false;
    }
    return joined;
}

// The terminal around the running terminal UI: the parent of the process the pid file names,
// when that still is a live terminal UI.
std::optional<std::uint32_t> resident_raise_pid() {
    // When the pid file names no live terminal UI, or the parent cannot be read, nothing is
    // returned and the caller has no pid to raise.
    TuiPidCheck check = tui_pid_alive();
    if (!check.alive) return std::nullopt;
    return parent_pid(check.pid);
}

void start_reaper(Child terminal) {
    // The child is kept in a shared_ptr so that, when creating the thread throws, the catch block
    // still owns it and can detach it.
    auto handle = std::make_shared<Child>(std::move(terminal));
    try {
        std::thread t([handle] { reap_tui_window(std::move(*handle)); });
        // "tui-window-reaper": the kernel keeps the first 15 bytes of a thread's name.
        pthread_setname_np(t.native_handle(), "tui-window-reap");
        t.detach();
    } catch (...) {
        // No thread: the terminal runs unwatched, but it must not be killed for that.
        handle->detach();
    }
}

}  // namespace

std::optional<std::string> find_executable(std::string_view name) {
    std::string n(name);
    // A name with a slash is tested as it stands, relative to the current directory, and PATH is
    // not consulted.
    if (n.find('/') != std::string::npos) return is_regular_file(n) ? std::optional(n) : std::nullopt;
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest = path;
    // Example: with PATH "/usr/bin::/bin" the candidates are "/usr/bin/x", "./x" and "/bin/x", in
    // that order; a trailing colon likewise ends with "./x".
    while (true) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + n;
        if (is_regular_file(candidate)) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

TerminalKind terminal_kind(std::string_view program) {
    std::string_view name = file_name_of(program);
    if (name == "konsole") return TerminalKind::Konsole;
    if (name == "gnome-terminal" || name == "kgx") return TerminalKind::GnomeTerminal;
    if (name == "xfce4-terminal") return TerminalKind::Xfce4Terminal;
    if (name == "wezterm") return TerminalKind::WezTerm;
    if (name == "xdg-terminal-exec") return TerminalKind::XdgTerminalExec;
    return TerminalKind::Other;
}

std::optional<TerminalCommand> choose_terminal() {
    // A TERMINAL that is not valid UTF-8, or whose first word is not found, is ignored as if
    // unset. The program keeps the word as written rather than the path that find_executable
    // returned.
    if (const char* value = std::getenv("TERMINAL"); value && valid_utf8(value)) {
        std::vector<std::string_view> words = split_unicode_whitespace(value);
        if (!words.empty() && find_executable(words.front())) {
            TerminalCommand t{std::string(words.front()), {}, terminal_kind(words.front())};
            for (size_t i = 1; i < words.size(); ++i) t.extra_args.emplace_back(words[i]);
            return t;
        }
    }
    if (find_executable("xdg-terminal-exec")) return TerminalCommand{"xdg-terminal-exec", {}, TerminalKind::XdgTerminalExec};
    // The list's order decides which of several installed emulators wins.
    for (std::string_view name : FALLBACK_TERMINALS)
        if (find_executable(name)) return TerminalCommand{std::string(name), {}, terminal_kind(name)};
    return std::nullopt;
}

std::vector<std::string> terminal_argv(const TerminalCommand& terminal, const std::string& tui_path,
                                       const std::vector<std::string>& flags) {
    // Example: program "term" of style Other, no extra arguments, flags {"--settings"} gives "term
    // -e <tui_path> --settings", with no title arguments.
    std::vector<std::string> argv{terminal.program};
    argv.insert(argv.end(), terminal.extra_args.begin(), terminal.extra_args.end());
    for (auto& a : title_args(terminal.program)) argv.push_back(std::move(a));
    for (auto& a : execute_args(terminal.style)) argv.push_back(std::move(a));
    argv.push_back(tui_path);
    argv.insert(argv.end(), flags.begin(), flags.end());
    return argv;
}

Result<Child> spawn_terminal(const TerminalCommand& terminal, const std::string& tui_path,
                             const std::vector<std::string>& flags, bool resident) {
    SpawnOptions o;
    o.argv = terminal_argv(terminal, tui_path, flags);
    o.null_stdout = true;
    o.null_stderr = true;
    // A daemon started from a resident terminal UI carries the variable; a window-mode terminal UI
    // that inherited it would overwrite the resident one's pid file.
    if (resident) o.env_set = {{kResidentVar, "1"}};
    else o.env_unset = {kResidentVar};
    auto child = spawn(o);
    // A failed spawn keeps its cause and adds the program name as context.
    if (!child) return fail(std::move(child).error().context("启动终端 " + terminal.program + " 失败"));
    return child;
}

std::string tui_program() { return program_beside_self("quillwing-tui"); }

std::optional<std::string> next_cmdline_arg(CmdlineCursor& cursor) {
    // Example: "a\0b" yields "a", then "b" (no NUL left, so the cursor is done), then none; "a\0"
    // yields "a", then "", then none.
    if (cursor.done) return std::nullopt;
    size_t nul = cursor.rest.find('\0');
    if (nul == std::string_view::npos) {
        cursor.done = true;
        return utf8_lossy(cursor.rest);
    }
    std::string piece = utf8_lossy(cursor.rest.substr(0, nul));
    cursor.rest.remove_prefix(nul + 1);
    return piece;
}

TuiPidCheck tui_pid_alive() {
    auto text = read_own_pid_file();
    // Every failure below returns alive false with pid 0.
    if (!text || !valid_utf8(*text)) return {};
    // Whitespace around the number, such as a trailing newline, is trimmed before parsing.
    auto pid = parse_u32(trim_unicode_whitespace(*text));
    if (!pid || !runs_as_this_user(*pid)) return {};
    auto cmdline = read_file("/proc/" + std::to_string(*pid) + "/cmdline");
    if (!cmdline) return {};
    std::string joined = tui_command_line(*cmdline);
    // Both words are searched as substrings of the joined line, so "/usr/bin/quillwing-tui" alone
    // satisfies the test.
    bool alive = joined.find("quillwing") != std::string::npos && joined.find("tui") != std::string::npos;
    return {alive, *pid};
}

std::optional<std::uint32_t> parent_pid(std::uint32_t pid) {
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    // The name in parentheses may itself hold blanks and parentheses.
    size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Fields after the closing parenthesis start with the state, so fields[1] is the parent: for
    // "42 (a) b) S 7 …" the fields are "S", "7", … and the result is 7.
    std::vector<std::string_view> fields = split_unicode_whitespace(std::string_view(*stat).substr(close + 1));
    if (fields.size() < 2) return std::nullopt;
    return parse_u32(fields[1]);
}

// Blocks the reaper thread until the terminal exits; the exit result is discarded.
void reap_tui_window(Child terminal) { terminal.wait(); }

Status launch_tui(EngineState& state, asio::any_io_executor ex, bool settings, bool with_selection) {
    // A configuration that fails to load is replaced by the default, so launching never fails for
    // that reason.
    Config config = load_config().value_or(default_config());
    std::vector<std::string> flags;
    if (settings) flags.emplace_back("--settings");
    if (with_selection) flags.emplace_back("--with-selection");
    std::string mode = config.tui.launch_mode;
    // ASCII-only lowercasing: "Resident" and "RESIDENT" select resident mode, and any other value
    // means window mode.
    for (char& c : mode) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    bool resident = mode == "resident";

    auto terminal = choose_terminal();
    if (!terminal) return fail("未找到可用的终端模拟器（可设置 $TERMINAL）");
    std::string tui_path = tui_program();

    // In window mode nothing is recorded in state, and the reaper thread alone owns the child.
    if (!resident) {
        auto child = spawn_terminal(*terminal, tui_path, flags, false);
        if (!child) return fail(std::move(child).error());
        start_reaper(std::move(child).value());
        return {};
    }

    std::optional<std::uint32_t> raise_pid;
    {
        // The lock covers the checks and the spawn, so two launches at once cannot both find
        // nothing and start two resident terminals.
        std::lock_guard lock(state.resident_tui.m);
        std::optional<Child>& held = state.resident_tui.value;
        if (tui_pid_alive().alive) {
            raise_pid = resident_raise_pid();
            log::debug(kTarget, "resident: TUI 已存在，尝试提到最前", {{"pid", debug_pid(raise_pid)}});
        } else {
            // A held child that try_wait reports as still running is raised instead of starting
            // another terminal.
            if (held && !held->try_wait()) {
                raise_pid = static_cast<std::uint32_t>(held->pid());
                log::debug(kTarget, "resident: 终端进程存活，尝试提到最前", {{"pid", debug_pid(raise_pid)}});
            } else {
                // An exited held child is dropped before the spawn, so a failed spawn leaves the
                // slot empty.
                held.reset();
                auto child = spawn_terminal(*terminal, tui_path, flags, true);
                if (!child) return fail(std::move(child).error());
                raise_pid = static_cast<std::uint32_t>(child->pid());
                held = std::move(child).value();
            }
        }
    }
    // Runs after the lock is released; raise_pid may be none when the parent could not be read.
    spawn_kwin_raise_tui(ex, raise_pid);
    return {};
}

}  // namespace qw
