// A real headless sway for the tests: started as the user nobody in a runtime directory of
// its own, reached through the absolute path of its socket; and a selection owner that
// offers exact MIME type sets through data-control (the qw-wl-offer helper).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "process.hpp"

namespace qwtest {

namespace fs = std::filesystem;

class Sway {
public:
    Sway();  // throws when sway does not come up
    ~Sway();
    Sway(const Sway&) = delete;
    Sway& operator=(const Sway&) = delete;

    const fs::path& socket() const { return socket_; }
    // WAYLAND_DISPLAY for clients (the programs the test starts).
    std::vector<std::pair<std::string, std::string>> env() const { return {{"WAYLAND_DISPLAY", socket_.string()}}; }
    // Points this test process at the compositor.
    void apply_to_process() const;
    // Runs a client to its end with WAYLAND_DISPLAY set (wl-copy, wl-paste); output discarded
    // so that wl-copy's background server cannot hold the test's pipes. Returns the exit code.
    int run_client(std::vector<std::string> argv) const;
    // The window tree as `swaymsg -t get_tree` prints it (JSON), empty when it cannot be read.
    std::string tree() const;

private:
    fs::path dir_;
    fs::path socket_;
    qw::Child process_;
};

// Owns a selection with exactly `types` until destroyed or replaced.
class SelectionOwner {
public:
    struct Options {
        bool primary = true;
        std::vector<std::string> types;
        std::string data;
        bool hang = false;  // keep every request's pipe open without writing
    };
    SelectionOwner(const Sway& sway, Options options);  // returns once the compositor has it
    ~SelectionOwner();
    SelectionOwner(const SelectionOwner&) = delete;
    SelectionOwner& operator=(const SelectionOwner&) = delete;
    // The types the readers asked for, in order.
    std::vector<std::string> requests() const;

private:
    fs::path log_;
    qw::Child child_;
};

}  // namespace qwtest
