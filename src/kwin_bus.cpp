#include "kwin_bus.hpp"

#include <pthread.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <exception>
#include <thread>

#include "portal.hpp"

namespace qw::detail {

namespace {

constexpr const char* kService = "org.kde.KWin";
constexpr std::string_view kNoThread = "无法启动 KWin 调用线程";

ErrorChain error_of(const std::exception& e) {
    if (auto* bus = dynamic_cast<const sdbus::Error*>(&e)) return portal::bus_error(*bus);
    return ErrorChain(e.what());
}

}  // namespace

Status KwinBus::post(KwinCall call) {
    std::lock_guard lock(m_);
    if (stopping_) return fail("KWin 调用线程已停止");
    if (!started_) {
        UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake) return fail(os_error(errno).context(std::string(kNoThread)));
        wake_ = std::move(wake);
        try {
            std::thread t([self = shared_from_this()] { self->serve(); });
            pthread_setname_np(t.native_handle(), "kwin-dbus");
            t.detach();
        } catch (const std::exception& e) {
            wake_.reset();
            return fail(ErrorChain(e.what()).context(std::string(kNoThread)));
        }
        started_ = true;
    }
    queue_.push_back(std::move(call));
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    return {};
}

void KwinBus::stop() {
    std::lock_guard lock(m_);
    stopping_ = true;
    if (wake_) {
        std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
    }
}

void KwinBus::serve() {
    for (;;) {
        std::deque<KwinCall> calls;
        bool stopping;
        {
            std::lock_guard lock(m_);
            calls.swap(queue_);
            stopping = stopping_;
        }
        if (stopping) {
            for (auto& call : calls) {
                CallOutcome outcome{CallOutcome::Kind::call_failed, ErrorChain("KWin 调用已停止")};
                call.done(outcome);
            }
            break;
        }
        for (auto& call : calls) send(std::move(call));
        wait();
        pump();
        pending_.remove_if([](const Pending& p) { return p.finished; });
    }
    for (auto& p : pending_)
        if (!p.finished) finish_failed(p, ErrorChain("KWin 调用已停止"));
    pending_.clear();
    connection_.reset();
}

void KwinBus::send(KwinCall call) {
    if (!connection_) {
        try {
            connection_ = sdbus::createSessionBusConnection();
            connection_usable_ = true;
        } catch (const std::exception& e) {
            CallOutcome outcome{CallOutcome::Kind::no_connection, error_of(e).context("连接会话 D-Bus 失败")};
            call.done(outcome);
            return;
        }
    }
    Pending& p = pending_.emplace_back();
    p.done = std::move(call.done);
    try {
        // An object path that is no valid path (a negative script id) fails here.
        p.proxy = sdbus::createProxy(*connection_, kService, call.object);
        auto message = p.proxy->createMethodCall(call.interface, call.method);
        for (const auto& arg : call.args) message << arg;
        Pending* entry = &p;
        p.proxy->callMethod(
            message,
            [entry](sdbus::MethodReply& reply, const sdbus::Error* error) {
                if (error) return finish_failed(*entry, portal::bus_error(*error));
                CallOutcome outcome{CallOutcome::Kind::replied, ErrorChain(), &reply};
                finish(*entry, outcome);
            },
            timeout_usec_);
    } catch (const std::exception& e) {
        finish_failed(p, error_of(e));
    }
}

// Sleeps until a call is queued, the connection has something to read or write, or one of
// its calls times out.
void KwinBus::wait() {
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {-1, 0, 0}};
    int timeout_ms = -1;
    if (connection_ && connection_usable_) {
        try {
            auto data = connection_->getEventLoopPollData();
            fds[1].fd = data.fd;
            fds[1].events = data.events;
            timeout_ms = data.getPollTimeout();
        } catch (const std::exception&) {
            connection_lost();
        }
    }
    if (::poll(fds, 2, timeout_ms) < 0) return;  // EINTR: round again
    if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!::read(wake_.get(), &count, sizeof count);
    }
}

// Everything the connection has ready: replies (each finishing its call), time-outs, and
// messages nobody asked for, which would otherwise pile up unread.
void KwinBus::pump() {
    if (!connection_ || !connection_usable_) return;
    try {
        while (connection_->processPendingRequest()) {
        }
    } catch (const std::exception&) {
        // sd-bus reports a closed connection as an error from processing.
        connection_lost();
    }
}

// The bus went away. The connection stays in its slot, so later calls fail at once; calls
// still waiting end now, whatever sd-bus did not report.
void KwinBus::connection_lost() {
    connection_usable_ = false;
    for (auto& p : pending_)
        if (!p.finished) finish_failed(p, ErrorChain("会话 D-Bus 连接已断开"));
}

void KwinBus::finish(Pending& p, CallOutcome& outcome) {
    if (p.finished) return;
    p.finished = true;
    auto done = std::move(p.done);
    done(outcome);
}

void KwinBus::finish_failed(Pending& p, ErrorChain error) {
    CallOutcome outcome{CallOutcome::Kind::call_failed, std::move(error)};
    finish(p, outcome);
}

}  // namespace qw::detail
