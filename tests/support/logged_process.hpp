// A program under test whose standard output (the daemon's log) is collected in the background,
// killed and reaped when the test lets go of it.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "process.hpp"

namespace qwtest {

// Keeps the whole log in memory, growing for as long as the process runs.
class LoggedProcess {
public:
    LoggedProcess(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env) {
        qw::SpawnOptions o;
        o.argv = std::move(argv);
        o.env_set = std::move(env);
        // The child does not inherit these display and session bus settings; only the variables
        // passed in env are set.
        o.env_unset = {"WAYLAND_SOCKET", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
        o.pipe_stdout = true;
        auto c = qw::spawn(o);
        if (!c) throw std::runtime_error(c.error().display());
        child_ = std::move(c).value();
        // Appends output as it arrives and stops at end of stream or a read error.
        reader_ = std::thread([this] {
            char buf[4096];
            for (;;) {
                ssize_t n = ::read(child_.stdout_fd().get(), buf, sizeof buf);
                // Interrupted reads are retried, not taken as the end.
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                std::lock_guard l(m_);
                log_.append(buf, static_cast<size_t>(n));
            }
        });
    }
    LoggedProcess(const LoggedProcess&) = delete;
    LoggedProcess& operator=(const LoggedProcess&) = delete;
    // The kill comes first so the child's end of the pipe closes and the reader thread can see end
    // of stream before the join.
    ~LoggedProcess() {
        child_.kill(SIGKILL);
        child_.wait();
        reader_.join();
    }
    std::string log() const {
        std::lock_guard l(m_);
        return log_;
    }
    // Polls the whole log every 10 ms; true as soon as the text appears anywhere, false once the
    // limit passes.
    bool wait_for_log(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        auto until = std::chrono::steady_clock::now() + limit;
        while (log().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    qw::Child child_;
    std::thread reader_;
    mutable std::mutex m_;
    std::string log_;
};

}  // namespace qwtest
