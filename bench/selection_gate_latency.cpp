// Timed client: how long the selection gate takes, past its 300 ms quiet period, from the
// last selection change to the AutoSelection on the engine queue (real clock, a reader that
// answers at once). Prints the median and the worst of 50 selections (3 in short mode).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "runtime.hpp"
#include "selection_gate.hpp"
#include "short_mode.hpp"

using namespace qw;
using Clock = std::chrono::steady_clock;

namespace {
Task<void> receive_one(CommandReceiver& rx, std::promise<void>& got) {
    auto cmd = co_await rx.receive();
    (void)cmd;
    got.set_value();
}
}  // namespace

int main() {
    const int kRuns = qwbench::short_mode() ? 3 : 50;
    ::setenv("WAYLAND_DISPLAY", "bench", 1);
    auto [events_tx, events_rx] = SelectionEvents::make();
    auto [tx, rx] = command_channel();
    GateShared shared{std::make_shared<std::atomic<bool>>(true), std::make_shared<Locked<std::optional<std::string>>>(),
                      std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<uint64_t>>(0)};
    auto counter = std::make_shared<std::atomic<int>>(0);
    std::thread gate([events = std::move(events_rx), tx = std::move(tx), shared, counter]() mutable {
        // A new text each time, so that the repeat rule never holds one back.
        run_selection_gate_with(std::move(events), std::move(tx), shared,
                                [counter] { return Result<std::string>("selection " + std::to_string(++*counter)); },
                                system_gate_clock());
    });

    Runtime rt(1);
    std::vector<double> extra_ms;
    for (int i = 0; i < kRuns; ++i) {
        auto start = Clock::now();
        events_tx.send(false);
        std::promise<void> got;
        asio::co_spawn(rt.executor(), receive_one(rx, got), asio::detached);
        got.get_future().wait();
        auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        extra_ms.push_back(elapsed - 300.0);
    }
    { auto drop = std::move(events_tx); }
    gate.join();

    std::sort(extra_ms.begin(), extra_ms.end());
    std::printf("selection gate, change to AutoSelection minus the 300 ms quiet period, %d runs:\n", kRuns);
    std::printf("  median %.3f ms, worst %.3f ms\n", extra_ms[kRuns / 2], extra_ms.back());
    return 0;
}
