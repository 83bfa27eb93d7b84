#include "support/terminal_stand_in.hpp"

#include <algorithm>
#include <csignal>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_support.hpp"

namespace qwtest {

namespace {

// The record every stand-in writes first, renamed into place whole.
std::string record_part(const fs::path& records, const std::string& prefix) {
    // The stream targets are read before the braced group, whose standard output is the record
    // file. The record is written under a hidden name and then renamed: pid 4242 of an emulator
    // writes .term-4242, then term-4242. read() therefore sees only whole records. An empty
    // QUILLWING_TUI_RESIDENT is recorded as empty; only an unset one gives "<unset>".
    std::string dir = records.string();
    return "in=$(/usr/bin/readlink /proc/$$/fd/0); out=$(/usr/bin/readlink /proc/$$/fd/1); "
           "err=$(/usr/bin/readlink /proc/$$/fd/2)\n"
           "{\n"
           "  echo \"pid=$$\"\n"
           "  printf 'program=%s\\n' \"$0\"\n"
           "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
           "  printf 'resident=%s\\n' \"${QUILLWING_TUI_RESIDENT-<unset>}\"\n"
           "  printf 'stdin=%s\\nstdout=%s\\nstderr=%s\\n' \"$in\" \"$out\" \"$err\"\n"
           "} > '" + dir + "/." + prefix + "-'$$ && /usr/bin/mv '" + dir + "/." + prefix + "-'$$ '" + dir + "/" +
           prefix + "-'$$\n";
}

void make_executable(const fs::path& p) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
}

// The count is tested before the deadline, so a count already reached returns true even with a
// zero limit; otherwise it polls every 10 ms.
bool wait_count(const std::function<size_t()>& count, size_t n, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (count() < n) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

StandInTerminals::StandInTerminals(fs::path dir) : dir_(std::move(dir)), bin_(dir_ / "bin"), records_(dir_ / "records") {
    fs::create_directories(bin_);
    fs::create_directories(records_);
}

StandInTerminals::~StandInTerminals() {
    // Whatever still runs one of these scripts after a grace period is ended here.
    stop_and_wait(std::chrono::seconds(3));
    // Emulators are not waited for above, so they, and any terminal UI that outlived the grace
    // period, are killed here.
    for (pid_t pid : running()) ::kill(pid, SIGKILL);
}

std::vector<pid_t> StandInTerminals::running() const {
    std::vector<pid_t> out;
    for (const auto* kind : {"term", "tui"})
        for (const auto& r : read(kind))
            if (read_text("/proc/" + std::to_string(r.pid) + "/cmdline").find(dir_.string()) != std::string::npos)
                out.push_back(r.pid);
    return out;
}

bool StandInTerminals::stop_and_wait(std::chrono::milliseconds limit) const {
    stop();
    auto tuis_running = [this] {
        size_t n = 0;
        for (const auto& r : tuis())
            n += read_text("/proc/" + std::to_string(r.pid) + "/cmdline").find(dir_.string()) != std::string::npos;
        return n;
    };
    auto until = std::chrono::steady_clock::now() + limit;
    while (tuis_running() > 0) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

fs::path StandInTerminals::install(const std::string& name) { return install_at(bin_ / name); }

// After its record the script exits 0 unless run-tui exists. Otherwise it drops the arguments
// before the first one ending in quillwing-tui, so "-e /b/quillwing-tui --x" runs
// "/b/quillwing-tui --x" as its child.
fs::path StandInTerminals::install_at(const fs::path& path) {
    std::string dir = records_.string();
    write_text(path, "#!/bin/sh\n" + record_part(records_, "term") +
                         "[ -e '" + dir + "/run-tui' ] || exit 0\n"
                         "while [ $# -gt 0 ]; do case \"$1\" in *quillwing-tui) break;; esac; shift; done\n"
                         "\"$@\" &\n"
                         "wait $!\n");
    make_executable(path);
    return path;
}

// The pid file lives in XDG_RUNTIME_DIR, else TMPDIR, else /tmp. It is written when
// QUILLWING_TUI_RESIDENT is set, even to an empty value, and removed at the end only while it
// still holds this pid.
fs::path StandInTerminals::install_tui() {
    std::string dir = records_.string();
    fs::path path = bin_ / "quillwing-tui";
    write_text(path, "#!/bin/sh\n" + record_part(records_, "tui") +
                         "pidfile=\"${XDG_RUNTIME_DIR-${TMPDIR-/tmp}}/quillwing-tui.pid\"\n"
                         "if [ -n \"${QUILLWING_TUI_RESIDENT+x}\" ] && [ ! -e '" + dir + "/no-pid-file' ]; then\n"
                         "  echo $$ > \"$pidfile\"\n"
                         "fi\n"
                         // A late start, after the test removed its directory, ends too.
                         "while [ -d '" + dir + "' ] && [ ! -e '" + dir + "/stop' ]; do /usr/bin/sleep 0.1; done\n"
                         "if [ -n \"${QUILLWING_TUI_RESIDENT+x}\" ] && [ \"$(/usr/bin/cat \"$pidfile\" 2>/dev/null)\" = \"$$\" ]; then\n"
                         "  /usr/bin/rm -f \"$pidfile\"\n"
                         "fi\n");
    make_executable(path);
    return path;
}

void StandInTerminals::run_tui(bool on) const {
    if (on) write_text(records_ / "run-tui", "");
    else fs::remove(records_ / "run-tui");
}

// The flag's presence means off, so with no file the pid file is written.
void StandInTerminals::write_pid_file(bool on) const {
    if (on) fs::remove(records_ / "no-pid-file");
    else write_text(records_ / "no-pid-file", "");
}

void StandInTerminals::stop() const { write_text(records_ / "stop", ""); }

void StandInTerminals::resume() const { fs::remove(records_ / "stop"); }

// Names must start with prefix-, which skips hidden records. Each line splits at its first '=', so
// arg=a=b gives the argument a=b.
std::vector<StartRecord> StandInTerminals::read(const char* prefix) const {
    std::vector<std::pair<fs::file_time_type, StartRecord>> found;
    std::string want = std::string(prefix) + "-";
    for (const auto& e : fs::directory_iterator(records_)) {
        std::string name = e.path().filename().string();
        if (name.rfind(want, 0) != 0) continue;
        StartRecord r;
        std::istringstream in(read_text(e.path()));
        for (std::string line; std::getline(in, line);) {
            size_t eq = line.find('=');
            std::string key = line.substr(0, eq), value = line.substr(eq + 1);
            if (key == "pid") r.pid = std::stoi(value);
            else if (key == "program") r.program = value;
            else if (key == "arg") r.args.push_back(value);
            else if (key == "resident") r.resident = value;
            else if (key == "stdin") r.stdin_target = value;
            else if (key == "stdout") r.stdout_target = value;
            else if (key == "stderr") r.stderr_target = value;
        }
        found.emplace_back(e.last_write_time(), std::move(r));
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<StartRecord> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

std::vector<StartRecord> StandInTerminals::terminals() const { return read("term"); }
std::vector<StartRecord> StandInTerminals::tuis() const { return read("tui"); }

bool StandInTerminals::wait_terminals(size_t n, std::chrono::milliseconds limit) const {
    return wait_count([this] { return terminals().size(); }, n, limit);
}

bool StandInTerminals::wait_tuis(size_t n, std::chrono::milliseconds limit) const {
    return wait_count([this] { return tuis().size(); }, n, limit);
}

// /proc/<pid>/stat reads as empty once the pid no longer exists; a zombie's file is still there
// and not empty.
bool process_gone(pid_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty();
}

}  // namespace qwtest
