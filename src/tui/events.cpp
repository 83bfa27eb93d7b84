/*
 * Merges three inputs into one event stream: bytes from the terminal, resize signals and wake-ups
 * from other threads. The SIGWINCH handler writes to a non-blocking self-pipe. Wakers bump an
 * eventfd that they share with the EventSource. next polls all three descriptors, queues decoded
 * events and hands them out one per call. A lone ESC held by the decoder is released once
 * kEscTimeoutMs has passed with no further input. The handler's pipe is stored in a single
 * process-wide slot, so the most recently opened source receives the resizes.
 */
#include "tui/events.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "tui/term.hpp"

namespace qw::tui {
namespace {

// The write end of the resize pipe for the signal handler, or -1 when no source is watching. It is
// atomic so the handler reads a whole value.
std::atomic<int> g_winch_fd{-1};

void on_winch(int) {
    // errno is saved and restored because write can change it under the interrupted code.
    int saved = errno;
    int fd = g_winch_fd.load();
    if (fd >= 0) {
        char b = 1;
        [[maybe_unused]] auto n = ::write(fd, &b, 1);  // a full pipe already holds a wake-up
    }
    errno = saved;
}

// Reads until the descriptor is empty (the non-blocking read then fails), so many pending signals
// or wake-ups collapse into one.
void drain(int fd) {
    char buf[256];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

}  // namespace

void Waker::wake() const {
    // A Waker without a descriptor does nothing. Copies share the eventfd through the shared_ptr.
    if (!fd_) return;
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_->get(), &one, sizeof one);  // a full counter is awake already
}

Result<EventSource> EventSource::open(int in_fd, int size_fd) {
    EventSource es;
    es.in_fd_ = in_fd;
    es.size_fd_ = size_fd;
    int p[2];
    // If a later step fails, es is destroyed with owns_handler_ still false, so the existing
    // SIGWINCH handler is left alone.
    if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return fail(os_error(errno).context("cannot create the resize pipe"));
    es.winch_read_ = UniqueFd(p[0]);
    es.winch_write_ = UniqueFd(p[1]);
    int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (efd < 0) return fail(os_error(errno).context("cannot create the wake-up eventfd"));
    es.wake_ = std::make_shared<const UniqueFd>(efd);
    // The pipe is published before the handler is installed, so a resize arriving right after
    // sigaction already finds it.
    g_winch_fd.store(es.winch_write_.get());
    struct sigaction sa{};
    sa.sa_handler = on_winch;
    sigemptyset(&sa.sa_mask);
    // poll is not restarted by SA_RESTART and still reports EINTR, which next retries.
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGWINCH, &sa, nullptr) != 0) {
        g_winch_fd.store(-1);
        return fail(os_error(errno).context("cannot watch for resizes"));
    }
    es.owns_handler_ = true;
    return es;
}

// Handler ownership moves with the object, so only one destructor restores the default action.
EventSource::EventSource(EventSource&& o) noexcept
    : in_fd_(o.in_fd_),
      size_fd_(o.size_fd_),
      winch_read_(std::move(o.winch_read_)),
      winch_write_(std::move(o.winch_write_)),
      wake_(std::move(o.wake_)),
      decoder_(std::move(o.decoder_)),
      queued_(std::move(o.queued_)),
      owns_handler_(std::exchange(o.owns_handler_, false)),
      esc_deadline_(o.esc_deadline_) {}

EventSource::~EventSource() {
    if (!owns_handler_) return;
    struct sigaction sa{};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGWINCH, &sa, nullptr);
    g_winch_fd.store(-1);
}

Waker EventSource::waker() const {
    Waker w;
    w.fd_ = wake_;
    return w;
}

Result<std::optional<Event>> EventSource::next(std::chrono::milliseconds timeout) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    std::vector<Event> decoded;
    while (true) {
        if (!queued_.empty()) {
            Event e = std::move(queued_.front());
            queued_.pop_front();
            return std::optional<Event>(std::move(e));
        }
        auto now = clock::now();
        // The held ESC becomes a key only after its deadline; if flushing yields events, they are
        // handed out at once.
        if (decoder_.pending() && now >= esc_deadline_) {
            decoder_.flush(decoded);
            for (auto& e : decoded) queued_.push_back(std::move(e));
            decoded.clear();
            if (!queued_.empty()) continue;
        }
        auto until = deadline;
        // poll waits until the earlier of the caller's deadline and the ESC deadline. For example,
        // with a 100 ms timeout and 20 ms left on the ESC, it waits 20 ms.
        if (decoder_.pending() && esc_deadline_ < until) until = esc_deadline_;
        // Rounding up keeps a wait of 0.4 ms from becoming 0, which would spin until the deadline.
        int wait_ms = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(std::max(until - now, clock::duration::zero())).count());
        // Past the deadline with nothing held, poll only checks which descriptors are ready.
        if (now >= deadline && !decoder_.pending()) wait_ms = 0;

        struct pollfd fds[3] = {{in_fd_, POLLIN, 0}, {winch_read_.get(), POLLIN, 0}, {wake_->get(), POLLIN, 0}};
        int n = ::poll(fds, 3, wait_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno).context("cannot wait for terminal input"));
        }
        bool woke = false;
        // A resize is queued before any keys read in the same pass. If the size cannot be read, no
        // event is queued.
        if (fds[1].revents & POLLIN) {
            drain(winch_read_.get());
            if (auto size = terminal_size(size_fd_)) queued_.push_back(ResizeEvent{size->cols, size->rows});
        }
        // Hang-up and error are also read, so they surface as the end-of-input or read failure
        // below.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[65536];
            ssize_t r = ::read(in_fd_, buf, sizeof buf);
            if (r == 0) return fail("the terminal closed its input");
            if (r < 0 && errno != EINTR && errno != EAGAIN)
                return fail(os_error(errno).context("cannot read terminal input"));
            if (r > 0) {
                decoder_.feed(std::string_view(buf, static_cast<size_t>(r)), decoded);
                for (auto& e : decoded) queued_.push_back(std::move(e));
                decoded.clear();
                // The ESC deadline restarts after every chunk, so an escape sequence split across
                // two reads is still decoded whole.
                esc_deadline_ = clock::now() + std::chrono::milliseconds(kEscTimeoutMs);
            }
        }
        if (fds[2].revents & POLLIN) {
            drain(wake_->get());
            woke = true;
        }
        if (!queued_.empty()) continue;
        // A wake-up with no events returns empty, so the caller can apply replies before waiting
        // again.
        if (woke) return std::optional<Event>();
        if (clock::now() >= deadline && !(decoder_.pending() && n > 0)) {
            // Time is up; a held ESC keeps its own deadline for the next call.
            return std::optional<Event>();
        }
    }
}

}  // namespace qw::tui
