/*
 * Turns selection events into at most one automatic-selection command per quiet spell. A false
 * event restarts a quiet-period timer and a true event cancels it; when the timer runs out, the
 * loop checks the shared flags, reads the PRIMARY selection on a detached thread with a bounded
 * wait, filters the text, stores it in the shared slot and sends a command. All waiting goes
 * through a GateClock, so run_selection_gate_with can be driven by a clock other than the system
 * one.
 */
#include "selection_gate.hpp"

#include <pthread.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>

#include "log.hpp"
#include "selection.hpp"
#include "text.hpp"
#include "unicode_props.hpp"

namespace qw {

namespace {

constexpr std::string_view kTarget = "quillwing::selection_watch";
// With nothing pending the loop still wakes once an hour; that timeout finds no pending attempt
// and simply waits again.
constexpr std::chrono::seconds kIdleWait{3600};

// Whole milliseconds from now to the deadline, rounded up so that a wait never ends early.
std::chrono::milliseconds left_until(GateInstant deadline) {
    // Example: 0.4 ms left becomes a 1 ms wait; a deadline already passed gives 0.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

// Steady time serves the deadlines, and wall-clock milliseconds are compared with
// suppress_until_ms.
class SystemGateClock final : public GateClock {
public:
    GateInstant now() override { return std::chrono::steady_clock::now(); }
    uint64_t unix_ms() override { return unix_now_ms(); }
    std::optional<bool> next_event(SelectionEvents::Receiver& events, GateInstant deadline,
                                   bool& timed_out) override {
        return events.recv_for(left_until(deadline), timed_out);
    }
    std::optional<std::string> next_text(SelectionReadChannel::Receiver& reply, GateInstant deadline,
                                         bool& timed_out) override {
        return reply.recv_for(left_until(deadline), timed_out);
    }
};

bool is_alphanumeric(UChar32 c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Beyond ASCII, letters come from the Alphabetic property and digits from the three numeric
    // categories, so a superscript two or a Roman numeral counts.
    if (unicode::has_property(c, UCHAR_ALPHABETIC)) return true;
    auto type = unicode::char_type(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Checks 1 to 4, read in this order: wanted, no popup in the way, not within the quiet time
// after a hide or an own clipboard write, and a Wayland session to read from.
bool attempt_allowed(const GateShared& shared, GateClock& clock) {
    if (!shared.auto_selection->load()) return false;
    if (shared.popup_visible->load()) return false;
    // Strictly less, so at the exact suppress time the attempt is allowed.
    if (clock.unix_ms() < shared.suppress_until_ms->load()) return false;
    return std::getenv("WAYLAND_DISPLAY") != nullptr;
}

// One read on a thread of its own, waited for at most 1.5 s; a late answer is lost.
std::optional<std::string> read_candidate(const PrimaryReader& read, GateClock& clock) {
    auto [reply_tx, reply_rx] = SelectionReadChannel::make();
    // The limit runs from the read's start, however late this thread gets back to waiting.
    const GateInstant deadline = clock.now() + kSelectionReadLimit;
    // A thread that cannot be started counts as no text, and this attempt is dropped.
    try {
        // The detached thread holds its own copy of the reader and the sender, so a read that
        // outlives the wait finishes without touching this stack.
        std::thread t([reply = std::move(reply_tx), read]() mutable { read_selection_job(std::move(reply), read); });
        pthread_setname_np(t.native_handle(), "selection-read");
        t.detach();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    bool timed_out = false;
    return clock.next_text(reply_rx, deadline, timed_out);
}

void store_latest(Locked<std::optional<std::string>>& latest, const std::string& text) {
    std::optional<std::string> old;
    {
        std::lock_guard l(latest.m);
        // The old string is moved out under the lock and destroyed only after the lock is
        // released, keeping its deallocation out of the critical section.
        old = std::exchange(latest.value, text);
    }
}

}  // namespace

GateClock& system_gate_clock() {
    static SystemGateClock clock;
    return clock;
}

bool selection_text_passes(std::string_view trimmed) {
    // Example: "a" is one code point and fails, "--" has two but no letter or digit and fails, and
    // "ab" passes.
    if (trimmed.empty() || trimmed.size() > kSelectionLongestBytes) return false;
    if (utf8_length(trimmed) < 2) return false;
    const auto* s = reinterpret_cast<const uint8_t*>(trimmed.data());
    int32_t i = 0, n = static_cast<int32_t>(trimmed.size());
    while (i < n) {
        UChar32 c;
        // Ill-formed bytes come back as a negative c and are skipped rather than ending the scan.
        U8_NEXT(s, i, n, c);
        if (c >= 0 && is_alphanumeric(c)) return true;
    }
    return false;
}

void read_selection_job(SelectionReadChannel::Sender reply, const PrimaryReader& read) {
    std::string text;
    try {
        // Any failure or exception still sends an empty string, so the waiter gets an answer that
        // the gate's emptiness check then rejects.
        if (auto r = read()) text = std::move(r).value();
    } catch (const std::exception&) {
    }
    reply.send(std::move(text));
}

void run_selection_gate_with(SelectionEvents::Receiver events, CommandSender tx, GateShared shared,
                             PrimaryReader read, GateClock& clock) {
    std::optional<GateInstant> pending;
    std::string last_text;
    GateInstant last_time = clock.now() - kSelectionRepeatWindow;

    for (;;) {
        GateInstant deadline = pending ? *pending : clock.now() + kIdleWait;
        bool timed_out = false;
        std::optional<bool> event = clock.next_event(events, deadline, timed_out);
        // An event before the deadline only moves the timer, so each new false event pushes the
        // attempt back by a full quiet period.
        if (!timed_out) {
            if (!event) return;  // the watch has ended
            if (*event) pending.reset();
            else pending = clock.now() + kSelectionQuietPeriod;
            continue;
        }
        if (!pending) continue;

        // Quiet for 300 ms: one attempt, whatever its outcome.
        pending.reset();
        // pending is already cleared, so a refused or failed attempt waits for the next event
        // instead of retrying.
        if (!attempt_allowed(shared, clock)) continue;
        std::optional<std::string> raw = read_candidate(read, clock);
        if (!raw || !valid_utf8(*raw)) continue;
        std::string text(trim_unicode_whitespace(*raw));
        if (text.empty() || !selection_text_passes(text)) continue;
        GateInstant now = clock.now();
        // The same text again within the repeat window is dropped; once the window has passed, it
        // is sent again.
        if (text == last_text && now - last_time < kSelectionRepeatWindow) continue;

        store_latest(*shared.latest, text);
        log::debug(kTarget, "划词触发", {{"chars", std::to_string(utf8_length(text))}});
        last_text = text;
        last_time = now;
        send_command(tx, Action(action::AutoSelection{std::move(text)}));
    }
}

void run_selection_gate(SelectionEvents::Receiver events, CommandSender tx, std::shared_ptr<std::atomic<bool>> auto_selection,
                        std::shared_ptr<Locked<std::optional<std::string>>> latest,
                        std::shared_ptr<std::atomic<bool>> popup_visible,
                        std::shared_ptr<std::atomic<uint64_t>> suppress_until_ms) {
    // Reads the PRIMARY selection with the default transfer limits and waits on the system clock.
    PrimaryReader read = []() -> Result<std::string> { return read_wayland_selection(true); };
    run_selection_gate_with(std::move(events), std::move(tx),
                            GateShared{std::move(auto_selection), std::move(latest), std::move(popup_visible),
                                       std::move(suppress_until_ms)},
                            std::move(read), system_gate_clock());
}

}  // namespace qw
