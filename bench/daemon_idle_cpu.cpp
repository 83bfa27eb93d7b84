// Timed client: the CPU time an idle daemon uses once its shortcuts are bound and its
// selection watch follows a headless sway, so that it only listens (a private bus with the
// stand-in portal, the real daemon binary). Prints the clock ticks (user + system) spent over
// the measured time, 60 s unless an argument says otherwise (2 s in short mode).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "short_mode.hpp"
#include "support/dbus_bus.hpp"
#include "support/sway.hpp"

namespace {

long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// Whether one of the process's threads has the given name.
bool has_thread(pid_t pid, const std::string& name) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        if (comm == name) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = qwbench::count_arg(argc, argv, 1, 60, 2, "[seconds]");
    qwtest::PrivateBus bus;
    qwtest::PortalStandIn portal(bus, {{"bind", {{"shortcuts", qw::Json::array({qw::Json::array({"translate-selection", "Ctrl+Alt+E"})})}}}});
    qwtest::Sway sway;
    qwtest::Sandbox sb;
    qw::SpawnOptions o;
    o.argv = {qwtest::bin_path("quillwing").string()};
    o.env_set = sb.env;
    o.env_set.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.address());
    o.env_set.emplace_back("WAYLAND_DISPLAY", sway.socket().string());
    o.env_unset = {"QUILLWING_LOG", "DISPLAY"};
    o.null_stdout = true;
    o.null_stderr = true;
    auto daemon = qw::spawn(o);
    if (!daemon) {
        std::fprintf(stderr, "cannot start the daemon: %s\n", daemon.error().display().c_str());
        return 1;
    }
    if (!portal.wait_activated_subscription()) {
        std::fprintf(stderr, "the daemon did not bind its shortcuts\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!has_thread(daemon->pid(), "selection-watch") || !has_thread(daemon->pid(), "selection-gate")) {
        std::fprintf(stderr, "the daemon's selection watch is not running\n");
        return 1;
    }
    long before = cpu_ticks(daemon->pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    long after = cpu_ticks(daemon->pid());
    bool watching = has_thread(daemon->pid(), "selection-watch");
    std::printf("idle daemon with bound shortcuts and the selection watch%s: %ld clock ticks (of %ld per second) in %d s after start-up\n",
                watching ? "" : " (ended meanwhile)", after - before, ::sysconf(_SC_CLK_TCK), seconds);
    return 0;
}
