/*
 * Runs a headless sway as the tests' own compositor. A fresh /tmp directory serves as its runtime
 * directory and HOME, and under root sway is started as nobody through setpriv. The constructor
 * polls for the wayland-N socket and keeps its absolute path, which clients receive as
 * WAYLAND_DISPLAY; the destructor ends sway and deletes the directory. SelectionOwner starts
 * qw-wl-offer against that socket, blocks until it prints "ready", and later reads the requested
 * types back from the helper's log.
 */
#include "support/sway.hpp"

#include <cstdlib>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support/test_support.hpp"

namespace qwtest {

namespace {

// mkdtemp fills in the six X in place and creates the directory with mode 0700; when it fails
// nothing is created and this throws.
fs::path make_dir(const char* prefix) {
    std::string tmpl = (fs::path("/tmp") / (std::string(prefix) + ".XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

// Unix sockets named wayland-N (not the lock files) in the directory.
std::optional<fs::path> find_socket(const fs::path& dir) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        auto name = e.path().filename().string();
        if (name.starts_with("wayland-") && !name.ends_with(".lock") && e.is_socket(ec)) return e.path();
    }
    return std::nullopt;
}

// These are removed from the environment of both sway and swaymsg, so neither reaches the
// surrounding desktop's display, bus or compositor IPC socket.
const std::vector<std::string> kForeignSession = {"WAYLAND_DISPLAY", "WAYLAND_SOCKET", "DISPLAY",
                                                  "DBUS_SESSION_BUS_ADDRESS", "SWAYSOCK", "I3SOCK"};

}  // namespace

Sway::Sway() {
    // sway refuses to run as root; its runtime directory must belong to the user it runs as,
    // directly under /tmp so that this user can reach it.
    dir_ = make_dir("qw-sway");
    {
        std::ofstream(dir_ / "config") << "output HEADLESS-1 resolution 1280x720\nxwayland disable\n";
    }
    qw::SpawnOptions o;
    // Under root, argv starts with setpriv, so the sway words appended below become its command:
    // setpriv ... sway -c <dir>/config.
    if (::geteuid() == 0) {
        const passwd* pw = ::getpwnam("nobody");
        const group* gr = ::getgrnam("nogroup");
        if (!pw || !gr) throw std::runtime_error("no user nobody / group nogroup");
        for (const auto& p : {dir_, dir_ / "config"})
            if (::chown(p.c_str(), pw->pw_uid, gr->gr_gid) != 0) throw std::runtime_error("chown failed");
        o.argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    }
    ::chmod(dir_.c_str(), 0700);
    for (const char* a : {"sway", "-c"}) o.argv.emplace_back(a);
    o.argv.push_back((dir_ / "config").string());
    // HOME is the same directory, so sway touches nothing of the real home;
    // WLR_LIBINPUT_NO_DEVICES lets it start with no input devices.
    o.env_set = {{"XDG_RUNTIME_DIR", dir_.string()},
                 {"HOME", dir_.string()},
                 {"WLR_BACKENDS", "headless"},
                 {"WLR_LIBINPUT_NO_DEVICES", "1"}};
    o.env_unset = kForeignSession;
    o.null_stdout = true;
    o.null_stderr = true;
    auto child = qw::spawn(o);
    if (!child) throw std::runtime_error("cannot start sway: " + child.error().display());
    process_ = std::move(child).value();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
        if (auto s = find_socket(dir_)) {
            socket_ = *s;
            return;
        }
        // A result from try_wait means sway has already ended, so the constructor throws now
        // rather than after the full 15 s.
        if (process_.try_wait()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("sway did not come up");
}

Sway::~Sway() {
    if (process_.pid() > 0) {
        process_.kill(SIGTERM);
        process_.wait();
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

// libwayland uses an absolute WAYLAND_DISPLAY as the socket path itself, whatever this process's
// XDG_RUNTIME_DIR is.
void Sway::apply_to_process() const { ::setenv("WAYLAND_DISPLAY", socket_.c_str(), 1); }

int Sway::run_client(std::vector<std::string> argv) const {
    qw::SpawnOptions o;
    o.argv = std::move(argv);
    o.env_set = env();
    o.env_unset = {"WAYLAND_SOCKET"};
    o.null_stdout = true;
    o.null_stderr = true;
    auto child = qw::spawn(o);
    if (!child) throw std::runtime_error("cannot start " + o.argv[0] + ": " + child.error().display());
    return child->wait().code;
}

// Uses the first sway-ipc.* socket in the runtime directory; a failed or timed-out swaymsg gives
// the same empty string as a missing socket.
std::string Sway::tree() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_, ec)) {
        std::string name = e.path().filename().string();
        if (!name.starts_with("sway-ipc.") || !e.is_socket(ec)) continue;
        qw::SpawnOptions o;
        o.argv = {"swaymsg", "-s", e.path().string(), "-r", "-t", "get_tree"};
        o.env_unset = kForeignSession;
        auto r = qw::run_to_end(o, "", std::chrono::seconds(10));
        return r && r->status.success() ? r->out : std::string();
    }
    return {};
}

SelectionOwner::SelectionOwner(const Sway& sway, Options options) {
    // The pid and the counter keep apart the files of several owners in one test and of tests
    // running in parallel: the second owner in pid 1234 logs to qw-wl-offer.1234.1.log. Any stale
    // log is removed first.
    static int counter = 0;
    log_ = fs::temp_directory_path() /
           ("qw-wl-offer." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".log");
    std::error_code ec;
    fs::remove(log_, ec);
    qw::SpawnOptions o;
    o.argv = {bin_path("qw-wl-offer").string(), options.primary ? "--primary" : "--clipboard", "--log", log_.string()};
    for (const auto& t : options.types) {
        o.argv.push_back("--type");
        o.argv.push_back(t);
    }
    // qw-wl-offer.1234.1.log gives qw-wl-offer.1234.1.data, the same path the destructor derives
    // to remove it.
    fs::path data = log_;
    data.replace_extension(".data");
    write_text(data, options.data);
    o.argv.push_back("--data-file");
    o.argv.push_back(data.string());
    if (options.hang) o.argv.push_back("--hang");
    o.env_set = sway.env();
    o.env_unset = {"WAYLAND_SOCKET"};
    o.pipe_stdout = true;
    auto child = qw::spawn(o);
    if (!child) throw std::runtime_error("cannot start qw-wl-offer: " + child.error().display());
    child_ = std::move(child).value();
    std::string got;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Output is gathered across reads because "ready\n" may arrive split. A poll timeout or error
    // loops back to the deadline check, and end of file means the helper exited.
    while (got.find("ready\n") == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("qw-wl-offer did not take the selection");
        pollfd p{child_.stdout_fd().get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[64];
        ssize_t n = ::read(child_.stdout_fd().get(), buf, sizeof buf);
        if (n <= 0) throw std::runtime_error("qw-wl-offer ended before taking the selection");
        got.append(buf, static_cast<size_t>(n));
    }
}

SelectionOwner::~SelectionOwner() {
    std::error_code ec;
    fs::remove(log_, ec);
    fs::remove(fs::path(log_).replace_extension(".data"), ec);
}

// The helper appends one "send <type>" line per request, so "send text/plain" yields "text/plain";
// a missing log gives an empty list.
std::vector<std::string> SelectionOwner::requests() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("send ")) out.push_back(line.substr(5));
    return out;
}

}  // namespace qwtest
