// A pipe's write end that never blocks its callers: what the reader has no room for yet waits,
// in order and within a bound, for a thread of its own that writes it as room appears.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "error.hpp"
#include "unique_fd.hpp"

namespace qw {

class PipeWriter {
public:
    // Takes the write end (made non-blocking) and starts the thread. At most `max_waiting`
    // bytes wait for the reader; beyond that the oldest waiting lines give way, never the
    // newest one nor one the reader has begun to receive.
    static Result<std::unique_ptr<PipeWriter>> start(UniqueFd fd, size_t max_waiting, const char* thread_name);
    // Stops the thread and closes the pipe; bytes still waiting are dropped.
    ~PipeWriter();
    PipeWriter(const PipeWriter&) = delete;
    PipeWriter& operator=(const PipeWriter&) = delete;

    // Writes what the pipe takes now and leaves the rest to the thread, behind what waits
    // already. Returns how many older lines were dropped to stay within the bound. Fails once
    // the reader is gone, whether that showed now or in an earlier write of the thread.
    Result<size_t> send(std::string_view line);
    // Bytes not yet written.
    size_t waiting() const;

private:
    struct Key {
        explicit Key() = default;
    };

public:
    // Only through start(), which finishes the set-up.
    PipeWriter(Key, UniqueFd fd, UniqueFd wake, size_t max_waiting);

private:
    void run();
    void write_waiting();  // under m_
    void wake();

    UniqueFd fd_;
    UniqueFd wake_;  // eventfd: new bytes to write, or stop
    const size_t max_waiting_;
    mutable std::mutex m_;
    std::deque<std::string> queue_;
    size_t head_written_ = 0;  // bytes of queue_.front() already in the pipe
    bool head_started_ = false;
    size_t waiting_ = 0;
    int error_ = 0;  // errno of the write that found the reader gone
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace qw
