// What each engine Action does, and the on-demand read of the selection that the Selection
// action makes when no selection was kept.
#pragma once

#include <chrono>
#include <string>

#include "engine.hpp"
#include "popup_host.hpp"

namespace qw {

Task<void> run_action(Action action, std::shared_ptr<PopupHost> popup, std::shared_ptr<EngineState> state);

// The PRIMARY selection, else the clipboard, trimmed and not empty, read within `limit` in all;
// a read still running at the limit is abandoned, not cancelled.
Task<Result<std::string>> read_selection(std::chrono::milliseconds limit = std::chrono::milliseconds(600));

}  // namespace qw
