// Opening the terminal UI through the real daemon: `quillwing input` and `quillwing settings`
// start a terminal emulator (a recording stand-in, or the real foot on a headless sway) that
// runs the terminal UI found beside the daemon's executable; resident mode raises instead of
// starting a second one, as the daemon's DEBUG log says.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "support/answer_server.hpp"
#include "support/dbus_bus.hpp"
#include "support/logged_process.hpp"
#include "support/sway.hpp"
#include "support/terminal_stand_in.hpp"
#include "support/test_support.hpp"
#include "support/x11.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qwtest::StandInTerminals;

class TerminalRoad : public ::testing::Test {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);
        // The daemon's own folder holds the terminal UI stand-in: it wins over any on PATH.
        for (const char* name : {"quillwing", "quillwing-daemon"}) {
            std::error_code ec;
            fs::create_hard_link(qwtest::bin_path(name), terms.bin() / name, ec);
            if (ec) fs::copy_file(qwtest::bin_path(name), terms.bin() / name);
        }
        tui = terms.install_tui();
        set_mode("window");
    }
    void TearDown() override { terms.stop(); }

    void set_mode(const std::string& mode) const {
        qwtest::write_text(sb.config_file(), "target_lang = \"en\"\n\n[tui]\nlaunch_mode = \"" + mode + "\"\n");
    }
    fs::path daemon() const { return terms.bin() / "quillwing"; }
    fs::path pid_file() const { return sb.runtime_dir / "quillwing-tui.pid"; }
    std::vector<std::pair<std::string, std::string>> env(const std::string& terminal) const {
        auto e = sb.env;
        e.emplace_back("PATH", "/usr/bin:/bin");
        e.emplace_back("QUILLWING_LOG", "debug");
        e.emplace_back("TERMINAL", terminal);
        e.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.address());
        // As in a daemon that a resident terminal UI started.
        e.emplace_back("QUILLWING_TUI_RESIDENT", "1");
        return e;
    }
    // `quillwing <word>` as the user types it, against the running daemon.
    void send(const std::string& word) const {
        auto r = qwtest::run_program("quillwing", {word}, sb);
        EXPECT_EQ(r.status.code, 0) << r.out << r.err;
    }

    // The pids of the terminal UI raises KWin was asked for, in order (two attempts each).
    std::vector<std::uint32_t> raised() const {
        std::vector<std::uint32_t> out;
        for (const auto& call : kwin.calls("loadScript")) {
            if (call.value("plugin", "").rfind("raise-tui-", 0) != 0) continue;
            std::string script = call.value("script", "");
            const std::string head = "const pid = ";
            out.push_back(script.rfind(head, 0) == 0 ? static_cast<std::uint32_t>(std::stoul(script.substr(head.size())))
                                                     : 0xffffffffu);
        }
        return out;
    }
    bool raised_count(size_t n) const {
        return qwtest::eventually([&] { return raised().size() >= n; }, 10s);
    }

    qwtest::Sandbox sb;
    qwtest::TempDir dir;
    StandInTerminals terms{dir.path};
    fs::path tui;
    qwtest::PrivateBus bus;
    qwtest::KwinStandIn kwin{bus, qw::Json{{"id", 7}}};
};

TEST_F(TerminalRoad, WindowModeOpensANewTerminalForEachCommand) {
    fs::path foot = terms.install("foot");
    qwtest::LoggedProcess d({daemon().string(), "input"}, env(foot.string()));
    ASSERT_TRUE(terms.wait_terminals(1)) << d.log();
    ASSERT_TRUE(d.wait_for_log("IPC socket 已就绪"));
    send("settings");
    ASSERT_TRUE(terms.wait_terminals(2)) << d.log();
    auto records = terms.terminals();
    ASSERT_EQ(records.size(), 2u);
    const std::vector<std::string> base = {"--title", "Quillwing TUI", "-e", tui.string()};
    auto expect = [&](std::string flag) {
        auto v = base;
        v.push_back(std::move(flag));
        return v;
    };
    EXPECT_EQ(records[0].args, expect("--with-selection"));
    EXPECT_EQ(records[1].args, expect("--settings"));
    for (const auto& r : records) {
        EXPECT_EQ(r.program, foot.string());
        EXPECT_EQ(r.resident, "<unset>");
        EXPECT_EQ(r.stdin_target, "/dev/null");
        EXPECT_EQ(r.stdout_target, "/dev/null");
        EXPECT_EQ(r.stderr_target, "/dev/null");
        // Each ended at once and was reaped by the daemon: no zombie left.
        EXPECT_TRUE(qwtest::eventually([&] { return qwtest::process_gone(r.pid); }, 10s)) << r.pid;
    }
    // Window mode never raises a window (a raise would come 180 ms after the start).
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(kwin.calls("loadScript").empty()) << kwin.dump();
}

TEST_F(TerminalRoad, ResidentModeRaisesTheRunningTerminalUiInsteadOfStartingAnother) {
    fs::path foot = terms.install("foot");
    terms.run_tui();
    set_mode("resident");
    struct Case {
        bool pid_file;
        const char* log;
    };
    const Case cases[] = {
        {true, "quillwing::terminal: resident: TUI 已存在，尝试提到最前 pid=Some("},
        {false, "quillwing::terminal: resident: 终端进程存活，尝试提到最前 pid=Some("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pid_file ? "found through the pid file" : "found through the kept handle");
        terms.resume();
        terms.write_pid_file(c.pid_file);
        size_t before = terms.terminals().size();
        size_t raises = raised().size();
        qwtest::LoggedProcess d({daemon().string(), "input"}, env(foot.string()));
        ASSERT_TRUE(terms.wait_tuis(before + 1)) << d.log();
        auto term = terms.terminals().back();
        EXPECT_EQ(term.resident, "1");
        EXPECT_EQ(term.args.back(), "--with-selection");
        if (c.pid_file) {
            ASSERT_TRUE(qwtest::eventually([&] { return fs::exists(pid_file()); }));
        }
        ASSERT_TRUE(d.wait_for_log("IPC socket 已就绪"));
        // A new resident terminal is raised at once, by its pid, twice.
        ASSERT_TRUE(raised_count(raises + 2)) << kwin.dump();

        send("settings");
        // The pid raised is the terminal's: the parent of the terminal UI.
        std::string line = std::string(c.log) + std::to_string(term.pid) + ")";
        ASSERT_TRUE(d.wait_for_log(line)) << d.log();
        send("input");
        ASSERT_TRUE(qwtest::eventually([&] {
            std::string log = d.log();
            size_t n = 0;
            for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
            return n == 2;
        })) << d.log();
        EXPECT_EQ(terms.terminals().size(), before + 1);
        // Every raise names the terminal: the started process, or the terminal UI's parent.
        ASSERT_TRUE(raised_count(raises + 6)) << kwin.dump();
        auto pids = raised();
        EXPECT_EQ(std::vector<std::uint32_t>(pids.begin() + static_cast<long>(raises), pids.end()),
                  std::vector<std::uint32_t>(6, static_cast<std::uint32_t>(term.pid)));

        // The user closes it; the next command starts a new one and reaps the old.
        ASSERT_TRUE(terms.stop_and_wait());
        ASSERT_FALSE(fs::exists(pid_file()));
        terms.resume();
        send("input");
        ASSERT_TRUE(terms.wait_terminals(before + 2)) << d.log();
        EXPECT_TRUE(qwtest::eventually([&] { return qwtest::process_gone(term.pid); })) << term.pid;
        ASSERT_TRUE(terms.stop_and_wait());
    }
}

// The real foot on a headless sway, started by the real daemon on `quillwing input`.
TEST_F(TerminalRoad, FootOnHeadlessSwayRunsTheTerminalUi) {
    qwtest::Sway sway;
    terms.run_tui();
    auto e = env("foot");
    e.emplace_back("WAYLAND_DISPLAY", sway.socket().string());
    qwtest::LoggedProcess d({daemon().string(), "input"}, e);
    ASSERT_TRUE(terms.wait_tuis(1, 30s)) << d.log();
    auto t = terms.tuis().front();
    EXPECT_EQ(t.args, std::vector<std::string>{"--with-selection"});
    // Inside the emulator: its terminal is a pseudo-terminal, not the daemon's null device.
    EXPECT_TRUE(t.stdin_target.starts_with("/dev/pts/")) << t.stdin_target;
    EXPECT_TRUE(t.stdout_target.starts_with("/dev/pts/")) << t.stdout_target;
    EXPECT_EQ(t.resident, "<unset>");
    std::string tree;
    EXPECT_TRUE(qwtest::eventually(
        [&] {
            tree = sway.tree();
            return tree.find("\"name\": \"Quillwing TUI\"") != std::string::npos &&
                   tree.find("\"app_id\": \"foot\"") != std::string::npos;
        },
        20s))
        << tree;
    // Closing the terminal UI closes foot, which the daemon reaps.
    std::string stat = qwtest::read_text("/proc/" + std::to_string(t.pid) + "/stat");
    size_t close = stat.rfind(')');
    ASSERT_NE(close, std::string::npos);
    pid_t foot = std::stoi(stat.substr(close + 4));
    terms.stop();
    EXPECT_TRUE(qwtest::eventually([&] { return qwtest::process_gone(foot); }, 15s));
}

// The whole road with the real terminal UI: `quillwing input` while a PRIMARY selection is
// held opens foot on a headless sway, the terminal UI inside fetches the selection from the
// daemon and has it translated by the loopback service.
TEST_F(TerminalRoad, FootRunsTheRealTerminalUiWhichTranslatesTheSelection) {
    fs::path real = qwtest::bin_path("quillwing-tui");
    ASSERT_TRUE(fs::exists(real));
    fs::remove(tui);
    std::error_code ec;
    fs::create_hard_link(real, tui, ec);
    if (ec) fs::copy_file(real, tui);
    qwtest::AnswerServer server(R"({"translatedText":"the road's translation"})");
    qwtest::write_text(sb.config_file(), "target_lang = \"en\"\nsource_lang = \"auto\"\n\n[[providers]]\n"
                                         "name = \"local\"\nkind = \"libre\"\nendpoint = \"" +
                                             server.base_url() + "\"\nenabled = true\n");
    qwtest::Sway sway;
    ASSERT_EQ(sway.run_client({"wl-copy", "--primary", "  selected road text  "}), 0);
    auto e = env("foot");
    e.emplace_back("WAYLAND_DISPLAY", sway.socket().string());
    e.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    qwtest::LoggedProcess d({daemon().string(), "input"}, e);
    ASSERT_TRUE(qwtest::eventually(
        [&] {
            for (const auto& r : server.requests())
                if (r.body.find("selected road text") != std::string::npos) return true;
            return false;
        },
        60s))
        << d.log();
    std::string tree;
    EXPECT_TRUE(qwtest::eventually(
        [&] {
            tree = sway.tree();
            return tree.find("\"name\": \"Quillwing TUI\"") != std::string::npos;
        },
        20s))
        << tree;
    // foot ends with the terminal UI inside it; the daemon reaps it.
    pid_t foot = 0;
    for (const auto& p : fs::directory_iterator("/proc")) {
        std::string cmd = qwtest::read_text(p.path() / "cmdline");
        if (cmd.rfind(std::string("foot\0--title", 12), 0) == 0 && cmd.find(tui.string()) != std::string::npos)
            foot = std::stoi(p.path().filename().string());
    }
    ASSERT_GT(foot, 0);
    ::kill(foot, SIGTERM);
    EXPECT_TRUE(qwtest::eventually([&] { return qwtest::process_gone(foot); }, 15s));
}

}  // namespace
