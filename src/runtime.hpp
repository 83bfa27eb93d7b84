// The daemon's asynchronous runtime: an Asio io_context run by a few worker threads, a
// growable pool for blocking work behind one awaitable helper, an unbounded many-sender
// queue and a one-shot slot that plain OS threads can feed.
#pragma once

#include <asio.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "log.hpp"

namespace qw {

template <class T>
using Task = asio::awaitable<T>;

class Runtime {
public:
    explicit Runtime(unsigned workers);
    ~Runtime();
    asio::io_context& context() { return ctx_; }
    asio::any_io_executor executor() { return ctx_.get_executor(); }
    // Runs the context on the calling thread too; returns when it is stopped.
    void run();
    void stop() { ctx_.stop(); }

private:
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> workers_;
};

// Starts a task that nobody awaits; an exception that escapes it is logged, never rethrown.
void spawn_detached(asio::any_io_executor ex, Task<void> task, const char* what);

namespace detail {

// A completion handler that can be stored without knowing its type, to be completed later
// from any thread on its own executor.
template <class T>
struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(T value) = 0;
};

template <class T, class Handler>
struct WaiterImpl final : Waiter<T> {
    explicit WaiterImpl(Handler h) : handler(std::move(h)) {}
    void complete(T value) override {
        auto ex = asio::get_associated_executor(handler);
        // Counted as work until this call has left the context: once the handler is queued it
        // may run and end the last task at once, and a runtime that ends when its work is done
        // must not go away while this thread is still waking one of its threads.
        auto busy = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        // Deferred: from a runtime thread the handler runs next on that same thread instead of waking
        // another one; from a plain thread this is an ordinary post.
        asio::defer(ex, [h = std::move(handler), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
    }
    Handler handler;
};

template <class T, class Handler>
std::unique_ptr<Waiter<T>> make_waiter(Handler h) {
    return std::make_unique<WaiterImpl<T, Handler>>(std::move(h));
}

}  // namespace detail

// Runs `fn` on a thread of its own (the pool grows with the demand, so a job that blocks for
// minutes starves nobody) and resumes the awaiting task with its result.
// (Not itself a coroutine: g++ 12 destroys lambda temporaries inside a co_await expression
// twice, so every awaitable here is built by a plain function.)
template <class F, class R = std::invoke_result_t<F&>>
Task<R> run_blocking(F fn) {
    static_assert(!std::is_void_v<R>, "return a value (Status, bool, ...) from blocking work");
    auto initiation = [](auto handler, F f) {
        auto waiter = detail::make_waiter<R>(std::move(handler));
        std::thread([w = std::move(waiter), f = std::move(f)]() mutable {
            R r = f();
            w->complete(std::move(r));
        }).detach();
    };
    return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(initiation, asio::use_awaitable, std::move(fn));
}

// Sleeps on the runtime.
Task<void> sleep_for(std::chrono::milliseconds d);

// ---------------------------------------------------------------------------------------
// One-shot slot: one value from a sender (any thread) to one awaiting receiver. The receiver
// gets none when the sender is dropped without sending.

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {
template <class T>
struct OneshotState {
    std::mutex m;
    std::optional<T> value;
    bool closed = false;        // sender gone
    bool receiver_gone = false;
    std::unique_ptr<Waiter<std::optional<T>>> waiter;
};
}  // namespace detail

template <class T>
class OneshotSender {
public:
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&&) noexcept = default;
    ~OneshotSender() { finish(std::nullopt); }
    // False when the receiver is gone (the value is dropped).
    bool send(T value) { return finish(std::move(value)); }

private:
    bool finish(std::optional<T> value) {
        if (!s_) return false;
        std::unique_ptr<detail::Waiter<std::optional<T>>> w;
        bool delivered;
        {
            std::lock_guard lock(s_->m);
            delivered = !s_->receiver_gone;
            s_->closed = true;
            if (s_->waiter) w = std::move(s_->waiter);
            else s_->value = std::move(value), value.reset();
        }
        if (w) w->complete(std::move(value));
        s_.reset();
        return delivered;
    }
    std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
public:
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
    ~OneshotReceiver() {
        if (s_) {
            std::lock_guard lock(s_->m);
            s_->receiver_gone = true;
        }
    }
    Task<std::optional<T>> receive() {
        auto initiation = [s = s_](auto handler) {
                auto w = detail::make_waiter<std::optional<T>>(std::move(handler));
                std::unique_lock lock(s->m);
                if (s->closed) {
                    auto v = std::move(s->value);
                    s->value.reset();
                    lock.unlock();
                    w->complete(std::move(v));
                } else {
                    s->waiter = std::move(w);
                }
        };
        return asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<T>)>(initiation,
                                                                                          asio::use_awaitable);
    }

private:
    std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto s = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

// ---------------------------------------------------------------------------------------
// Unbounded queue: many senders (tasks or plain threads, never blocking), one receiver. The
// receiver learns that every sender is gone by receiving none.

namespace detail {
template <class T>
struct QueueState {
    std::mutex m;
    std::deque<T> items;
    size_t senders = 0;
    bool receiver_gone = false;
    std::unique_ptr<Waiter<std::optional<T>>> waiter;
};
}  // namespace detail

template <class T>
class QueueSender {
public:
    explicit QueueSender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) { add(); }
    QueueSender(const QueueSender& o) : s_(o.s_) { add(); }
    QueueSender(QueueSender&& o) noexcept : s_(std::move(o.s_)) {}
    QueueSender& operator=(QueueSender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~QueueSender() {
        if (!s_) return;
        std::unique_ptr<detail::Waiter<std::optional<T>>> w;
        {
            std::lock_guard lock(s_->m);
            if (--s_->senders == 0 && s_->items.empty()) w = std::move(s_->waiter);
        }
        if (w) w->complete(std::nullopt);
    }
    // False only when the receiver is gone.
    bool send(T item) const {
        std::unique_ptr<detail::Waiter<std::optional<T>>> w;
        {
            std::lock_guard lock(s_->m);
            if (s_->receiver_gone) return false;
            if (s_->waiter) w = std::move(s_->waiter);
            else s_->items.push_back(std::move(item));
        }
        if (w) w->complete(std::optional<T>(std::move(item)));
        return true;
    }

private:
    void add() {
        std::lock_guard lock(s_->m);
        ++s_->senders;
    }
    std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
class QueueReceiver {
public:
    explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
    QueueReceiver(QueueReceiver&&) noexcept = default;
    ~QueueReceiver() {
        if (!s_) return;
        std::lock_guard lock(s_->m);
        s_->receiver_gone = true;
        s_->items.clear();
    }
    // The next item if one is queued already; none otherwise, without waiting.
    std::optional<T> try_receive() {
        std::lock_guard lock(s_->m);
        if (s_->items.empty()) return std::nullopt;
        std::optional<T> v(std::move(s_->items.front()));
        s_->items.pop_front();
        return v;
    }
    // The next item; none once every sender is gone and the queue is empty.
    Task<std::optional<T>> receive() {
        auto initiation = [s = s_](auto handler) {
                auto w = detail::make_waiter<std::optional<T>>(std::move(handler));
                std::unique_lock lock(s->m);
                if (!s->items.empty()) {
                    std::optional<T> v(std::move(s->items.front()));
                    s->items.pop_front();
                    lock.unlock();
                    w->complete(std::move(v));
                } else if (s->senders == 0) {
                    lock.unlock();
                    w->complete(std::nullopt);
                } else {
                    s->waiter = std::move(w);
                }
        };
        return asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<T>)>(initiation,
                                                                                          asio::use_awaitable);
    }

private:
    std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> unbounded_queue() {
    auto s = std::make_shared<detail::QueueState<T>>();
    return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

}  // namespace qw
