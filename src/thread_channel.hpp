// A blocking, unbounded channel between plain OS threads; receiving ends with none once the
// sender is gone and the channel is drained.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace qw {

template <class T>
class ThreadChannel {
public:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::deque<T> items;
        bool sender_gone = false;
        bool receiver_gone = false;
    };

    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
        Sender(Sender&&) noexcept = default;
        ~Sender() {
            if (!s_) return;
            std::lock_guard l(s_->m);
            s_->sender_gone = true;
            s_->cv.notify_all();
        }
        bool send(T v) const {
            std::lock_guard l(s_->m);
            if (s_->receiver_gone) return false;
            s_->items.push_back(std::move(v));
            s_->cv.notify_all();
            return true;
        }

    private:
        std::shared_ptr<State> s_;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
        Receiver(Receiver&&) noexcept = default;
        ~Receiver() {
            if (!s_) return;
            std::lock_guard l(s_->m);
            s_->receiver_gone = true;
        }
        // Blocks for the next item; none when the sender is gone and nothing is left.
        std::optional<T> recv() {
            std::unique_lock l(s_->m);
            s_->cv.wait(l, [&] { return !s_->items.empty() || s_->sender_gone; });
            return pop(l);
        }
        // Waits at most `d`; `timed_out` tells a time-out from a closed channel.
        std::optional<T> recv_for(std::chrono::milliseconds d, bool& timed_out) {
            std::unique_lock l(s_->m);
            timed_out = !s_->cv.wait_for(l, d, [&] { return !s_->items.empty() || s_->sender_gone; });
            return timed_out ? std::nullopt : pop(l);
        }

    private:
        std::optional<T> pop(std::unique_lock<std::mutex>&) {
            if (s_->items.empty()) return std::nullopt;
            T v = std::move(s_->items.front());
            s_->items.pop_front();
            return v;
        }
        std::shared_ptr<State> s_;
    };

    static std::pair<Sender, Receiver> make() {
        auto s = std::make_shared<State>();
        return {Sender(s), Receiver(s)};
    }
};

}  // namespace qw
