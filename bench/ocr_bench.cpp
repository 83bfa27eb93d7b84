// Timed client of the real daemon (run it by hand: build/bench/ocr_bench [ocr-runs [raise-runs]]):
//  1. Recognition overhead: the whole `ocr` action with a stand-in for spectacle that writes an
//     image drawn here, from the popup's "hide" line to the result's "show" line, against the
//     same tesseract command run alone; the ratio of the medians after taking off the action's
//     fixed 120 ms pause (20 runs unless told otherwise).
//  2. Popup raise: from a "show" line reaching the popup to the stand-in KWin service receiving
//     unloadScript, median over 50 shows.
// The popup is a stand-in that appends its input lines to a file; arrival times are taken by
// polling that file every 0.5 ms. tesseract runs with OMP_THREAD_LIMIT=1 in both cases: its
// worker threads spin while waiting, which on a loaded machine swamps what is measured here.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fsutil.hpp"
#include "socket_path.hpp"
#include "support/answer_server.hpp"
#include "support/dbus_bus.hpp"
#include "support/logged_process.hpp"
#include "support/popup_stand_in.hpp"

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

// When the popup's n-th line (counted from 1) arrived.
Clock::time_point line_arrival(const qwtest::StandInPopup& popup, size_t n) {
    for (;;) {
        if (popup.lines().size() >= n) return Clock::now();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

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
    const int ocr_runs = argc > 1 ? std::atoi(argv[1]) : 20;
    const int raise_runs = argc > 2 ? std::atoi(argv[2]) : 50;

    qwtest::Sandbox sb;
    qwtest::TempDir bin;
    qwtest::StandInPopup popup{bin.path};  // beside the daemon's copy
    fs::copy_file(qwtest::bin_path("quillwing"), bin.path / "quillwing");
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
        size_t n = popup.lines().size();
        send_action(sb.socket(), "translate: ");
        double shown = ms_since_epoch(line_arrival(popup, n + 1));
        std::string plugin = "raise-" + std::to_string(i);
        qw::Json unload = kwin.wait_for(
            [&](const qw::Json& r) { return r.value("member", "") == "unloadScript" && r.value("plugin", "") == plugin; },
            std::chrono::seconds(30));
        if (unload.is_null()) throw std::runtime_error("no unloadScript for " + plugin + ": " + kwin.dump());
        raise_ms.push_back(unload["t"].get<double>() - shown);
    }

    // Recognition: the popup is shown, so the action's hide reaches it.
    std::vector<double> flow_ms, alone_ms;
    for (int i = 0; i < ocr_runs; ++i) {
        size_t n = popup.lines().size();
        send_action(sb.socket(), "ocr");
        auto hide = line_arrival(popup, n + 1);
        auto result = line_arrival(popup, n + 4);  // busy, translating, result
        flow_ms.push_back(std::chrono::duration<double, std::milli>(result - hide).count());

        auto start = Clock::now();
        run_or_throw({"tesseract", image.string(), "stdout", "-l", "chi_sim+eng"});
        alone_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::string last = popup.lines().back();
    if (last.find("\"译文\"") == std::string::npos) throw std::runtime_error("unexpected last line: " + last);

    double flow = median(flow_ms), alone = median(alone_ms);
    std::printf("popup raise, show line -> unloadScript: median %.1f ms over %d (min %.1f, max %.1f)\n",
                median(raise_ms), raise_runs, *std::min_element(raise_ms.begin(), raise_ms.end()),
                *std::max_element(raise_ms.begin(), raise_ms.end()));
    std::printf("ocr action, hide -> result show: median %.1f ms over %d\n", flow, ocr_runs);
    std::printf("tesseract alone: median %.1f ms over %d\n", alone, ocr_runs);
    std::printf("ratio (action - 120 ms) / tesseract alone: %.3f\n", (flow - 120.0) / alone);
    return 0;
}
