#include "kwin.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <pthread.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "fsutil.hpp"
#include "log.hpp"
#include "portal.hpp"
#include "socket_path.hpp"
#include "unique_fd.hpp"

namespace fs = std::filesystem;

namespace qw {

namespace {
constexpr std::string_view kTarget = "quillwing::kwin";
constexpr const char* kService = "org.kde.KWin";
constexpr const char* kScriptingPath = "/Scripting";
constexpr const char* kScriptingInterface = "org.kde.kwin.Scripting";
constexpr const char* kScriptInterface = "org.kde.kwin.Script";
}  // namespace

namespace detail {

// The thread that owns the KWin connection: sd-bus connections are not thread-safe, so every
// call runs here, one after the other, while the tasks that asked wait on the runtime. The
// thread keeps this state alive itself and outlives its client.
struct KwinBus {
    using Job = std::function<void(std::unique_ptr<sdbus::IConnection>&)>;

    std::mutex m;
    std::condition_variable cv;
    std::deque<Job> jobs;
    bool stopping = false;
    bool started = false;
    // Touched only by the thread.
    std::unique_ptr<sdbus::IConnection> connection;

    // False when no thread could be started.
    bool post(Job job, const std::shared_ptr<KwinBus>& self) {
        std::lock_guard lock(m);
        if (!started) {
            try {
                std::thread t([self] { self->serve(); });
                pthread_setname_np(t.native_handle(), "kwin-dbus");
                t.detach();
            } catch (const std::exception&) {
                return false;
            }
            started = true;
        }
        jobs.push_back(std::move(job));
        cv.notify_one();
        return true;
    }

    void stop() {
        std::lock_guard lock(m);
        stopping = true;
        cv.notify_one();
    }

    void serve() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return stopping || !jobs.empty(); });
                if (jobs.empty()) break;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job(connection);
            drain();
        }
        connection.reset();
    }

    // Signals addressed to this connection (its name, for one) would otherwise pile up unread.
    void drain() {
        if (!connection) return;
        try {
            while (connection->processPendingRequest()) {
            }
        } catch (const std::exception&) {
        }
    }
};

}  // namespace detail

namespace {

using Connection = std::unique_ptr<sdbus::IConnection>;

// Runs `fn` (taking the connection slot) on the bus thread and resumes the awaiting task with
// its result. (A plain function: g++ 12 destroys lambda temporaries inside a co_await
// expression twice.)
template <class F, class R = std::invoke_result_t<F&, Connection&>>
Task<R> on_bus(std::shared_ptr<detail::KwinBus> bus, F fn, R if_no_thread) {
    auto initiation = [](auto handler, std::shared_ptr<detail::KwinBus> bus, F f, R fallback) {
        auto waiter = std::shared_ptr<detail::Waiter<R>>(detail::make_waiter<R>(std::move(handler)));
        bool posted = bus->post([waiter, f = std::move(f)](Connection& c) mutable { waiter->complete(f(c)); }, bus);
        if (!posted) waiter->complete(std::move(fallback));
    };
    return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(initiation, asio::use_awaitable,
                                                                       std::move(bus), std::move(fn),
                                                                       std::move(if_no_thread));
}

// The script file: never through a link someone planted at the name, and never a file that
// another user owns (KWin would run their script as ours). Only we can read it.
Status write_script_file(const fs::path& path, std::string_view script) {
    UniqueFd fd(open_own_regular_file(path.c_str(), O_WRONLY | O_CREAT, 0600));
    if (!fd) return fail(errno == EPERM ? ErrorChain("不是本用户拥有的普通文件") : os_error(errno));
    if (::fchmod(fd.get(), 0600) != 0) return fail(os_error(errno));
    if (::ftruncate(fd.get(), 0) != 0) return fail(os_error(errno));
    return write_all(fd.get(), script);
}

// Opens the connection when the slot is empty; a failed opening leaves it empty for the next
// call to try again.
Status ensure_connection(Connection& slot) {
    if (slot) return {};
    try {
        slot = sdbus::createSessionBusConnection();
        return {};
    } catch (const sdbus::Error& e) {
        return fail(portal::bus_error(e).context("连接会话 D-Bus 失败"));
    } catch (const std::exception& e) {
        return fail(ErrorChain(e.what()).context("连接会话 D-Bus 失败"));
    }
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

Result<std::int32_t> load_script(Connection& slot, const std::string& path, const std::string& plugin) {
    if (auto r = ensure_connection(slot); !r) return fail(std::move(r).error());
    sdbus::MethodReply reply;
    try {
        auto proxy = sdbus::createProxy(*slot, kService, kScriptingPath);
        auto call = proxy->createMethodCall(kScriptingInterface, "loadScript");
        call << path << plugin;
        reply = proxy->callMethod(call);
    } catch (const sdbus::Error& e) {
        return fail(portal::bus_error(e).context("调用 KWin loadScript 失败"));
    }
    return read_script_id(reply);
}

// Calls whose outcome does not matter: a failure (including an object path that a negative
// id makes invalid) is dropped.
bool call_ignoring_outcome(Connection& slot, const std::string& path, const char* interface, const char* method,
                           const std::optional<std::string>& arg) {
    if (!slot) return false;
    try {
        auto proxy = sdbus::createProxy(*slot, kService, path);
        auto call = proxy->createMethodCall(interface, method);
        if (arg) call << *arg;
        proxy->callMethod(call);
        return true;
    } catch (const std::exception&) {
        return false;
    }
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

KwinClient::KwinClient() : bus_(std::make_shared<detail::KwinBus>()) {}

KwinClient::~KwinClient() { bus_->stop(); }

Task<Status> KwinClient::run_script(std::string script, std::string name) {
    fs::path path = kwin_script_path(name);
    if (auto w = write_script_file(path, script); !w)
        co_return fail(std::move(w).error().context("写入 KWin 脚本失败：" + display_path(path)));

    std::string plugin = name + "-" + std::to_string(counter_.fetch_add(1));
    std::string path_text = display_path(path);
    auto load = [path_text, plugin](Connection& c) { return load_script(c, path_text, plugin); };
    Result<std::int32_t> id = co_await on_bus(bus_, std::move(load),
                                              Result<std::int32_t>(fail("无法启动 KWin 调用线程")));
    if (!id) co_return fail(std::move(id).error());

    std::string object = std::string(kScriptingPath) + "/Script" + std::to_string(*id);
    auto run = [object](Connection& c) { return call_ignoring_outcome(c, object, kScriptInterface, "run", {}); };
    (void)co_await on_bus(bus_, std::move(run), false);

    co_await sleep_for(std::chrono::milliseconds(50));

    auto unload = [plugin](Connection& c) {
        return call_ignoring_outcome(c, kScriptingPath, kScriptingInterface, "unloadScript", plugin);
    };
    (void)co_await on_bus(bus_, std::move(unload), false);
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
