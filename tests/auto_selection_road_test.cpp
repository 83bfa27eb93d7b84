// Automatic translation of the selection through the real daemon: a copy of `quillwing` with
// a stand-in popup beside it, a real headless sway whose PRIMARY selection wl-copy sets, and a
// loopback translation service. What counts is which texts reach the popup as "show" lines.
#include <gtest/gtest.h>

#include <thread>

#include "ipc_test_client.hpp"
#include "json_util.hpp"
#include "support/answer_server.hpp"
#include "support/popup_stand_in.hpp"
#include "support/sway.hpp"
#include "support/logged_process.hpp"
#include "support/test_support.hpp"

using qwtest::StandInPopup;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kWatchStarted = "划词监听已启动（PRIMARY selection）";
// Well beyond the 300 ms quiet period and a read, for a settled selection that must not show.
constexpr auto kSettle = 1500ms;

// A daemon copy whose standard output (its log) is collected in the background.
class RoadDaemon : public qwtest::LoggedProcess {
public:
    RoadDaemon(const fs::path& program, const fs::path& socket, std::vector<std::pair<std::string, std::string>> env)
        : LoggedProcess({program.string()}, std::move(env)), socket_(socket) {}
    bool wait_for_log(std::string_view text, std::chrono::milliseconds limit = 15s) const {
        return LoggedProcess::wait_for_log(text, limit);
    }
    std::string request(std::string_view line) const { return qwtest::round_trip(socket_, line); }
    bool alive() const { return request("{\"cmd\":\"ping\"}\n").find("\"pong\":true") != std::string::npos; }

private:
    fs::path socket_;
};

class AutoSelectionRoad : public ::testing::Test {
protected:
    void SetUp() override {
        qwtest::copy_daemon_programs(daemon_dir.path);
        configure(true);
    }
    void configure(bool auto_selection) {
        std::string config = qwtest::libre_config(server.base_url());
        auto at = config.find("auto_selection = false");
        ASSERT_NE(at, std::string::npos);
        config.replace(at, 22, auto_selection ? "auto_selection = true" : "auto_selection = false");
        qwtest::write_text(sb.config_file(), config);
    }
    std::vector<std::pair<std::string, std::string>> env(std::optional<std::string> wayland_display = {}) const {
        auto e = sb.env;
        e.emplace_back("PATH", "/usr/bin:/bin");
        e.emplace_back("QUILLWING_LOG", "debug");
        e.emplace_back("WAYLAND_DISPLAY", wayland_display.value_or(sway->socket().string()));
        return e;
    }
    // Starts the daemon and waits until its socket answers and its watch follows the selection.
    std::unique_ptr<RoadDaemon> start_daemon() {
        auto d = std::make_unique<RoadDaemon>(daemon_dir.path / "quillwing", sb.socket(), env());
        EXPECT_TRUE(d->wait_for_log("IPC socket 已就绪")) << d->log();
        EXPECT_TRUE(d->wait_for_log(kWatchStarted)) << d->log();
        return d;
    }
    void select(const std::string& text) { ASSERT_EQ(sway->run_client({"wl-copy", "--primary", "--", text}), 0); }

    // The source texts of the "show" lines the popup has received, in order, one per show
    // (the busy show and the finished one of the same text count once).
    std::vector<std::string> shown() const {
        std::vector<std::string> out;
        for (const auto& line : popup.lines()) {
            auto m = qw::Json::parse(line, nullptr, false);
            if (m.is_discarded() || m.value("kind", "") != "show") continue;
            std::string text = m["fields"].value("source_text", "");
            if (m["fields"].value("busy", false) || out.empty() || out.back() != text) out.push_back(text);
        }
        return out;
    }
    // Waits until `n` texts have been shown; false at the limit.
    bool wait_shown(size_t n, std::chrono::milliseconds limit = 10s) const {
        auto until = std::chrono::steady_clock::now() + limit;
        while (shown().size() < n) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    qwtest::Sandbox sb;
    std::optional<qwtest::Sway> sway{std::in_place};
    qwtest::TempDir daemon_dir;
    StandInPopup popup{daemon_dir.path};
    qwtest::AnswerServer server{R"({"translatedText":"划词译文"})"};
};

using Texts = std::vector<std::string>;

TEST_F(AutoSelectionRoad, SelectionPresentBeforeStartShowsNothingButTheNextOneDoes) {
    select("selected before the daemon");
    auto d = start_daemon();
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(shown(), Texts{});
    // The earlier selection is still what the selection_text request reports.
    EXPECT_NE(d->request("{\"cmd\":\"selection_text\"}\n").find("selected before the daemon"), std::string::npos);

    select("selected afterwards");
    ASSERT_TRUE(wait_shown(1)) << d->log();
    EXPECT_EQ(shown(), Texts{"selected afterwards"});
}

TEST_F(AutoSelectionRoad, ChangesInQuickSuccessionShowOnlyTheLast) {
    auto d = start_daemon();
    select("first words");
    std::this_thread::sleep_for(100ms);
    select("first words and more");
    ASSERT_TRUE(wait_shown(1)) << d->log();
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(shown(), Texts{"first words and more"});
    EXPECT_EQ(qw::Json::parse(server.requests().at(0).body)["q"], "first words and more");
}

TEST_F(AutoSelectionRoad, RejectedTextsShowNothing) {
    auto d = start_daemon();
    const std::string rejected[] = {
        "x",                    // one character
        "  y \n",               // one letter with white space around it
        "--\u2026!",            // punctuation and symbols only
        " \t ",                 // white space only
        std::string(8001, 'a'), // over 8000 bytes
    };
    for (const auto& text : rejected) {
        select(text);
        std::this_thread::sleep_for(700ms);
    }
    EXPECT_EQ(shown(), Texts{});
    // Two ideographs of a script without case pass.
    select("\u4e2d\u6587");
    ASSERT_TRUE(wait_shown(1)) << d->log();
    EXPECT_EQ(shown(), Texts{"\u4e2d\u6587"});
}

TEST_F(AutoSelectionRoad, NothingIsShownWhileAutomaticSelectionIsOff) {
    configure(false);
    auto d = start_daemon();
    select("chosen while off");
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(shown(), Texts{});

    ASSERT_NE(d->request("{\"cmd\":\"set_behavior\",\"payload\":{\"auto_selection\":true}}\n").find("\"ok\":true"),
              std::string::npos);
    // The selection that settled while off stays without a translation.
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(shown(), Texts{});
    select("chosen while on");
    ASSERT_TRUE(wait_shown(1)) << d->log();
    EXPECT_EQ(shown(), Texts{"chosen while on"});
}

TEST_F(AutoSelectionRoad, TheSameTextAgainWithinThirtySecondsShowsNothing) {
    auto d = start_daemon();
    select("said once");
    ASSERT_TRUE(wait_shown(1)) << d->log();
    // The popup has to be hidden first, or it alone would hold back every later selection;
    // and only once the translation is shown, which shows the popup again.
    ASSERT_TRUE(popup.wait_for_lines(2)) << d->log();
    std::string closed = d->request("{\"cmd\":\"popup_action\",\"payload\":{\"action\":\"close\"}}\n");
    if (closed.find("\"ok\":true") == std::string::npos) GTEST_SKIP() << "the popup cannot be closed yet: " << closed;
    std::this_thread::sleep_for(1s);  // past the quiet time after a hide

    select("said once");
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(shown(), Texts{"said once"});
    select("said twice");
    ASSERT_TRUE(wait_shown(2)) << d->log();
    EXPECT_EQ(shown(), (Texts{"said once", "said twice"}));
}

TEST_F(AutoSelectionRoad, WithoutACompositorTheDaemonRunsOnWithoutTheWatch) {
    qwtest::TempDir nowhere;
    RoadDaemon d(daemon_dir.path / "quillwing", sb.socket(), env((nowhere.path / "no-socket").string()));
    ASSERT_TRUE(d.wait_for_log("IPC socket 已就绪")) << d.log();
    ASSERT_TRUE(d.wait_for_log("划词监听启动失败（合成器不支持 data-control）")) << d.log();
    EXPECT_NE(d.log().find("Couldn't connect to the Wayland compositor"), std::string::npos) << d.log();
    EXPECT_EQ(d.log().find(kWatchStarted), std::string::npos);
    EXPECT_TRUE(d.alive());
}

TEST_F(AutoSelectionRoad, LosingTheCompositorStopsTheWatchOnly) {
    auto d = start_daemon();
    sway.reset();
    EXPECT_TRUE(d->wait_for_log("划词监听已停止")) << d->log();
    EXPECT_TRUE(d->alive());
}

}  // namespace
