// FakeServices: starts the loopback translation-service stand-in (fake_services.py) on a
// free port, scripts its answers and reads back what it received. Stopped with the object.
#pragma once

#include <poll.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json_util.hpp"
#include "process.hpp"

namespace qwtest {

struct RecordedRequest {
    std::string method, path, request_line, body;
    std::vector<std::pair<std::string, std::string>> headers;

    // Every value of a header (names compared without regard to ASCII case).
    std::vector<std::string> header_values(std::string_view name) const {
        std::vector<std::string> out;
        auto lower = [](std::string_view s) {
            std::string r(s);
            for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return r;
        };
        for (const auto& [k, v] : headers)
            if (lower(k) == lower(name)) out.push_back(v);
        return out;
    }
};

class FakeServices {
public:
    FakeServices() {
        char tmpl[] = "/tmp/qw-fake-services.XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        records_ = dir_ / "requests.jsonl";
        qw::SpawnOptions o;
        o.argv = {"/usr/bin/python3", std::string(QW_SOURCE_DIR) + "/tests/support/fake_services.py", records_.string()};
        o.pipe_stdin = true;
        o.pipe_stdout = true;
        auto child = qw::spawn(o);
        if (!child) throw std::runtime_error("cannot start the service stand-in: " + child.error().display());
        child_ = std::move(*child);
        std::string line = read_line();
        if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("service stand-in said: " + line);
        port_ = std::stoi(line.substr(5));
    }
    ~FakeServices() {
        child_ = qw::Child();  // closes its input (it exits) and reaps it
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    FakeServices(const FakeServices&) = delete;
    FakeServices& operator=(const FakeServices&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

    // Queues the answer to the next request; with `hold` it waits for release(hold).
    void answer(int status, std::string body, std::string content_type = "application/json", std::string hold = "") {
        qw::Json c{{"cmd", "answer"}, {"status", status}, {"body", std::move(body)}, {"content_type", content_type}};
        if (!hold.empty()) c["hold"] = hold;
        command(c);
    }
    // Queues an error answer that echoes the next request (its Authorization header and
    // body) as JSON text inside a JSON body; `ascii` and `slashes` choose how that JSON is
    // written (everything beyond ASCII as \uXXXX, "/" as "\/").
    void answer_echo(int status, bool ascii, bool slashes) {
        command(qw::Json{{"cmd", "answer"}, {"status", status}, {"echo", {{"ascii", ascii}, {"slashes", slashes}}}});
    }
    // Queues an error answer that echoes the next request written by one of the stand-in's
    // own JSON writers ("go", "upper_hex", "slashes", "all_escaped", "surrogate_pairs",
    // "mixed"), put `nest` times as JSON text into a string of another JSON object, and its
    // last `cut` characters cut off.
    void answer_echo_written(int status, const std::string& writer, int nest, int cut = 0) {
        command(qw::Json{{"cmd", "answer"}, {"status", status}, {"echo", {{"writer", writer}, {"nest", nest}, {"cut", cut}}}});
    }
    // Queues an answer of `size` bytes of "x" with the status given, sent in pieces.
    void answer_stream(int status, uint64_t size) {
        command(qw::Json{{"cmd", "answer"}, {"status", status}, {"stream", size}});
    }
    void release(const std::string& name) { command(qw::Json{{"cmd", "release"}, {"name", name}}); }

    std::vector<RecordedRequest> requests() const {
        std::vector<RecordedRequest> out;
        std::ifstream in(records_);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty()) continue;
            auto j = qw::Json::parse(line);
            RecordedRequest r{j["method"], j["path"], j["request_line"], unhex(j["body_hex"]), {}};
            for (const auto& h : j["headers"]) r.headers.emplace_back(h[0], h[1]);
            out.push_back(std::move(r));
        }
        return out;
    }

    // Waits until at least n requests have arrived; false after the limit.
    bool wait_for_requests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        auto end = std::chrono::steady_clock::now() + limit;
        while (requests().size() < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    void command(const qw::Json& c) {
        std::string line = c.dump() + "\n";
        std::string_view rest = line;
        while (!rest.empty()) {
            ssize_t n = ::write(child_.stdin_fd().get(), rest.data(), rest.size());
            if (n <= 0) throw std::runtime_error("service stand-in gone");
            rest.remove_prefix(static_cast<size_t>(n));
        }
        if (read_line() != "ok") throw std::runtime_error("service stand-in refused a command");
    }

    std::string read_line() {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw std::runtime_error("service stand-in does not answer");
            pollfd p{child_.stdout_fd().get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(child_.stdout_fd().get(), buf, sizeof buf);
            if (n <= 0) throw std::runtime_error("service stand-in ended");
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }

    static std::string unhex(const std::string& hex) {
        std::string out;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return out;
    }

    std::filesystem::path dir_, records_;
    qw::Child child_;
    std::string buffer_;
    int port_ = 0;
};

}  // namespace qwtest
