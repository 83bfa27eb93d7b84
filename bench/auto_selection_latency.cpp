// Timed client for automatic selection through the real daemon: a copy of `quillwing` with a
// stand-in popup beside it, a real headless sway and a loopback translation service. For each
// sample, from `wl-copy --primary` returning to (a) the gate's "划词触发" log line and (b) the
// busy "show" line reaching the popup, both minus the 300 ms quiet period.
// A visible popup holds back every later selection, so after each sample the popup is closed
// through the socket; while the daemon cannot close it yet, each sample runs against a freshly
// started daemon instead, and (b) then includes starting the stand-in popup.
// Usage: auto_selection_latency [samples]
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

#include "ipc_test_client.hpp"
#include "json_util.hpp"
#include "process.hpp"
#include "short_mode.hpp"
#include "support/answer_server.hpp"
#include "support/popup_stand_in.hpp"
#include "support/sway.hpp"
#include "support/test_support.hpp"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr double kQuietMs = 300.0;

// A daemon copy whose log lines are watched for one text, with the moment it arrived.
class TimedDaemon {
public:
    TimedDaemon(const fs::path& program, std::vector<std::pair<std::string, std::string>> env) {
        qw::SpawnOptions o;
        o.argv = {program.string()};
        o.env_set = std::move(env);
        o.env_unset = {"WAYLAND_SOCKET", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
        o.pipe_stdout = true;
        auto c = qw::spawn(o);
        if (!c) throw std::runtime_error(c.error().display());
        child_ = std::move(c).value();
        reader_ = std::thread([this] {
            char buf[4096];
            for (;;) {
                ssize_t n = ::read(child_.stdout_fd().get(), buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                auto now = Clock::now();
                std::lock_guard l(m_);
                log_.append(buf, static_cast<size_t>(n));
                if (!triggered_ && log_.find("划词触发", search_from_) != std::string::npos) triggered_ = now;
            }
        });
    }
    ~TimedDaemon() {
        child_.kill(SIGKILL);
        child_.wait();
        reader_.join();
    }
    bool wait_for_log(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
        auto until = Clock::now() + limit;
        for (;;) {
            {
                std::lock_guard l(m_);
                if (log_.find(text) != std::string::npos) return true;
            }
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    std::optional<Clock::time_point> triggered() const {
        std::lock_guard l(m_);
        return triggered_;
    }
    // Looks for the next forwarded text only.
    void reset_trigger() {
        std::lock_guard l(m_);
        triggered_.reset();
        search_from_ = log_.size();
    }

private:
    qw::Child child_;
    std::thread reader_;
    mutable std::mutex m_;
    std::string log_;
    std::optional<Clock::time_point> triggered_;
    size_t search_from_ = 0;
};

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

void report(const char* what, std::vector<double> v) {
    if (v.empty()) {
        std::printf("%s: no samples\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]; };
    std::printf("%s over %zu selections: median %.2f ms, p90 %.2f ms, min %.2f ms, max %.2f ms\n", what, v.size(),
                at(0.5), at(0.9), v.front(), v.back());
}

}  // namespace

int main(int argc, char** argv) {
    int samples = qwbench::count_arg(argc, argv, 1, 50, 3, "[samples]");
    qwtest::Sway sway;
    qwtest::Sandbox sb;
    qwtest::TempDir daemon_dir;
    qwtest::copy_daemon_programs(daemon_dir.path);
    qwtest::StandInPopup popup(daemon_dir.path);  // each daemon starts its own; texts tell them apart
    qwtest::AnswerServer server{R"({"translatedText":"译文"})"};
    qwtest::write_text(sb.config_file(), "target_lang = \"zh-CN\"\nsource_lang = \"auto\"\n\n[[providers]]\n"
                                         "name = \"local\"\nkind = \"libre\"\nendpoint = \"" +
                                             server.base_url() + "\"\nenabled = true\n\n[behavior]\nauto_selection = true\n");
    auto env = sb.env;
    env.emplace_back("PATH", "/usr/bin:/bin");
    env.emplace_back("QUILLWING_LOG", "debug");
    env.emplace_back("WAYLAND_DISPLAY", sway.socket().string());

    std::vector<double> to_trigger, to_show, trigger_to_show;
    std::unique_ptr<TimedDaemon> daemon;
    bool popup_closes = true;  // until a close request fails
    for (int i = 0; i < samples; ++i) {
        if (!daemon) {
            // Nothing selected at start: the watch's grace ends on the empty selection.
            sway.run_client({"wl-copy", "--primary", "--clear"});
            daemon = std::make_unique<TimedDaemon>(daemon_dir.path / "quillwing", env);
            if (!daemon->wait_for_log("IPC socket 已就绪") || !daemon->wait_for_log("划词监听已启动（PRIMARY selection）")) {
                std::fprintf(stderr, "the daemon's selection watch did not start\n");
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the empty first announcement
        }
        daemon->reset_trigger();
        std::string text = "selected words number " + std::to_string(i);
        if (sway.run_client({"wl-copy", "--primary", "--", text}) != 0) {
            std::fprintf(stderr, "wl-copy failed\n");
            return 1;
        }
        auto copied = Clock::now();
        std::optional<Clock::time_point> shown;
        while (!shown && Clock::now() - copied < std::chrono::seconds(10)) {
            for (const auto& line : popup.lines()) {
                auto m = qw::Json::parse(line, nullptr, false);
                if (!m.is_discarded() && m.value("kind", "") == "show" && m["fields"].value("source_text", "") == text)
                    shown = Clock::now();
            }
            if (!shown) std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        if (!shown) {
            std::fprintf(stderr, "selection %d was not shown\n", i);
            return 1;
        }
        auto triggered = daemon->triggered();
        if (triggered) {
            to_trigger.push_back(ms_between(copied, *triggered) - kQuietMs);
            trigger_to_show.push_back(ms_between(*triggered, *shown));
        }
        to_show.push_back(ms_between(copied, *shown) - kQuietMs);

        if (popup_closes) {
            // Closed only after the translation's own show, which would show the popup again.
            auto until = Clock::now() + std::chrono::seconds(10);
            auto finished = [&] {
                for (const auto& line : popup.lines()) {
                    auto m = qw::Json::parse(line, nullptr, false);
                    if (!m.is_discarded() && m.value("kind", "") == "show" &&
                        m["fields"].value("source_text", "") == text && !m["fields"].value("busy", true))
                        return true;
                }
                return false;
            };
            while (!finished() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::string reply = qwtest::round_trip(sb.socket(), "{\"cmd\":\"popup_action\",\"payload\":{\"action\":\"close\"}}\n");
            popup_closes = reply.find("\"ok\":true") != std::string::npos;
        }
        if (popup_closes) std::this_thread::sleep_for(std::chrono::milliseconds(700));  // past the quiet time after a hide
        else daemon.reset();
    }
    std::printf("%s\n", popup_closes ? "one daemon, its popup closed after each selection"
                                      : "a fresh daemon per selection (its popup cannot be closed yet), so the "
                                        "show includes starting the stand-in popup");
    report("wl-copy --primary returned -> gate forwards the text (minus 300 ms)", to_trigger);
    report("wl-copy --primary returned -> popup show line (minus 300 ms)", to_show);
    report("gate forwards the text -> popup show line", trigger_to_show);
    return 0;
}
