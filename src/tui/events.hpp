// The event source of the terminal UI's loop: one poll over the terminal's input, a
// self-pipe fed by the SIGWINCH handler and an eventfd that other threads write to wake the
// loop. Keys and pastes come from the InputDecoder, a resize from SIGWINCH.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>

#include "error.hpp"
#include "tui/input.hpp"
#include "unique_fd.hpp"

namespace qw::tui {

// Wakes a waiting EventSource from any thread; copies share one eventfd, which stays open as
// long as a copy lives (so a thread that outlives the loop writes to no stranger's fd).
class Waker {
public:
    Waker() = default;
    void wake() const;  // no-op for an empty Waker

private:
    friend class EventSource;
    std::shared_ptr<const UniqueFd> fd_;
};

class EventSource {
public:
    // Reads the terminal on `in_fd`; installs the SIGWINCH handler (one EventSource per
    // process; the handler is restored to the default when it is dropped). `size_fd` is the
    // terminal whose size a resize reports (usually standard output).
    static Result<EventSource> open(int in_fd, int size_fd);
    EventSource(EventSource&&) noexcept;
    EventSource& operator=(EventSource&&) = delete;
    ~EventSource();

    Waker waker() const;

    // Waits up to `timeout` for the next event. Returns it when one is ready (decoded events
    // are handed out one at a time, in order); none when the time ran out or a Waker woke
    // the loop. A lone ESC is held kEscTimeoutMs before it counts as Esc. A terminal that
    // closes its input is an error.
    Result<std::optional<Event>> next(std::chrono::milliseconds timeout);

private:
    EventSource() = default;
    int in_fd_ = -1;
    int size_fd_ = -1;
    UniqueFd winch_read_;
    UniqueFd winch_write_;
    std::shared_ptr<const UniqueFd> wake_;
    InputDecoder decoder_;
    std::deque<Event> queued_;
    bool owns_handler_ = false;
    std::chrono::steady_clock::time_point esc_deadline_{};
};

}  // namespace qw::tui
