// Desktop-portal client helpers over sdbus-c++: handle tokens, request paths, the Response of
// one portal request, and the pump that drives a connection from its one owning thread.
// sd-bus connections are not thread-safe: every function here runs on the thread that owns
// the connection.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace qw::portal {

inline constexpr const char* BUS_NAME = "org.freedesktop.portal.Desktop";
inline constexpr const char* OBJECT_PATH = "/org/freedesktop/portal/desktop";
inline constexpr const char* REQUEST_INTERFACE = "org.freedesktop.portal.Request";

using VariantMap = std::map<std::string, sdbus::Variant>;

// A new token: the prefix followed by 10 random characters from A-Z, a-z and 0-9.
std::string make_handle_token(std::string_view prefix);

// Where the portal puts the request object for a handle token of the caller `unique_name`.
std::string request_path(std::string_view unique_name, std::string_view token);

// The one-line text of a D-Bus error.
ErrorChain bus_error(const sdbus::Error& e);

// Processes one queued message, or when none is queued waits until more arrives. False once
// the connection is gone.
bool pump(sdbus::IConnection& connection);

struct Response {
    uint32_t code = 0;  // 0 success, 1 cancelled, 2 other failure (anything else is unreadable)
    VariantMap results;
};

// The Response of one request. Subscribed before the call is made, so a fast answer is not
// missed; only a signal from the portal's own connection on the request path counts, so
// another client cannot answer in the portal's name.
class PendingResponse {
public:
    // `portal_owner` is the unique bus name that owns the portal.
    PendingResponse(sdbus::IConnection& connection, std::string portal_owner, std::string expected_path);
    PendingResponse(const PendingResponse&) = delete;
    PendingResponse& operator=(const PendingResponse&) = delete;

    // The portal returned the request handle: a portal that does not follow the token scheme
    // answers on the handle it returned instead.
    void follow(const std::string& returned_handle);

    // Pumps the connection until the response arrives (no time limit). Fails when the
    // connection goes away first or when the body does not read as (u, a{sv}).
    Result<Response> wait();

private:
    void subscribe(const std::string& path);
    void on_signal(sdbus::Message& msg);

    sdbus::IConnection& connection_;
    std::string owner_;
    std::string path_;
    std::vector<sdbus::Slot> slots_;
    std::optional<Result<Response>> outcome_;
};

// A connection to the session bus with a proxy of the portal object, and the unique name of
// the connection that owns the portal. Members are released in reverse order: the proxy
// before its connection.
struct Portal {
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IProxy> proxy;
    std::string owner;
};

// Connects and reads the interface's version, which proves that the portal and this interface
// of it exist; the reply names the connection that owns the portal, the only one whose
// Responses count. Fails with the bus's own error text.
Result<Portal> open_portal(const char* interface);

// The text of a Response code other than success.
std::string response_error_text(uint32_t code);

// One request of the portals' request pattern: a handle token added to the options, the
// Response subscribed before the call, then awaited without a time limit. `args` come before
// the options in the call. Fails when the call cannot be made or no response can arrive; the
// Response itself (whatever its code) is the result.
template <class... Args>
Result<Response> request(Portal& p, const char* interface, const char* method, VariantMap options,
                         const Args&... args) {
    try {
        std::string token = make_handle_token("quillwing");
        PendingResponse pending(*p.connection, p.owner, request_path(p.connection->getUniqueName(), token));
        options["handle_token"] = sdbus::Variant(token);
        sdbus::ObjectPath handle;
        p.proxy->callMethod(method).onInterface(interface).withArguments(args..., options).storeResultsTo(handle);
        pending.follow(handle);
        return pending.wait();
    } catch (const sdbus::Error& e) {
        return fail(bus_error(e));
    }
}

}  // namespace qw::portal
