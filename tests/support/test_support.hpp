// Shared test fixtures: private temporary directories, an environment for running the real
// binaries, and small socket helpers.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "process.hpp"

namespace qwtest {

namespace fs = std::filesystem;

struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    fs::path path;
};

fs::path bin_path(const std::string& name);  // a built program
fs::path source_path(const std::string& rel);
// Copies the command line `quillwing` and the daemon's program it becomes into `dir`, so that
// the daemon finds what a test puts beside it (a stand-in popup).
void copy_daemon_programs(const fs::path& dir);

// A private HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR for one test, and the environment that
// points the programs at them (logs without colours).
struct Sandbox {
    Sandbox();
    TempDir dir;
    fs::path home, config_home, runtime_dir;
    fs::path config_file() const { return config_home / "quillwing" / "config.toml"; }
    fs::path socket() const { return runtime_dir / "quillwing.sock"; }
    std::vector<std::pair<std::string, std::string>> env;
    // Sets these variables in this test process too (for in-process calls).
    void apply_to_process() const;
};

qw::RunOutput run_program(const std::string& program, const std::vector<std::string>& args, const Sandbox& sb,
                          std::chrono::milliseconds limit = std::chrono::seconds(20), std::string_view input = {});

std::string read_text(const fs::path& p);
void write_text(const fs::path& p, std::string_view text);

}  // namespace qwtest
