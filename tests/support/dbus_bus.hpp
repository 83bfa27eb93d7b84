// A private D-Bus session bus for one test (a real dbus-daemon listening in the test's own
// directory, without service directories) and the stand-in desktop portal that runs on it.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "json_util.hpp"
#include "process.hpp"
#include "support/test_support.hpp"

namespace qwtest {

// A dbus-daemon of the test's own. The address is the one clients put in
// DBUS_SESSION_BUS_ADDRESS.
class PrivateBus {
public:
    PrivateBus() {
        fs::path config = dir_.path / "bus.conf";
        write_text(config, R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" + (dir_.path / "bus").string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
        qw::SpawnOptions o;
        // Killed with the test process even when the test dies without cleaning up.
        o.argv = {"setpriv", "--pdeathsig", "KILL", "--", "dbus-daemon", "--nofork", "--print-address=1",
                  "--config-file=" + config.string()};
        o.pipe_stdout = true;
        o.null_stderr = true;
        auto child = qw::spawn(o);
        if (!child) throw std::runtime_error("cannot start dbus-daemon: " + child.error().display());
        daemon_ = std::move(*child);
        address_ = read_line(daemon_.stdout_fd().get(), std::chrono::seconds(10));
        if (address_.empty()) throw std::runtime_error("dbus-daemon printed no address");
    }
    ~PrivateBus() { kill(); }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }
    const fs::path& dir() const { return dir_.path; }
    // Ends the bus at once: every client sees its connection close.
    void kill() {
        if (daemon_.pid() > 0) {
            daemon_.kill(SIGKILL);
            daemon_.wait();
        }
    }

private:
    static std::string read_line(int fd, std::chrono::milliseconds limit) {
        std::string line;
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char c;
            if (::read(fd, &c, 1) != 1) break;
            if (c == '\n') return line;
            line.push_back(c);
        }
        return {};
    }

    TempDir dir_;
    qw::Child daemon_;
    std::string address_;
};

// A stand-in service written in Python (tests/support/*.py) on a private bus, started with a
// scenario; every call it received is read back from its record file, one JSON line each.
class RecordingService {
public:
    RecordingService(const PrivateBus& bus, const std::string& script, const std::string& record_name,
                     const qw::Json& scenario)
        : record_(bus.dir() / record_name) {
        write_text(record_, "");
        qw::SpawnOptions o;
        // Debian's interpreter: the one first on PATH may lack the D-Bus and GLib modules.
        o.argv = {"setpriv", "--pdeathsig", "KILL", "--", "/usr/bin/python3", source_path(script).string(),
                  bus.address(), record_.string(), scenario.dump()};
        // Its diagnostics go to a file beside the record; nothing keeps the test's output open.
        o.null_stdout = true;
        o.null_stderr = true;
        auto child = qw::spawn(o);
        if (!child) throw std::runtime_error("cannot start " + script + ": " + child.error().display());
        child_ = std::move(*child);
        ready_ = wait_for([](const qw::Json& r) { return r.value("kind", "") == "ready"; }, std::chrono::seconds(15));
        if (ready_.is_null()) throw std::runtime_error(script + " did not come up: " + dump());
    }
    RecordingService(const RecordingService&) = delete;
    RecordingService& operator=(const RecordingService&) = delete;

    // The unique bus name of the service's connection.
    std::string owner() const { return ready_["owner"]; }

    std::vector<qw::Json> records() const {
        std::vector<qw::Json> out;
        std::string all = read_text(record_);
        size_t start = 0;
        while (start < all.size()) {
            size_t end = all.find('\n', start);
            if (end == std::string::npos) break;  // a line still being written
            out.push_back(qw::Json::parse(all.substr(start, end - start)));
            start = end + 1;
        }
        return out;
    }
    // Everything recorded, plus what the stand-in wrote to its standard error, for failure messages.
    std::string dump() const {
        return read_text(record_) + read_text(fs::path(record_.string() + ".stderr"));
    }
    // The service's own records of the calls it answered (not a monitor's).
    std::vector<qw::Json> calls(const std::string& member) const {
        std::vector<qw::Json> out;
        for (auto& r : records())
            if (r.value("kind", "") == "call" && r.value("member", "") == member) out.push_back(r);
        return out;
    }
    // Every call it answered, in order.
    std::vector<qw::Json> all_calls() const {
        std::vector<qw::Json> out;
        for (auto& r : records())
            if (r.value("kind", "") == "call") out.push_back(r);
        return out;
    }
    // The first record that satisfies `pred`, waiting for it; null when none came in time.
    qw::Json wait_for(const std::function<bool(const qw::Json&)>& pred,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        auto end = std::chrono::steady_clock::now() + limit;
        do {
            for (auto& r : records())
                if (pred(r)) return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < end);
        return nullptr;
    }

protected:
    fs::path record_;
    qw::Child child_;
    qw::Json ready_;
};

// The stand-in desktop portal (tests/support/dbus_portal_standin.py): GlobalShortcuts and
// Screenshot, each step answered as the scenario says.
class PortalStandIn : public RecordingService {
public:
    PortalStandIn(const PrivateBus& bus, const qw::Json& scenario)
        : RecordingService(bus, "tests/support/dbus_portal_standin.py", "portal-record.jsonl", scenario) {
        control_ = sdbus::createSessionBusConnectionWithAddress(bus.address());
        proxy_ = sdbus::createProxy(*control_, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop");
    }
    ~PortalStandIn() {
        proxy_.reset();
        control_.reset();
    }

    // The unique bus name of its forging connection.
    std::string forger() const { return ready_["forger"]; }

    // Waits until the client's match rule for Activated has reached the bus.
    bool wait_activated_subscription() const {
        return !wait_for([](const qw::Json& r) {
                    return r.value("member", "") == "AddMatch" &&
                           r.value("rule", "").find("member='Activated'") != std::string::npos;
                }).is_null();
    }

    void emit_activated(const std::string& id) { control("EmitActivated", id); }
    void emit_activated_malformed(const std::string& id) { control("EmitActivatedMalformed", id); }
    void release() { proxy_->callMethod("Release").onInterface("test.portal.Control"); }

private:
    void control(const char* method, const std::string& arg) {
        proxy_->callMethod(method).onInterface("test.portal.Control").withArguments(arg);
    }

    std::unique_ptr<sdbus::IConnection> control_;
    std::unique_ptr<sdbus::IProxy> proxy_;
};

// The stand-in KWin scripting service (tests/support/dbus_kwin_standin.py) on the bus.
class KwinStandIn : public RecordingService {
public:
    KwinStandIn(const PrivateBus& bus, const qw::Json& scenario)
        : RecordingService(bus, "tests/support/dbus_kwin_standin.py", "kwin-record.jsonl", scenario) {}
};

}  // namespace qwtest
