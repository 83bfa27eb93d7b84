#include "tui/startup.hpp"

#include <cerrno>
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

}  // namespace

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

std::string daemon_program() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        fs::path beside = self.parent_path() / "quillwing";
        if (fs::is_regular_file(beside, ec)) return beside.string();
    }
    return "quillwing";
}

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
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(os_error(errno));
    return write_all(fd.get(), std::to_string(pid));
}

void remove_pid_file_if_own(const char* path, const char* pid_text) {
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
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
