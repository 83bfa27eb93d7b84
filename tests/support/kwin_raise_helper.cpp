// qw-kwin-raise: runs the process-wide KWin raises in a fresh process, as the daemon and the
// terminal launcher call them, logging to standard output, then idles until it is killed.
// Arguments, in order: "main" (the popup raise, awaited) or "tui" / "tui:PID" (the terminal
// UI's raise, started detached).
#include <charconv>
#include <cstdio>
#include <string>
#include <thread>

#include "kwin.hpp"
#include "log.hpp"
#include "runtime.hpp"

int main(int argc, char** argv) {
    qw::log::init(stdout);
    qw::Runtime rt(2);
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "main") {
            asio::co_spawn(rt.executor(), qw::kwin_raise_main_window(), asio::use_future).get();
        } else if (arg.starts_with("tui")) {
            std::optional<std::uint32_t> pid;
            if (arg.size() > 4) {
                std::uint32_t v = 0;
                std::from_chars(arg.data() + 4, arg.data() + arg.size(), v);
                pid = v;
            }
            qw::spawn_kwin_raise_tui(rt.executor(), pid);
        }
        qw::log::flush();
    }
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        qw::log::flush();
    }
}
