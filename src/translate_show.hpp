// The engine steps that put a translation, a status or speech in front of the user through
// the popup: translate-and-show with its busy and finished states, a status-only popup, and
// speaking the translation the popup shows.
#pragma once

#include <string>

#include "engine.hpp"
#include "popup_host.hpp"

namespace qw {

// Translates the text as it comes and shows progress, then the result or the error chain.
Task<void> translate_and_show(EngineState& state, PopupHost& host, std::string text);
// Empties the view and shows the popup with nothing but the status line.
Task<void> show_status(EngineState& state, PopupHost& host, std::string status);
// Starts speech of the shown translation (or says why not) without waiting for it.
Task<void> speak_current(EngineState& state, PopupHost& host);

Task<void> auto_speak_task(std::string text, std::string lang);
Task<void> speak_current_task(std::string text, std::string lang);

}  // namespace qw
