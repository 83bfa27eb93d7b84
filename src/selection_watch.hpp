// Automatic translation of the PRIMARY selection: the "selection-watch" thread that follows
// the selection over Wayland, and the "selection-gate" thread that decides when a settled
// selection is translated.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "engine.hpp"
#include "thread_channel.hpp"

namespace qw {

using SelectionEvents = ThreadChannel<bool>;  // false = changed, true = cleared

void run_selection_watch(SelectionEvents::Sender events, std::shared_ptr<Locked<std::optional<std::string>>> latest);

// The gate with the system clock and the PRIMARY reader (selection_gate.hpp has its parts).
void run_selection_gate(SelectionEvents::Receiver events, CommandSender tx, std::shared_ptr<std::atomic<bool>> auto_selection,
                        std::shared_ptr<Locked<std::optional<std::string>>> latest,
                        std::shared_ptr<std::atomic<bool>> popup_visible,
                        std::shared_ptr<std::atomic<uint64_t>> suppress_until_ms);

}  // namespace qw
