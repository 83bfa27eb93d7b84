// A stand-in for quillwing-popup: a shell script that appends every line of its standard
// input to a file beside itself and records its pid; on demand it exits after the next line,
// or closes its input after the next line and lingers (so that the writer's next line fails).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qwtest {

namespace fs = std::filesystem;

class StandInPopup {
public:
    explicit StandInPopup(fs::path dir);  // writes dir/quillwing-popup
    ~StandInPopup();                      // ends every stand-in that is still running
    StandInPopup(const StandInPopup&) = delete;
    StandInPopup& operator=(const StandInPopup&) = delete;

    const fs::path& dir() const { return dir_; }
    fs::path program() const { return dir_ / "quillwing-popup"; }
    std::vector<std::string> lines() const;
    std::vector<pid_t> pids() const;
    // Waits until at least n lines have arrived; false at the limit.
    bool wait_for_lines(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    void exit_after_next_line() const;
    void go_deaf_after_next_line() const;
    // Waits until a stand-in told to go deaf has closed its input.
    bool wait_deafened(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    fs::path dir_;
};

}  // namespace qwtest
