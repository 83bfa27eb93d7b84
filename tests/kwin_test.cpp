// Window raising through KWin scripting against a real dbus-daemon started by each test, with
// the stand-in KWin scripting service (tests/support/dbus_kwin_standin.py) recording every
// call; the process-wide raises in a fresh helper process and in the real daemon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <future>
#include <set>

#include "kwin.hpp"
#include "kwin_bus.hpp"
#include "support/dbus_bus.hpp"
#include "support/draining_runtime.hpp"
#include "support/logged_process.hpp"
#include "support/popup_stand_in.hpp"

using namespace qw;
using namespace std::chrono_literals;
using qwtest::KwinStandIn;
using qwtest::PrivateBus;
using testing::ElementsAre;

namespace {

namespace fs = std::filesystem;

// Turns each recorded call into "member name", where the name is the call's plugin, or its object
// when it has no plugin, or empty when it has neither. For example,
// {"member":"run","object":"/Scripting/Script7"} gives "run /Scripting/Script7".
std::vector<std::string> members(const std::vector<Json>& calls) {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c["member"].get<std::string>() + " " + c.value("plugin", c.value("object", "")));
    return out;
}

// Members are destroyed in reverse order, so rt goes before client, and the KwinStandIn goes
// before the bus it is registered on.
class KwinTest : public testing::Test {
protected:
    void SetUp() override {
        // The runtime directory is made owner-only before it is named as XDG_RUNTIME_DIR, because
        // the script files written there are checked for who can reach them.
        fs::permissions(run_dir.path, fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", run_dir.path.c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    }
    // Only the bus address is removed here; XDG_RUNTIME_DIR may still name the deleted directory,
    // and the next SetUp overwrites it.
    void TearDown() override { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }

    // The scenario JSON tells the KwinStandIn how to answer. The keys used here are id, run_error,
    // load, run_delay_ms and load_delay_ms.
    void start_kwin(const Json& scenario = Json::object()) { kwin = std::make_unique<KwinStandIn>(bus, scenario); }

    Status run(std::string_view script, const std::string& name) {
        // The coroutine runs on rt's executor while this thread blocks on the future. A raise that
        // never ends becomes a failed Status after 30 s, so the test does not hang.
        auto f = asio::co_spawn(rt.executor(), client->run_script(std::string(script), name), asio::use_future);
        if (f.wait_for(30s) != std::future_status::ready) return fail("run_script did not end");
        return f.get();
    }
    // The file name carries only the name passed to run, never the counter. "raise" gives <runtime
    // dir>/quillwing-kwin-raise.js, while its plugin is raise-0, raise-1 and so on.
    fs::path script_file(const std::string& name) const { return run_dir.path / ("quillwing-kwin-" + name + ".js"); }

    PrivateBus bus;
    qwtest::TempDir run_dir;
    std::unique_ptr<KwinStandIn> kwin;
    // Tests that need the counter back at 0, or a shorter reply timeout, replace this client.
    std::unique_ptr<KwinClient> client = std::make_unique<KwinClient>();
    qwtest::DrainingRuntime rt;
};

// One client numbers plugins with one counter across all names, so the second script is
// raise-tui-1, not raise-tui-0. With id 7 every run goes to /Scripting/Script7.
TEST_F(KwinTest, LoadsRunsAndUnloadsEachScriptUnderItsOwnPluginName) {
    start_kwin({{"id", 7}});
    ASSERT_TRUE(run(RAISE_SCRIPT, "raise")) << kwin->dump();
    ASSERT_TRUE(run(raise_tui_script(4242), "raise-tui")) << kwin->dump();

    auto calls = kwin->all_calls();
    EXPECT_THAT(members(calls), ElementsAre("loadScript raise-0", "run /Scripting/Script7", "unloadScript raise-0",
                                            "loadScript raise-tui-1", "run /Scripting/Script7",
                                            "unloadScript raise-tui-1"))
        << kwin->dump();
    // calls[0] and calls[3] are the two loadScript calls, one for each script.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0]["path"], script_file("raise").string());
    EXPECT_EQ(calls[0]["script"], std::string(RAISE_SCRIPT));
    // The mode is compared as the octal literal 0600, so the client must create the file as owner
    // read and write only.
    EXPECT_EQ(calls[0]["mode"], 0600);
    EXPECT_EQ(calls[3]["path"], script_file("raise-tui").string());
    EXPECT_EQ(calls[3]["script"], std::string(raise_tui_script(4242)));
    // Unloaded only after the pause that lets the script act.
    EXPECT_GE(calls[2]["t"].get<double>() - calls[1]["t"].get<double>(), 45.0);
    // One connection serves every call.
    std::set<std::string> senders;
    // The sender is the bus's unique name for the connection, so one name means every call went
    // over the same connection.
    for (const auto& c : calls) senders.insert(c["sender"].get<std::string>());
    EXPECT_EQ(senders.size(), 1u);
    // The files stay behind, byte for byte what KWin was given.
    EXPECT_EQ(qwtest::read_text(script_file("raise")), RAISE_SCRIPT);
}

// A call offered after the stop is refused and says so, whether the thread had started or not;
// its callback is never run.
TEST_F(KwinTest, CallsAfterTheStopAreRefusedAsStopped) {
    using detail::CallOutcome;
    using detail::KwinCall;
    start_kwin({{"id", 7}});
    // post takes its KwinCall by move, so each post needs a freshly built call. The fields are
    // object path, interface, member, arguments and the done callback.
    auto load = [] { return KwinCall{"/Scripting", "org.kde.kwin.Scripting", "loadScript", {"/nowhere.js", "p"}, {}}; };
    for (bool started : {false, true}) {
        SCOPED_TRACE(started ? "thread started" : "thread never started");
        // Each round gets a KwinBus of its own, so the stop in the first round cannot affect the
        // second.
        auto bus = std::make_shared<detail::KwinBus>(0);
        // In the started round, one call is posted and answered before the stop, which proves the
        // call thread was running when stop came.
        if (started) {
            auto replied = std::make_shared<std::promise<CallOutcome::Kind>>();
            KwinCall call = load();
            call.done = [replied](CallOutcome& o) { replied->set_value(o.kind); };
            ASSERT_TRUE(bus->post(std::move(call)));
            auto outcome = replied->get_future();
            ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
            EXPECT_EQ(outcome.get(), CallOutcome::Kind::replied) << kwin->dump();
        }
        bus->stop();
        bool called = false;
        KwinCall late = load();
        late.done = [&called](CallOutcome&) { called = true; };
        // post reports the refusal through its own Status, and nothing arrives through the
        // callback.
        Status posted = bus->post(std::move(late));
        ASSERT_FALSE(posted);
        EXPECT_EQ(posted.error().display(), "KWin 调用线程已停止");
        // The pause gives a wrongly queued callback time to run before called is checked.
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(called);
    }
}

TEST(KwinScripts, TextsAreExact) {
    // The scripts are pinned byte for byte, because the KwinStandIn receives exactly these texts
    // and the tests compare against them.
    EXPECT_EQ(std::string(RAISE_SCRIPT),
              "const t = workspace.windowList().find(w => w.resourceClass == \"quillwing\" || w.resourceClass == "
              "\"quillwing-popup\" || w.caption == \"Quillwing\");\n"
              "if (t) { t.minimized = false; t.keepAbove = true; workspace.activeWindow = t; }");
    struct Case {
        std::uint32_t pid;
        const char* first_line;
    } cases[] = {{0, "const pid = 0;\n"}, {4242, "const pid = 4242;\n"}, {4294967295u, "const pid = 4294967295;\n"}};
    for (const auto& c : cases) {
        std::string s = raise_tui_script(c.pid);
        EXPECT_EQ(s, c.first_line +
                         std::string("const t = workspace.windowList().find(w => (pid > 0 && w.pid === pid) || "
                                     "(w.caption || \"\").indexOf(\"Quillwing TUI\") >= 0);\n"
                                     "if (t) { t.minimized = false; workspace.activeWindow = t; }"));
    }
}

// Whether run is refused or cannot be sent, the raise still reports success and still unloads its
// script.
TEST_F(KwinTest, RunFailureIsIgnoredAndTheScriptStillUnloaded) {
    struct Case {
        const char* name;
        Json scenario;
        const char* run_object;  // null: no run call can be made
    } cases[] = {
        {"run refused", {{"id", 3}, {"run_error", true}}, "/Scripting/Script3"},
        // "/Scripting/Script-2" is no object path: the run cannot even be sent.
        {"negative id", {{"id", -2}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_kwin(c.scenario);
        // A new client per case restarts the counter, which is why both cases expect raise-0.
        client = std::make_unique<KwinClient>();
        EXPECT_TRUE(run(RAISE_SCRIPT, "raise"));
        if (c.run_object)
            EXPECT_THAT(members(kwin->all_calls()),
                        ElementsAre("loadScript raise-0", std::string("run ") + c.run_object, "unloadScript raise-0"));
        else
            EXPECT_THAT(members(kwin->all_calls()), ElementsAre("loadScript raise-0", "unloadScript raise-0"));
        // start_kwin builds the new KwinStandIn before the old one is released, so resetting here
        // keeps two services from being on the bus at once.
        kwin.reset();
    }
}

// Only the "error" case is a failed call. The other three are replies whose script id cannot be
// parsed, and they share the parse-failure text.
TEST_F(KwinTest, LoadScriptFailuresEndTheRun) {
    struct Case {
        const char* load;
        const char* outer;
    } cases[] = {
        {"error", "调用 KWin loadScript 失败"},
        {"string", "解析 KWin 脚本 id 失败"},
        {"two_ints", "解析 KWin 脚本 id 失败"},
        {"empty", "解析 KWin 脚本 id 失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.load);
        // The client is not replaced between cases, so the counter keeps rising. That is why the
        // plugin is matched by prefix only.
        start_kwin({{"load", c.load}, {"id", 1}});
        Status r = run(RAISE_SCRIPT, "raise");
        ASSERT_FALSE(r);
        // outer() is the top message of the error. messages() also holds the bus's own text
        // beneath it.
        EXPECT_EQ(r.error().outer(), c.outer) << r.error().display();
        EXPECT_GE(r.error().messages().size(), 2u) << r.error().display();  // the bus's own text below
        // The pause lets any stray run or unloadScript arrive before the record is checked, so the
        // check can prove there is nothing after the failed load.
        std::this_thread::sleep_for(100ms);
        EXPECT_THAT(members(kwin->all_calls()), ElementsAre(testing::StartsWith("loadScript raise-")));
        kwin.reset();
    }
}

// Here the failed attempt uses counter 0, so the next raise is raise-1. Compare the
// unwritable-path test, where a write failure leaves the counter unused.
TEST_F(KwinTest, WithoutKwinOnTheBusTheCounterStillAdvances) {
    Status r = run(RAISE_SCRIPT, "raise");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outer(), "调用 KWin loadScript 失败");
    EXPECT_THAT(r.error().display(), testing::HasSubstr("org.freedesktop.DBus.Error.ServiceUnknown"));
    EXPECT_TRUE(fs::exists(script_file("raise")));  // written before the bus was tried

    start_kwin();
    // Starting the KwinStandIn later on the same bus is enough: the next raise finds the service
    // and succeeds.
    ASSERT_TRUE(run(RAISE_SCRIPT, "raise"));
    EXPECT_THAT(members(kwin->calls("loadScript")), ElementsAre("loadScript raise-1"));
}

// The address names a socket path that does not exist, so connecting fails. Even so, the counter
// advances, as raise-1 shows.
TEST_F(KwinTest, NoBusFailsAndTheNextRunOpensTheConnectionAfresh) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (run_dir.path / "no-bus").string()).c_str(), 1);
    Status r = run(RAISE_SCRIPT, "raise");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outer(), "连接会话 D-Bus 失败") << r.error().display();

    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    // A fresh KwinStandIn on the real bus proves that the failed connection was not kept, because
    // this run reaches KWin.
    start_kwin();
    EXPECT_TRUE(run(RAISE_SCRIPT, "raise")) << kwin->dump();
    EXPECT_THAT(members(kwin->calls("loadScript")), ElementsAre("loadScript raise-1"));
}

// The runtime directory does not exist, so the write fails before any bus call is made. The
// counter is left unused, and the next raise is still raise-0.
TEST_F(KwinTest, UnwritableScriptPathMakesNoBusTrafficAndKeepsTheCounter) {
    start_kwin();
    fs::path missing = run_dir.path / "gone";
    ::setenv("XDG_RUNTIME_DIR", missing.c_str(), 1);
    Status r = run(RAISE_SCRIPT, "raise");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outer(), "写入 KWin 脚本失败：" + (missing / "quillwing-kwin-raise.js").string());
    EXPECT_THAT(r.error().display(), testing::HasSubstr("(os error 2)"));

    ::setenv("XDG_RUNTIME_DIR", run_dir.path.c_str(), 1);
    ASSERT_TRUE(run(RAISE_SCRIPT, "raise"));
    // The earlier failure made no call at all, so only this run's load appears.
    EXPECT_THAT(members(kwin->calls("loadScript")), ElementsAre("loadScript raise-0"));
}

// Another local user who can write to the runtime directory must not get KWin to run a
// script of theirs, nor have ours written through a link into a file of their choosing.
TEST_F(KwinTest, PlantedScriptPathsAreRefused) {
    start_kwin();
    // victim is a file of ours with mode 0640. After each case, both its content and its mode must
    // be unchanged.
    fs::path victim = run_dir.path / "victim";
    qwtest::write_text(victim, "untouched");
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        const char* cause;
        const char* content_after = nullptr;  // of a planted regular file
    } cases[] = {
        {"symlink", [&](const fs::path& p) { fs::create_symlink(victim, p); }, "(os error 40)"},
        {"dangling symlink", [&](const fs::path& p) { fs::create_symlink(run_dir.path / "new", p); }, "(os error 40)"},
        {"other user's file",
         [](const fs::path& p) {
             // The file is written by us and then given to uid 65534, so the write must refuse it
             // on ownership. The ASSERT_EQ checks that the chown succeeds.
             qwtest::write_text(p, "evil();");
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         },
         "属于其他用户（uid 65534）", "evil();"},
        // Opened without waiting for a reader, then refused.
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }, "(os error 6)"},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, "(os error 21)"},
        // A second name for a file of ours: writing the script would truncate that file.
        {"hard link", [&](const fs::path& p) { fs::create_hard_link(victim, p); }, "有 2 个硬链接", "untouched"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path p = script_file("raise");
        // remove_all is used because the directory case leaves a directory behind, and plain
        // removal would not clear it for the next plant.
        fs::remove_all(p);
        c.plant(p);
        Status r = run(RAISE_SCRIPT, "raise");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().outer(), "写入 KWin 脚本失败：" + p.string());
        EXPECT_THAT(r.error().display(), testing::HasSubstr(c.cause));
        EXPECT_EQ(qwtest::read_text(victim), "untouched");
        EXPECT_EQ(fs::status(victim).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        // "new" is the target of the dangling symlink, so its absence shows that the write did not
        // follow the link.
        EXPECT_FALSE(fs::exists(run_dir.path / "new"));
        // For the planted regular files, the content stays as planted: "evil();" for the other
        // user's file and "untouched" through the hard link.
        if (c.content_after) {
            EXPECT_EQ(qwtest::read_text(p), c.content_after);
        }
    }
    // No refused case may reach the bus, because a refused file must never be handed to KWin.
    EXPECT_TRUE(kwin->all_calls().empty()) << kwin->dump();
    fs::path p = script_file("raise");

    // Our own file with looser permissions is rewritten whole and tightened.
    fs::remove_all(p);
    // The 2000 bytes are longer than RAISE_SCRIPT. Reading back exactly the script therefore shows
    // the file was truncated, with no tail left over.
    qwtest::write_text(p, std::string(2000, 'x'));
    // fs::perms::all is 0777. The mask 07777 below also covers the set-id and sticky bits, so the
    // file must end up at exactly 0600.
    fs::permissions(p, fs::perms::all);
    ASSERT_TRUE(run(RAISE_SCRIPT, "raise"));
    EXPECT_EQ(qwtest::read_text(p), RAISE_SCRIPT);
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(KwinTest, RelativeRuntimeDirectoryReachesKwinAsAnAbsolutePath) {
    start_kwin();
    fs::path old = fs::current_path();
    // With the working directory set to run_dir, "rel" resolves to run_dir/rel. KWin, which has
    // another working directory, must be given the absolute path.
    fs::current_path(run_dir.path);
    fs::create_directory("rel");
    ::setenv("XDG_RUNTIME_DIR", "rel", 1);
    Status r = run(RAISE_SCRIPT, "raise");
    // The working directory is restored before the first ASSERT. A failing ASSERT returns at once
    // and would otherwise leave the process inside the temp directory.
    fs::current_path(old);
    ASSERT_TRUE(r) << r.error().display();
    auto loads = kwin->calls("loadScript");
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0]["path"], (run_dir.path / "rel" / "quillwing-kwin-raise.js").string());
    EXPECT_EQ(loads[0]["script"], std::string(RAISE_SCRIPT));
}

TEST_F(KwinTest, ConcurrentFirstUsersShareOneConnectionAndDistinctNames) {
    start_kwin({{"id", 1}});
    std::vector<std::future<Status>> runs;
    // All four raises are spawned before any has finished, so they race to open the connection and
    // to take a number.
    for (int i = 0; i < 4; ++i)
        runs.push_back(asio::co_spawn(rt.executor(), client->run_script(std::string(RAISE_SCRIPT), "raise"),
                                      asio::use_future));
    for (auto& f : runs) {
        ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
        EXPECT_TRUE(f.get());
    }
    std::set<std::string> plugins, senders;
    for (const auto& c : kwin->calls("loadScript")) {
        plugins.insert(c["plugin"].get<std::string>());
        senders.insert(c["sender"].get<std::string>());
    }
    // Four distinct plugins, numbered 0 to 3, show that no two racing raises took the same number.
    EXPECT_EQ(plugins, (std::set<std::string>{"raise-0", "raise-1", "raise-2", "raise-3"}));
    EXPECT_EQ(senders.size(), 1u);
    EXPECT_EQ(kwin->calls("unloadScript").size(), 4u);
}

// Where the first record that `pred` picks stands in the stand-in's record, in the order the
// calls came and the answers went; -1 when there is none.
long record_index(const KwinStandIn& kwin, const std::function<bool(const Json&)>& pred) {
    // Records hold calls and answers in the order they happened, so comparing the indexes of two
    // records orders those events.
    auto records = kwin.records();
    for (size_t i = 0; i < records.size(); ++i)
        if (pred(records[i])) return static_cast<long>(i);
    return -1;
}
std::function<bool(const Json&)> is_record(std::string kind, std::string member, std::string plugin) {
    return [=](const Json& r) {
        // A record missing any of these keys compares as "", so it does not match a non-empty
        // member or plugin.
        return r.value("kind", "") == kind && r.value("member", "") == member && r.value("plugin", "") == plugin;
    };
}
std::function<bool(const Json&)> is_run_answer(int n) {
    return [=](const Json& r) {
        // This matches the answer to a run whose "n" field equals n. The test below uses 0 for the
        // first raise's run.
        return r.value("kind", "") == "answer" && r.value("member", "") == "run" && r.value("n", -1) == n;
    };
}

// A raise waits only for its own replies: one that KWin answers late, or never, holds no
// other raise behind it.
TEST_F(KwinTest, ASlowRunHoldsOnlyItsOwnRaise) {
    // The first run is answered only after its delay. Waiting until that run is recorded ensures
    // the second raise starts while the first is still unanswered.
    start_kwin({{"id", 7}, {"run_delay_ms", Json::array({3000})}});
    auto first = asio::co_spawn(rt.executor(), client->run_script(std::string(RAISE_SCRIPT), "raise"), asio::use_future);
    ASSERT_FALSE(kwin->wait_for([](const Json& r) { return r.value("member", "") == "run"; }).is_null()) << kwin->dump();

    // The second raise takes counter 1, so its plugin is raise-tui-1.
    auto second = asio::co_spawn(rt.executor(), client->run_script(raise_tui_script(0), "raise-tui"), asio::use_future);
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(second.get());
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(first.get());

    // The second raise went through while the first's run was still unanswered; the first
    // unloaded its script only after its own run came back.
    long held_run_answered = record_index(*kwin, is_run_answer(0));
    long second_unloaded = record_index(*kwin, is_record("call", "unloadScript", "raise-tui-1"));
    long first_unloaded = record_index(*kwin, is_record("call", "unloadScript", "raise-0"));
    ASSERT_GE(held_run_answered, 0) << kwin->dump();
    ASSERT_GE(second_unloaded, 0) << kwin->dump();
    EXPECT_LT(second_unloaded, held_run_answered) << kwin->dump();
    EXPECT_GT(first_unloaded, held_run_answered) << kwin->dump();
    std::set<std::string> senders;
    for (const auto& c : kwin->all_calls()) senders.insert(c["sender"].get<std::string>());
    EXPECT_EQ(senders.size(), 1u);
}

TEST_F(KwinTest, ANeverAnsweringKwinHoldsEachRaiseOnlyUntilItsOwnTimeout) {
    // The 2 s reply timeout keeps the unanswered load short, far inside the 30 s wait below.
    client = std::make_unique<KwinClient>(2s);
    // Per the test name, the -1 delay keeps the first loadScript from ever being answered.
    start_kwin({{"id", 7}, {"load_delay_ms", Json::array({-1})}});
    auto first = asio::co_spawn(rt.executor(), client->run_script(std::string(RAISE_SCRIPT), "raise"), asio::use_future);
    ASSERT_FALSE(kwin->wait_for([](const Json& r) { return r.value("member", "") == "loadScript"; }).is_null())
        << kwin->dump();

    auto second = asio::co_spawn(rt.executor(), client->run_script(std::string(RAISE_SCRIPT), "raise"), asio::use_future);
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(second.get());
    // Done while the first still waits for its answer.
    EXPECT_NE(first.wait_for(0s), std::future_status::ready);
    EXPECT_GE(record_index(*kwin, is_record("call", "unloadScript", "raise-1")), 0) << kwin->dump();

    // The first ends at its own time-out, as a failed loadScript.
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    Status r = first.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outer(), "调用 KWin loadScript 失败") << r.error().display();
    EXPECT_THAT(r.error().display(), testing::HasSubstr("timed out")) << r.error().display();
    // Neither run nor unloadScript for a script that never loaded.
    EXPECT_EQ(kwin->calls("run").size(), 1u) << kwin->dump();
    EXPECT_EQ(kwin->calls("unloadScript").size(), 1u) << kwin->dump();
}

// The session bus ending under a call that waits for KWin: the call ends with it, later calls
// fail at once on the kept connection, and the bus thread does not spin on the dead one.
TEST_F(KwinTest, ABusThatGoesAwayEndsTheCallsStillWaiting) {
    // The run is never answered, so the raise is still waiting on the bus when the daemon is
    // killed.
    start_kwin({{"id", 7}, {"run_delay_ms", Json::array({-1})}});
    auto held = asio::co_spawn(rt.executor(), client->run_script(std::string(RAISE_SCRIPT), "raise"), asio::use_future);
    ASSERT_FALSE(kwin->wait_for([](const Json& r) { return r.value("member", "") == "run"; }).is_null()) << kwin->dump();
    // The daemon is killed while the first raise's run is still unanswered, so the bus is gone
    // under a waiting call.
    bus.kill();
    ASSERT_EQ(held.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(held.get());  // what became of run and unloadScript does not count

    // This fails at loadScript and not at connecting, which shows the dead connection is kept and
    // fails each call at once.
    Status r = run(RAISE_SCRIPT, "raise");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outer(), "调用 KWin loadScript 失败") << r.error().display();

    // This measures process CPU time across all threads, so a bus thread looping on the dead
    // connection would use most of the second of sleep.
    auto cpu_now = [] {
        timespec ts{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    };
    auto before = cpu_now();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpu_now() - before, 300ms);
}

TEST_F(KwinTest, TuiRaiseTriesTwiceAfterItsDelays) {
    start_kwin({{"id", 5}});
    // start_ms is in milliseconds, like the records' t, and the 175 ms check below subtracts one
    // from the other.
    auto start_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
    // Without a pid, the TUI script is built with pid 0, as the check on loads[0] confirms.
    auto f = asio::co_spawn(rt.executor(), kwin_raise_tui_window(*client, std::nullopt), asio::use_future);
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    auto loads = kwin->calls("loadScript");
    auto unloads = kwin->calls("unloadScript");
    ASSERT_EQ(loads.size(), 2u) << kwin->dump();
    ASSERT_EQ(unloads.size(), 2u) << kwin->dump();
    // Both attempts draw from the same counter, which gives raise-tui-0 and then raise-tui-1.
    EXPECT_EQ(loads[0]["plugin"], "raise-tui-0");
    EXPECT_EQ(loads[1]["plugin"], "raise-tui-1");
    EXPECT_EQ(loads[0]["script"], raise_tui_script(0));
    // Lower bounds only: 180 ms before the first attempt, 500 ms after the first has finished.
    EXPECT_GE(loads[0]["t"].get<double>() - start_ms, 175.0);
    EXPECT_GE(loads[1]["t"].get<double>() - unloads[0]["t"].get<double>(), 495.0);
}

// The process-wide raises, as the daemon and the terminal launcher call them, in a fresh
// process: one counter for both, DEBUG logs only.
class KwinProcessTest : public testing::Test {
protected:
    // The helper gets the test's bus and runtime directory. Debug logging with NO_COLOR makes its
    // log lines plain text, so they can be matched exactly.
    std::unique_ptr<qwtest::LoggedProcess> start_helper(const std::vector<std::string>& args) {
        std::vector<std::string> argv{qwtest::bin_path("qw-kwin-raise").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<qwtest::LoggedProcess>(
            argv, std::vector<std::pair<std::string, std::string>>{{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                                                   {"XDG_RUNTIME_DIR", run_dir.path.string()},
                                                                   {"QUILLWING_LOG", "debug"},
                                                                   {"NO_COLOR", "1"}});
    }
    PrivateBus bus;
    qwtest::TempDir run_dir;
};

TEST_F(KwinProcessTest, PopupThenTuiRaisesShareOneCounter) {
    KwinStandIn kwin(bus, {{"id", 9}});
    // "main" raises the popup once, and "tui:4242" raises the TUI window for pid 4242. All three
    // loads share one counter in the helper process, giving 0, 1 and 2.
    auto helper = start_helper({"main", "tui:4242"});
    // raise-tui-2's unloadScript is the last call the helper makes, so once it is seen, every load
    // has been recorded.
    ASSERT_FALSE(kwin.wait_for([](const Json& r) { return r.value("plugin", "") == "raise-tui-2" && r["member"] == "unloadScript"; },
                               20s)
                     .is_null())
        << kwin.dump();
    EXPECT_THAT(members(kwin.calls("loadScript")), ElementsAre("loadScript raise-0", "loadScript raise-tui-1",
                                                               "loadScript raise-tui-2"));
    auto loads = kwin.calls("loadScript");
    EXPECT_EQ(loads[1]["script"], raise_tui_script(4242));
    EXPECT_TRUE(helper->wait_for_log("DEBUG quillwing::kwin: KWin 激活 TUI 窗口 pid=4242\n")) << helper->log();
    // No line of the log may contain the failure text.
    EXPECT_EQ(helper->log().find("失败"), std::string::npos) << helper->log();
}

TEST_F(KwinProcessTest, WithoutKwinEveryAttemptLogsAtDebug) {
    // With no KWin on the bus, every load fails, and each failure must be logged at DEBUG.
    auto helper = start_helper({"main", "tui"});
    ASSERT_TRUE(helper->wait_for_log("KWin 激活窗口失败（可能不是 KDE） error=调用 KWin loadScript 失败\n", 20s))
        << helper->log();
    ASSERT_TRUE(helper->wait_for_log("DEBUG quillwing::kwin: KWin 激活 TUI 窗口 pid=0\n", 20s)) << helper->log();
    auto tui_failures = [&] {
        std::string log = helper->log();
        size_t n = 0;
        // The first search needs the full DEBUG line. Later searches start one past the last hit
        // and match the shorter text, so each failure line is counted once.
        for (size_t at = log.find("DEBUG quillwing::kwin: KWin 激活 TUI 窗口失败（可能不是 KDE） error=调用 KWin loadScript 失败\n");
             at != std::string::npos; at = log.find("KWin 激活 TUI 窗口失败", at + 1))
            ++n;
        return n;
    };
    // The second TUI failure arrives only after the retry delay, so this polls until it appears or
    // 20 s have passed.
    auto until = std::chrono::steady_clock::now() + 20s;
    while (tui_failures() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    // Exactly two TUI failures, one for each attempt.
    EXPECT_EQ(tui_failures(), 2u) << helper->log();
    EXPECT_TRUE(fs::exists(run_dir.path / "quillwing-kwin-raise.js"));
    EXPECT_EQ(qwtest::read_text(run_dir.path / "quillwing-kwin-raise-tui.js"), raise_tui_script(0));
}

// Every show of the real daemon raises the popup.
TEST(KwinDaemonTest, EveryPopupShowIsFollowedByARaise) {
    PrivateBus bus;
    KwinStandIn kwin(bus, {{"id", 4}});
    qwtest::Sandbox sb;
    qwtest::TempDir bin;
    qwtest::StandInPopup popup{bin.path};  // beside the daemon's copy
    // The daemon and the popup are placed in the same directory.
    qwtest::copy_daemon_programs(bin.path);
    // The test adds the bus address and a fixed PATH to the sandbox's environment.
    auto env = sb.env;
    env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.address());
    env.emplace_back("PATH", "/usr/bin:/bin");
    // Nothing to translate: one status show.
    qwtest::LoggedProcess daemon({(bin.path / "quillwing").string(), "translate: "}, env);
    ASSERT_TRUE(popup.wait_for_lines(1)) << daemon.log();
    // The unloadScript marks a finished raise, so the single load can be checked after it.
    EXPECT_FALSE(kwin.wait_for([](const Json& r) { return r.value("member", "") == "unloadScript"; }).is_null())
        << kwin.dump() << daemon.log();
    auto loads = kwin.calls("loadScript");
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0]["plugin"], "raise-0");
    // The daemon writes its script under the sandbox's runtime directory, not under the test's
    // own.
    EXPECT_EQ(loads[0]["path"], (sb.runtime_dir / "quillwing-kwin-raise.js").string());
}

}  // namespace
