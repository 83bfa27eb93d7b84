/*
 * Runs coroutines on one asio io_context shared by the worker threads and, through run, by the
 * calling thread. The work guard keeps run from returning while no work is queued, until the
 * destructor stops the context and joins the workers.
 */
#include "runtime.hpp"

#include <exception>

namespace qw {

Runtime::Runtime(unsigned workers) : guard_(asio::make_work_guard(ctx_)) {
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { ctx_.run(); });
}

Runtime::~Runtime() {
    ctx_.stop();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
}

void Runtime::run() { ctx_.run(); }

void spawn_detached(asio::any_io_executor ex, Task<void> task, const char* what) {
    // A task that ends in an exception is only logged with its name; normal completion is silent.
    asio::co_spawn(ex, std::move(task), [what](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            log::error("quillwing::runtime", "任务异常退出", {{"task", what}, {"error", ex.what()}});
        } catch (...) {
            log::error("quillwing::runtime", "任务异常退出", {{"task", what}});
        }
    });
}

Task<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace qw
