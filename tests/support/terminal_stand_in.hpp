// Stand-ins for terminal emulators and for quillwing-tui: shell scripts that record their
// argument list, QUILLWING_TUI_RESIDENT and where their standard streams point. An emulator
// stand-in exits at once, or, once run_tui() is on, runs the terminal UI command it was given
// (everything from the argument ending in "quillwing-tui") as its child and waits for it. The
// terminal UI stand-in writes and removes the resident pid file as the real one does and runs
// until stop().
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qwtest {

namespace fs = std::filesystem;

struct StartRecord {
    pid_t pid = 0;
    std::string program;             // argv[0] as the script saw it
    std::vector<std::string> args;   // argv[1..]
    std::string resident;            // the variable's value, "<unset>" when absent
    std::string stdin_target, stdout_target, stderr_target;
};

class StandInTerminals {
public:
    explicit StandInTerminals(fs::path dir);  // dir/bin holds the programs
    ~StandInTerminals();                      // stops and ends every stand-in still running
    StandInTerminals(const StandInTerminals&) = delete;
    StandInTerminals& operator=(const StandInTerminals&) = delete;

    const fs::path& bin() const { return bin_; }
    // Writes the emulator stand-in as bin/<name> (or at `path`) and returns its path.
    fs::path install(const std::string& name);
    fs::path install_at(const fs::path& path);
    // Writes the terminal UI stand-in as bin/quillwing-tui.
    fs::path install_tui();

    void run_tui(bool on = true) const;
    void write_pid_file(bool on) const;  // off: a resident terminal UI that never writes it
    // Ends every terminal UI stand-in (and with it the emulators waiting for them).
    void stop() const;
    void resume() const;  // lets the next terminal UI stand-in run again
    // The recorded stand-ins that still run (zombies count: their handle was not waited for).
    std::vector<pid_t> running() const;
    // stop(), then waits until every terminal UI stand-in has ended.
    bool stop_and_wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    std::vector<StartRecord> terminals() const;
    std::vector<StartRecord> tuis() const;
    // Waits until at least n records of that kind exist.
    bool wait_terminals(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
    bool wait_tuis(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(15)) const;

private:
    std::vector<StartRecord> read(const char* prefix) const;
    fs::path dir_, bin_, records_;
};

// Whether the process is gone or reaped: no zombie left.
bool process_gone(pid_t pid);

}  // namespace qwtest
