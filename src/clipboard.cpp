/*
 * Runs the Wayland clipboard tools as child processes inside blocking jobs handed to run_blocking,
 * so callers only await a Status. Copying spawns wl-copy with a piped stdin, writes the whole
 * text, closes the pipe and waits up to kExitLimit for it to exit. When writing, waiting or the
 * deadline fails, the child is detached rather than waited on. Pasting spawns wtype and waits for
 * it with no limit, and wtype_on_path scans PATH for the binary.
 */
#include "clipboard.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "fsutil.hpp"
#include "process.hpp"

namespace qw {

namespace {

constexpr std::chrono::milliseconds kExitLimit{3000};

// Waits for the child to end, at most `limit`: true when it has ended (not yet reaped).
Result<bool> wait_for_exit(Child& child, std::chrono::milliseconds limit) {
    // A pidfd becomes readable when the process ends, so polling it gives a timed wait that does
    // not reap the child; when the syscall fails, the wrapper tests false and the loop below is
    // used.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
    auto deadline = std::chrono::steady_clock::now() + limit;
    if (!pidfd) {
        // No pidfd: look at the child every few milliseconds instead.
        for (;;) {
            siginfo_t info{};
            // WNOWAIT leaves the child waitable so child->wait() can still reap it and read its
            // status; WNOHANG returns at once with si_pid 0 while it runs.
            if (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
                if (errno == EINTR) continue;
                return fail(os_error(errno));
            }
            if (info.si_pid != 0) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // poll treats a negative timeout as "wait forever", so a passed deadline is clamped to 0
        // and becomes one last check.
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        pollfd p{pidfd.get(), POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        // Greater than 0 means the pidfd is readable and the child has ended; 0 means the time ran
        // out. After EINTR the loop recomputes the time left.
        return n > 0;
    }
}

Status copy_blocking(const std::string& text) {
    SpawnOptions options;
    options.argv = {"wl-copy"};
    options.pipe_stdin = true;
    auto child = spawn(options);
    if (!child) return fail(std::move(child).error().context("启动 wl-copy 失败（请安装 wl-clipboard）"));
    if (Status w = write_all(child->stdin_fd().get(), text); !w) {
        child->detach();
        return w;
    }
    // Closing the write end gives wl-copy end of input; without it, wl-copy would wait for more
    // text and the wait would time out.
    child->stdin_fd().reset();

    auto ended = wait_for_exit(*child, kExitLimit);
    if (!ended) {
        child->detach();
        return fail(std::move(ended).error());
    }
    if (!*ended) {
        // Left running: neither killed nor waited for here; a reaper collects it later.
        child->detach();
        return fail(ErrorChain("deadline has elapsed").context("wl-copy 超时"));
    }
    // Reached only after an exit was seen, so this reaps without blocking.
    ExitStatus status = child->wait();
    if (status.success()) return {};
    // Exit code 1 gives "Some(1)"; death by a signal gives "None".
    std::string code = status.signal ? "None" : "Some(" + std::to_string(status.code) + ")";
    return fail("wl-copy 退出码 " + code);
}

Status paste_blocking() {
    SpawnOptions options;
    options.argv = {"wtype", "-s", "20", "-M", "ctrl", "-k", "v", "-m", "ctrl"};
    auto child = spawn(options);
    if (!child) return fail(std::move(child).error().context("启动 wtype 失败"));
    ExitStatus status = child->wait();
    if (status.success()) return {};
    std::string code = status.signal ? "None" : "Some(" + std::to_string(status.code) + ")";
    return fail("wtype 退出码 " + code);
}

}  // namespace

bool wtype_on_path() {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string_view rest = path;
    for (;;) {
        size_t colon = rest.find(':');
        std::string_view entry = rest.substr(0, colon);
        std::error_code ec;
        if (std::filesystem::is_regular_file(std::filesystem::path(entry) / "wtype", ec)) return true;
        // The last entry has no colon, so it is checked before the loop ends.
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

Task<Status> paste_with_wtype() {
    auto job = [] { return paste_blocking(); };
    co_return co_await run_blocking(std::move(job));
}

Task<Status> copy_with_wl_copy(std::string text) {
    // A named job: g++ 12 mishandles a capturing lambda built inside a co_await expression.
    auto job = [shared = std::make_shared<const std::string>(std::move(text))]() -> Status {
        return copy_blocking(*shared);
    };
    co_return co_await run_blocking(std::move(job));
}

}  // namespace qw
