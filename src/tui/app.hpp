// The terminal UI's state (App), owned by the main thread: the requests it hands to the
// socket thread and how each kind of reply changes the state, the keys of the translate page,
// pastes, and the event loop that draws the screen when something changed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json_util.hpp"
#include "tui/client.hpp"
#include "tui/events.hpp"
#include "tui/input.hpp"
#include "tui/term.hpp"
#include "tui/textarea.hpp"
#include "tui/widgets.hpp"

namespace qw::tui {

enum class TuiMode { Translate, Settings };

enum class RequestKind { State, Translate, SwapLangs, Favorite, Copy, Speak, Settings, OpenConfig, SelectionText };

struct PendingRequest {
    uint64_t id = 0;
    RequestKind kind = RequestKind::State;
};

struct App {
    App(RequestSender requests, ReplyReceiver replies);

    TextArea input_area;
    RequestSender request_tx;
    ReplyReceiver reply_rx;
    std::string last_source;
    VersionedText result;  // the last translation
    std::string provider_summary;
    std::string status;
    bool status_error = false;
    std::string source_lang = "auto";
    std::string target_lang = "zh-CN";
    std::string launch_mode = "window";
    std::string ui_language_setting = "auto";
    std::string hotkey_summary;
    bool auto_speak = false;
    bool auto_selection = false;
    std::vector<PendingRequest> pending;
    unsigned selected_row = 0;
    uint64_t next_id = 1;
    uint16_t result_scroll = 0;
    TuiMode tui_mode = TuiMode::Translate;
    bool busy = false;
    bool with_selection = false;
    bool dirty = true;
    ParagraphCache result_view;  // the result as last laid out (drawing's cache)
};

// The localized placeholder of the input area.
std::string placeholder_text();
// An empty input area configured as the terminal UI shows it.
TextArea new_input_area();
// The input area's lines joined with "\n".
std::string input_text(const App& app);

void set_status(App& app, std::string text);
void set_error_status(App& app, std::string text);

// Hands one request to the socket thread and records it; false (with the daemon-down status)
// when the thread has ended.
bool send_request(App& app, std::string_view cmd, Json payload, RequestKind kind);
void start_translate(App& app);

// Applies one reply of the given kind.
void apply_reply(App& app, RequestKind kind, const ClientReply& reply);
// Applies every reply already waiting, matched to the pending requests by id; true when any
// reply was taken.
bool drain_replies(App& app);

// The requests sent when the loop starts.
void send_initial_requests(App& app);

// A key press or repeat; false when it ends the program (Ctrl+C, Ctrl+Q).
bool handle_key_event(App& app, const KeyEvent& key);
// A paste lands in the input area at its cursor, on either page.
void handle_paste(App& app, std::string_view text);

// The event loop: draws when the App is dirty, applies the replies, handles the terminal's
// events, until Ctrl+C or Ctrl+Q (success), a terminal error, or `stop` turning non-zero (a
// termination signal).
Status run_app(App& app, Terminal& terminal, EventSource& events, const volatile int* stop);

}  // namespace qw::tui
