// A runtime for tests that, unlike the daemon's, ends: at destruction it lets every detached
// task (speech, window raising) and every blocking job finish before its threads and context
// go away, so that no job thread is still handing its result to a context already destroyed.
#pragma once

#include <asio.hpp>

#include <thread>
#include <vector>

namespace qwtest {

class DrainingRuntime {
public:
    explicit DrainingRuntime(int threads = 2) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
    }
    ~DrainingRuntime() {
        guard_.reset();
        for (auto& t : threads_) t.join();
    }
    asio::any_io_executor executor() { return ctx_.get_executor(); }

private:
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(ctx_);
    std::vector<std::thread> threads_;
};

}  // namespace qwtest
