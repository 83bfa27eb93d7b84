/*
 * Keeps at most one popup process, guarded by PopupHost's mutex. popup_send drops a child whose
 * reaper has cleared alive, starts a new one only when allowed, then writes one JSON line through
 * the child's PipeWriter. If the write fails, it restarts the popup once and resends the same
 * line. spawn_popup_process finds the program, gives it a piped stdin and a discarded stdout, and
 * hands the Child to a detached reaper thread.
 */
#include "popup_host.hpp"

#include <cerrno>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "log.hpp"

namespace fs = std::filesystem;

namespace qw {

namespace {
constexpr std::string_view kTarget = "quillwing::popup_host";

bool write_line(PopupChild& child, std::string_view line) {
    if (!child.input) return false;
    auto sent = child.input->send(line);
    if (!sent) return false;
    // A positive count means older queued input gave way to stay within kPopupMaxWaiting. The
    // write itself still counts as delivered.
    if (*sent > 0) log::warn(kTarget, "弹窗未读取输入，已丢弃较早的消息", {{"dropped", std::to_string(*sent)}});
    return true;
}
}  // namespace

std::string popup_message_line(const Json& fields, std::string_view kind) {
    Json message = Json::object();
    message["kind"] = std::string(kind);
    // Kinds such as hide carry no fields, so the null Json that popup_hide passes never appears in
    // the line.
    if (kind == "show" || kind == "update") message["fields"] = fields;
    return json_compact(message) + "\n";
}

std::string popup_program_for(const std::optional<fs::path>& executable) {
    constexpr const char* kName = "quillwing-popup";
    if (executable) {
        fs::path beside = executable->parent_path() / kName;
        std::error_code ec;
        // symlink_status makes a dangling link count as present. Any error leaves ec set and falls
        // through to the bare name.
        if (fs::exists(fs::symlink_status(beside, ec))) return beside.string();
    }
    return kName;
}

void reap_popup_process(Child child, std::shared_ptr<std::atomic<bool>> alive) {
    child.wait();
    alive->store(false);
}

Result<PopupChild> spawn_popup_process() {
    std::optional<fs::path> self;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // If /proc/self/exe cannot be read, self stays empty and the popup is found through PATH.
    if (!ec) self = exe;

    SpawnOptions o;
    o.argv = {popup_program_for(self)};
    o.pipe_stdin = true;
    o.null_stdout = true;
    auto child = spawn(o);
    if (!child) return fail(std::move(child).error());
    if (!child->stdin_fd()) return fail("弹窗进程没有 stdin");
    auto input = PipeWriter::start(std::move(child->stdin_fd()), kPopupMaxWaiting, "popup-writer");
    if (!input) return fail(std::move(input).error());
    PopupChild popup;
    popup.input = std::move(input).value();
    log::debug(kTarget, "弹窗进程已启动", {{"pid", std::to_string(child->pid())}});

    popup.alive = std::make_shared<std::atomic<bool>>(true);
    // The Child moves into a shared_ptr so the copyable thread lambda can carry it into the
    // reaper.
    auto handle = std::make_shared<Child>(std::move(child).value());
    try {
        std::thread t([handle, alive = popup.alive] { reap_popup_process(std::move(*handle), alive); });
        pthread_setname_np(t.native_handle(), "popup-reaper");
        t.detach();
    } catch (...) {
        // Without a reaper the popup runs unwatched (its end shows as a failed write); it must
        // not be killed for that.
        handle->detach();
    }
    return popup;
}

void popup_send(PopupHost& host, const Json& fields, std::string_view kind, bool allow_start) {
    std::lock_guard lock(host.m);
    // A child the reaper has marked ended is dropped first, so that a start-allowed send begins a
    // fresh one.
    if (host.child && !host.child->alive->load()) host.child.reset();
    if (!host.child) {
        // Update and hide never start a popup; without a running one the message is lost.
        if (!allow_start) return;
        auto started = spawn_popup_process();
        if (!started) {
            log::warn(kTarget, "启动弹窗进程失败", {{"error", started.error().outer()}});
            return;
        }
        host.child = std::move(started).value();
    }
    std::string line = popup_message_line(fields, kind);
    // A failed write means the popup's input is gone. The line is resent once to a new popup, and
    // a second failure is ignored.
    if (write_line(*host.child, line)) return;

    log::warn(kTarget, "弹窗进程已退出，重新拉起");
    host.child.reset();
    if (!allow_start) return;
    auto restarted = spawn_popup_process();
    if (!restarted) {
        log::warn(kTarget, "重启弹窗进程失败", {{"error", restarted.error().outer()}});
        return;
    }
    host.child = std::move(restarted).value();
    write_line(*host.child, line);
}

void popup_update(PopupHost& host, const Json& fields) { popup_send(host, fields, "update", false); }

}  // namespace qw
