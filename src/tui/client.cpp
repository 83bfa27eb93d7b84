#include "tui/client.hpp"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "fsutil.hpp"
#include "i18n.hpp"
#include "socket_path.hpp"
#include "text.hpp"

namespace qw::tui {
namespace {

constexpr size_t kReadBuffer = 8192;

struct Connection {
    UniqueFd write;
    UniqueFd read;
    std::string buffered;  // bytes read past the last line
};

ClientReply error_reply(uint64_t id, std::string text) {
    ClientReply r;
    r.id = id;
    r.error = std::move(text);
    return r;
}

void set_timeout(int fd, int option, time_t seconds) {
    timeval limit{seconds, 0};
    (void)::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit);
}

Result<Connection> open_connection() {
    auto fd = connect_own_socket(socket_path());
    if (!fd) return fail(std::move(fd).error());
    set_timeout(fd->get(), SO_RCVTIMEO, 90);
    set_timeout(fd->get(), SO_SNDTIMEO, 10);
    UniqueFd reader(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0));
    if (!reader) return fail(os_error(errno));
    return Connection{std::move(fd).value(), std::move(reader), {}};
}

// The next line with its "\n" (or the last bytes before the end of the stream); none when
// the read fails or the stream ends before any byte of the line.
std::optional<std::string> read_line(Connection& c) {
    size_t scanned = 0;
    for (;;) {
        if (size_t nl = c.buffered.find('\n', scanned); nl != std::string::npos) {
            // A line that is all the buffer holds is handed over whole: a large reply is
            // neither copied nor left behind in the connection's buffer.
            if (nl + 1 == c.buffered.size()) return std::exchange(c.buffered, {});
            std::string line = c.buffered.substr(0, nl + 1);
            c.buffered.erase(0, nl + 1);
            return line;
        }
        scanned = c.buffered.size();
        char chunk[kReadBuffer];
        ssize_t n = ::read(c.read.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) {
            if (c.buffered.empty()) return std::nullopt;
            return std::exchange(c.buffered, {});
        }
        c.buffered.append(chunk, static_cast<size_t>(n));
    }
}

ClientReply serve(std::optional<Connection>& conn, const ClientRequest& req) {
    if (!conn) {
        auto opened = open_connection();
        if (!opened)
            return error_reply(req.id, localized_text("error.connect_failed", {{"error", opened.error().display()}}));
        conn = std::move(opened).value();
    }
    if (!write_all(conn->write.get(), request_line(req))) {
        conn.reset();
        return error_reply(req.id, localized_text("error.daemon_down"));
    }
    auto line = read_line(*conn);
    if (!line || !valid_utf8(*line)) {
        conn.reset();
        return error_reply(req.id, localized_text("error.no_response"));
    }
    return reply_from_line(req.id, *line);
}

}  // namespace

std::string request_line(const ClientRequest& request) {
    Json line = {{"cmd", request.cmd}, {"id", request.id}, {"payload", request.payload}};
    return json_compact(line) + "\n";
}

ClientReply reply_from_line(uint64_t id, std::string_view line) {
    // The shared reader: nothing may follow the value (not even after a NUL byte), and a reply
    // nested past the limit is refused before it is built, let alone copied.
    auto parsed = read_json_value(trim_unicode_whitespace(line));
    if (!parsed)
        return error_reply(id, localized_text("error.response_parse_failed", {{"error", parsed.error().display()}}));
    Json value = std::move(parsed).value();
    auto member = [&](const char* name) -> Json* {
        if (!value.is_object()) return nullptr;
        auto it = value.find(name);
        return it == value.end() ? nullptr : &*it;
    };
    const Json* ok = member("ok");
    if (ok && ok->is_boolean() && ok->get<bool>()) {
        ClientReply r;
        r.id = id;
        r.ok = true;
        if (Json* data = member("data")) r.data = std::move(*data);
        return r;
    }
    if (const Json* error = member("error"); error && error->is_string())
        return error_reply(id, error->get<std::string>());
    return error_reply(id, localized_text("error.unknown"));
}

std::string json_str_field(const Json& data, std::string_view name) {
    if (!data.is_object()) return {};
    auto it = data.find(name);
    if (it == data.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

void run_ipc_client(RequestReceiver requests, ReplySender replies, std::function<void()> wake) {
    std::optional<Connection> conn;
    while (auto req = requests.recv()) {
        // A main thread that has gone drops the reply; the loop serves on until the
        // request channel closes.
        if (replies.send(serve(conn, *req)) && wake) wake();
    }
}

bool spawn_ipc_client(RequestReceiver requests, ReplySender replies, std::function<void()> wake) {
    try {
        std::thread([requests = std::move(requests), replies = std::move(replies), wake = std::move(wake)]() mutable {
            try {
                ::pthread_setname_np(::pthread_self(), "tui-ipc");
                run_ipc_client(std::move(requests), std::move(replies), std::move(wake));
            } catch (...) {
                // Out of memory at worst; the main thread then sees the channel closed.
            }
        }).detach();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace qw::tui
