// Test helpers for the daemon's socket: the real daemon started in a sandbox, a raw socket
// client, stand-in programs on PATH, and a loopback HTTP server that answers late.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "process.hpp"
#include "support/test_support.hpp"
#include "unique_fd.hpp"

namespace qwtest {

using namespace std::chrono_literals;

// Returns an empty descriptor when the path leaves no room for the terminating NUL in sun_path or
// when connect fails, so callers check with connected(). The socket is close-on-exec, so programs
// spawned by the tests do not inherit it.
inline qw::UniqueFd connect_unix(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string p = path.string();
    if (p.size() >= sizeof addr.sun_path) return {};
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    qw::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

// A raw client of the socket: writes bytes, reads what comes back with time limits.
class Client {
public:
    // A failed connection leaves fd_ empty. Only connected() reports this; the other methods do
    // not check it.
    explicit Client(const fs::path& path) : fd_(connect_unix(path)) {}
    bool connected() const { return bool(fd_); }
    int fd() const { return fd_.get(); }

    // Loops because send may write only part of the bytes. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the test binary. A failed ASSERT_GT returns
    // from send alone and leaves the rest unsent.
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            ASSERT_GT(n, 0) << std::strerror(errno);
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
    // A half-close: the daemon sees end of stream while this side can still read its replies.
    void shutdown_write() { ::shutdown(fd_.get(), SHUT_WR); }

    // Everything up to the end of the stream; `eof` tells whether it came within the limit.
    std::string read_all(std::chrono::milliseconds limit = 10s, bool* eof = nullptr) {
        // Keeps receiving until end of stream or the deadline. The result includes bytes that
        // read_line left in pending_, and the buffer is emptied.
        auto deadline = std::chrono::steady_clock::now() + limit;
        bool ended = false;
        while (!ended && receive(deadline, ended)) {
        }
        if (eof) *eof = ended;
        return std::exchange(pending_, "");
    }

    // The next "\n"-terminated line; "" when the stream ends or the limit passes first.
    std::string read_line(std::chrono::milliseconds limit = 10s) {
        // Serves from pending_ before reading. On timeout or end of stream it returns "" and keeps
        // any partial line in pending_.
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto nl = pending_.find('\n'); nl != std::string::npos) {
                std::string line = pending_.substr(0, nl + 1);
                pending_.erase(0, nl + 1);
                return line;
            }
            bool ended = false;
            if (!receive(deadline, ended) || ended) return "";
        }
    }

    // True when nothing arrives (and the stream stays open) for `quiet`.
    bool stays_quiet(std::chrono::milliseconds quiet) {
        pollfd p{fd_.get(), POLLIN, 0};
        // Bytes already buffered count as not quiet. An end of stream makes poll report POLLIN, so
        // a closed connection also gives false.
        return pending_.empty() && ::poll(&p, 1, static_cast<int>(quiet.count())) == 0;
    }

private:
    // One read into pending_; false when the deadline passed, `ended` at the end of the stream.
    bool receive(std::chrono::steady_clock::time_point deadline, bool& ended) {
        // Performs one recv per call; poll only waits, using the milliseconds left. A poll timeout
        // or error loops back to the deadline check. Any recv result of zero or below other than
        // EINTR, such as a reset, counts as end of stream.
        char buf[65536];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ended = true;
                return true;
            }
            pending_.append(buf, static_cast<size_t>(n));
            return true;
        }
    }

    qw::UniqueFd fd_;
    std::string pending_;
};

// Sends one request line on a fresh connection, half-closes, and returns everything
// the daemon wrote until it closed the connection.
inline std::string round_trip(const fs::path& socket, std::string_view bytes) {
    // The marker strings make a missing connection or a missing close show up in EXPECT_EQ output
    // beside the expected reply.
    Client c(socket);
    if (!c.connected()) return "<no connection>";
    c.send(bytes);
    c.shutdown_write();
    bool eof = false;
    std::string out = c.read_all(10s, &eof);
    if (!eof) out += "<no end of stream>";
    return out;
}

// The built daemon running in a sandbox, its standard output collected.
class Daemon {
public:
    // The defaulted constructor lets tests write Options{{{"PATH", p}}} or Options{{}, false}.
    struct Options {
        Options(std::vector<std::pair<std::string, std::string>> env = {}, bool wait_for_socket = true,
                std::optional<fs::path> cwd = std::nullopt, std::vector<std::string> unset = {})
            : env(std::move(env)), wait_for_socket(wait_for_socket), cwd(std::move(cwd)), unset(std::move(unset)) {}
        std::vector<std::pair<std::string, std::string>> env;  // added to the sandbox's
        // When true, the constructor waits for the ready line. Tests that expect start-up to fail,
        // or that race two daemons, pass false.
        bool wait_for_socket;
        std::optional<fs::path> cwd;  // the daemon's working directory (else the test's)
        std::vector<std::string> unset;  // the sandbox's variables taken away
    };

    explicit Daemon(const Sandbox& sb) : Daemon(sb, Options()) {}
    Daemon(const Sandbox& sb, Options options) : socket_(sb.socket()) {
        qw::SpawnOptions o;
        o.argv = {bin_path("quillwing").string()};
        // The shell gets the directory as $0 and the binary as $1. Because of exec, the shell is
        // replaced, so pid() is still the daemon's, which prlimit and /proc/<pid>/fd rely on.
        if (options.cwd) o.argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$1\"", options.cwd->string(), o.argv[0]};
        o.env_set = sb.env;
        // An override replaces a sandbox variable of the same name instead of adding a second
        // entry.
        for (auto& kv : options.env) {
            std::erase_if(o.env_set, [&](auto& e) { return e.first == kv.first; });
            o.env_set.push_back(kv);
        }
        // Names in unset are removed from what is set and also listed in env_unset, so values
        // inherited from the test process are dropped too.
        for (const auto& name : options.unset) std::erase_if(o.env_set, [&](auto& e) { return e.first == name; });
        o.env_set.emplace_back("QUILLWING_LOG", "debug");
        // These display and bus variables are removed, so start-up tasks that need a session fail;
        // the descriptor test waits for those failures.
        o.env_unset = {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY"};
        o.env_unset.insert(o.env_unset.end(), options.unset.begin(), options.unset.end());
        o.pipe_stdout = true;
        o.null_stderr = false;
        auto child = qw::spawn(o);
        if (!child) throw std::runtime_error("cannot start the daemon: " + child.error().display());
        child_ = std::move(child).value();
        // The thread takes ownership of the stdout pipe through release(). Each chunk is appended
        // under m_ and waiters are woken. At end of file it sets closed_, which lets wait_log stop
        // early.
        reader_ = std::thread([this, fd = child_.stdout_fd().release()] {
            qw::UniqueFd out(fd);
            char buf[4096];
            for (;;) {
                ssize_t n = ::read(out.get(), buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                std::lock_guard l(m_);
                log_.append(buf, static_cast<size_t>(n));
                cv_.notify_all();
            }
            std::lock_guard l(m_);
            closed_ = true;
            cv_.notify_all();
        });
        // The result is ignored. If the line never comes, construction still finishes after the
        // wait limit.
        if (options.wait_for_socket) wait_log("IPC socket 已就绪");
    }

    ~Daemon() {
        // Every Daemon ends with SIGKILL and is reaped before the reader thread is joined. The
        // join returns once the pipe reaches end of file.
        child_.kill(SIGKILL);
        child_.wait();
        if (reader_.joinable()) reader_.join();
    }

    pid_t pid() const { return child_.pid(); }
    const fs::path& socket() const { return socket_; }

    std::string log() {
        std::lock_guard l(m_);
        return log_;
    }

    // Waits until the log holds `text`; false when it does not come within the limit.
    bool wait_log(std::string_view text, std::chrono::milliseconds limit = 15s) {
        std::unique_lock l(m_);
        // The predicate is also true once output has closed, so an exited daemon ends the wait
        // early. The second find then decides, giving false when the text never came.
        return cv_.wait_for(l, limit, [&] { return log_.find(text) != std::string::npos || closed_; }) &&
               log_.find(text) != std::string::npos;
    }

    // The exit status once the process has ended within the limit.
    std::optional<qw::ExitStatus> wait_exit(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        // Polls try_wait every 10 ms and returns nullopt if the process is still running at the
        // deadline.
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto st = child_.try_wait()) return st;
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    // Each call opens a new connection and waits for the daemon to close it.
    std::string request(std::string_view line) { return round_trip(socket_, line); }

private:
    fs::path socket_;
    qw::Child child_;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::string log_;
    bool closed_ = false;
};

// A directory of stand-in programs to put first on PATH.
struct StandIns {
    explicit StandIns(const fs::path& dir) : dir(dir) { fs::create_directories(dir); }
    void add(const std::string& name, const std::string& script) {
        // The script body runs under /bin/sh. The mode set below, 0755, makes it executable.
        write_text(dir / name, "#!/bin/sh\n" + script);
        fs::permissions(dir / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    }
    std::string path_with_system() const { return dir.string() + ":/usr/local/bin:/usr/bin:/bin"; }
    fs::path dir;
};

// A loopback HTTP server answering every POST with one JSON body after a delay; it keeps
// the request bodies it received.
class SlowHttpServer {
public:
    SlowHttpServer(std::string response_body, std::chrono::milliseconds delay)
        : body_(std::move(response_body)), delay_(delay) {
        fd_ = qw::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // The port stays zero, so the kernel picks a free loopback port. getsockname below reads
        // it back.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_.get(), 16) != 0)
            throw std::runtime_error("cannot listen on loopback");
        socklen_t len = sizeof a;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started only after port_ is set, so url() is valid as soon as construction returns.
        thread_ = std::thread([this] { serve(); });
    }
    ~SlowHttpServer() {
        // Shutting down the listening socket lets a pending poll return. The loop also checks
        // stop_ at least every 100 ms.
        stop_ = true;
        ::shutdown(fd_.get(), SHUT_RDWR);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> bodies() {
        std::lock_guard l(m_);
        return bodies_;
    }

private:
    // Serves one connection at a time, so a second request waits for the first one's delay and
    // reply.
    void serve() {
        while (!stop_) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            qw::UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!c) continue;
            std::string req;
            char buf[8192];
            // need stays npos until the header block is complete, then becomes header end + 4 +
            // Content-Length. For example, a blank line at 100 and a length of 12 give need 116.
            // Only the exact spelling "Content-Length: " is found; without it the body length is
            // 0.
            size_t need = std::string::npos;
            while (need == std::string::npos || req.size() < need) {
                ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
                size_t head_end = req.find("\r\n\r\n");
                if (head_end != std::string::npos && need == std::string::npos) {
                    size_t cl = req.find("Content-Length: ");
                    size_t length = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
                    need = head_end + 4 + length;
                }
            }
            size_t head_end = req.find("\r\n\r\n");
            {
                std::lock_guard l(m_);
                // Records the text after the blank line, or "" when the headers never completed.
                bodies_.push_back(head_end == std::string::npos ? "" : req.substr(head_end + 4));
            }
            // The delay comes after the request has been read and before any reply byte, so the
            // client waits the full time.
            std::this_thread::sleep_for(delay_);
            // Connection: close plus the descriptor closing at the end of the iteration tells the
            // client the body is complete.
            std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
            ::send(c.get(), resp.data(), resp.size(), MSG_NOSIGNAL);
        }
    }

    std::string body_;
    std::chrono::milliseconds delay_;
    qw::UniqueFd fd_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::vector<std::string> bodies_;
};

// A configuration whose one provider is a LibreTranslate server at `url`.
inline std::string libre_config(const std::string& url, std::string_view source = "auto",
                                std::string_view target = "zh-CN") {
    // TOML with one enabled provider named loopback, the name that appears as "provider" in
    // translate replies. Automatic speech and selection are turned off.
    return "target_lang = \"" + std::string(target) + "\"\nsource_lang = \"" + std::string(source) +
           "\"\nocr_langs = \"eng\"\n\n[[providers]]\nname = \"loopback\"\nkind = \"libre\"\nendpoint = \"" + url +
           "\"\napi_key = \"\"\nenabled = true\n\n[behavior]\nauto_speak = false\nauto_selection = false\n\n"
           "[ui]\nlanguage = \"auto\"\n\n[tui]\nlaunch_mode = \"window\"\n";
}

}  // namespace qwtest
