// The selection watch against a real headless sway: what it stores as the latest text and
// what it tells the gate for each PRIMARY selection a real owner announces.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "selection.hpp"
#include "selection_watch.hpp"
#include "support/sway.hpp"
#include "support/test_support.hpp"

using qwtest::SelectionOwner;
using qwtest::Sway;

namespace {

using namespace std::chrono_literals;

// Longer than any event needs to arrive on a loaded machine; only waits that expect nothing
// use the shorter quiet wait.
constexpr auto kEventWait = 5s;
constexpr auto kQuietWait = 700ms;

class SelectionWatch : public ::testing::Test {
protected:
    void SetUp() override { sway->apply_to_process(); }
    void TearDown() override {
        sway.reset();  // the watch loses its compositor and ends
        if (thread.joinable()) thread.join();
    }

    void start() {
        auto [tx, rx] = qw::SelectionEvents::make();
        events.emplace(std::move(rx));
        thread = std::thread([tx = std::move(tx), l = latest]() mutable { qw::run_selection_watch(std::move(tx), l); });
    }
    // The next event; none when the watch ended.
    std::optional<bool> next(std::chrono::milliseconds wait = kEventWait) {
        bool timed_out = false;
        auto e = events->recv_for(wait, timed_out);
        if (timed_out) ADD_FAILURE() << "no event within " << wait.count() << " ms";
        return e;
    }
    // True when nothing arrives within the quiet wait.
    bool nothing_arrives() {
        bool timed_out = false;
        auto e = events->recv_for(kQuietWait, timed_out);
        if (!timed_out) ADD_FAILURE() << "unexpected event: " << (e ? (*e ? "cleared" : "changed") : "watch ended");
        return timed_out;
    }
    std::optional<std::string> stored() const {
        std::lock_guard l(latest->m);
        return latest->value;
    }
    int select(const std::string& text) { return sway->run_client({"wl-copy", "--primary", "--", text}); }

    std::optional<Sway> sway{std::in_place};
    std::shared_ptr<qw::Locked<std::optional<std::string>>> latest = std::make_shared<qw::Locked<std::optional<std::string>>>();
    std::optional<qw::SelectionEvents::Receiver> events;
    std::thread thread;
};

TEST_F(SelectionWatch, SelectionPresentAtStartIsStoredButNotSignalled) {
    ASSERT_EQ(select("  already selected \n"), 0);
    start();
    EXPECT_TRUE(nothing_arrives());
    EXPECT_EQ(stored(), "already selected");

    ASSERT_EQ(select("chosen later"), 0);
    EXPECT_EQ(next(), false);
    EXPECT_EQ(stored(), "chosen later");
}

TEST_F(SelectionWatch, EmptySelectionAtStartEndsTheGrace) {
    start();
    EXPECT_EQ(next(), true);  // nothing selected yet
    ASSERT_EQ(select("first choice"), 0);
    EXPECT_EQ(next(), false);
    EXPECT_EQ(stored(), "first choice");
}

TEST_F(SelectionWatch, ClearedAndBlankSelectionsAreSignalledAsCleared) {
    start();
    ASSERT_EQ(next(), true);
    ASSERT_EQ(select("kept text"), 0);
    ASSERT_EQ(next(), false);

    ASSERT_EQ(sway->run_client({"wl-copy", "--primary", "--clear"}), 0);
    EXPECT_EQ(next(), true);
    ASSERT_EQ(select(" \t\n\u3000 "), 0);  // Unicode white space only
    EXPECT_EQ(next(), true);
    EXPECT_EQ(stored(), "kept text");  // a clearing keeps the last text
}

TEST_F(SelectionWatch, BlankSelectionAtStartEndsTheGrace) {
    ASSERT_EQ(select("   "), 0);
    start();
    EXPECT_EQ(next(), true);
    EXPECT_EQ(stored(), std::nullopt);
    ASSERT_EQ(select("then a word"), 0);
    EXPECT_EQ(next(), false);
}

TEST_F(SelectionWatch, TextsOfUpTo8000BytesAfterTrimmingAreTaken) {
    start();
    ASSERT_EQ(next(), true);
    struct Case {
        const char* name;
        std::string selected;
        std::optional<std::string> taken;  // none: ignored
    };
    const std::string limit(8000, 'a');
    // 2666 three-byte characters and two ASCII letters: 8000 bytes in 2668 characters.
    std::string wide;
    for (int i = 0; i < 2666; ++i) wide += "\u4e2d";
    const Case cases[] = {
        {"exactly the limit", limit, limit},
        {"the limit with white space around it", "\n  " + limit + "  \n", limit},
        {"multi-byte text at the limit", wide + "ok", wide + "ok"},
        {"one byte over", limit + "b", std::nullopt},
        {"one multi-byte character over", limit.substr(1) + "\u00e9", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(select("marker " + std::string(c.name)), 0);
        ASSERT_EQ(next(), false);
        ASSERT_EQ(select(c.selected), 0);
        if (c.taken) {
            EXPECT_EQ(next(), false);
            EXPECT_EQ(stored(), *c.taken);
        } else {
            EXPECT_TRUE(nothing_arrives());
            EXPECT_EQ(stored(), "marker " + std::string(c.name));
        }
    }
}

TEST_F(SelectionWatch, OnlyPlainTextTypesAreRead) {
    start();
    ASSERT_EQ(next(), true);
    struct Case {
        const char* name;
        std::vector<std::string> types;
        std::string data;
        std::optional<std::string> requested;  // none: the offer is ignored
    };
    const Case cases[] = {
        {"first plain type in the owner's order",
         {"UTF8_STRING", "text/plain", "text/plain;charset=utf-8"}, "plain one", "text/plain"},
        {"charset variant", {"text/html", "text/plain;charset=utf-8"}, "charset one", "text/plain;charset=utf-8"},
        {"UTF8_STRING alone", {"UTF8_STRING", "STRING"}, "legacy", std::nullopt},
        {"html alone", {"text/html"}, "<b>html</b>", std::nullopt},
        {"prefix is case-sensitive", {"Text/Plain"}, "cased", std::nullopt},
    };
    // An owner that goes away clears the selection, so each one stays until the next marker
    // has replaced it.
    std::optional<SelectionOwner> owner;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(select(std::string("marker ") + c.name), 0);
        ASSERT_EQ(next(), false);
        owner.emplace(*sway, SelectionOwner::Options{.primary = true, .types = c.types, .data = c.data});
        if (c.requested) {
            EXPECT_EQ(next(), false);
            EXPECT_EQ(stored(), c.data);
            EXPECT_EQ(owner->requests(), std::vector<std::string>{*c.requested});
        } else {
            EXPECT_TRUE(nothing_arrives());
            EXPECT_EQ(stored(), std::string("marker ") + c.name);
            EXPECT_TRUE(owner->requests().empty());
        }
    }
}

TEST_F(SelectionWatch, InvalidUtf8IsIgnored) {
    start();
    ASSERT_EQ(next(), true);
    ASSERT_EQ(select("good text"), 0);
    ASSERT_EQ(next(), false);
    SelectionOwner owner(*sway, {.primary = true, .types = {"text/plain"}, .data = "bad \xff\xfe bytes"});
    EXPECT_TRUE(nothing_arrives());
    EXPECT_EQ(stored(), "good text");
    // Still watching afterwards.
    ASSERT_EQ(select("next text"), 0);
    EXPECT_EQ(next(), false);
}

TEST_F(SelectionWatch, OwnerThatNeverFinishesWritingIsGivenUp) {
    start();
    ASSERT_EQ(next(), true);
    ASSERT_EQ(select("before the stuck owner"), 0);
    ASSERT_EQ(next(), false);
    SelectionOwner owner(*sway, {.primary = true, .types = {"text/plain"}, .data = "never sent", .hang = true});
    // Nothing comes of the stuck owner within the transfer limit and a little more...
    bool timed_out = false;
    auto e = events->recv_for(qw::kTransferLimits.time + 1s, timed_out);
    EXPECT_TRUE(timed_out) << "unexpected event: " << (e ? (*e ? "cleared" : "changed") : "watch ended");
    EXPECT_EQ(owner.requests(), std::vector<std::string>{"text/plain"});
    // ...and the watch, no longer waiting for it, takes the next selection as a change. (Still
    // waiting, it would first see the owner end its empty transfer as a clearing.)
    ASSERT_EQ(select("after the stuck owner"), 0);
    EXPECT_EQ(next(), false);
    EXPECT_EQ(stored(), "after the stuck owner");
}

TEST_F(SelectionWatch, ClipboardCopiesAreNotPrimarySelections) {
    start();
    ASSERT_EQ(next(), true);
    ASSERT_EQ(sway->run_client({"wl-copy", "copied, not selected"}), 0);
    EXPECT_TRUE(nothing_arrives());
    EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(SelectionWatch, EndsWhenTheCompositorGoes) {
    start();
    ASSERT_EQ(next(), true);
    sway.reset();
    EXPECT_EQ(next(), std::nullopt);  // the sender was dropped
    thread.join();
}

TEST(SelectionWatchWithoutCompositor, EndsAtOnce) {
    qwtest::TempDir nowhere;
    ::setenv("WAYLAND_DISPLAY", (nowhere.path / "no-socket").c_str(), 1);
    auto [tx, rx] = qw::SelectionEvents::make();
    auto latest = std::make_shared<qw::Locked<std::optional<std::string>>>();
    std::thread t([tx = std::move(tx), latest]() mutable { qw::run_selection_watch(std::move(tx), latest); });
    bool timed_out = false;
    EXPECT_EQ(rx.recv_for(kEventWait, timed_out), std::nullopt);  // the sender was dropped
    EXPECT_FALSE(timed_out);
    t.join();
    EXPECT_EQ(latest->value, std::nullopt);
}

}  // namespace
