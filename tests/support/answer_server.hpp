// A loopback HTTP server for the road tests and benchmarks: answers every request at once with
// one fixed JSON body and records the request lines and bodies. Header-only, no test framework.
#pragma once

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qwtest {

// Serves one connection at a time on a single background thread, and closes each connection after
// its answer.
class AnswerServer {
public:
    explicit AnswerServer(std::string body) : body_(std::move(body)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 64);
        // The port was left at zero, so the kernel picked a free one; getsockname reads it back.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // shutdown makes the blocked accept4 fail so serve returns and the thread can be joined; the
    // descriptor is closed only after that join.
    ~AnswerServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    AnswerServer(const AnswerServer&) = delete;
    AnswerServer& operator=(const AnswerServer&) = delete;

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    struct Request {
        std::string line;  // "POST /translate HTTP/1.1"
        std::string body;
    };
    // Returns a copy taken under the lock, so tests can read while the server thread still
    // appends.
    std::vector<Request> requests() const {
        std::lock_guard l(m_);
        return requests_;
    }

private:
    void serve() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept, as after shutdown in the destructor, ends the loop.
            if (c < 0) return;
            handle(c);
            ::close(c);
        }
    }
    void handle(int c) {
        std::string in;
        char buf[8192];
        size_t head_end;
        // Reads until the blank line that ends the headers; a peer that closes sooner gets no
        // record and no answer.
        while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
        }
        size_t length = 0;
        std::string head = in.substr(0, head_end);
        // Only these two spellings are looked for, and without either the body counts as empty;
        // "Content-Length: 17\r\n" gives 17, since stoul stops at the CR.
        for (std::string key : {"Content-Length: ", "content-length: "})
            if (auto p = head.find(key); p != std::string::npos) length = std::stoul(head.substr(p + key.size()));
        // Part of the body may already be in `in`; reading goes on until head_end + 4 (the
        // CRLFCRLF) + length bytes are held.
        while (in.size() < head_end + 4 + length) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
        }
        {
            std::lock_guard l(m_);
            // The request line is the head up to its first CRLF; the body is exactly `length`
            // bytes, so any bytes beyond it are dropped.
            requests_.push_back({head.substr(0, head.find("\r\n")), in.substr(head_end + 4, length)});
        }
        // Connection: close matches the socket being closed after each answer.
        std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body_.size()) + "\r\n\r\n" + body_;
        for (size_t off = 0; off < out.size();) {
            ssize_t n = ::write(c, out.data() + off, out.size() - off);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }

    std::string body_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex m_;
    std::vector<Request> requests_;
};

}  // namespace qwtest
