/*
 * Helpers for one desktop-portal request over sdbus-c++. make_handle_token and request_path
 * predict the path where the portal will publish the request. PendingResponse accepts the Response
 * signal on that path only from the portal owner's unique name, which open_portal reads from a
 * reply. wait drives the connection with pump until on_signal has stored an outcome.
 */
#include "portal.hpp"

#include <cerrno>
#include <exception>
#include <poll.h>
#include <random>

namespace qw::portal {

std::string make_handle_token(std::string_view prefix) {
    static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One generator per thread, seeded once from random_device, so concurrent callers never share
    // its state.
    thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, kChars.size() - 1);
    std::string token(prefix);
    for (int i = 0; i < 10; ++i) token.push_back(kChars[pick(rng)]);
    return token;
}

std::string request_path(std::string_view unique_name, std::string_view token) {
    std::string sender(unique_name);
    // Example: unique name ":1.42" with token "quillwingAbCdE12345" gives OBJECT_PATH +
    // "/request/1_42/quillwingAbCdE12345". The leading colon is removed and each dot becomes an
    // underscore.
    if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
    for (char& c : sender)
        if (c == '.') c = '_';
    return std::string(OBJECT_PATH) + "/request/" + sender + "/" + std::string(token);
}

ErrorChain bus_error(const sdbus::Error& e) {
    std::string text = e.getName();
    if (!e.getMessage().empty()) text += ": " + e.getMessage();
    return ErrorChain(std::move(text));
}

bool pump(sdbus::IConnection& connection) {
    try {
        // One message at a time, so that the caller sees the effect of each before waiting.
        if (connection.processPendingRequest()) return true;
        auto data = connection.getEventLoopPollData();
        pollfd p{data.fd, data.events, 0};
        // This blocks until the bus descriptor is ready or sd-bus's own timeout passes. A poll
        // interrupted by a signal (EINTR) still counts as a live connection, so the caller just
        // pumps again.
        int r = ::poll(&p, 1, data.getPollTimeout());
        return r >= 0 || errno == EINTR;
    } catch (const std::exception&) {
        // sd-bus reports a closed connection as an error from processing.
        return false;
    }
}

PendingResponse::PendingResponse(sdbus::IConnection& connection, std::string portal_owner, std::string expected_path)
    : connection_(connection), owner_(std::move(portal_owner)), path_(std::move(expected_path)) {
    subscribe(path_);
}

void PendingResponse::subscribe(const std::string& path) {
    std::string rule = "type='signal',sender='" + owner_ + "',path='" + path + "',interface='" + REQUEST_INTERFACE +
                       "',member='Response'";
    slots_.push_back(connection_.addMatch(rule, [this](sdbus::Message& msg) { on_signal(msg); }));
}

void PendingResponse::follow(const std::string& returned_handle) {
    if (returned_handle == path_) return;
    // Each subscription's slot stays in slots_, so an earlier path remains matched on the bus. But
    // on_signal compares against path_, so only the latest path is accepted.
    path_ = returned_handle;
    subscribe(path_);
}

void PendingResponse::on_signal(sdbus::Message& msg) {
    // Only the first matching Response is kept, and later ones are ignored, so wait returns that
    // first outcome.
    if (outcome_) return;
    // The match rule says the same; checked here too, because a signal sent straight to this
    // connection reaches it whatever rules the bus holds.
    if (msg.getSender() != owner_ || msg.getPath() != path_ || msg.getInterfaceName() != REQUEST_INTERFACE ||
        msg.getMemberName() != "Response")
        return;
    try {
        Response r;
        msg >> r.code >> r.results;
        outcome_.emplace(std::move(r));
    } catch (const sdbus::Error& e) {
        // A body that does not read as (u, a{sv}) becomes the stored outcome, so wait returns this
        // failure instead of pumping forever.
        outcome_.emplace(fail(bus_error(e).context("unreadable portal response")));
    }
}

Result<Portal> open_portal(const char* interface) {
    try {
        Portal p;
        p.connection = sdbus::createSessionBusConnection();
        p.proxy = sdbus::createProxy(*p.connection, BUS_NAME, OBJECT_PATH);
        auto call = p.proxy->createMethodCall("org.freedesktop.DBus.Properties", "Get");
        call << std::string(interface) << std::string("version");
        auto reply = p.proxy->callMethod(call);
        sdbus::Variant version;
        reply >> version;
        // The Variant is read only to check the reply body. The reply's sender is the unique name
        // that every PendingResponse later requires.
        p.owner = reply.getSender();
        return p;
    } catch (const sdbus::Error& e) {
        return fail(bus_error(e));
    }
}

std::string response_error_text(uint32_t code) {
    switch (code) {
        case 1: return "the request was cancelled";
        case 2: return "the portal reported a failure";
        default: return "unknown portal response code " + std::to_string(code);
    }
}

Result<Response> PendingResponse::wait() {
    // on_signal runs from inside processPendingRequest, so outcome_ becomes set during one of
    // these pump calls.
    while (!outcome_) {
        if (!pump(connection_)) return fail("the bus connection closed before the portal answered");
    }
    return std::move(*outcome_);
}

}  // namespace qw::portal
