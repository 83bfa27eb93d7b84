// The "selection-watch" thread: follows the PRIMARY selection of the first seat on a Wayland
// connection of its own, keeps the latest usable text and tells the gate of every change.
#include "selection_watch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>

#include "log.hpp"
#include "selection.hpp"
#include "selection_gate.hpp"
#include "text.hpp"
#include "unique_fd.hpp"
#include "wayland.hpp"

namespace qw {

namespace {

constexpr std::string_view kTarget = "quillwing::selection_watch";
constexpr std::string_view kTextTypePrefix = "text/plain";

class Watch {
public:
    Watch(SelectionEvents::Sender events, std::shared_ptr<Locked<std::optional<std::string>>> latest)
        : events_(std::move(events)), latest_(std::move(latest)) {}

    // One announcement of the PRIMARY selection: `offer` is none when it was cleared.
    void handle(wayland::DataControl& dc, const wayland::Offer* offer) {
        if (!offer) return signal_cleared();
        const std::string* mime = nullptr;
        for (const auto& t : offer->mime_types)
            if (t.starts_with(kTextTypePrefix)) {
                mime = &t;
                break;
            }
        if (!mime) return;
        auto fd = dc.receive(*offer, *mime);
        if (!fd) return;
        // The owner is another client, so its data can be read while our own events wait.
        auto raw = read_offer_data(std::move(fd).value(), kTransferLimits);
        if (!raw) return;
        std::string_view trimmed = trim_unicode_whitespace(*raw);
        if (trimmed.empty()) return signal_cleared();
        if (trimmed.size() > kSelectionLongestBytes) return;
        {
            std::lock_guard l(latest_->m);
            latest_->value = std::string(trimmed);
        }
        // The selection present at start only fills the latest text; it is not a new choice.
        if (std::exchange(first_event_, false)) return;
        events_.send(false);
    }

private:
    void signal_cleared() {
        first_event_ = false;
        events_.send(true);
    }

    SelectionEvents::Sender events_;
    std::shared_ptr<Locked<std::optional<std::string>>> latest_;
    bool first_event_ = true;
};

void watch(SelectionEvents::Sender events, std::shared_ptr<Locked<std::optional<std::string>>> latest) {
    auto opened = wayland::DataControl::open(2, true);
    UniqueFd stop_read, stop_write;
    if (opened) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            stop_read.reset(fds[0]);
            stop_write.reset(fds[1]);
        } else {
            opened = fail(os_error(errno).context("Couldn't create a pipe for content transfer"));
        }
    }
    if (!opened) {
        log::warn(kTarget, "划词监听启动失败（合成器不支持 data-control）", {{"error", opened.error().outer()}});
        return;
    }
    std::unique_ptr<wayland::DataControl> dc = std::move(opened).value();
    log::info(kTarget, "划词监听已启动（PRIMARY selection）");

    Watch w(std::move(events), std::move(latest));
    // Opening the device has already brought the compositor's first announcement.
    w.handle(*dc, dc->current(true));
    // Called from inside the dispatch of libwayland-client: nothing may unwind through it.
    dc->on_selection = [&w, &d = *dc](bool primary) noexcept {
        if (!primary) return;
        try {
            w.handle(d, d.current(true));
        } catch (const std::exception&) {
        }
    };
    for (;;) {
        bool stopped = false;
        auto r = dc->wait_and_dispatch(stop_read.get(), stopped);
        if (!r) {
            log::warn(kTarget, "划词监听已停止", {{"error", r.error().outer()}});
            return;
        }
        if (stopped) return;
    }
}

}  // namespace

void run_selection_watch(SelectionEvents::Sender events, std::shared_ptr<Locked<std::optional<std::string>>> latest) {
    try {
        watch(std::move(events), std::move(latest));
    } catch (const std::exception&) {
        // The daemon goes on without automatic selection.
    }
}

}  // namespace qw
