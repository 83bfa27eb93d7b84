// The daemon with its real popup on an Xvfb server started here, under faults of the popup:
// stopped (SIGSTOP) while shows keep coming, where the socket must answer throughout and the
// popup carry on once resumed; and killed while shown, where the next show starts a new one.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "ipc_test_client.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"
#include "support/x11.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using qwtest::eventually;

// The pid of the daemon's popup child, 0 when none runs.
pid_t popup_of(pid_t daemon) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::ifstream in(e.path() / "stat");
        std::string pid, comm, state;
        pid_t ppid = 0;
        if (!(in >> pid >> comm >> state >> ppid)) continue;
        if (ppid == daemon && comm == "(quillwing-popup)") return static_cast<pid_t>(std::stol(pid));
    }
    return 0;
}

class PopupFaults : public ::testing::Test {
protected:
    PopupFaults() {
        qwtest::write_text(sb.config_file(), qwtest::libre_config(services.url(), "en", "de"));
        daemon.emplace(sb, qwtest::Daemon::Options({{"DISPLAY", x.display()},
                                                    {"QT_QPA_PLATFORM", "xcb"},
                                                    {"ASAN_OPTIONS", "detect_leaks=0"}}));
    }
    ~PopupFaults() override {
        // A stopped popup would never see the end of its input.
        if (stopped) ::kill(stopped, SIGKILL);
    }

    void word(const std::string& w) { EXPECT_EQ(daemon->request(w + "\n"), "ok\n"); }
    // A ping on a fresh connection; true when its answer comes within the limit.
    bool ping(std::chrono::milliseconds limit) {
        qwtest::Client c(daemon->socket());
        if (!c.connected()) return false;
        c.send("{\"id\":7,\"cmd\":\"ping\"}\n");
        return c.read_line(limit) == "{\"data\":{\"pong\":true},\"id\":7,\"ok\":true}\n";
    }
    bool shown() { return !x.tool({"xdotool", "search", "--onlyvisible", "--name", "^Quillwing$"}).empty(); }
    pid_t wait_for_popup() {
        pid_t pid = 0;
        eventually([&] { return (pid = popup_of(daemon->pid())) != 0 && shown(); }, 30s);
        return pid;
    }

    qwtest::XServer x;
    qwtest::Sandbox sb;
    qwtest::FakeServices services;
    std::optional<qwtest::Daemon> daemon;
    pid_t stopped = 0;
};

TEST_F(PopupFaults, StoppedPopupLeavesTheSocketAnsweringAndCarriesOnWhenResumed) {
    word("translate:hello");
    pid_t pid = wait_for_popup();
    ASSERT_NE(pid, 0) << daemon->log();
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    stopped = pid;

    // Each word brings two shows carrying the long text: together many pipes' worth.
    constexpr int kWords = 16;
    std::thread burst([&] {
        for (int i = 0; i < kWords; ++i) daemon->request("translate:" + std::to_string(i) + std::string(16'000, 'w') + "\n");
    });
    int answered = 0, missed = 0;
    auto until = Clock::now() + 8s;
    while (Clock::now() < until || services.requests().size() < kWords + 1) {
        if (ping(5s)) ++answered;
        else ++missed;
        if (missed > 0 || Clock::now() > until + 60s) break;
        std::this_thread::sleep_for(100ms);
    }
    // A blocked daemon is freed only by the popup's end.
    if (missed > 0) ::kill(pid, SIGKILL);
    burst.join();
    ASSERT_EQ(missed, 0) << "pings answered before the first miss: " << answered;
    ASSERT_TRUE(services.wait_for_requests(kWords + 1, 30s));
    EXPECT_TRUE(ping(5s));

    // Resumed, it reads what waited and goes on with the same stream.
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    stopped = 0;
    EXPECT_EQ(daemon->request("{\"id\":1,\"cmd\":\"popup_action\",\"payload\":{\"action\":\"close\"}}\n"),
              "{\"data\":{\"ok\":true},\"id\":1,\"ok\":true}\n");
    EXPECT_TRUE(eventually([&] { return !shown(); }, 30s)) << "the hide never took effect";
    word("translate:again");
    EXPECT_TRUE(eventually([&] { return shown(); }, 30s));
    EXPECT_EQ(popup_of(daemon->pid()), pid) << "the popup was replaced";
    EXPECT_EQ(daemon->log().find("弹窗进程已退出"), std::string::npos) << daemon->log();
}

TEST_F(PopupFaults, PopupKilledWhileShownIsReplacedByTheNextShow) {
    word("translate:hello");
    pid_t first = wait_for_popup();
    ASSERT_NE(first, 0) << daemon->log();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return !shown(); }, 20s));
    EXPECT_TRUE(ping(5s));

    word("translate:again");
    pid_t second = wait_for_popup();
    ASSERT_NE(second, 0) << daemon->log();
    EXPECT_NE(second, first);
    EXPECT_TRUE(services.wait_for_requests(2));
    EXPECT_TRUE(ping(5s));
}

}  // namespace
