// quillwing-tui: the full-screen terminal UI, a client of the daemon's socket.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "log.hpp"
#include "tui/heap.hpp"
#include "tui/startup.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    qw::log::disable();  // the terminal UI writes no log, not even from the shared modules
    qw::tui::keep_large_blocks_apart();
    std::vector<std::string> args(argv + 1, argv + argc);
    qw::Status r = qw::tui::run_tui(qw::tui::parse_flags(args));
    if (!r) std::cerr << r.error().report() << std::flush;
    // Ended by a termination signal: the terminal is restored, now die by it.
    if (int sig = qw::tui::stop_signal()) {
        std::signal(sig, SIG_DFL);
        std::raise(sig);
    }
    return r ? 0 : 1;
}
