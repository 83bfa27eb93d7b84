// What each engine Action does.
#pragma once

#include "engine.hpp"
#include "popup_host.hpp"

namespace qw {

Task<void> run_action(Action action, std::shared_ptr<PopupHost> popup, std::shared_ptr<EngineState> state);

}  // namespace qw
