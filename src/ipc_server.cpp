#include "ipc_server.hpp"

#include <asio/experimental/as_tuple.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "cli.hpp"
#include "fsutil.hpp"
#include "ipc.hpp"
#include "log.hpp"
#include "socket_path.hpp"
#include "text.hpp"

namespace fs = std::filesystem;

namespace qw {

namespace {

constexpr std::string_view kTarget = "quillwing::ipc";
constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

using Stream = asio::local::stream_protocol::socket;
using Lines = QueueSender<std::string>;

// Serialises the start of daemons of this user in one runtime directory: an advisory lock
// on the directory itself (no file is written). Best effort: a directory that cannot be
// opened, or a lock still held after two seconds, lets the start go on without it.
class DirLock {
public:
    explicit DirLock(const fs::path& dir) {
        fd_ = UniqueFd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd_) return;
        for (int i = 0; i < 200; ++i) {
            if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return;
            if (errno != EWOULDBLOCK && errno != EINTR) break;
            ::usleep(10'000);
        }
        fd_.reset();
    }

private:
    UniqueFd fd_;  // closing it releases the lock
};

bool peer_is_own_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// Reads lines of any length through a fixed read buffer.
class LineReader {
public:
    explicit LineReader(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}

    // The next line with its "\n" (without one at the end of the stream); "" at the end.
    Task<Result<std::string>> read_line() {
        std::string line;
        for (;;) {
            if (start_ < end_) {
                const char* begin = buf_.data() + start_;
                const void* nl = std::memchr(begin, '\n', end_ - start_);
                if (nl) {
                    size_t n = static_cast<const char*>(nl) - begin + 1;
                    line.append(begin, n);
                    start_ += n;
                    co_return line;
                }
                line.append(begin, end_ - start_);
                start_ = end_ = 0;
            }
            // The end of the stream is remembered: a second read would wait for an event
            // that never comes.
            if (eof_) co_return line;
            auto [ec, n] = co_await stream_->async_read_some(asio::buffer(buf_), as_tuple_awaitable);
            if (ec == asio::error::eof) {
                eof_ = true;
                co_return line;
            }
            if (ec) co_return fail(ec.category() == asio::system_category() ? os_error(ec.value()) : ErrorChain(ec.message()));
            start_ = 0;
            end_ = n;
        }
    }

private:
    std::shared_ptr<Stream> stream_;
    std::array<char, 8192> buf_{};
    size_t start_ = 0, end_ = 0;
    bool eof_ = false;
};

// Lines already queued behind the first go out in the same write, up to this many bytes.
constexpr size_t kWriteBatch = 64 * 1024;

// Writes the connection's reply lines in queue order; shuts the sending direction once every
// sender is gone. `done` closes when it ends, however it ends.
Task<void> ipc_writer_task(std::shared_ptr<Stream> stream, QueueReceiver<std::string> lines, OneshotSender<bool> done) {
    for (;;) {
        std::optional<std::string> line = co_await lines.receive();
        if (!line) break;
        std::string out = std::move(*line);
        while (out.size() < kWriteBatch) {
            std::optional<std::string> more = lines.try_receive();
            if (!more) break;
            out += *more;
        }
        auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(out), as_tuple_awaitable);
        if (ec || n == 0) co_return;  // the client is gone: later replies are dropped
    }
    asio::error_code ignored;
    stream->shutdown(asio::socket_base::shutdown_send, ignored);
    done.send(true);
}

// Waits for the engine's answer to one request and queues its reply line.
Task<void> ipc_reply_task(Json id, OneshotReceiver<RequestResult> slot, Lines lines) {
    std::optional<RequestResult> result = co_await slot.receive();
    Json reply = result ? reply_for(std::move(id), std::move(*result)) : failure_reply(std::move(id), "后台处理被中断");
    lines.send(encode_reply_line(reply));
}

// Reads the connection's lines until its end, an action word, or a read error (returned).
Task<Status> read_requests(std::shared_ptr<Stream> stream, const CommandSender& tx, const Lines& lines) {
    auto ex = stream->get_executor();
    LineReader reader(stream);
    for (;;) {
        Result<std::string> read = co_await reader.read_line();
        if (!read) co_return fail(std::move(read).error());
        const std::string& raw = *read;
        if (raw.empty()) co_return Status{};
        if (!valid_utf8(raw)) co_return fail("stream did not contain valid UTF-8");
        std::string_view line = trim_unicode_whitespace(raw);
        if (line.empty()) continue;

        if (line.front() != '{') {
            if (std::optional<Action> action = parse_action(line)) {
                send_command(tx, std::move(*action));
                lines.send("ok\n");
            } else {
                lines.send("unknown\n");
            }
            co_return Status{};
        }

        Result<Request> request = decode_request(line);
        if (!request) {
            lines.send(encode_reply_line(failure_reply(nullptr, "请求格式错误: " + request.error().outer())));
            continue;
        }
        Result<IpcCommand> command = command_from_request(*request);
        if (!command) {
            lines.send(encode_reply_line(failure_reply(std::move(request->id), command.error().outer())));
            continue;
        }
        auto [slot_tx, slot_rx] = oneshot<RequestResult>();
        if (!send_command(tx, IpcRequest{std::move(*command), std::move(slot_tx)})) {
            lines.send(encode_reply_line(failure_reply(std::move(request->id), "常驻进程已停止")));
            co_return Status{};
        }
        spawn_detached(ex, ipc_reply_task(std::move(request->id), std::move(slot_rx), lines), "ipc-reply");
    }
}

// A burst of requests leaves the heap at the size the burst needed; it is given back to the
// system a moment after connections end: at most once a second, and never while idle.
std::atomic<bool> heap_trim_pending{false};

Task<void> trim_heap_later() {
    co_await sleep_for(std::chrono::seconds(1));
    heap_trim_pending.store(false);
    ::malloc_trim(0);
}

void schedule_heap_trim(const asio::any_io_executor& ex) {
    if (heap_trim_pending.exchange(true)) return;
    spawn_detached(ex, trim_heap_later(), "heap-trim");
}

Task<void> handle_ipc_connection(std::shared_ptr<Stream> stream, CommandSender tx) {
    auto [lines_tx, lines_rx] = unbounded_queue<std::string>();
    auto [done_tx, done_rx] = oneshot<bool>();
    spawn_detached(stream->get_executor(), ipc_writer_task(stream, std::move(lines_rx), std::move(done_tx)), "ipc-writer");
    Status read = co_await read_requests(stream, tx, lines_tx);
    schedule_heap_trim(stream->get_executor());
    stream.reset();  // the writer keeps the socket open until it has finished
    { Lines released = std::move(lines_tx); }
    if (!read) {
        // The writer finishes on its own with the replies already in flight.
        log::debug(kTarget, "IPC 连接处理结束", {{"error", read.error().outer()}});
        co_return;
    }
    co_await done_rx.receive();
}

}  // namespace

Result<std::optional<UniqueFd>> open_listener(const fs::path& path) {
    const std::string& p = path.native();
    sockaddr_un addr{};
    if (p.size() >= sizeof addr.sun_path) return fail("path must be shorter than SUN_LEN");
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);

    DirLock lock(path.parent_path());
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) {
        // A daemon of this user still answering keeps its socket; anything else is stale.
        if (connect_own_socket(path)) return std::optional<UniqueFd>();
        ::unlink(p.c_str());
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return fail(os_error(errno));
    // The file is created with the socket's own mode, so it is never open to others, even
    // for a moment.
    ::fchmod(fd.get(), 0600);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(os_error(errno));
    if (::chmod(p.c_str(), 0600) != 0) return fail(os_error(errno));
    if (::listen(fd.get(), -1) != 0) return fail(os_error(errno));
    return std::optional<UniqueFd>(std::move(fd));
}

Task<Status> serve_ipc(UniqueFd listener, CommandSender tx) {
    auto ex = co_await asio::this_coro::executor;
    asio::local::stream_protocol::acceptor acceptor(ex);
    asio::error_code ec;
    acceptor.assign(asio::local::stream_protocol(), listener.get(), ec);
    if (ec) co_return fail(os_error(ec.value()));
    listener.release();
    // While descriptors or memory run short the pending connection stays queued and the
    // socket stays readable: wait before trying again instead of spinning, and say so once.
    std::chrono::milliseconds backoff{0};
    for (;;) {
        auto [wait_ec] = co_await acceptor.async_wait(asio::socket_base::wait_read, as_tuple_awaitable);
        if (wait_ec) co_return fail(os_error(wait_ec.value()));
        for (;;) {
            int c = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) {
                int e = errno;
                if (e == EINTR) continue;
                if (e == EAGAIN || e == EWOULDBLOCK) break;
                if (e != EMFILE && e != ENFILE && e != ENOBUFS && e != ENOMEM) co_return fail(os_error(e));
                if (backoff.count() == 0) {
                    log::warn(kTarget, "IPC 连接暂时无法接受，稍后重试", {{"error", os_error(e).outer()}});
                    backoff = std::chrono::milliseconds(10);
                } else {
                    backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
                }
                co_await sleep_for(backoff);
                continue;
            }
            backoff = std::chrono::milliseconds(0);
            UniqueFd conn(c);
            if (!peer_is_own_user(conn.get())) {
                log::debug(kTarget, "拒绝其他用户的连接");
                continue;  // closed at once, unread and unanswered
            }
            auto strand = asio::make_strand(ex);
            auto stream = std::make_shared<Stream>(strand);
            stream->assign(asio::local::stream_protocol(), conn.get(), ec);
            if (ec) continue;
            conn.release();
            spawn_detached(strand, handle_ipc_connection(std::move(stream), tx), "ipc-connection");
        }
    }
}

Task<void> ipc_server_task(CommandSender tx, Result<UniqueFd> listener) {
    if (!listener) {
        log::warn("quillwing::engine", "IPC 服务启动失败", {{"error", listener.error().outer()}});
        co_return;
    }
    log::info(kTarget, "IPC socket 已就绪", {{"path", display_path(socket_path())}});
    Status served = co_await serve_ipc(std::move(*listener), std::move(tx));
    if (!served) log::warn("quillwing::engine", "IPC 服务启动失败", {{"error", served.error().outer()}});
}

}  // namespace qw
