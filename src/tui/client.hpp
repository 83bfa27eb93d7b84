// The terminal UI's socket client: the "tui-ipc" thread that owns the one connection to the
// daemon, sends one request line at a time and turns every answer or failure into a reply
// for the main thread, which therefore never waits on the socket.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "json_util.hpp"
#include "thread_channel.hpp"

namespace qw::tui {

struct ClientRequest {
    uint64_t id = 0;
    std::string cmd;
    Json payload = Json::object();
};

// The answer to the request of the same id: data when `ok`, else the error text to show.
struct ClientReply {
    uint64_t id = 0;
    bool ok = false;
    Json data;
    std::string error;
};

using RequestSender = ThreadChannel<ClientRequest>::Sender;
using RequestReceiver = ThreadChannel<ClientRequest>::Receiver;
using ReplySender = ThreadChannel<ClientReply>::Sender;
using ReplyReceiver = ThreadChannel<ClientReply>::Receiver;

// The line written for a request: compact JSON of {cmd, id, payload}, keys sorted, and "\n".
std::string request_line(const ClientRequest& request);

// The reply that one line read from the daemon makes (white space around it is ignored).
ClientReply reply_from_line(uint64_t id, std::string_view line);

// The member as a text when `data` is an object holding it as a string; "" otherwise.
std::string json_str_field(const Json& data, std::string_view name);

// The thread body: serves requests until the request channel is closed. `wake` (may be
// empty) runs after every queued reply.
void run_ipc_client(RequestReceiver requests, ReplySender replies, std::function<void()> wake);

// Starts the detached thread "tui-ipc" running run_ipc_client; false when no thread could be
// started (the channel ends are then dropped, so sending fails).
bool spawn_ipc_client(RequestReceiver requests, ReplySender replies, std::function<void()> wake);

}  // namespace qw::tui
