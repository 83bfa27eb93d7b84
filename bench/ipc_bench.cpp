// Timed client of the daemon's socket. Starts the built daemon in a private directory and
// measures: ping round trip on one connection, connect + ping + close (the popup's pattern),
// pipelined throughput over 1, 8 and 64 connections, the daemon's memory, threads and
// descriptors before and after 10,000 connections, and its memory around a burst of 100,000
// requests.
//
// Usage: ipc_bench [path to quillwing] (short mode: a hundredth of each count)
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "process.hpp"
#include "short_mode.hpp"
#include "support/proc_usage.hpp"
#include "unique_fd.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The trailing newline ends each request, and replies are counted by their line ends in
// read_lines, so each answer is taken to be one line.
const std::string kPing = "{\"id\":1,\"cmd\":\"ping\"}\n";

// Copies at most sizeof sun_path - 1 bytes, so the zeroed last byte stays the terminator; if
// socket() itself fails, connect on -1 fails as well, so both cases give an empty handle.
qw::UniqueFd connect_to(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    qw::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a peer that has closed into an error return instead of a SIGPIPE that
        // would end the bench; short sends loop on the remainder, EINTR is retried, and 0 or any
        // other error gives false.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Reads until `lines` line ends have arrived; false at the end of the stream.
bool read_lines(int fd, size_t lines) {
    char buf[65536];
    while (lines > 0) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // Counts the newlines in each chunk, so replies may arrive split or merged: with 32
        // awaited, chunks holding 20 and then 12 line ends take the count 32 → 12 → 0.
        lines -= static_cast<size_t>(std::count(buf, buf + n, '\n'));
    }
    return true;
}

struct Percentiles {
    double p50, p99, mean;
};

// Takes nearest-rank indices on the sorted copy: 20,000 samples give p50 at index 10,000 and p99
// at index 19,800; no samples give all zeros.
Percentiles summarize(std::vector<double> us) {
    if (us.empty()) return {0, 0, 0};
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double v : us) sum += v;
    return {us[us.size() / 2], us[us.size() * 99 / 100], sum / static_cast<double>(us.size())};
}

using Usage = qwtest::ProcUsage;
Usage usage_of(pid_t pid) { return qwtest::proc_usage(pid); }

// Requests per second; 0 when a connection failed.
double pipelined_rps(const fs::path& socket, int connections, size_t per_connection, size_t window) {
    // Each thread opens its own connection, and all of them share one failure flag; the clock
    // starts before any connect, so connection set-up is part of the measured time.
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&] {
            qw::UniqueFd fd = connect_to(socket);
            if (!fd) {
                failed = true;
                return;
            }
            std::string batch;
            for (size_t i = 0; i < window; ++i) batch += kPing;
            size_t sent = 0;
            // Keeps `window` requests in flight: a new batch once the previous one is answered.
            while (sent < per_connection) {
                // Sends a whole batch, then waits for all `window` replies before the next, so at
                // most `window` requests are ever in flight; with 8 connections, 32,000 each makes
                // 1,000 batches.
                if (!write_all(fd.get(), batch) || !read_lines(fd.get(), window)) {
                    failed = true;
                    return;
                }
                sent += window;
            }
        });
    }
    for (auto& t : threads) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The caller treats 0 as failure through its rps > 0 check.
    if (failed) return 0;
    return static_cast<double>(per_connection) * connections / seconds;
}

// Sends `per_connection` requests on each connection all at once (no window), then reads
// every reply: the burst that makes the daemon's heap grow the most.
bool burst(const fs::path& socket, int connections, size_t per_connection) {
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&] {
            qw::UniqueFd fd = connect_to(socket);
            std::string all;
            for (size_t i = 0; i < per_connection; ++i) all += kPing;
            // Writing on a separate thread lets replies be read while requests are still going
            // out, so neither side stalls on a full socket buffer when 12,500 pings are queued at
            // once.
            std::thread writer([&] { failed = failed || !write_all(fd.get(), all); });
            failed = failed || !read_lines(fd.get(), per_connection);
            writer.join();
        });
    }
    for (auto& t : threads) t.join();
    return !failed;
}

}  // namespace

int main(int argc, char** argv) {
    // QW_BIN_DIR is a build-time definition, used only when no path is given.
    fs::path daemon_path = argc > 1 ? fs::path(argv[1]) : fs::path(QW_BIN_DIR) / "quillwing";
    std::string tmpl = (fs::temp_directory_path() / "qwbench.XXXXXX").string();
    // mkdtemp replaces the X's in place, which is why a writable buffer is passed.
    if (!::mkdtemp(tmpl.data())) return 1;
    fs::path dir = tmpl;
    for (const char* d : {"home", "config", "run"}) fs::create_directories(dir / d);
    // The runtime directory is limited to its owner, as XDG runtime directories are; the daemon's
    // socket appears in it.
    fs::permissions(dir / "run", fs::perms::owner_all);
    fs::path socket = dir / "run" / "quillwing.sock";
    // Request counts; short mode only proves that every part still runs.
    const int div = qwbench::short_mode() ? 100 : 1;
    // In short mode each count is divided by 100, for example 50 warm-up pings, 200 round trips,
    // 2,560 pipelined requests and 125 per burst connection.
    const int warm_up = 5000 / div, round_trips = 20000 / div, opened = 5000 / div, pipelined = 256000 / div,
              connections_burst = 10000 / div, burst_per_connection = 12500 / div;
    bool ok = true;
    auto check = [&](bool fine, const char* what) {
        if (!fine) std::fprintf(stderr, "failed: %s\n", what);
        ok = ok && fine;
    };

    qw::SpawnOptions o;
    o.argv = {daemon_path.string()};
    // Home, configuration and runtime all point into the scratch directory, and unsetting the
    // display and bus variables makes the daemon run without them.
    o.env_set = {{"HOME", (dir / "home").string()},
                 {"XDG_CONFIG_HOME", (dir / "config").string()},
                 {"XDG_RUNTIME_DIR", (dir / "run").string()},
                 {"NO_COLOR", "1"},
                 {"QUILLWING_LOG", "warn"}};
    o.env_unset = {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY"};
    o.null_stdout = true;
    auto child = qw::spawn(o);
    if (!child) {
        std::fprintf(stderr, "cannot start %s: %s\n", daemon_path.c_str(), child.error().display().c_str());
        return 1;
    }
    // Tries for up to 500 × 10 ms = 5 s; each probe's handle is closed again at once.
    for (int i = 0; i < 500 && !connect_to(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!connect_to(socket)) {
        std::fprintf(stderr, "the daemon's socket did not come up: %s\n", socket.c_str());
        child->kill(SIGTERM);
        child->wait();
        fs::remove_all(dir);
        return 1;
    }
    // One ping and its answer on a connection.
    auto ping = [](int fd) { return write_all(fd, kPing) && read_lines(fd, 1); };

    // Warm up the daemon's threads and allocator.
    {
        qw::UniqueFd fd = connect_to(socket);
        // Once a check fails, `ok` is false and the loop stops, and later sections are cut short
        // in the same way.
        for (int i = 0; i < warm_up && ok; ++i) check(ping(fd.get()), "warm-up ping");
    }

    {
        qw::UniqueFd fd = connect_to(socket);
        std::vector<double> us;
        for (int i = 0; i < round_trips && ok; ++i) {
            auto t0 = Clock::now();
            check(ping(fd.get()), "ping round trip");
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        auto p = summarize(us);
        std::printf("ping round trip, one connection (%d): p50 %.1f us, p99 %.1f us, mean %.1f us\n", round_trips, p.p50,
                    p.p99, p.mean);
    }
    {
        std::vector<double> us;
        for (int i = 0; i < opened && ok; ++i) {
            auto t0 = Clock::now();
            qw::UniqueFd fd = connect_to(socket);
            check(fd && ping(fd.get()), "connect + ping");
            // Closing before the clock is read puts the cost of the close into each sample.
            fd.reset();
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        auto p = summarize(us);
        std::printf("connect + ping + close (%d): p50 %.1f us, p99 %.1f us, mean %.1f us\n", opened, p.p50, p.p99, p.mean);
    }
    for (int connections : {1, 8, 64}) {
        // The same total is split across the connections: 256,000, 32,000 and 4,000 requests each.
        size_t per = static_cast<size_t>(pipelined) / static_cast<size_t>(connections);
        double rps = pipelined_rps(socket, connections, per, 32);
        check(rps > 0, "pipelined requests");
        std::printf("pipelined, %d connection(s), 32 in flight each: %.0f requests/s\n", connections, rps);
    }

    // Lets the daemon settle after the pipelined runs before its resources are read as the
    // baseline.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Usage before = usage_of(child->pid());
    for (int i = 0; i < connections_burst && ok; ++i) {
        // Each connection closes when its handle leaves scope at the end of the iteration, so the
        // after-figures show what the daemon still holds once the clients are gone.
        qw::UniqueFd fd = connect_to(socket);
        check(fd && ping(fd.get()), "one of many connections");
    }
    // Gives the daemon time to tear down the closed connections before it is measured again.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Usage after = usage_of(child->pid());
    std::printf("daemon before %d connections: RSS %ld KiB, %ld threads, %ld descriptors\n", connections_burst,
                before.rss_kib, before.threads, before.fds);
    std::printf("daemon after  %d connections: RSS %ld KiB, %ld threads, %ld descriptors\n", connections_burst,
                after.rss_kib, after.threads, after.fds);

    // Memory around a burst of 100,000 requests on 8 connections: right after it, and once
    // the daemon has had a moment to give memory back.
    {
        Usage start = usage_of(child->pid());
        // 8 connections × 12,500 requests give the 100,000 of the burst.
        bool all = burst(socket, 8, static_cast<size_t>(burst_per_connection));
        check(all, "burst");
        Usage right_after = usage_of(child->pid());
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        Usage later = usage_of(child->pid());
        std::printf("%d requests at once on 8 connections%s: RSS %ld KiB before, %ld KiB right after, %ld KiB 2 s later\n",
                    8 * burst_per_connection, all ? "" : " (a connection failed)", start.rss_kib, right_after.rss_kib,
                    later.rss_kib);
    }

    {
        qw::UniqueFd fd = connect_to(socket);
        // Waits for one reply so the quit has been read before waiting on the child, which then
        // has to exit by itself.
        check(fd && write_all(fd.get(), "{\"cmd\":\"quit\"}\n") && read_lines(fd.get(), 1), "quit");
    }
    // After any failure the daemon may not have seen the quit, so SIGTERM keeps the wait from
    // hanging.
    if (!ok) child->kill(SIGTERM);
    child->wait();
    fs::remove_all(dir);
    return ok ? 0 : 1;
}
