// Timed client for the popup on Xvfb: start to first frame on screen (median of 20 starts),
// resident memory while shown, click to request line at a stand-in daemon socket, and click to
// the real daemon's reply line (the stand-in socket then forwards each request to the daemon).
// Run a Release build: `build/release/bench/popup_bench [path/to/quillwing-popup]`.
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "process.hpp"
#include "short_mode.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Number of popup starts in the first loop, and also the number of clicks in each of the two click
// series below; short mode cuts it from 20 to 2.
const int RUNS = qwbench::short_mode() ? 2 : 20;  // starts, and clicks of each kind
// The pixel probed at (300, 100) shows this colour once the popup's card is drawn there. Seeing it
// counts as the first frame, and each start first waits for it to go away.
constexpr uint32_t CARD = 0x1d2025;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Odd sizes take the middle element and even sizes average the two middle ones, e.g. {3,1,4,2}
// sorts to 1,2,3,4 and gives (2+3)/2 = 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// std::exit does not run destructors of local objects, so children and the runtime directory are
// left as they stand.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "popup_bench: %s\n", what.c_str());
    std::exit(1);
}

class X {
public:
    // Opens one xcb connection to the given display and keeps the root window of the first screen,
    // which both queries below start from.
    explicit X(const std::string& display) {
        c_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(c_)) die("cannot connect to " + display);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    ~X() { xcb_disconnect(c_); }

    // The mapped top-level window named "Quillwing", or 0.
    xcb_window_t popup() {
        // Only direct children of the root are checked. Each one costs two round trips, one for
        // its map state and, if viewable, one for its WM_NAME of type STRING, read up to 64
        // four-byte units. The first match ends the scan.
        auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
        if (!tree) return 0;
        xcb_window_t found = 0;
        xcb_window_t* kids = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            auto* attrs = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, kids[i]), nullptr);
            bool viewable = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attrs);
            if (!viewable) continue;
            auto* name = xcb_get_property_reply(
                c_, xcb_get_property(c_, 0, kids[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 64), nullptr);
            if (name && std::string(static_cast<const char*>(xcb_get_property_value(name)),
                                    xcb_get_property_value_length(name)) == "Quillwing")
                found = kids[i];
            std::free(name);
        }
        std::free(tree);
        return found;
    }
    // The colour of one screen pixel, as 0xRRGGBB.
    uint32_t pixel(int x, int y) {
        // A 1×1 Z-pixmap read of the root with all planes. Up to 4 bytes are copied into v in host
        // order and the top byte is masked off. A failed reply returns 0, which never equals CARD.
        auto* img = xcb_get_image_reply(
            c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, x, y, 1, 1, ~0u), nullptr);
        if (!img) return 0;
        uint32_t v = 0;
        std::memcpy(&v, xcb_get_image_data(img), std::min<int>(4, xcb_get_image_data_length(img)));
        std::free(img);
        return v & 0xffffff;
    }

private:
    xcb_connection_t* c_;
    xcb_window_t root_;
};

// With -displayfd 1, Xvfb writes the display number it picked to its piped stdout. Bytes are read
// one at a time until a newline, each wait capped at 15 s, so "1\n" becomes ":1". -br gives a
// black root, so the probe pixel starts off CARD.
std::string start_xvfb(qw::Child& xvfb) {
    qw::SpawnOptions o;
    o.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-br"};
    o.pipe_stdout = true;
    o.null_stderr = true;
    auto c = qw::spawn(o);
    if (!c) die("cannot start Xvfb");
    xvfb = std::move(c).value();
    std::string number;
    char ch;
    pollfd pfd{xvfb.stdout_fd().get(), POLLIN, 0};
    while (::poll(&pfd, 1, 15000) > 0 && ::read(pfd.fd, &ch, 1) == 1 && ch != '\n') number.push_back(ch);
    if (number.empty()) die("Xvfb reported no display");
    return ":" + number;
}

// /proc/<pid>/status holds a line like "VmRSS:   51234 kB". std::stol skips the blanks after the
// prefix and stops at the space, giving 51234. -1 means the line was absent.
long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string popup = argc > 1 ? argv[1] : QW_BIN_DIR "/quillwing-popup";
    qw::Child xvfb;
    std::string display = start_xvfb(xvfb);
    X x(display);
    fs::path runtime = fs::temp_directory_path() / ("popup_bench." + std::to_string(::getpid()));
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);

    qw::SpawnOptions o;
    o.argv = {popup};
    o.pipe_stdin = true;
    o.null_stderr = true;
    o.env_set = {{"DISPLAY", display}, {"QT_QPA_PLATFORM", "xcb"}, {"XDG_RUNTIME_DIR", runtime.string()},
                 {"LIBGL_ALWAYS_SOFTWARE", "1"}};
    // The parent's Qt Quick backend choice is passed through only when set.
    if (const char* b = std::getenv("QT_QUICK_BACKEND")) o.env_set.emplace_back("QT_QUICK_BACKEND", b);
    o.env_unset = {"WAYLAND_DISPLAY", "QUILLWING_LOG"};
    // popup_height 236 here is the window height the Copy coordinates further down are worked out
    // from.
    const std::string show =
        R"({"fields":{"busy":false,"error":false,"favorited":false,"popup_height":236.0,"result_text":"你好，世界",)"
        R"("source_lang_name":"English","source_text":"Hello, world","target_lang_name":"简体中文"},"kind":"show"})"
        "\n";

    std::vector<double> mapped, painted;
    std::vector<long> rss;
    for (int i = 0; i < RUNS; ++i) {
        while (x.pixel(300, 100) == CARD) std::this_thread::sleep_for(1ms);
        // t0 is taken before spawning, so both times include process start.
        auto t0 = Clock::now();
        auto child = qw::spawn(o);
        if (!child) die("cannot start " + popup);
        if (::write(child->stdin_fd().get(), show.data(), show.size()) != static_cast<ssize_t>(show.size()))
            die("cannot feed the popup");
        Clock::time_point t_map{}, t_paint{};
        while (Clock::now() - t0 < 20s) {
            if (t_map == Clock::time_point{} && x.popup()) t_map = Clock::now();
            // Paint is only accepted after the window was seen mapped, so the probe colour alone
            // never ends a sample.
            if (t_map != Clock::time_point{} && x.pixel(300, 100) == CARD) {
                t_paint = Clock::now();
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        if (t_paint == Clock::time_point{}) die("no frame within 20 s");
        mapped.push_back(ms(t_map - t0));
        painted.push_back(ms(t_paint - t0));
        // RSS is sampled 300 ms after the first frame, while the popup is still shown.
        std::this_thread::sleep_for(300ms);
        rss.push_back(rss_kib(child->pid()));
        // Closing stdin is the only stop signal here. wait() returns only if the popup exits at
        // end of input.
        child->stdin_fd().reset();
        child->wait();
    }
    // After sorting, rss[size/2] is the upper middle for even counts (not averaged like median()),
    // and back() is the maximum.
    std::sort(rss.begin(), rss.end());
    std::printf("start to window mapped:   median %.1f ms (min %.1f, max %.1f)\n", median(mapped),
                *std::min_element(mapped.begin(), mapped.end()), *std::max_element(mapped.begin(), mapped.end()));
    std::printf("start to first frame:     median %.1f ms (min %.1f, max %.1f)\n", median(painted),
                *std::min_element(painted.begin(), painted.end()), *std::max_element(painted.begin(), painted.end()));
    std::printf("RSS while shown:          median %.1f MiB (max %.1f)\n", rss[rss.size() / 2] / 1024.0,
                rss.back() / 1024.0);

    // Click to request line: one popup, a stand-in daemon socket, clicks on Copy.
    fs::path sock = runtime / "quillwing.sock";
    int srv = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    if (::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(srv, 64) != 0)
        die("cannot listen on the stand-in socket");
    std::mutex m;
    std::vector<Clock::time_point> arrivals, replies;
    // Read by the server thread once per connection. It stays false for the first click series, so
    // requests are only timed on arrival.
    std::atomic<bool> forward{false};
    fs::path daemon_runtime = runtime / "daemon";
    fs::path daemon_sock = daemon_runtime / "quillwing.sock";
    // Serves one connection at a time. It reads one line byte by byte and stamps the arrival after
    // the newline or EOF. With forward set, it relays the line to the daemon and stamps a reply
    // once the daemon's line has been read. If the connect or write fails, no reply is stamped and
    // the click loop dies after 10 s.
    std::thread server([&] {
        for (;;) {
            int c = ::accept4(srv, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string line;
            char ch;
            while (::read(c, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
            {
                std::lock_guard l(m);
                arrivals.push_back(Clock::now());
            }
            if (forward) {
                // On to the real daemon; the time is taken when its reply line has come back.
                int d = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un da{};
                da.sun_family = AF_UNIX;
                std::strncpy(da.sun_path, daemon_sock.c_str(), sizeof da.sun_path - 1);
                line.push_back('\n');
                if (::connect(d, reinterpret_cast<sockaddr*>(&da), sizeof da) == 0 &&
                    ::write(d, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
                    while (::read(d, &ch, 1) == 1 && ch != '\n') {
                    }
                    std::lock_guard l(m);
                    replies.push_back(Clock::now());
                }
                ::close(d);
            }
            ::close(c);  // closing at once lets the reporting thread end
        }
    });
    // A second popup, kept open through both click series.
    auto child = qw::spawn(o);
    if (!child) die("cannot start " + popup);
    if (::write(child->stdin_fd().get(), show.data(), show.size()) != static_cast<ssize_t>(show.size()))
        die("cannot feed the popup");
    while (x.pixel(300, 100) != CARD) std::this_thread::sleep_for(5ms);
    xcb_window_t win = x.popup();
    // Extra settling time after the first painted frame before any pointer input.
    std::this_thread::sleep_for(500ms);
    auto run_xdotool = [&](std::vector<std::string> args) {
        qw::SpawnOptions xo;
        xo.argv = std::move(args);
        xo.env_set = {{"DISPLAY", display}};
        xo.null_stdout = true;
        auto r = qw::run_to_end(xo, "", 10s);
        if (!r) die("cannot run xdotool");
    };
    // Copy's centre in a window of height 236 (card 4 px in, footer buttons at its top).
    run_xdotool({"xdotool", "mousemove", "--window", std::to_string(win), "74", std::to_string(236 - 62 + 14)});
    // Clicks RUNS times; the times from each click to the next entry of `seen`.
    auto clicks = [&](std::vector<Clock::time_point>& seen, std::vector<double>& tool) {
        std::vector<double> out;
        for (int i = 0; i < RUNS; ++i) {
            size_t before;
            {
                std::lock_guard l(m);
                before = seen.size();
            }
            auto t0 = Clock::now();
            run_xdotool({"xdotool", "click", "1"});
            auto t_tool = Clock::now();
            for (;;) {
                {
                    std::lock_guard l(m);
                    if (seen.size() > before) {
                        out.push_back(ms(seen.back() - t0));
                        break;
                    }
                }
                if (Clock::now() - t0 > 10s) die("no line within 10 s");
                std::this_thread::sleep_for(200us);
            }
            tool.push_back(ms(t_tool - t0));
            std::this_thread::sleep_for(50ms);
        }
        return out;
    };
    std::vector<double> tool;
    std::vector<double> click = clicks(arrivals, tool);
    std::printf("click to request line:    median %.1f ms (the xdotool run itself: median %.1f ms)\n",
                median(click), median(tool));

    // The real daemon, in directories of its own, without a desktop: its view is empty, so a
    // copy answers at once with a status for a popup it does not run.
    fs::create_directories(daemon_runtime);
    fs::permissions(daemon_runtime, fs::perms::owner_all);
    qw::SpawnOptions d;
    d.argv = {QW_BIN_DIR "/quillwing"};
    d.null_stdout = true;
    d.null_stderr = true;
    // HOME and config are pointed into the bench's runtime tree, so the daemon does not read the
    // user's own settings.
    d.env_set = {{"XDG_RUNTIME_DIR", daemon_runtime.string()}, {"HOME", (runtime / "home").string()},
                 {"XDG_CONFIG_HOME", (runtime / "home" / ".config").string()}};
    d.env_unset = {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "QUILLWING_LOG"};
    auto daemon = qw::spawn(d);
    if (!daemon) die("cannot start the daemon");
    // Polls every 10 ms for the daemon's socket file, giving up after 20 s.
    for (auto t0 = Clock::now(); !fs::exists(daemon_sock); std::this_thread::sleep_for(10ms))
        if (Clock::now() - t0 > 20s) die("the daemon's socket did not appear");
    // Set only once the socket exists, so no forwarded connect races the daemon's bind.
    forward = true;
    // Cleared so the second median covers only the forwarded series.
    tool.clear();
    std::vector<double> reply = clicks(replies, tool);
    std::printf("click to daemon's reply:  median %.1f ms (the xdotool run itself: median %.1f ms)\n",
                median(reply), median(tool));
    // Order matters: the popup's stdin is closed before the server is shut down, so the popup
    // cannot block on a listener that is gone.
    daemon->kill(SIGTERM);
    daemon->wait();
    child->stdin_fd().reset();
    child->wait();
    ::shutdown(srv, SHUT_RDWR);
    // The shutdown just before makes the blocked accept4 fail, so the server thread returns and
    // join can complete.
    server.join();
    ::close(srv);
    // Removed only after the server thread has ended, since both sockets live under this
    // directory.
    fs::remove_all(runtime);
    xvfb.kill(SIGTERM);
    xvfb.wait();
    return 0;
}
