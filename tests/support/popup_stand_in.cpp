/*
 * Writes a shell script that stands in for the popup program and lets tests watch and steer it
 * through files in one directory. Each run of the script appends its pid to popup-pids and each
 * line of its input to popup-input, which lines, pids and the wait functions read back. A marker
 * file written beforehand makes the script, after recording the next line, either exit or close
 * its input, create popup-deafened and linger about sixty seconds. The destructor kills recorded
 * pids still running this script.
 */
#include "support/popup_stand_in.hpp"

#include <csignal>
#include <fstream>
#include <thread>

#include "support/test_support.hpp"

namespace qwtest {

StandInPopup::StandInPopup(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    write_text(program(),
               "#!/bin/sh\n"
               "PATH=/usr/bin:/bin\n"
               "dir=${0%/*}\n"
               "echo $$ >> \"$dir/popup-pids\"\n"
               "while IFS= read -r line; do\n"
               "  printf '%s\\n' \"$line\" >> \"$dir/popup-input\"\n"
               "  if [ -e \"$dir/popup-exit\" ]; then rm -f \"$dir/popup-exit\"; exit 0; fi\n"
               "  if [ -e \"$dir/popup-deaf\" ]; then rm -f \"$dir/popup-deaf\"; exec 0<&-; : > \"$dir/popup-deafened\"; i=0; while [ $i -lt 60 ]; do sleep 1; i=$((i+1)); done; exit 0; fi\n"
               "done\n");
    // Made executable so it can be started by its path.
    fs::permissions(program(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
}

StandInPopup::~StandInPopup() {
    // Only pids that still run this very script: a pid of an ended stand-in may be reused.
    for (pid_t pid : pids())
        if (read_text("/proc/" + std::to_string(pid) + "/cmdline").find(program().string()) != std::string::npos)
            ::kill(pid, SIGKILL);
}

std::vector<std::string> StandInPopup::lines() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "popup-input", std::ios::binary);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<pid_t> StandInPopup::pids() const {
    std::vector<pid_t> out;
    std::ifstream in(dir_ / "popup-pids");
    for (pid_t pid; in >> pid;) out.push_back(pid);
    return out;
}

bool StandInPopup::wait_for_lines(size_t n, std::chrono::milliseconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (lines().size() < n) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The marker is removed once seen, so a later call waits for a new deafening.
bool StandInPopup::wait_deafened(std::chrono::milliseconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(dir_ / "popup-deafened")) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fs::remove(dir_ / "popup-deafened");
    return true;
}

// The script removes each marker on the next line it reads, so a marker applies to one line only,
// in whichever running instance reads first.
void StandInPopup::exit_after_next_line() const { write_text(dir_ / "popup-exit", ""); }
void StandInPopup::go_deaf_after_next_line() const { write_text(dir_ / "popup-deaf", ""); }

}  // namespace qwtest
