/*
 * Exercises the runtime pieces the engine is built on: the saturating deadline arithmetic, the
 * unbounded command queue, the one-shot channel, `run_blocking` on a small thread pool, and the
 * shared state built from a configuration. Coroutine tests go through `run_task`, which starts the
 * task on a two-thread `DrainingRuntime` and blocks the calling thread until the task's completion
 * handler hands back its value. Queue and one-shot ends are moved into plain threads or into the
 * task, so each test controls exactly when a sender or receiver is dropped.
 */
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "config.hpp"
#include "engine.hpp"
#include "runtime.hpp"
#include "support/draining_runtime.hpp"

using namespace qw;
using namespace std::chrono_literals;

namespace {

// Runs one task to its end on a small runtime, which then waits for the jobs the task left.
template <class T>
T run_task(Task<T> task) {
    qwtest::DrainingRuntime rt(2);
    std::optional<T> out;
    std::promise<void> done;
    // The completion handler runs on a runtime thread; `out` is filled before `set_value`, so the
    // wait below is what makes reading it safe.
    asio::co_spawn(rt.executor(), std::move(task), [&](std::exception_ptr, T v) {
        out = std::move(v);
        done.set_value();
    });
    // The runtime is destroyed when this function returns, only after the result is in hand.
    done.get_future().wait();
    return std::move(*out);
}

}  // namespace

TEST(Deadline, SaturatesAndClampsBeforeEpoch) {
    constexpr auto max = std::numeric_limits<uint64_t>::max();
    // Worked cases: 1000 + 600 = 1600; a negative "now" clamps to 0, giving 600; (max − 5) + 10
    // and (max − 5) + 5 both stop at max instead of wrapping.
    EXPECT_EQ(deadline_value_after_ms(1000, 600), 1600u);
    EXPECT_EQ(deadline_value_after_ms(-5000, 600), 600u);
    EXPECT_EQ(deadline_value_after_ms(10, max - 5), max);
    EXPECT_EQ(deadline_value_after_ms(5, max - 5), max);
    std::atomic<uint64_t> d{0};
    // `before` and the second `unix_now_ms()` bracket the store, so the deadline must fall within
    // `[before + 1500, after + 1500]`.
    uint64_t before = unix_now_ms();
    deadline_after_ms(d, 1500);
    EXPECT_GE(d.load(), before + 1500);
    EXPECT_LE(d.load(), unix_now_ms() + 1500);
}

TEST(CommandQueue, PlainThreadsSendWithoutBlockingAndOrderHolds) {
    auto [tx, rx] = unbounded_queue<int>();
    // The producer is a plain thread that runs and is joined before any receiver exists, so all
    // 10000 sends must succeed without blocking.
    std::thread producer([tx = tx] {
        for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.send(i));
    });
    producer.join();
    auto got = run_task([](QueueReceiver<int> rx, QueueSender<int> tx) -> Task<std::vector<int>> {
        std::vector<int> v;
        { auto drop = std::move(tx); }
        for (;;) {
            auto x = co_await rx.receive();
            if (!x) break;
            v.push_back(*x);
        }
        co_return v;
    }(std::move(rx), std::move(tx)));
    ASSERT_EQ(got.size(), 10000u);
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(got[i], i);
}

TEST(CommandQueue, WaitingReceiverWakesOnSendAndOnLastSenderGone) {
    auto [tx, rx] = unbounded_queue<std::string>();
    // Two senders: the sleeper sends at 50 ms and the closer drops its end at 100 ms. The receiver
    // must wake once for "late" and once more, with no value, when the last sender is gone.
    auto tx2 = tx;
    std::thread late([tx2 = std::move(tx2)]() mutable {
        std::this_thread::sleep_for(50ms);
        tx2.send("late");
    });
    std::thread closer([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(100ms);
        auto drop = std::move(tx);
    });
    auto got = run_task([](QueueReceiver<std::string> rx) -> Task<std::vector<std::string>> {
        std::vector<std::string> v;
        for (;;) {
            auto x = co_await rx.receive();
            if (!x) break;
            v.push_back(*x);
        }
        co_return v;
    }(std::move(rx)));
    late.join();
    closer.join();
    EXPECT_EQ(got, std::vector<std::string>{"late"});
}

TEST(CommandQueue, SendFailsOnlyWhenReceiverIsGone) {
    auto [tx, rx] = unbounded_queue<int>();
    EXPECT_TRUE(tx.send(1));
    { auto drop = std::move(rx); }
    // Sending fails only once the receiver has been dropped.
    EXPECT_FALSE(tx.send(2));
}

TEST(Oneshot, ValueDroppedSenderAndGoneReceiver) {
    {
        auto [tx, rx] = oneshot<int>();
        std::thread t([tx = std::move(tx)]() mutable { tx.send(42); });
        t.join();
        EXPECT_EQ(run_task(rx.receive()), std::optional<int>(42));
    }
    {
        auto [tx, rx] = oneshot<int>();
        { auto drop = std::move(tx); }
        EXPECT_EQ(run_task(rx.receive()), std::nullopt);
    }
    {
        auto [tx, rx] = oneshot<int>();
        { auto drop = std::move(rx); }
        EXPECT_FALSE(tx.send(1));
    }
}

TEST(RunBlocking, LongJobsDoNotStarveOthers) {
    // Four blocked jobs on a two-thread runtime: a fifth still completes at once.
    auto took = run_task([]() -> Task<std::chrono::milliseconds> {
        auto ex = co_await asio::this_coro::executor;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 4; ++i)
            spawn_detached(ex, []() -> Task<void> { (void)co_await run_blocking([] { std::this_thread::sleep_for(1s); return 0; }); }(),
                           "sleeper");
        int v = co_await run_blocking([] { return 7; });
        EXPECT_EQ(v, 7);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // The sleepers must finish before the runtime they report to goes away.
        co_await sleep_for(1500ms);
        co_return took;
    }());
    // Starved, it would wait for a sleeper: a whole second.
    EXPECT_LT(took, 800ms);
}

TEST(EngineState, StartsFromTheConfiguration) {
    Config c = default_config();
    c.behavior.auto_speak = true;
    c.source_lang = "ja";
    c.target_lang = "de";
    auto s = make_engine_state(c);
    EXPECT_TRUE(s->auto_speak->load());
    EXPECT_FALSE(s->auto_selection->load());
    EXPECT_FALSE(s->popup_visible->load());
    EXPECT_EQ(s->suppress_until_ms->load(), 0u);
    EXPECT_EQ(read_shared_string(s->source_lang), "ja");
    EXPECT_EQ(read_shared_string(s->target_lang), "de");
    // The provider text is built from the default configuration's provider and model, joined by a
    // middle dot.
    EXPECT_EQ(read_shared_string(s->provider_text), "openai \u00B7 gpt-4o-mini");
    EXPECT_EQ(read_shared_opt_string(*s->latest_selection), std::nullopt);
    write_shared_string(s->status_text, "x");
    EXPECT_EQ(read_shared_string(s->status_text), "x");
}
