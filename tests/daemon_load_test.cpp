// The real daemon under load and under faults of what it depends on: many connections and
// pipelined requests, a thousand actions, the bus and the compositor going away, and a
// configuration that cannot be read or saved while settings requests arrive.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <fstream>
#include <set>

#include "ipc_test_client.hpp"
#include "support/dbus_bus.hpp"
#include "support/popup_stand_in.hpp"
#include "support/proc_usage.hpp"
#include "support/sway.hpp"

using namespace qwtest;

namespace {

// Reply to a ping sent without an id: the id comes back as null.
const std::string kPong = "{\"data\":{\"pong\":true},\"id\":null,\"ok\":true}\n";

// Reply to a ping with the given id, so each answer can be matched to its request.
std::string pong(int id) { return "{\"data\":{\"pong\":true},\"id\":" + std::to_string(id) + ",\"ok\":true}\n"; }

using Usage = ProcUsage;
Usage usage_of(pid_t pid) { return proc_usage(pid); }

// Waits until the daemon is back to (at most) the threads and descriptors of `baseline`:
// connections close a moment after their last byte.
Usage settle(pid_t pid, const Usage& baseline) {
    Usage now = usage_of(pid);
    // Polls up to 100 times at 100 ms, about ten seconds. It returns the last sample whether or
    // not the counts settled and leaves the judgement to the caller.
    for (int i = 0; i < 100 && (now.fds > baseline.fds || now.threads > baseline.threads || now.zombies > 0); ++i) {
        std::this_thread::sleep_for(100ms);
        now = usage_of(pid);
    }
    return now;
}

// Runs `work(i)` on `n` threads at once.
void on_threads(int n, const std::function<void(int)>& work) {
    std::vector<std::thread> threads;
    // Each thread gets its index. All threads are joined before returning, and a failing ASSERT
    // inside work returns only from that thread's call.
    for (int i = 0; i < n; ++i) threads.emplace_back(work, i);
    for (auto& t : threads) t.join();
}

class DaemonLoad : public ::testing::Test {
protected:
    // Each test gets a fresh sandbox and waits for the socket-ready log line before any counting.
    void SetUp() override {
        daemon.emplace(sb);
        ASSERT_TRUE(daemon->wait_log("IPC socket 已就绪", 60s)) << daemon->log();
        // Whatever the daemon creates once (runtime threads, pools) exists before the count.
        for (int i = 0; i < 50; ++i) ASSERT_EQ(daemon->request("{\"cmd\":\"ping\"}\n"), kPong);
        std::this_thread::sleep_for(300ms);
        // After the warm-up pings and a short pause, this sample is the ceiling that
        // expect_nothing_grew compares against.
        baseline = usage_of(daemon->pid());
    }
    // Threads and descriptors may not exceed the baseline, and no child may be left unreaped.
    void expect_nothing_grew() {
        Usage after = settle(daemon->pid(), baseline);
        EXPECT_LE(after.threads, baseline.threads);
        EXPECT_LE(after.fds, baseline.fds);
        EXPECT_EQ(after.zombies, 0);
    }
    Sandbox sb;
    std::optional<Daemon> daemon;
    Usage baseline;
};

TEST_F(DaemonLoad, TenThousandConnectionsLeaveNothingBehind) {
    constexpr int kThreads = 8, kEach = 1250;
    std::atomic<int> answered{0};
    // Each of 8 threads makes 1250 single-ping connections. Thread t uses ids from t*1250 on, so
    // the ids run 0 to 9999. A reply counts only if it is the pong with the same id.
    on_threads(kThreads, [&](int t) {
        for (int i = 0; i < kEach; ++i) {
            int id = t * kEach + i;
            if (round_trip(daemon->socket(), "{\"id\":" + std::to_string(id) + ",\"cmd\":\"ping\"}\n") == pong(id))
                ++answered;
        }
    });
    EXPECT_EQ(answered.load(), kThreads * kEach);
    expect_nothing_grew();
}

TEST_F(DaemonLoad, HundredThousandPipelinedRequestsAreAllAnswered) {
    // Each of 8 connections sends 12 500 pings in windows of 250 written at once. For example,
    // connection 2's third window carries ids 25 500 to 25 749.
    constexpr int kConnections = 8, kEach = 12'500, kInFlight = 250;
    std::atomic<int> answered{0};
    on_threads(kConnections, [&](int t) {
        Client c(daemon->socket());
        ASSERT_TRUE(c.connected());
        // Each window of requests goes out in one write; the next once it is answered.
        for (int start = 0; start < kEach; start += kInFlight) {
            std::string batch;
            for (int i = start; i < start + kInFlight; ++i) batch += "{\"id\":" + std::to_string(t * kEach + i) + ",\"cmd\":\"ping\"}\n";
            c.send(batch);
            std::vector<bool> seen(kInFlight, false);
            for (int got = 0; got < kInFlight; ++got) {
                std::string line = c.read_line(120s);
                ASSERT_FALSE(line.empty()) << "connection " << t << " window " << start;
                // Subtracting the window's first id maps a reply to slot 0 to 249. Replies may
                // come in any order within a window, but each slot must be filled exactly once.
                int id = qw::Json::parse(line)["id"].get<int>() - t * kEach - start;
                ASSERT_TRUE(id >= 0 && id < kInFlight && !seen[id]) << line;
                seen[id] = true;
                EXPECT_EQ(line, pong(t * kEach + start + id));
                ++answered;
            }
        }
        // After the write side is shut, the daemon must send nothing more and close, which the
        // client sees as end of file.
        c.shutdown_write();
        bool eof = false;
        EXPECT_EQ(c.read_all(30s, &eof), "");
        EXPECT_TRUE(eof);
    });
    EXPECT_EQ(answered.load(), kConnections * kEach);
    expect_nothing_grew();
}

// A thousand action words, each running a translation with its own child process: every one
// is carried out and every child is reaped.
TEST(DaemonActions, AThousandActionsLeaveNoZombie) {
    constexpr int kActions = 1000, kBatch = 50;
    Sandbox sb;
    TempDir bin_dir;
    // The daemon runs from a copied set of programs, and PATH reaches the tools directory first,
    // so each translation runs the curl script there.
    copy_daemon_programs(bin_dir.path);
    StandInPopup popup{bin_dir.path};
    StandIns tools(sb.dir.path / "tools");
    fs::path calls = sb.dir.path / "curl-calls";
    // Stands in for curl: a LibreTranslate answer and its status, as curl's --write-out gives it.
    tools.add("curl", "cat >/dev/null\necho x >>\"" + calls.string() +
                          "\"\nprintf '{\"translatedText\":\"t\"}\\n200'\n");
    write_text(sb.config_file(), libre_config("http://127.0.0.1:9"));
    qw::SpawnOptions o;
    o.argv = {(bin_dir.path / "quillwing").string()};
    o.env_set = sb.env;
    o.env_set.emplace_back("PATH", tools.path_with_system());
    // With no display or bus variables, the daemon reaches neither a compositor nor a session bus.
    o.env_unset = {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "QUILLWING_LOG"};
    o.null_stdout = true;
    auto daemon = qw::spawn(o);
    ASSERT_TRUE(daemon.ok());
    // Waits up to 60 s, 1200 tries of 50 ms, for the socket to answer a ping.
    for (int i = 0; i < 1200 && round_trip(sb.socket(), "{\"cmd\":\"ping\"}\n") != kPong; ++i) std::this_thread::sleep_for(50ms);

    auto calls_so_far = [&] {
        std::string all = read_text(calls);
        return static_cast<int>(std::count(all.begin(), all.end(), '\n'));
    };
    // Actions go in batches of 50, each acknowledged with a plain ok line. The test then waits up
    // to 30 s until the calls file has one line per action sent, e.g. 150 lines after the third
    // batch.
    for (int sent = 0; sent < kActions;) {
        for (int i = 0; i < kBatch; ++i, ++sent)
            ASSERT_EQ(round_trip(sb.socket(), "translate:action " + std::to_string(sent) + "\n"), "ok\n");
        for (int i = 0; i < 600 && calls_so_far() < sent; ++i) std::this_thread::sleep_for(50ms);
        ASSERT_EQ(calls_so_far(), sent);
    }
    // Zombies are polled for up to ten seconds, since the last children may exit just before the
    // sample.
    Usage after = usage_of(daemon->pid());
    for (int i = 0; i < 100 && after.zombies > 0; ++i) {
        std::this_thread::sleep_for(100ms);
        after = usage_of(daemon->pid());
    }
    EXPECT_EQ(after.zombies, 0);
    EXPECT_EQ(round_trip(sb.socket(), "{\"cmd\":\"ping\"}\n"), kPong);
    // This daemon came from qw::spawn directly, so it is killed and reaped here.
    daemon->kill(SIGKILL);
    daemon->wait();
}

// ---------------------------------------------------------------------------------------
// What the daemon depends on going away

TEST(DaemonFaults, TheBusKilledLeavesTheDaemonAnswering) {
    PrivateBus bus;
    // The portal on the private bus answers session creation and binds one shortcut,
    // translate-selection on Ctrl+Alt+E, so the daemon gets as far as registering it.
    PortalStandIn portal(bus, qw::Json{{"create_session", qw::Json::object()},
                                       {"bind", {{"shortcuts", qw::Json::array({qw::Json::array({"translate-selection", "Ctrl+Alt+E"})})}}}});
    Sandbox sb;
    Daemon d(sb, Daemon::Options{{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}});
    ASSERT_TRUE(d.wait_log("已注册快捷键", 60s)) << d.log();
    // With the bus gone after registration, the daemon must keep answering pings and state
    // requests and must not exit.
    bus.kill();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(d.request("{\"cmd\":\"ping\"}\n"), kPong);
        std::this_thread::sleep_for(50ms);
    }
    std::string state = d.request("{\"cmd\":\"state\"}\n");
    EXPECT_NE(state.find("\"ok\":true"), std::string::npos) << state;
    EXPECT_FALSE(d.wait_exit(100ms).has_value()) << d.log();
}

TEST(DaemonFaults, TheCompositorKilledUnderTheWatchLeavesTheDaemonAnswering) {
    std::optional<Sway> sway;
    sway.emplace();
    Sandbox sb;
    Daemon d(sb, Daemon::Options{{{"WAYLAND_DISPLAY", sway->socket().string()}}});
    ASSERT_TRUE(d.wait_log("划词监听已启动", 60s)) << d.log();
    // Destroying the Sway object ends the compositor. The daemon must log that the watch stopped
    // and keep serving.
    sway.reset();
    EXPECT_TRUE(d.wait_log("划词监听已停止")) << d.log();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(d.request("{\"cmd\":\"ping\"}\n"), kPong);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(d.wait_exit(100ms).has_value()) << d.log();
}

// ---------------------------------------------------------------------------------------
// A configuration that cannot be read or saved while settings requests arrive

// A file system of 64 KiB mounted over a directory for the life of the object.
class SmallTmpfs {
public:
    explicit SmallTmpfs(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir);
        // Mounting needs privilege. When it fails, mounted_ stays false and the test skips the
        // case.
        mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0;
    }
    ~SmallTmpfs() {
        // A lazy detach lets the unmount go through even while a file there is still open.
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    // Takes every free block with a filler file.
    void fill() const {
        std::ofstream f(dir_ / "filler", std::ios::binary);
        std::string block(4096, 'f');
        // Writes 4 KiB blocks until a write or a flush fails, which leaves the 64 KiB file system
        // with no free block.
        while (f.write(block.data(), block.size()) && f.flush()) {
        }
    }

private:
    fs::path dir_;
    bool mounted_ = false;
};

// Each case breaks config.toml in one way. Then 8 clients send 25 settings requests each, cycling
// through the four kinds, and every reply must fail with the case's prefix followed by the file's
// path.
TEST(DaemonFaults, SettingsRequestsOnAConfigurationThatCannotBeReadOrSaved) {
    const char* requests[] = {
        "{\"cmd\":\"set_behavior\",\"payload\":{\"auto_speak\":true,\"auto_selection\":true}}\n",
        "{\"cmd\":\"set_launch_mode\",\"payload\":{\"mode\":\"resident\"}}\n",
        "{\"cmd\":\"set_ui_language\",\"payload\":{\"language\":\"de\"}}\n",
        "{\"cmd\":\"set_langs\",\"payload\":{\"source_lang\":\"en\",\"target_lang\":\"ja\"}}\n",
    };
    struct Case {
        const char* name;
        std::function<bool(Sandbox&, std::optional<SmallTmpfs>&)> break_it;  // false: cannot be set up here
        std::string error_prefix;                                                // with the path after it
        bool file_kept;  // config.toml is still the file written before
    };
    const Case cases[] = {
        {"a directory in its place",
         [](Sandbox& sb, std::optional<SmallTmpfs>&) {
             fs::remove(sb.config_file());
             fs::create_directory(sb.config_file());
             return true;
         },
         "读取配置失败，本次修改未保存: 读取配置失败: ", false},
        {"bytes that are not UTF-8",
         [](Sandbox& sb, std::optional<SmallTmpfs>&) {
             write_text(sb.config_file(), "target_lang = \"\xff\"\n");
             return true;
         },
         "读取配置失败，本次修改未保存: 读取配置失败: ", false},
        {"a full file system",
         [](Sandbox& sb, std::optional<SmallTmpfs>& fsys) {
             std::string text = read_text(sb.config_file());
             // The text is read before the tmpfs hides the directory beneath it, then written onto
             // the tmpfs before it is filled.
             fsys.emplace(sb.config_file().parent_path());
             if (!fsys->mounted()) return false;
             write_text(sb.config_file(), text);
             fsys->fill();
             return true;
         },
         "保存配置失败: 写入配置失败: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        write_text(sb.config_file(), libre_config("http://127.0.0.1:9"));
        std::optional<SmallTmpfs> fsys;
        // GTEST_SKIP ends the whole test, so cases earlier in the loop have already run.
        if (!c.break_it(sb, fsys)) GTEST_SKIP() << "cannot mount a small tmpfs here";
        // In the directory case there is no regular file, so nothing is kept to compare.
        std::string before = fs::is_regular_file(sb.config_file()) ? read_text(sb.config_file()) : "";
        Daemon d(sb);
        ASSERT_TRUE(d.wait_log("IPC socket 已就绪", 60s)) << d.log();

        constexpr int kThreads = 8, kEach = 25;
        std::atomic<int> failures{0};
        on_threads(kThreads, [&](int t) {
            Client cl(d.socket());
            ASSERT_TRUE(cl.connected());
            for (int i = 0; i < kEach; ++i) {
                cl.send(requests[(t + i) % 4]);
                std::string reply = cl.read_line(60s);
                ASSERT_FALSE(reply.empty()) << "no reply to request " << i;
                qw::Json r = qw::Json::parse(reply);
                EXPECT_EQ(r["ok"], false) << reply;
                std::string error = r.value("error", "");
                EXPECT_EQ(error.rfind(c.error_prefix + sb.config_file().string(), 0), 0u) << reply;
                if (r["ok"] == false) ++failures;
            }
        });
        EXPECT_EQ(failures.load(), kThreads * kEach);
        // Only in the full-disk case does the file stay: config.toml is unchanged and only it and
        // the filler remain in the directory.
        if (c.file_kept) {
            EXPECT_EQ(read_text(sb.config_file()), before);
            for (const auto& e : fs::directory_iterator(sb.config_file().parent_path()))
                EXPECT_TRUE(e.path().filename() == "config.toml" || e.path().filename() == "filler") << e.path();
        }
        // Nothing of the refused changes reached memory: with the file readable again, the
        // state is the one the daemon started with.
        fsys.reset();
        // remove_all clears whatever is at the path, directory or file, so every case ends with
        // the same readable file.
        fs::remove_all(sb.config_file());
        write_text(sb.config_file(), libre_config("http://127.0.0.1:9"));
        std::string state = d.request("{\"cmd\":\"state\"}\n");
        EXPECT_NE(state.find("\"auto_selection\":false,\"auto_speak\":false"), std::string::npos) << state;
        EXPECT_NE(state.find("\"ui_language\":\"en\""), std::string::npos) << state;
        EXPECT_NE(state.find("\"launch_mode\":\"window\""), std::string::npos) << state;
    }
}

}  // namespace
