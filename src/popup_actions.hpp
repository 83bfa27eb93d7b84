// What the popup's buttons do in the daemon: each action word the popup reports acts on the
// current view, and everything the user is told goes back through the popup command stream.
#pragma once

#include <string>

#include "engine.hpp"
#include "ipc.hpp"
#include "popup_host.hpp"

namespace qw {

// Runs one reported action to its end. The reply only says {"ok":true}; an action word that
// is not one of the six is an error and does nothing else.
Task<RequestResult> run_popup_action(std::string action, EngineState& state, PopupHost& host);

}  // namespace qw
