#include "async_process.hpp"

#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

namespace qw {

namespace {

Task<std::string> read_to_end(asio::posix::stream_descriptor d) {
    std::string out;
    char buf[16384];
    for (;;) {
        asio::error_code ec;
        size_t n = co_await d.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        out.append(buf, n);
        if (ec) co_return out;
    }
}

}  // namespace

namespace {

// How a wait ended: an OS error number, or the exit status (none when the limit ran out).
struct WaitOutcome {
    int error = 0;
    std::optional<ExitStatus> status;
};

// Runs on a strand, as does the timer's handler: the two never touch the descriptor at once.
Task<WaitOutcome> wait_on(asio::strand<asio::any_io_executor> strand, Child& child,
                                                std::optional<std::chrono::milliseconds> limit) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
    if (pidfd < 0) co_return WaitOutcome{errno, std::nullopt};
    asio::posix::stream_descriptor ended(strand, pidfd);
    asio::steady_timer timer(strand);
    struct Flags {
        bool timed_out = false;
        bool done = false;  // `ended` may be gone: the timer must not touch it
    };
    auto flags = std::make_shared<Flags>();
    struct Done {
        std::shared_ptr<Flags> f;
        ~Done() { f->done = true; }
    } mark_done{flags};
    if (limit) {
        timer.expires_after(*limit);
        timer.async_wait(asio::bind_executor(strand, [&ended, flags](const asio::error_code& ec) {
            if (ec || flags->done) return;
            flags->timed_out = true;
            ended.cancel();
        }));
    }
    // The pidfd turns readable once the child has ended.
    for (;;) {
        asio::error_code ec;
        co_await ended.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (flags->timed_out) co_return WaitOutcome{};
        if (ec && ec != asio::error::interrupted) {
            timer.cancel();
            co_return WaitOutcome{ec.value(), std::nullopt};
        }
        if (auto st = child.try_wait()) {
            timer.cancel();
            co_return WaitOutcome{0, *st};
        }
    }
}

}  // namespace

Task<Result<std::optional<ExitStatus>>> wait_child(Child& child, std::optional<std::chrono::milliseconds> limit) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    WaitOutcome outcome = co_await asio::co_spawn(strand, wait_on(strand, child, limit), asio::use_awaitable);
    if (outcome.error != 0) co_return fail(os_error(outcome.error));
    co_return outcome.status;
}

Task<Result<CapturedRun>> run_captured(SpawnOptions options) {
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    auto spawned = spawn(options);
    if (!spawned) co_return fail(std::move(spawned).error());
    Child child = std::move(spawned).value();
    auto ex = co_await asio::this_coro::executor;

    // Both streams are read at once, so that a child filling one pipe never waits on the other.
    auto [err_tx, err_rx] = oneshot<std::string>();
    asio::co_spawn(ex, read_to_end(asio::posix::stream_descriptor(ex, child.stderr_fd().release())),
                   [tx = std::move(err_tx)](std::exception_ptr, std::string s) mutable { tx.send(std::move(s)); });
    CapturedRun run;
    run.out = co_await read_to_end(asio::posix::stream_descriptor(ex, child.stdout_fd().release()));
    std::optional<std::string> err = co_await err_rx.receive();
    if (err) run.err = std::move(*err);

    auto ended = co_await wait_child(child, std::nullopt);
    if (!ended) co_return fail(std::move(ended).error());
    run.status = **ended;
    co_return run;
}

}  // namespace qw
