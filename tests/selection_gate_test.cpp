// The selection gate's loop, driven by a test clock: the quiet period, the checks, the read
// on its own thread with its time limit, the text filter and the repeat rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "engine.hpp"
#include "runtime.hpp"
#include "selection_gate.hpp"

using namespace qw;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// Time that moves only when the test says so. The gate's waits poll their channel; a wait
// whose deadline has come on this clock times out.
class TestClock final : public GateClock {
public:
    GateInstant now() override {
        std::lock_guard l(m_);
        return t_;
    }
    uint64_t unix_ms() override {
        std::lock_guard l(m_);
        return wall_;
    }
    std::optional<bool> next_event(SelectionEvents::Receiver& events, GateInstant deadline, bool& timed_out) override {
        return wait<bool>(events, deadline, timed_out, true);
    }
    std::optional<std::string> next_text(SelectionReadChannel::Receiver& reply, GateInstant deadline,
                                         bool& timed_out) override {
        return wait<std::string>(reply, deadline, timed_out, false);
    }

    // Returns once the gate waits for a selection event with nothing queued, so everything
    // sent before has been taken and any attempt has ended.
    void settle() {
        std::unique_lock l(m_);
        uint64_t start = idle_polls_;
        if (!cv_.wait_for(l, 10s, [&] { return idle_polls_ >= start + 2; }))
            throw std::runtime_error("the gate did not come back to waiting for events");
    }
    // Moves time on once the gate has settled.
    void advance(std::chrono::milliseconds d) {
        settle();
        jump(d);
    }
    // Moves time on at once, whatever the gate is doing.
    void jump(std::chrono::milliseconds d) {
        std::lock_guard l(m_);
        t_ += d;
        wall_ += static_cast<uint64_t>(d.count());
    }

private:
    template <class T, class Rx>
    std::optional<T> wait(Rx& rx, GateInstant deadline, bool& timed_out, bool waiting_for_events) {
        for (;;) {
            bool empty = false;
            std::optional<T> v = rx.recv_for(0ms, empty);
            if (!empty) {
                timed_out = false;
                return v;
            }
            {
                std::lock_guard l(m_);
                if (t_ >= deadline) {
                    timed_out = true;
                    return std::nullopt;
                }
                if (waiting_for_events) {
                    ++idle_polls_;
                    cv_.notify_all();
                }
            }
            std::this_thread::sleep_for(100us);
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    GateInstant t_{std::chrono::hours(5)};
    uint64_t wall_ = 1'800'000'000'000;
    uint64_t idle_polls_ = 0;
};

// The PRIMARY selection as the test sets it; counts the reads; the first read can be made to
// hang until released.
struct TestSelection {
    std::mutex m;
    std::condition_variable cv;
    Result<std::string> text = std::string("hello world");
    int reads = 0;
    bool hang_first = false;
    bool released = false;

    Result<std::string> read() {
        std::unique_lock l(m);
        int n = ++reads;
        cv.notify_all();
        if (n == 1 && hang_first) cv.wait(l, [&] { return released; });
        return text;
    }
    void set(Result<std::string> t) {
        std::lock_guard l(m);
        text = std::move(t);
    }
    int read_count() {
        std::lock_guard l(m);
        return reads;
    }
    void wait_reads(int n) {
        std::unique_lock l(m);
        cv.wait_for(l, 10s, [&] { return reads >= n; });
    }
    void release() {
        std::lock_guard l(m);
        released = true;
        cv.notify_all();
    }
};

struct Collected {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Action> actions;
};

Task<void> collect(CommandReceiver rx, std::shared_ptr<Collected> out) {
    for (;;) {
        std::optional<EngineCommand> cmd = co_await rx.receive();
        if (!cmd) co_return;
        std::lock_guard l(out->m);
        out->actions.push_back(std::get<Action>(std::move(*cmd)));
        out->cv.notify_all();
    }
}

// One gate thread with its channel, its shared flags, the test clock and the test selection.
class Gate {
public:
    Gate() {
        ::setenv("WAYLAND_DISPLAY", "wayland-test", 1);
        shared.auto_selection->store(true);
        auto [tx, rx] = command_channel();
        keep_tx.emplace(tx);
        spawn_detached(rt.executor(), collect(std::move(rx), sink), "collect");
        auto [events_tx, events_rx] = SelectionEvents::make();
        events.emplace(std::move(events_tx));
        thread = std::thread([this, events_rx = std::move(events_rx), tx = std::move(tx)]() mutable {
            run_selection_gate_with(std::move(events_rx), std::move(tx), shared,
                                    [s = selection] { return s->read(); }, clock);
            ended.set_value();
        });
    }
    ~Gate() {
        selection->release();
        events.reset();
        thread.join();
    }

    void change() { events->send(false); }
    void clear() { events->send(true); }
    // A change that settles: the quiet period after it runs out.
    void select(const std::string& text) {
        selection->set(text);
        change();
        clock.advance(kSelectionQuietPeriod);
    }

    // The texts of every AutoSelection queued so far (a marker sent after the gate settled
    // arrives after all of them).
    std::vector<std::string> forwarded() {
        clock.settle();
        keep_tx->send(Action(action::Speak{}));
        ++markers_;
        std::unique_lock l(sink->m);
        sink->cv.wait_for(l, 10s, [&] {
            return std::count_if(sink->actions.begin(), sink->actions.end(), [](const Action& a) {
                       return std::holds_alternative<action::Speak>(a);
                   }) == markers_;
        });
        std::vector<std::string> out;
        for (auto& a : sink->actions)
            if (auto* x = std::get_if<action::AutoSelection>(&a)) out.push_back(x->text);
        return out;
    }
    std::optional<std::string> latest() { return read_shared_opt_string(*shared.latest); }

    TestClock clock;
    std::shared_ptr<TestSelection> selection = std::make_shared<TestSelection>();
    GateShared shared{std::make_shared<std::atomic<bool>>(false),
                      std::make_shared<Locked<std::optional<std::string>>>(), std::make_shared<std::atomic<bool>>(false),
                      std::make_shared<std::atomic<uint64_t>>(0)};
    std::optional<SelectionEvents::Sender> events;
    std::promise<void> ended;

private:
    Runtime rt{1};
    std::shared_ptr<Collected> sink = std::make_shared<Collected>();
    std::optional<CommandSender> keep_tx;
    long markers_ = 0;
    std::thread thread;
};

TEST(SelectionGate, BurstOfChangesGivesOneCandidateAfterTheLastIsQuiet) {
    Gate g;
    g.change();
    g.clock.advance(100ms);
    g.change();
    g.clock.advance(100ms);
    g.change();
    g.clock.advance(299ms);
    EXPECT_THAT(g.forwarded(), IsEmpty());
    EXPECT_EQ(g.selection->read_count(), 0);
    g.clock.advance(1ms);
    EXPECT_THAT(g.forwarded(), ElementsAre("hello world"));
    EXPECT_EQ(g.selection->read_count(), 1);
    EXPECT_EQ(g.latest(), "hello world");
    // Nothing more without another change.
    g.clock.advance(1h);
    EXPECT_EQ(g.selection->read_count(), 1);
}

TEST(SelectionGate, SelectionClearedWithinTheQuietPeriodGivesNothing) {
    Gate g;
    g.change();
    g.clock.advance(200ms);
    g.clear();
    g.clock.advance(10s);
    EXPECT_THAT(g.forwarded(), IsEmpty());
    EXPECT_EQ(g.selection->read_count(), 0);
    g.select("next one");
    EXPECT_THAT(g.forwarded(), ElementsAre("next one"));
}

TEST(SelectionGate, EachCheckBlocksTheAttemptWithoutARead) {
    struct Case {
        const char* name;
        std::function<void(Gate&)> block, unblock;
    } cases[] = {
        {"automatic selection off", [](Gate& g) { g.shared.auto_selection->store(false); },
         [](Gate& g) { g.shared.auto_selection->store(true); }},
        {"popup visible", [](Gate& g) { g.shared.popup_visible->store(true); },
         [](Gate& g) { g.shared.popup_visible->store(false); }},
        // Due 300 ms from now on the wall clock too; suppressed until 1 ms after that.
        {"within the suppression time", [](Gate& g) { g.shared.suppress_until_ms->store(g.clock.unix_ms() + 301); },
         [](Gate&) {}},
        {"no WAYLAND_DISPLAY", [](Gate&) { ::unsetenv("WAYLAND_DISPLAY"); },
         [](Gate&) { ::setenv("WAYLAND_DISPLAY", "", 1); }},  // set but empty counts as set
    };
    Gate g;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        g.clock.settle();
        c.block(g);
        g.select("blocked text");
        EXPECT_THAT(g.forwarded(), IsEmpty());
        EXPECT_EQ(g.selection->read_count(), 0);
        // Allowed again, the settled selection still gives nothing until it changes.
        c.unblock(g);
        g.clock.advance(10s);
        EXPECT_EQ(g.selection->read_count(), 0);
    }
    g.select("allowed text");
    EXPECT_THAT(g.forwarded(), ElementsAre("allowed text"));
}

TEST(SelectionGate, SuppressionEndsExactlyAtItsDeadline) {
    Gate g;
    g.shared.suppress_until_ms->store(g.clock.unix_ms() + 300);
    g.select("at the deadline");
    EXPECT_THAT(g.forwarded(), ElementsAre("at the deadline"));
}

TEST(SelectionGate, CandidateIsTrimmedAndFiltered) {
    struct Case {
        Result<std::string> read;
        std::optional<std::string> forwarded;
    };
    std::vector<Case> cases;
    cases.push_back({std::string(" \n ab \t"), "ab"});
    cases.push_back({std::string("\u3000中文\u00a0"), "中文"});
    cases.push_back({std::string(" a "), std::nullopt});
    cases.push_back({std::string("-- … !"), std::nullopt});
    cases.push_back({std::string(" \t\n "), std::nullopt});
    cases.push_back({std::string("  ") + std::string(8000, 'x') + "  ", std::string(8000, 'x')});
    cases.push_back({std::string(8001, 'y'), std::nullopt});
    cases.push_back({fail("读取 Wayland 剪贴板失败"), std::nullopt});
    cases.push_back({std::string("\xff\xfe broken"), std::nullopt});
    Gate g;
    std::vector<std::string> expected;
    for (auto& c : cases) {
        g.selection->set(c.read);
        g.change();
        g.clock.advance(kSelectionQuietPeriod);
        if (c.forwarded) expected.push_back(*c.forwarded);
        EXPECT_EQ(g.forwarded(), expected) << (c.read ? c.read.value().substr(0, 20) : "read failure");
    }
}

TEST(SelectionTextFilter, NeedsTwoCharactersOneAlphanumericAndAtMost8000Bytes) {
    struct Case {
        std::string text;
        bool passes;
    } cases[] = {
        {"ab", true},
        {"a", false},
        {"--", false},
        {"…!", false},
        {"-- … !", false},
        {"中文", true},  // no case, still letters
        {"中", false},
        {"a!", true},
        {"é.", true},
        {"٣٤", true},    // Arabic-Indic digits (Nd)
        {"½¼", true},    // No
        {"ⅫⅫ", true},  // Nl
        {"１２", true},  // fullwidth digits
        {"€€", false},
        {"🙂🙂", false},
        {std::string(8000, 'a'), true},
        {std::string(7998, 'a') + "é", true},   // 8000 bytes
        {std::string(7999, 'a') + "é", false},  // 8001 bytes
        {"", false},
    };
    for (auto& c : cases) EXPECT_EQ(selection_text_passes(c.text), c.passes) << '"' << c.text.substr(0, 20) << '"';
}

TEST(SelectionGate, SameTextWithin30SecondsIsForwardedOnce) {
    struct Case {
        std::chrono::milliseconds after;  // from the first forwarding to the second attempt
        bool forwarded_again;
    } cases[] = {{10s, false}, {29999ms, false}, {30s, true}, {45s, true}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.after.count());
        Gate g;
        g.select("same text");
        ASSERT_THAT(g.forwarded(), ElementsAre("same text"));
        g.clock.advance(c.after - kSelectionQuietPeriod);
        g.select("same text");
        EXPECT_EQ(g.forwarded().size(), c.forwarded_again ? 2u : 1u);
    }
}

TEST(SelectionGate, RepeatWindowCountsFromTheLastForwarding) {
    Gate g;
    g.select("hello");  // forwarded at T
    g.clock.advance(20s);
    g.select("hello");  // T + 20.3 s: blocked, the window does not move
    EXPECT_THAT(g.forwarded(), ElementsAre("hello"));
    g.clock.advance(9400ms);
    g.select("hello");  // T + 30 s
    EXPECT_THAT(g.forwarded(), ElementsAre("hello", "hello"));
}

TEST(SelectionGate, RepeatRuleComparesWithTheLastForwardedTextOnly) {
    Gate g;
    g.select("hello");
    g.clock.advance(1s);
    g.select("x");  // rejected by the filter: not forwarded, so not the last text
    g.clock.advance(1s);
    g.select("hello");
    EXPECT_THAT(g.forwarded(), ElementsAre("hello"));
    g.clock.advance(1s);
    g.select("world");  // forwarded: now the last text
    g.clock.advance(1s);
    g.select("hello");
    EXPECT_THAT(g.forwarded(), ElementsAre("hello", "world", "hello"));
}

TEST(SelectionGate, ReadNotAnsweredWithin1500MsIsAbandonedAndLaterChangesCount) {
    Gate g;
    g.selection->hang_first = true;
    g.selection->set(std::string("late text"));
    g.change();
    g.clock.advance(kSelectionQuietPeriod);
    g.selection->wait_reads(1);
    g.change();  // arrives during the read: waits in the channel
    g.clock.jump(1499ms);
    std::this_thread::sleep_for(20ms);
    g.clock.jump(1ms);
    g.clock.settle();  // the gate has given up and taken the change
    g.selection->release();
    g.selection->set(std::string("fresh text"));
    g.clock.advance(299ms);
    EXPECT_EQ(g.selection->read_count(), 1);
    g.clock.advance(1ms);
    EXPECT_THAT(g.forwarded(), ElementsAre("fresh text"));
    EXPECT_EQ(g.latest(), "fresh text");
}

TEST(SelectionGate, EndsWhenTheWatchEnds) {
    Gate g;
    auto ended = g.ended.get_future();
    g.events.reset();
    EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
}

// The real clock with its real waits.
TEST(SelectionGate, SystemClockWaitsForTheQuietPeriod) {
    ::setenv("WAYLAND_DISPLAY", "wayland-test", 1);
    auto [events_tx, events_rx] = SelectionEvents::make();
    auto [tx, rx] = command_channel();
    Runtime rt(1);
    auto sink = std::make_shared<Collected>();
    spawn_detached(rt.executor(), collect(std::move(rx), sink), "collect");
    GateShared shared{std::make_shared<std::atomic<bool>>(true), std::make_shared<Locked<std::optional<std::string>>>(),
                      std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<uint64_t>>(0)};
    std::thread gate([events = std::move(events_rx), tx = std::move(tx), shared]() mutable {
        run_selection_gate_with(std::move(events), std::move(tx), shared,
                                [] { return Result<std::string>(std::string("real time")); }, system_gate_clock());
    });
    events_tx.send(false);
    events_tx.send(false);
    {
        std::unique_lock l(sink->m);
        sink->cv.wait_for(l, 10s, [&] { return !sink->actions.empty(); });
        ASSERT_EQ(sink->actions.size(), 1u);
        EXPECT_EQ(std::get<action::AutoSelection>(sink->actions[0]).text, "real time");
    }
    { auto drop = std::move(events_tx); }
    gate.join();
}

}  // namespace
