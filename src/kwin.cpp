#include "kwin.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fsutil.hpp"
#include "kwin_bus.hpp"
#include "log.hpp"
#include "portal.hpp"
#include "socket_path.hpp"
#include "unique_fd.hpp"

namespace fs = std::filesystem;

namespace qw {

namespace {

constexpr std::string_view kTarget = "quillwing::kwin";
constexpr const char* kScriptingPath = "/Scripting";
constexpr const char* kScriptingInterface = "org.kde.kwin.Scripting";
constexpr const char* kScriptInterface = "org.kde.kwin.Script";

using detail::CallOutcome;
using detail::KwinCall;

// Sends the call through the bus thread and resumes the awaiting task with what `interpret`
// (run on the bus thread, where the reply may be read) makes of its outcome; only this call's
// own reply is awaited. A call the thread refuses is a failed call, interpreted here. (A plain
// function: g++ 12 destroys lambda temporaries inside a co_await expression twice.)
template <class R>
Task<R> call_kwin(std::shared_ptr<detail::KwinBus> bus, KwinCall call, R (*interpret)(CallOutcome&)) {
    auto initiation = [](auto handler, std::shared_ptr<detail::KwinBus> bus, KwinCall call,
                         R (*interpret)(CallOutcome&)) {
        auto waiter = std::shared_ptr<detail::Waiter<R>>(detail::make_waiter<R>(std::move(handler)));
        call.done = [waiter, interpret](CallOutcome& outcome) { waiter->complete(interpret(outcome)); };
        if (Status posted = bus->post(std::move(call)); !posted) {
            CallOutcome refused{CallOutcome::Kind::call_failed, std::move(posted).error()};
            waiter->complete(interpret(refused));
        }
    };
    return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(initiation, asio::use_awaitable,
                                                                          std::move(bus), std::move(call), interpret);
}

// The script file: never through a link someone planted at the name, never a second name of
// another file (writing would truncate that file), and never a file that another user owns
// (KWin would run their script as ours). Only we can read it.
Status write_script_file(const fs::path& path, std::string_view script) {
    OwnFileStatus found;
    UniqueFd fd(open_own_regular_file(path.c_str(), O_WRONLY | O_CREAT, 0600, &found));
    if (!fd) return fail(found.fault != OwnFileFault::none ? ErrorChain(found.fault_text()) : os_error(errno));
    if (::fchmod(fd.get(), 0600) != 0) return fail(os_error(errno));
    if (::ftruncate(fd.get(), 0) != 0) return fail(os_error(errno));
    return write_all(fd.get(), script);
}

// The script id from loadScript's reply: exactly one int32.
Result<std::int32_t> read_script_id(sdbus::MethodReply& reply) {
    try {
        std::int32_t id = 0;
        reply >> id;
        if (!reply) return fail(ErrorChain("empty reply").context("解析 KWin 脚本 id 失败"));
        std::string type, contents;
        reply.peekType(type, contents);
        if (!type.empty() && type[0] != '\0')
            return fail(ErrorChain("more than one value in the reply").context("解析 KWin 脚本 id 失败"));
        return id;
    } catch (const sdbus::Error& e) {
        return fail(portal::bus_error(e).context("解析 KWin 脚本 id 失败"));
    }
}

Result<std::int32_t> script_id_of(CallOutcome& outcome) {
    switch (outcome.kind) {
        case CallOutcome::Kind::no_connection:
            return fail(std::move(outcome.error));
        case CallOutcome::Kind::call_failed:
            return fail(std::move(outcome.error).context("调用 KWin loadScript 失败"));
        case CallOutcome::Kind::replied:
            break;
    }
    return read_script_id(*outcome.reply);
}

// For calls whose outcome does not matter.
bool replied(CallOutcome& outcome) { return outcome.kind == CallOutcome::Kind::replied; }

KwinCall load_script_call(std::string path, std::string plugin) {
    return KwinCall{kScriptingPath, kScriptingInterface, "loadScript", {std::move(path), std::move(plugin)}, {}};
}
// A negative id makes an invalid object path: that call fails without being sent.
KwinCall run_call(std::int32_t id) {
    return KwinCall{std::string(kScriptingPath) + "/Script" + std::to_string(id), kScriptInterface, "run", {}, {}};
}
KwinCall unload_script_call(std::string plugin) {
    return KwinCall{kScriptingPath, kScriptingInterface, "unloadScript", {std::move(plugin)}, {}};
}

// Plain functions: g++ 12 cannot keep braced lists alive across a coroutine's suspension.
void log_raise_failure(const ErrorChain& e) {
    log::debug(kTarget, "KWin 激活窗口失败（可能不是 KDE）", {{"error", e.outer()}});
}
void log_tui_attempt(std::uint32_t pid) { log::debug(kTarget, "KWin 激活 TUI 窗口", {{"pid", std::to_string(pid)}}); }
void log_tui_failure(const ErrorChain& e) {
    log::debug(kTarget, "KWin 激活 TUI 窗口失败（可能不是 KDE）", {{"error", e.outer()}});
}

}  // namespace

std::string raise_tui_script(std::uint32_t pid) {
    std::string script(RAISE_TUI_SCRIPT);
    std::string number = std::to_string(pid);
    for (size_t at = script.find("PID"); at != std::string::npos; at = script.find("PID", at + number.size()))
        script.replace(at, 3, number);
    return script;
}

fs::path kwin_script_path(std::string_view name) {
    fs::path file = "quillwing-kwin-" + std::string(name) + ".js";
    std::error_code ec;
    fs::path dir = fs::absolute(runtime_dir(), ec);
    if (ec) dir = runtime_dir();
    return dir / file;
}

KwinClient::KwinClient(std::chrono::milliseconds call_timeout)
    : bus_(std::make_shared<detail::KwinBus>(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(call_timeout).count()))) {}

KwinClient::~KwinClient() { bus_->stop(); }

Task<Status> KwinClient::run_script(std::string script, std::string name) {
    fs::path path = kwin_script_path(name);
    if (auto w = write_script_file(path, script); !w)
        co_return fail(std::move(w).error().context("写入 KWin 脚本失败：" + display_path(path)));

    std::string plugin = name + "-" + std::to_string(counter_.fetch_add(1));
    KwinCall load = load_script_call(display_path(path), plugin);
    Result<std::int32_t> id = co_await call_kwin(bus_, std::move(load), &script_id_of);
    if (!id) co_return fail(std::move(id).error());

    KwinCall run = run_call(*id);
    (void)co_await call_kwin(bus_, std::move(run), &replied);

    co_await sleep_for(std::chrono::milliseconds(50));

    KwinCall unload = unload_script_call(plugin);
    (void)co_await call_kwin(bus_, std::move(unload), &replied);
    co_return Status{};
}

KwinClient& process_kwin() {
    static KwinClient client;
    return client;
}

Task<void> kwin_raise_main_window() { return kwin_raise_main_window(process_kwin()); }

Task<void> kwin_raise_main_window(KwinClient& kwin) {
    co_await sleep_for(std::chrono::milliseconds(50));
    Status r = co_await kwin.run_script(std::string(RAISE_SCRIPT), "raise");
    if (!r) log_raise_failure(r.error());
}

Task<void> kwin_raise_tui_window(KwinClient& kwin, std::optional<std::uint32_t> pid) {
    static constexpr std::array<int, 2> kDelaysMs{180, 500};
    std::uint32_t p = pid.value_or(0);
    for (int delay_ms : kDelaysMs) {
        co_await sleep_for(std::chrono::milliseconds(delay_ms));
        log_tui_attempt(p);
        Status r = co_await kwin.run_script(raise_tui_script(p), "raise-tui");
        if (!r) log_tui_failure(r.error());
    }
}

void spawn_kwin_raise_tui(asio::any_io_executor ex, std::optional<std::uint32_t> pid) {
    spawn_detached(std::move(ex), kwin_raise_tui_window(process_kwin(), pid), "kwin-raise-tui");
}

}  // namespace qw
