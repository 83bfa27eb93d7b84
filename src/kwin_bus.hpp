// The thread that owns the session-bus connection of the KWin calls. sd-bus connections are
// not thread-safe, so only this thread touches it: other threads queue their calls and wake it
// through an eventfd. It sends each call as soon as it is queued, without waiting for the
// replies of earlier ones, pumps the connection and hands every outcome to its caller, so a
// call that KWin answers late, or never, holds up nothing but its own caller.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "error.hpp"
#include "unique_fd.hpp"

namespace qw::detail {

// How one call ended, seen on the bus thread only.
struct CallOutcome {
    enum class Kind {
        replied,        // `reply` holds KWin's answer
        call_failed,    // `error`: not sendable, an error reply, no reply in time, or stopped
        no_connection,  // `error`: the connection could not be opened (context included)
    };
    Kind kind = Kind::call_failed;
    ErrorChain error;
    sdbus::MethodReply* reply = nullptr;  // valid only while `done` runs
};

// One method call on org.kde.KWin with text arguments.
struct KwinCall {
    std::string object;
    std::string interface;
    std::string method;
    std::vector<std::string> args;
    // Called exactly once, on the bus thread; it must not keep `reply`.
    std::function<void(CallOutcome&)> done;
};

class KwinBus : public std::enable_shared_from_this<KwinBus> {
public:
    // timeout_usec: how long each call waits for its reply; 0 for the bus's default.
    explicit KwinBus(std::uint64_t timeout_usec) : timeout_usec_(timeout_usec) {}
    KwinBus(const KwinBus&) = delete;
    KwinBus& operator=(const KwinBus&) = delete;

    // Queues the call for the thread, starting the thread with the first call. Fails, saying
    // which, when the thread could not be started or has been stopped; `done` is then never
    // called.
    Status post(KwinCall call);

    // Makes the thread end: calls queued or still unanswered end as failures first. The thread
    // keeps this object alive itself.
    void stop();

private:
    struct Pending {
        std::unique_ptr<sdbus::IProxy> proxy;  // destroying it would cancel the call
        std::function<void(CallOutcome&)> done;
        bool finished = false;
    };

    void serve();
    void send(KwinCall call);
    void wait();
    void pump();
    void connection_lost();
    static void finish(Pending& p, CallOutcome& outcome);
    static void finish_failed(Pending& p, ErrorChain error);

    const std::uint64_t timeout_usec_;

    std::mutex m_;
    std::deque<KwinCall> queue_;
    bool started_ = false;
    bool stopping_ = false;
    UniqueFd wake_;  // eventfd, written by post and stop

    // Touched only by the thread. The connection, once opened, is kept for the process's life;
    // a failed opening is tried again by the next call.
    std::unique_ptr<sdbus::IConnection> connection_;
    bool connection_usable_ = false;
    std::list<Pending> pending_;  // stable addresses: reply callbacks point at their entry
};

}  // namespace qw::detail
