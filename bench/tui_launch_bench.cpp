// Timed client: `quillwing input` against a running daemon until the terminal UI's first frame
// reaches a real xterm on Xvfb (median of 10 runs): until xterm's log, given through TERMINAL's
// extra words, holds its first output. Only the whole is timed: a process's start time in
// /proc comes in 10 ms steps, rounded down, and is its fork's, not its program's, so it cannot
// split the whole into the emulator's part and the terminal UI's. The terminal UI is
// quillwing-tui beside the daemon when built, else a stand-in that draws one frame at once.
// Run by hand: build/bench/bench/tui_launch_bench [runs]
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "short_mode.hpp"
#include "support/logged_process.hpp"
#include "support/test_support.hpp"
#include "support/x11.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

double boot_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The process running `program` (its command line names it), or 0.
pid_t find_process(const std::string& program) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmd = qwtest::read_text(e.path() / "cmdline");
        if (cmd.find(program) != std::string::npos && cmd.find("bench") == std::string::npos) return std::stoi(name);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    int runs = qwbench::count_arg(argc, argv, 1, 10, 2, "[runs]");
    qwtest::XServer x;
    qwtest::Sandbox sb;
    qwtest::TempDir dir;
    fs::path bin = dir.path / "bin";
    fs::create_directories(bin);
    qwtest::copy_daemon_programs(bin);
    fs::path tui = bin / "quillwing-tui";
    bool real = fs::exists(qwtest::bin_path("quillwing-tui"));
    if (real) {
        fs::copy_file(qwtest::bin_path("quillwing-tui"), tui);
    } else {
        qwtest::write_text(tui, "#!/bin/sh\nprintf '\\033[?1049h\\033[2J\\033[HQuillwing TUI'\n"
                                "while :; do /usr/bin/sleep 1; done\n");
        fs::permissions(tui, fs::perms::owner_all);
    }
    qwtest::write_text(sb.config_file(), "target_lang = \"en\"\n");
    fs::path log = dir.path / "xterm.log";
    auto env = sb.env;
    env.emplace_back("PATH", "/usr/bin:/bin");
    env.emplace_back("DISPLAY", x.display());
    env.emplace_back("TERMINAL", "xterm -l -lf " + log.string());
    env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    qwtest::LoggedProcess daemon({(bin / "quillwing").string()}, env);
    if (!daemon.wait_for_log("IPC socket 已就绪", 20s)) {
        std::fprintf(stderr, "daemon did not come up:\n%s\n", daemon.log().c_str());
        return 1;
    }

    std::vector<double> total;
    for (int i = 0; i < runs; ++i) {
        fs::remove(log);
        double t0 = boot_ms();
        auto r = qwtest::run_program("quillwing", {"input"}, sb);
        if (r.status.code != 0) {
            std::fprintf(stderr, "quillwing input failed: %s\n", r.err.c_str());
            return 1;
        }
        pid_t pid = 0;
        if (!qwtest::eventually([&] { return (pid = find_process(tui.string())) != 0; }, 20s)) {
            std::fprintf(stderr, "no terminal UI started\n%s\n", daemon.log().c_str());
            return 1;
        }
        if (!qwtest::eventually([&] { return fs::exists(log) && fs::file_size(log) > 0; }, 20s)) {
            std::fprintf(stderr, "no frame reached xterm\n");
            return 1;
        }
        total.push_back(boot_ms() - t0);
        ::kill(pid, SIGTERM);
        qwtest::eventually([&] { return find_process(tui.string()) == 0; }, 10s);
        std::this_thread::sleep_for(300ms);
    }
    std::printf("terminal UI: %s\n", real ? "quillwing-tui" : "stand-in (draws one frame at once)");
    std::printf("runs: %d\n", runs);
    std::printf("quillwing input -> first frame in xterm: median %.1f ms\n", median(total));
    return 0;
}
