// Reports the popup's user actions to the daemon: one short-lived thread and one socket
// connection per action, fire-and-forget. Replies are read and discarded; the daemon answers
// through the popup's command stream instead, and no failure is ever shown or logged.
#pragma once

#include <string_view>

namespace qw::popup {

// Starts a detached "popup-action" thread that sends `action` and returns at once. `action`
// must be a static text; when no thread can be started the action is dropped.
void spawn_action(const char* action);

// Sends one popup_action request on a new connection to the daemon's socket and reads until
// the daemon closes it or stays silent for 10 s.
void send_popup_action(std::string_view action);

}  // namespace qw::popup
