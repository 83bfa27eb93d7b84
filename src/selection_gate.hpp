// The "selection-gate" thread: waits until the PRIMARY selection has been quiet for 300 ms,
// checks that an automatic translation is wanted and allowed at that moment, reads the
// selection once more on a short-lived "selection-read" thread, filters the text and queues
// it for translation. Its clock and its selection reader are passed in, so that its timing
// rules can be driven by a test.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine.hpp"
#include "error.hpp"
#include "selection_watch.hpp"
#include "thread_channel.hpp"

namespace qw {

using SelectionReadChannel = ThreadChannel<std::string>;
using GateInstant = std::chrono::steady_clock::time_point;

// Reads the PRIMARY selection once; blocks for as long as that takes.
using PrimaryReader = std::function<Result<std::string>()>;

// Time as the gate sees it: a monotonic clock, the wall clock, and the two waits, each
// bounded by a deadline on the monotonic clock. A queued item is taken before a deadline
// that has passed counts; `timed_out` tells a time-out from a closed channel.
class GateClock {
public:
    virtual ~GateClock() = default;
    virtual GateInstant now() = 0;
    // Milliseconds since the Unix epoch, 0 before it.
    virtual uint64_t unix_ms() = 0;
    virtual std::optional<bool> next_event(SelectionEvents::Receiver& events, GateInstant deadline,
                                           bool& timed_out) = 0;
    virtual std::optional<std::string> next_text(SelectionReadChannel::Receiver& reply, GateInstant deadline,
                                                 bool& timed_out) = 0;
};

// The steady and system clocks, with real waits.
GateClock& system_gate_clock();

// The fields of EngineState that the gate reads and writes.
struct GateShared {
    std::shared_ptr<std::atomic<bool>> auto_selection;
    std::shared_ptr<Locked<std::optional<std::string>>> latest;
    std::shared_ptr<std::atomic<bool>> popup_visible;
    std::shared_ptr<std::atomic<uint64_t>> suppress_until_ms;
};

inline constexpr std::chrono::milliseconds kSelectionQuietPeriod{300};
inline constexpr std::chrono::milliseconds kSelectionReadLimit{1500};
inline constexpr std::chrono::seconds kSelectionRepeatWindow{30};
inline constexpr size_t kSelectionLongestBytes = 8000;

// Whether a trimmed text is worth translating: 1 to 8000 bytes of UTF-8, at least 2
// characters, and at least one letter or digit of any script.
bool selection_text_passes(std::string_view trimmed);

// Body of a "selection-read" thread: one read, its text (empty when the read failed) sent
// untrimmed; a send that nobody waits for any more is dropped.
void read_selection_job(SelectionReadChannel::Sender reply, const PrimaryReader& read);

// The gate's loop; returns when the watch has dropped its end of `events`.
void run_selection_gate_with(SelectionEvents::Receiver events, CommandSender tx, GateShared shared,
                             PrimaryReader read, GateClock& clock);

}  // namespace qw
