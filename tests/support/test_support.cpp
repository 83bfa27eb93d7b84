/*
 * Gives each test a mkdtemp directory under the system temp path, removed recursively with errors
 * ignored. Sandbox builds home, config and run inside it, plus the environment naming them.
 * run_program runs a built binary with that environment to its end and throws when run_to_end
 * returns an error.
 */
#include "support/test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace qwtest {

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qwtest.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
}

fs::path bin_path(const std::string& name) { return fs::path(QW_BIN_DIR) / name; }
fs::path source_path(const std::string& rel) { return fs::path(QW_SOURCE_DIR) / rel; }

void copy_daemon_programs(const fs::path& dir) {
    // With default options copy_file fails when the target exists, so a second call into the same
    // directory throws.
    for (const char* name : {"quillwing", "quillwing-daemon"}) fs::copy_file(bin_path(name), dir / name);
}

Sandbox::Sandbox() {
    home = dir.path / "home";
    config_home = dir.path / "config";
    runtime_dir = dir.path / "run";
    for (const auto& d : {home, config_home, runtime_dir}) fs::create_directories(d);
    // Replaces the mode with 0700, owner only, as a runtime directory needs.
    fs::permissions(runtime_dir, fs::perms::owner_all);
    env = {{"HOME", home.string()},
           {"XDG_CONFIG_HOME", config_home.string()},
           {"XDG_RUNTIME_DIR", runtime_dir.string()},
           {"NO_COLOR", "1"},
           {"LANGUAGE", "en"},
           {"LC_ALL", "C.UTF-8"}};
}

void Sandbox::apply_to_process() const {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
}

qw::RunOutput run_program(const std::string& program, const std::vector<std::string>& args, const Sandbox& sb,
                          std::chrono::milliseconds limit, std::string_view input) {
    qw::SpawnOptions o;
    o.argv.push_back(bin_path(program).string());
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env_set = sb.env;
    // Unset so the programs reach no display, session bus or log setting from the test's own
    // environment.
    o.env_unset = {"QUILLWING_LOG", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY"};
    auto r = qw::run_to_end(o, input, limit);
    if (!r) throw std::runtime_error("cannot run " + program + ": " + r.error().display());
    return std::move(r).value();
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const fs::path& p, std::string_view text) {
    // Creates missing parent directories; an existing file is truncated.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace qwtest
