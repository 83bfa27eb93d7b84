/*
 * Binds the global shortcuts of SHORTCUT_SPECS through the desktop portal's GlobalShortcuts
 * interface over D-Bus, and turns its Activated signals into engine commands. run_global_shortcuts
 * starts a detached thread that runs bind_and_listen: open the portal, create a session, bind the
 * shortcuts, send the bound triggers and a status line to the engine, subscribe to Activated, then
 * pump the bus until it ends. The thread hands its Status back through a oneshot channel that the
 * coroutine awaits. Every failure is wrapped with one of the Chinese context messages below as its
 * outer text.
 */
#include "hotkeys.hpp"

#include <pthread.h>

#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "cli.hpp"
#include "i18n.hpp"
#include "log.hpp"
#include "portal.hpp"
#include "text.hpp"

namespace qw {

namespace {

constexpr std::string_view kTarget = "quillwing::hotkeys";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr std::string_view kTokenPrefix = "quillwing";

constexpr std::string_view kNoPortal = "GlobalShortcuts portal 不可用";
constexpr std::string_view kSessionFailed = "创建快捷键会话失败";
constexpr std::string_view kBindFailed = "调用 BindShortcuts 失败";
constexpr std::string_view kBindRefused = "快捷键绑定被拒绝";
constexpr std::string_view kSubscribeFailed = "订阅快捷键事件失败";

using ShortcutList = std::vector<sdbus::Struct<std::string, portal::VariantMap>>;
using portal::Portal;

ErrorChain in_context(ErrorChain e, std::string_view outer) { return std::move(e).context(std::string(outer)); }

// The object-path rule: "/" alone, or "/"-separated non-empty elements of letters, digits and
// underscores: "/a/b_1" passes, "/a//b" and "/a/" do not.
bool valid_object_path(std::string_view p) {
    if (p.empty() || p.front() != '/') return false;
    if (p.size() == 1) return true;
    if (p.back() == '/') return false;
    char prev = '/';
    for (char c : p.substr(1)) {
        bool element_char = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        // A slash right after a slash would make an empty element; any other character must be an
        // element character.
        if (c == '/' ? prev == '/' : !element_char) return false;
        prev = c;
    }
    return true;
}

Result<Portal> open_portal() {
    auto p = portal::open_portal(kInterface);
    if (!p) return fail(in_context(std::move(p).error(), kNoPortal));
    return p;
}

Result<std::string> create_session(Portal& p) {
    // The session token is built from the "quillwing" prefix by make_handle_token.
    portal::VariantMap options{{"session_handle_token", sdbus::Variant(portal::make_handle_token(kTokenPrefix))}};
    auto response = portal::request(p, kInterface, "CreateSession", std::move(options));
    if (!response) return fail(in_context(std::move(response).error(), kSessionFailed));
    // A non-zero response code is turned into its text by response_error_text and reported under
    // kSessionFailed.
    if (response->code != 0)
        return fail(in_context(ErrorChain(portal::response_error_text(response->code)), kSessionFailed));
    try {
        auto it = response->results.find("session_handle");
        std::string session;
        // The handle is accepted as an object path or as a plain string, whichever type the
        // variant holds.
        if (it != response->results.end() && it->second.containsValueOfType<sdbus::ObjectPath>())
            session = it->second.get<sdbus::ObjectPath>();
        else if (it != response->results.end() && it->second.containsValueOfType<std::string>())
            session = it->second.get<std::string>();
        else
            return fail(in_context(ErrorChain("the response holds no session_handle"), kSessionFailed));
        // Checked because the handle is later passed as an sdbus::ObjectPath to BindShortcuts.
        if (!valid_object_path(session))
            return fail(in_context(ErrorChain("session_handle is not an object path: " + session), kSessionFailed));
        return session;
    } catch (const sdbus::Error& e) {
        return fail(in_context(portal::bus_error(e), kSessionFailed));
    }
}

ShortcutList shortcut_requests() {
    ShortcutList list;
    for (const ShortcutSpec& spec : SHORTCUT_SPECS) {
        // Descriptions are localized when the requests are built, so the locale must already be
        // set.
        portal::VariantMap props{{"description", sdbus::Variant(localized_text(spec.description_key))},
                                 {"preferred_trigger", sdbus::Variant(std::string(spec.preferred_trigger))}};
        list.emplace_back(std::string(spec.id), std::move(props));
    }
    return list;
}

// The portal may hold its answer until the user has confirmed, so the wait has no limit.
Result<ShortcutList> bind_shortcuts(Portal& p, const std::string& session, const ShortcutList& requests) {
    // Empty options; the trailing empty string is passed as the parent window.
    auto response = portal::request(p, kInterface, "BindShortcuts", portal::VariantMap{}, sdbus::ObjectPath(session),
                                    requests, std::string());
    if (!response) return fail(in_context(std::move(response).error(), kBindFailed));
    const std::string why = portal::response_error_text(response->code);
    // Codes 1 and 2 report kBindRefused; any other non-zero code reports kBindFailed, both with
    // response_error_text's reason inside.
    if (response->code == 1 || response->code == 2) return fail(in_context(ErrorChain(why), kBindRefused));
    if (response->code != 0) return fail(in_context(ErrorChain(why), kBindFailed));
    try {
        auto it = response->results.find("shortcuts");
        if (it == response->results.end())
            return fail(in_context(ErrorChain("the response holds no shortcuts"), kBindFailed));
        // A result of another shape throws on get and is caught below.
        return it->second.get<ShortcutList>();
    } catch (const sdbus::Error& e) {
        return fail(in_context(portal::bus_error(e), kBindFailed));
    }
}

std::vector<BoundShortcut> report_bound(const ShortcutList& bound) {
    std::vector<BoundShortcut> out;
    for (const auto& entry : bound) {
        const std::string& id = entry.get<0>();
        std::string trigger;
        const portal::VariantMap& props = entry.get<1>();
        // A missing or non-string trigger_description leaves the trigger empty; each entry is
        // logged with its raw text and stored normalized.
        if (auto t = props.find("trigger_description");
            t != props.end() && t->second.containsValueOfType<std::string>())
            trigger = t->second.get<std::string>();
        log::info(kTarget, "已注册快捷键", {{"id", id}, {"trigger", trigger}});
        out.push_back(BoundShortcut{id, bound_trigger_text(trigger)});
    }
    return out;
}

void on_activated(sdbus::Signal& signal, const CommandSender& tx) {
    sdbus::ObjectPath session;
    std::string id;
    uint64_t timestamp = 0;
    portal::VariantMap options;
    try {
        // A signal whose arguments don't decode is dropped silently; the session path is read but
        // never compared to ours.
        signal >> session >> id >> timestamp >> options;
    } catch (const sdbus::Error&) {
        return;
    }
    for (const ShortcutSpec& spec : SHORTCUT_SPECS) {
        // The first spec with the same id sends its action; an unknown id is only logged.
        if (spec.id == id) {
            log::info(kTarget, "快捷键触发", {{"action", action_debug_text(spec.action)}});
            send_command(tx, EngineCommand(spec.action));
            return;
        }
    }
    log::warn(kTarget, "收到未知快捷键事件", {{"other", id}});
}

// Everything on the bus, on the connection's one owning thread.
Status bind_and_listen(const CommandSender& tx) {
    auto opened = open_portal();
    if (!opened) return fail(std::move(opened).error());
    Portal& p = *opened;

    auto session = create_session(p);
    if (!session) return fail(std::move(session).error());

    ShortcutList requests = shortcut_requests();
    log::info(kTarget, "正在注册全局快捷键（KDE 可能弹出确认窗口）");
    auto bound = bind_shortcuts(p, *session, requests);
    if (!bound) return fail(std::move(bound).error());

    // The summary goes to the engine before the status line.
    send_command(tx, Action(action::HotkeySummary{report_bound(*bound)}));
    send_command(tx, Action(action::Status{localized_text("status.hotkeys_registered")}));

    try {
        // The handler holds tx by reference; that works because this function doesn't return while
        // the pump below runs.
        p.proxy->registerSignalHandler(kInterface, "Activated", [&tx](sdbus::Signal& s) { on_activated(s, tx); });
        p.proxy->finishRegistration();
    } catch (const sdbus::Error& e) {
        return fail(in_context(portal::bus_error(e), kSubscribeFailed));
    }

    // Activations are handled from inside the pump, one at a time, until the bus goes away.
    while (portal::pump(*p.connection)) {
    }
    // Reached only when pump returns false, which is counted as success.
    return {};
}

}  // namespace

std::string bound_trigger_text(std::string_view trigger_description) {
    std::string_view t = trim_unicode_whitespace(trigger_description);
    while (!t.empty() && (t.front() == ',' || t.front() == ' ')) t.remove_prefix(1);
    return std::string(t);
}

Task<Status> run_global_shortcuts(CommandSender tx) {
    auto [done_tx, done_rx] = oneshot<Status>();
    bool started = false;
    std::string start_error;
    try {
        // The sender lives inside the inner block, so it is destroyed before done.send and the
        // engine queue is released before the coroutine resumes.
        std::thread t([tx = std::move(tx), done = std::move(done_tx)]() mutable {
            Status result;
            {
                // Let go of the engine queue before the task learns the outcome.
                CommandSender commands = std::move(tx);
                try {
                    result = bind_and_listen(commands);
                } catch (const std::exception& e) {
                    result = fail(ErrorChain(e.what()).context(std::string(kNoPortal)));
                } catch (...) {
                    result = fail(std::string(kNoPortal));
                }
            }
            done.send(std::move(result));
        });
        pthread_setname_np(t.native_handle(), "hotkeys-dbus");
        // Detached: the coroutine learns the end only from the oneshot channel.
        t.detach();
        started = true;
    } catch (const std::system_error& e) {
        start_error = e.what();
    }
    if (!started) co_return fail(ErrorChain(start_error).context(std::string(kNoPortal)));

    std::optional<Status> result = co_await done_rx.receive();
    // An empty optional means the sender went away without sending, reported as kNoPortal.
    if (!result) co_return fail(std::string(kNoPortal));
    co_return std::move(*result);
}

}  // namespace qw
