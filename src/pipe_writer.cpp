/*
 * Sets a pipe's write end to non-blocking and writes to it from two sides under one mutex. send()
 * writes straight to the pipe while nothing waits and queues only what the pipe refused; the
 * thread that start() launches polls the eventfd and, while bytes wait, the pipe, writing the
 * queue front first as room appears. waiting_ counts every unwritten byte of the queue. A write
 * error other than EAGAIN or EINTR is kept in error_, and from then on send() always fails. The
 * destructor sets stop_, wakes the thread and joins it before the descriptors close.
 */
#include "pipe_writer.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace qw {

PipeWriter::PipeWriter(Key, UniqueFd fd, UniqueFd wake, size_t max_waiting)
    : fd_(std::move(fd)), wake_(std::move(wake)), max_waiting_(max_waiting) {}

Result<std::unique_ptr<PipeWriter>> PipeWriter::start(UniqueFd fd, size_t max_waiting, const char* thread_name) {
    int flags = ::fcntl(fd.get(), F_GETFL);
    // Non-blocking, so a full pipe gives EAGAIN instead of stalling send() while it holds the
    // mutex.
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return fail(os_error(errno));
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return fail(os_error(errno));
    auto w = std::make_unique<PipeWriter>(Key(), std::move(fd), std::move(wake), max_waiting);
    try {
        // The thread keeps a raw pointer; the destructor joins the thread before the object goes
        // away.
        w->thread_ = std::thread([p = w.get()] { p->run(); });
    } catch (const std::system_error& e) {
        // `w` is destroyed on return; thread_ was never assigned, so the destructor has nothing to
        // join.
        return fail(os_error(e.code().value()));
    }
    ::pthread_setname_np(w->thread_.native_handle(), thread_name);
    return w;
}

PipeWriter::~PipeWriter() {
    {
        std::lock_guard l(m_);
        // Set under the lock, so run() sees it at its next check.
        stop_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
}

void PipeWriter::wake() {
    uint64_t one = 1;
    // A full counter already wakes the thread.
    (void)!::write(wake_.get(), &one, sizeof one);
}

Result<size_t> PipeWriter::send(std::string_view line) {
    std::lock_guard l(m_);
    if (error_ != 0) return fail(os_error(error_));
    // An empty queue means no older bytes of ours are waiting, so a direct write keeps the lines
    // in order; otherwise the line queues behind them.
    if (queue_.empty()) {
        size_t done = 0;
        while (done < line.size()) {
            ssize_t n = ::write(fd_.get(), line.data() + done, line.size() - done);
            if (n >= 0) {
                done += static_cast<size_t>(n);
            } else if (errno == EAGAIN) {
                // The pipe is full: the rest of the line waits for the thread.
                break;
            } else if (errno != EINTR) {
                error_ = errno;
                return fail(os_error(error_));
            }
        }
        if (done == line.size()) return 0;
        queue_.emplace_back(line.substr(done));
        // Only the unwritten tail is queued, so head_written_ stays 0 here. For example, if the
        // pipe takes 60 of 100 bytes, 40 are queued, head_started_ is set and waiting_ grows by
        // 40; that line is never dropped, since the reader already has its start.
        head_started_ = done > 0;
        waiting_ += line.size() - done;
        wake();
        return 0;
    }
    queue_.emplace_back(line);
    waiting_ += line.size();
    size_t dropped = 0;
    // Example with a 100-byte bound: queue [a (30 bytes left, begun), b (50)] and a new c (40)
    // give 120 waiting; index 1 is oldest, b is removed, 70 remain and 1 is returned.
    while (waiting_ > max_waiting_) {
        size_t oldest = head_started_ ? 1 : 0;
        if (oldest + 1 >= queue_.size()) break;  // only the newest line (and a begun one) left
        // A removed line has no bytes in the pipe: head_started_ is false whenever the front's
        // head_written_ is 0, so its whole size leaves waiting_.
        waiting_ -= queue_[oldest].size();
        queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(oldest));
        ++dropped;
    }
    return dropped;
}

size_t PipeWriter::waiting() const {
    std::lock_guard l(m_);
    return waiting_;
}

void PipeWriter::write_waiting() {
    while (!queue_.empty()) {
        const std::string& head = queue_.front();
        // Resumes the front line after the bytes already in the pipe.
        ssize_t n = ::write(fd_.get(), head.data() + head_written_, head.size() - head_written_);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return;
            // The reader is gone: everything waiting is dropped and send() reports this errno from
            // now on.
            error_ = errno;
            queue_.clear();
            head_written_ = 0;
            head_started_ = false;
            waiting_ = 0;
            return;
        }
        head_written_ += static_cast<size_t>(n);
        waiting_ -= static_cast<size_t>(n);
        head_started_ = true;
        if (head_written_ == head.size()) {
            queue_.pop_front();
            head_written_ = 0;
            head_started_ = false;
        }
    }
}

void PipeWriter::run() {
    try {
        for (;;) {
            bool pending;
            {
                std::lock_guard l(m_);
                // Checked once per round; a stop ends the thread even with bytes still waiting,
                // and those bytes are dropped.
                if (stop_) return;
                pending = !queue_.empty();
            }
            // The pipe is watched only while bytes wait: a reader gone shows as an error at
            // once and would otherwise wake the thread without end.
            pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {pending ? fd_.get() : -1, POLLOUT, 0}};
            if (::poll(fds, 2, -1) < 0) {
                // Any poll failure other than EINTR pauses 10 ms before the next round, so a
                // lasting error does not spin the thread.
                if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            if (fds[0].revents) {
                // Draining the eventfd counter lets the next poll block until a new wake.
                uint64_t count;
                (void)!::read(wake_.get(), &count, sizeof count);
            }
            // An error or hang-up on the pipe also shows here; the failing write in
            // write_waiting() then records it in error_.
            if (fds[1].revents) {
                std::lock_guard l(m_);
                write_waiting();
            }
        }
    } catch (...) {
        // A lock that cannot be taken: nothing more can be written.
    }
}

}  // namespace qw
