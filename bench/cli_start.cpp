// Timed client for the command line's start, side by side with an empty C++ program: runs of
// `quillwing -V`, and of an action word (`quillwing translate:…`) until a stand-in popup has
// read the daemon's busy "show" line, alternate with runs of the empty program, so that all see
// the same load on the machine.
// Usage: cli_start <quillwing> <empty-program> [runs]
// The program and the daemon's program are copied into a scratch directory beside a stand-in
// popup (the daemon starts the popup found beside its executable); the daemon runs with a
// private runtime and configuration directory, no Wayland display and no session bus.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "short_mode.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

pid_t start(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

bool run(const std::vector<std::string>& args) {
    pid_t pid = start(args);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The lines the stand-in popup passes on through a FIFO.
class PopupFeed {
public:
    explicit PopupFeed(const fs::path& fifo) {
        ::mkfifo(fifo.c_str(), 0600);
        fd_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~PopupFeed() { ::close(fd_); }
    // Reads up to the first line holding `marker`; false after `limit`.
    bool until(std::string_view marker, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto deadline = Clock::now() + limit;
        for (;;) {
            for (size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
                bool hit = std::string_view(buf_).substr(0, nl).find(marker) != std::string_view::npos;
                buf_.erase(0, nl + 1);
                if (hit) return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char b[65536];
            ssize_t n = ::read(fd_, b, sizeof b);
            if (n > 0) buf_.append(b, static_cast<size_t>(n));
            else if (n == 0) ::usleep(200);  // no writer yet
        }
    }

private:
    int fd_ = -1;
    std::string buf_;
};

struct Stats {
    double p50, p90, min;
};

Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)], v.front()};
}

void report(const char* what, const Stats& s, const Stats& base) {
    std::printf("%-44s p50=%7.3f ms  p90=%7.3f ms  min=%7.3f ms  p50 ratio to empty=%.2f\n", what, s.p50, s.p90,
                s.min, s.p50 / base.p50);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <quillwing> <empty-program> [runs]\n", argv[0]);
        return 2;
    }
    const fs::path program = fs::absolute(argv[1]);
    const std::string empty = fs::absolute(argv[2]).string();
    const int runs = qwbench::count_arg(argc, argv, 3, 300, 3, "<quillwing> <empty-program> [runs]");
    ::signal(SIGPIPE, SIG_IGN);

    char tmpl[] = "/tmp/qw-cli-start-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    const fs::path bin = dir / "bin", runtime = dir / "run", config = dir / "config";
    fs::create_directories(bin);
    fs::create_directories(config / "quillwing");
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    fs::copy_file(program, bin / "quillwing");
    // The daemon's program, where the build has one of its own.
    if (fs::exists(program.parent_path() / "quillwing-daemon"))
        fs::copy_file(program.parent_path() / "quillwing-daemon", bin / "quillwing-daemon");
    {
        std::ofstream popup(bin / "quillwing-popup");
        popup << "#!/bin/sh\nexec cat > \"${0%/*}/../popup-fifo\"\n";
    }
    fs::permissions(bin / "quillwing-popup", fs::perms::owner_all);
    {
        // A service that refuses at once, so that each translation ends quickly.
        std::ofstream cfg(config / "quillwing" / "config.toml");
        cfg << "[[providers]]\nname = \"local\"\nkind = \"libre\"\nendpoint = \"http://127.0.0.1:9\"\n";
    }
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("QUILLWING_LOG", "error", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    PopupFeed feed(dir / "popup-fifo");

    const std::string cli = (bin / "quillwing").string();
    int code = 1;
    pid_t daemon = start({cli});
    for (int i = 0; i < 500 && !fs::exists(runtime / "quillwing.sock"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (daemon > 0 && run({cli, "translate:warm up"}) && feed.until("\"busy\":true") && feed.until("\"busy\":false")) {
        std::vector<double> word, version, base;
        bool ok = true;
        for (int i = 0; i < runs && ok; ++i) {
            auto t0 = Clock::now();
            pid_t pid = start({cli, "translate:bench " + std::to_string(i)});
            ok = pid > 0 && feed.until("\"busy\":true");
            word.push_back(ms(Clock::now() - t0));
            int status;
            if (pid > 0) ::waitpid(pid, &status, 0);
            ok = ok && feed.until("\"busy\":false");

            t0 = Clock::now();
            ok = ok && run({empty});
            base.push_back(ms(Clock::now() - t0));

            t0 = Clock::now();
            ok = ok && run({cli, "-V"});
            version.push_back(ms(Clock::now() - t0));
        }
        if (ok) {
            Stats b = stats(base);
            report("empty C++ program", b, b);
            report("quillwing -V", stats(version), b);
            report("action word -> busy show read by the popup", stats(word), b);
            code = 0;
        } else {
            std::fprintf(stderr, "a run failed\n");
        }
    } else {
        std::fprintf(stderr, "the daemon did not start or the stand-in popup saw nothing\n");
    }
    run({cli, "quit"});
    if (daemon > 0) {
        int status;
        ::waitpid(daemon, &status, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return code;
}
