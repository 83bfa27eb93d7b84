#include "popup/action_client.hpp"

#include <cerrno>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>

#include "json_util.hpp"
#include "socket_path.hpp"
#include "text.hpp"
#include "fsutil.hpp"

namespace qw::popup {
namespace {

// Every request carries id 1: the reply is never matched to anything.
std::string request_line(std::string_view action) {
    Json req = {{"cmd", "popup_action"}, {"id", 1}, {"payload", {{"action", std::string(action)}}}};
    return json_compact(req) + "\n";
}

}  // namespace

void send_popup_action(std::string_view action) {
    auto fd = connect_own_socket(socket_path());
    if (!fd) return;
    if (!write_all(fd->get(), request_line(action))) return;
    // The daemon keeps the connection open after its answer; the time-out ends the wait.
    timeval limit{10, 0};
    (void)::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string reply;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::recv(fd->get(), chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply.append(chunk, static_cast<size_t>(n));
    }
    (void)valid_utf8(reply);  // the answer is not used: the popup command stream carries it
}

void spawn_action(const char* action) {
    try {
        std::thread([action] {
            try {
                ::pthread_setname_np(::pthread_self(), "popup-action");
                send_popup_action(action);
            } catch (...) {
            }
        }).detach();
    } catch (...) {
        // No thread: the action is lost, as with a missing daemon.
    }
}

}  // namespace qw::popup
