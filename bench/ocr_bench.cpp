// Timed client of the real daemon (run it by hand: build/bench/bench/ocr_bench [ocr-runs [raise-runs]]):
//  1. Recognition overhead: the whole `ocr` action with a stand-in for spectacle that writes an
//     image drawn here, from the popup's "hide" line to the result's "show" line, against the
//     same tesseract command run alone; the ratio of the medians after taking off the action's
//     fixed 120 ms pause (20 runs unless told otherwise). The result line comes after a
//     translation through curl and a loopback service; the line that starts the translation
//     marks the end of the recognition part and is reported too.
//  2. Popup raise: from a "show" line reaching the popup to the stand-in KWin service receiving
//     unloadScript, median over 50 shows.
// The popup is a stand-in that copies its input into a FIFO read here, so that every line is
// timed as it arrives. tesseract runs with OMP_THREAD_LIMIT=1 in both cases: its
// worker threads spin while waiting, which on a loaded machine swamps what is measured here.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fsutil.hpp"
#include "short_mode.hpp"
#include "socket_path.hpp"
#include "support/answer_server.hpp"
#include "support/dbus_bus.hpp"
#include "support/logged_process.hpp"
#include "unique_fd.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since_epoch(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Stands in for quillwing-popup beside the daemon: its input goes through `cat` into a FIFO,
// whose lines a thread of the benchmark timestamps on arrival.
class TimedPopup {
public:
    explicit TimedPopup(const fs::path& dir) : state_(std::make_shared<State>()) {
        fs::path fifo = dir / "popup-fifo";
        if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        qwtest::write_text(dir / "quillwing-popup", "#!/bin/sh\nexec /bin/cat > \"" + fifo.string() + "\"\n");
        fs::permissions(dir / "quillwing-popup", fs::perms::owner_all);
        std::thread([s = state_, fifo] {
            for (;;) {  // a popup started again opens the FIFO again
                qw::UniqueFd fd(::open(fifo.c_str(), O_RDONLY | O_CLOEXEC));
                if (!fd) return;
                std::string partial;
                char buf[65536];
                ssize_t n;
                while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) {
                    auto now = Clock::now();
                    partial.append(buf, static_cast<size_t>(n));
                    std::lock_guard l(s->m);
                    for (size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1))
                        s->lines.emplace_back(now, partial.substr(0, nl));
                    s->cv.notify_all();
                }
            }
        }).detach();
    }
    size_t count() const {
        std::lock_guard l(state_->m);
        return state_->lines.size();
    }
    // The n-th line (counted from 1), waiting for it.
    std::pair<Clock::time_point, std::string> line(size_t n) const {
        std::unique_lock l(state_->m);
        if (!state_->cv.wait_for(l, std::chrono::seconds(300), [&] { return state_->lines.size() >= n; }))
            throw std::runtime_error("no popup line " + std::to_string(n));
        return state_->lines[n - 1];
    }

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::pair<Clock::time_point, std::string>> lines;
    };
    std::shared_ptr<State> state_;
};

void send_action(const fs::path& socket, const std::string& word) {
    auto fd = qw::connect_own_socket(socket);
    if (!fd) throw std::runtime_error("daemon socket: " + fd.error().display());
    (void)qw::write_all(fd->get(), word + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

qw::RunOutput run_or_throw(std::vector<std::string> argv) {
    qw::SpawnOptions o;
    o.argv = std::move(argv);
    o.env_set = {{"OMP_THREAD_LIMIT", "1"}};
    auto r = qw::run_to_end(o, "", std::chrono::seconds(120));
    if (!r || !r->status.success()) throw std::runtime_error("failed: " + o.argv[0]);
    return std::move(r).value();
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage = "[ocr-runs [raise-runs]]";
    const int ocr_runs = qwbench::count_arg(argc, argv, 1, 20, 2, usage);
    const int raise_runs = qwbench::count_arg(argc, argv, 2, 50, 3, usage);

    qwtest::Sandbox sb;
    qwtest::TempDir bin;
    TimedPopup popup{bin.path};  // beside the daemon's copy
    qwtest::copy_daemon_programs(bin.path);
    fs::path image = bin.path / "image.png";
    run_or_throw({"/usr/bin/convert", "-size", "900x120", "xc:white", "-font",
                  "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "-pointsize", "48", "-fill", "black", "-annotate",
                  "+20+80", "Quillwing reads text", image.string()});
    // Stands in for KDE's spectacle: the picked area is always the drawn image.
    qwtest::write_text(bin.path / "spectacle", "#!/bin/sh\nexec /bin/cp \"" + image.string() + "\" \"$5\"\n");
    fs::permissions(bin.path / "spectacle", fs::perms::owner_all);

    qwtest::AnswerServer server{R"({"translatedText":"译文"})"};
    qwtest::write_text(sb.config_file(), "[[providers]]\nname = \"local\"\nkind = \"libre\"\nendpoint = \"" +
                                             server.base_url() + "\"\nenabled = true\n");
    qwtest::PrivateBus bus;
    qwtest::KwinStandIn kwin(bus, {{"id", 1}});

    auto env = sb.env;
    env.emplace_back("PATH", bin.path.string() + ":/usr/bin:/bin");
    env.emplace_back("XDG_CURRENT_DESKTOP", "KDE");
    env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.address());
    env.emplace_back("OMP_THREAD_LIMIT", "1");
    qwtest::LoggedProcess daemon({(bin.path / "quillwing").string()}, env);
    if (!daemon.wait_for_log("IPC socket 已就绪")) throw std::runtime_error("daemon did not start: " + daemon.log());

    // Popup raise: one status show per sample; the k-th raise of the process is raise-k.
    std::vector<double> raise_ms;
    for (int i = 0; i < raise_runs; ++i) {
        size_t n = popup.count();
        send_action(sb.socket(), "translate: ");
        double shown = ms_since_epoch(popup.line(n + 1).first);
        std::string plugin = "raise-" + std::to_string(i);
        qw::Json unload = kwin.wait_for(
            [&](const qw::Json& r) { return r.value("member", "") == "unloadScript" && r.value("plugin", "") == plugin; },
            std::chrono::seconds(30));
        if (unload.is_null()) throw std::runtime_error("no unloadScript for " + plugin + ": " + kwin.dump());
        raise_ms.push_back(unload["t"].get<double>() - shown);
    }

    // Recognition: the popup is shown, so the action's hide reaches it.
    std::vector<double> flow_ms, recognised_ms, alone_ms;
    for (int i = 0; i < ocr_runs; ++i) {
        size_t n = popup.count();
        send_action(sb.socket(), "ocr");
        auto hide = popup.line(n + 1).first;
        auto translating = popup.line(n + 3).first;  // after the recognising show
        auto result = popup.line(n + 4).first;
        flow_ms.push_back(std::chrono::duration<double, std::milli>(result - hide).count());
        recognised_ms.push_back(std::chrono::duration<double, std::milli>(translating - hide).count());

        auto start = Clock::now();
        run_or_throw({"tesseract", image.string(), "stdout", "-l", "chi_sim+eng"});
        alone_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::string last = popup.line(popup.count()).second;
    if (last.find("\"译文\"") == std::string::npos) throw std::runtime_error("unexpected last line: " + last);

    double flow = median(flow_ms), alone = median(alone_ms);
    std::printf("popup raise, show line -> unloadScript: median %.1f ms over %d (min %.1f, max %.1f)\n",
                median(raise_ms), raise_runs, *std::min_element(raise_ms.begin(), raise_ms.end()),
                *std::max_element(raise_ms.begin(), raise_ms.end()));
    std::printf("ocr action, hide -> result show: median %.1f ms over %d\n", flow, ocr_runs);
    std::printf("ocr action, hide -> translating show (recognition done): median %.1f ms\n", median(recognised_ms));
    std::printf("tesseract alone: median %.1f ms over %d\n", alone, ocr_runs);
    std::printf("ratio (action - 120 ms) / tesseract alone: %.3f\n", (flow - 120.0) / alone);
    std::printf("ratio up to the translation (hide -> translating - 120 ms) / tesseract alone: %.3f\n",
                (median(recognised_ms) - 120.0) / alone);
    return 0;
}
