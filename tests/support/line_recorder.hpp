// A Unix socket standing in for the daemon's: records the request line of each client and
// answers like the daemon, then closes the connection or keeps it open.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "unique_fd.hpp"

namespace qwtest {

using namespace std::chrono_literals;

// Accepts clients one after another on a background thread; each connection yields exactly one
// recorded line.
class LineRecorder {
public:
    explicit LineRecorder(const std::filesystem::path& path, bool keep_open = false) : keep_open_(keep_open) {
        fd_ = qw::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // A path longer than sun_path is cut short, keeping room for the terminating zero.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_.get(), 16) != 0)
            throw std::runtime_error("cannot listen on " + path.string());
        thread_ = std::thread([this] { serve(); });
    }
    // shutdown ends the blocked accept4 so serve returns; connections held open close when serve's
    // vector is destroyed.
    ~LineRecorder() {
        ::shutdown(fd_.get(), SHUT_RDWR);
        thread_.join();
    }
    std::vector<std::string> lines() {
        std::lock_guard l(m_);
        return lines_;
    }
    // Waits until `n` lines have arrived or the limit passes.
    std::vector<std::string> wait_for(size_t n, std::chrono::milliseconds limit = 5s) {
        // Returns whatever has arrived once the limit passes, so callers must check the count
        // themselves.
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end && lines().size() < n) std::this_thread::sleep_for(10ms);
        return lines();
    }

private:
    void serve() {
        std::vector<qw::UniqueFd> held;
        for (;;) {
            qw::UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!c) return;
            // The line is read byte by byte up to the first newline, which is dropped, or end of
            // stream; a client that closes without sending records an empty line.
            std::string buf;
            char ch;
            while (::read(c.get(), &ch, 1) == 1 && ch != '\n') buf.push_back(ch);
            {
                std::lock_guard l(m_);
                lines_.push_back(buf);
            }
            // Every client gets this same fixed success reply, whatever it sent.
            std::string reply = "{\"data\":{\"ok\":true},\"id\":1,\"ok\":true}\n";
            (void)::write(c.get(), reply.data(), reply.size());
            // With keep_open the connection stays open until serve ends, so the client sees no end
            // of stream; otherwise c closes it at the end of this pass.
            if (keep_open_) held.push_back(std::move(c));
        }
    }
    bool keep_open_;
    qw::UniqueFd fd_;
    std::mutex m_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

}  // namespace qwtest
