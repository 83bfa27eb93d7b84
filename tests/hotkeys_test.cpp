// Global shortcuts against a real dbus-daemon started by each test, with the stand-in
// GlobalShortcuts portal (tests/support/dbus_portal_standin.py) answering each step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "cli.hpp"
#include "engine.hpp"
#include "engine_actions.hpp"
#include "hotkeys.hpp"
#include "i18n.hpp"
#include "popup_host.hpp"
#include "runtime.hpp"
#include "support/dbus_bus.hpp"
#include "support/draining_runtime.hpp"

using namespace qw;
using namespace std::chrono_literals;
using qwtest::PortalStandIn;
using qwtest::PrivateBus;
using testing::ElementsAre;

namespace {

// What the engine would have received, in order.
struct Collected {
    // Guards actions. collect appends under it, and the fixture's helpers read under it.
    std::mutex m;
    // Notified after every append, so waiters in actions() and actions_so_far() recheck their
    // condition.
    std::condition_variable cv;
    std::vector<Action> actions;
};

// Drains the command channel until receive() yields an empty optional, which happens once all
// senders are gone. Each command is stored as an Action, and std::get throws if a command holds
// any other alternative.
Task<void> collect(CommandReceiver rx, std::shared_ptr<Collected> out) {
    for (;;) {
        std::optional<EngineCommand> cmd = co_await rx.receive();
        if (!cmd) co_return;
        std::lock_guard l(out->m);
        out->actions.push_back(std::get<Action>(std::move(*cmd)));
        out->cv.notify_all();
    }
}

// Turns each action into its action_debug_text, so whole sequences can be compared as strings with
// ElementsAre.
std::vector<std::string> debug_texts(const std::vector<Action>& actions) {
    std::vector<std::string> out;
    for (const auto& a : actions) out.push_back(action_debug_text(a));
    return out;
}

// regex_match needs the whole token to match: the prefix followed by exactly ten ASCII letters or
// digits, with nothing before or after.
const std::regex kTokenForm("quillwing[A-Za-z0-9]{10}");

// Each test gets its own private bus, a one-worker runtime and a fresh sink. start() connects the
// sender given to run_global_shortcuts to collect through one channel.
class HotkeysTest : public testing::Test {
protected:
    // Each test starts in English, so the shortcut descriptions and status text are English unless
    // the test changes the locale before start(). The session bus address is pointed at this
    // test's private bus.
    void SetUp() override {
        set_current_locale("en");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    }
    void TearDown() override {
        // The bus thread must be gone before the runtime is.
        bus.kill();
        // done is valid only after start(), so tests that never started the task skip this wait.
        if (done.valid()) {
            ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        }
        // Undoes a test's locale change, such as to zh-CN, before the next test.
        set_current_locale("en");
    }

    // Must run before start() or Daemon so the portal already answers when the client looks for
    // it. Refusal cases with no scenario skip it.
    void start_portal(const Json& scenario) { portal = std::make_unique<PortalStandIn>(bus, scenario); }

    // keep_tx holds a copy of the sender, so the channel stays open after run_global_shortcuts
    // ends and actions_so_far() can still send markers. The completion handler drops the
    // exception_ptr and hands the Status to the promise.
    void start() {
        auto [tx, rx] = command_channel();
        keep_tx.emplace(tx);
        spawn_detached(rt.executor(), collect(std::move(rx), sink), "collect");
        // Held by shared_ptr because the completion handler outlives this call and is called after
        // start() returns.
        auto p = std::make_shared<std::promise<Status>>();
        done = p->get_future();
        asio::co_spawn(rt.executor(), run_global_shortcuts(std::move(tx)),
                       [p](std::exception_ptr, Status s) { p->set_value(std::move(s)); });
    }

    // On timeout, records a failure and returns a failed Status instead of blocking on get().
    // get() may be called only once on the future.
    Status result(std::chrono::milliseconds limit = 10s) {
        if (done.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "run_global_shortcuts did not end";
            return fail("still running");
        }
        return done.get();
    }

    // The first `n` queued actions, waiting for them.
    std::vector<Action> actions(size_t n, std::chrono::milliseconds limit = 10s) {
        // Drops the Speak markers injected by actions_so_far(), so n counts only actions sent by
        // run_global_shortcuts.
        auto real = [&] {
            std::vector<Action> out;
            for (auto& a : sink->actions)
                if (!std::holds_alternative<action::Speak>(a)) out.push_back(a);
            return out;
        };
        std::unique_lock l(sink->m);
        // On timeout, returns whatever arrived, so callers check the size themselves.
        sink->cv.wait_for(l, limit, [&] { return real().size() >= n; });
        return real();
    }
    // Everything queued so far: a marker sent now arrives after all of it.
    std::vector<Action> actions_so_far() {
        // markers counts every marker sent during the test. The wait below is satisfied only once
        // this latest marker has been collected, for example the count reaches 2 on the second
        // call.
        keep_tx->send(Action(action::Speak{}));
        ++markers;
        auto is_marker = [](const Action& a) { return std::holds_alternative<action::Speak>(a); };
        std::vector<Action> all = [&] {
            std::unique_lock l(sink->m);
            sink->cv.wait_for(l, 10s, [&] {
                return std::count_if(sink->actions.begin(), sink->actions.end(), is_marker) == markers;
            });
            return sink->actions;
        }();
        // Markers are removed before returning, so callers see only real actions.
        all.erase(std::remove_if(all.begin(), all.end(), is_marker), all.end());
        return all;
    }

    // Declared first, so it is destroyed after the runtime and portal. TearDown still kills it
    // early.
    PrivateBus bus;
    std::unique_ptr<PortalStandIn> portal;
    qwtest::DrainingRuntime rt{1};  // one worker: a task that blocked it would stall everything
    std::shared_ptr<Collected> sink = std::make_shared<Collected>();
    // Empty until start() creates the channel.
    std::optional<CommandSender> keep_tx;
    long markers = 0;
    std::future<Status> done;
};

// Bound entries as [id, trigger_description] pairs, in the portal's order.
Json bound_entries(std::vector<std::pair<std::string, std::string>> entries) {
    // Each pair becomes a two-element JSON array: {"ocr-translate", "Ctrl+Alt+O"} gives
    // ["ocr-translate", "Ctrl+Alt+O"].
    Json out = Json::array();
    for (auto& [id, trigger] : entries) out.push_back(Json::array({id, trigger}));
    return out;
}

// Session creation succeeds with default answers. The binding reports two of the three requested
// shortcuts, omitting translate-input. Their trigger texts carry leading blanks and commas, to
// exercise the trimming in bound_trigger_text.
const Json kTwoBound = {{"create_session", Json::object()},
                        {"bind", {{"shortcuts", bound_entries({{"translate-selection", ", Ctrl+Alt+E"},
                                                               {"ocr-translate", " \t,, ,Ctrl+Alt+O, "}})}}}};

TEST_F(HotkeysTest, BindsThroughThePortalAndReportsWhatItBound) {
    start_portal(kTwoBound);
    start();
    // The summary comes first, then the status.
    auto got = actions(2);
    ASSERT_EQ(got.size(), 2u) << portal->dump();
    auto* summary = std::get_if<action::HotkeySummary>(&got[0]);
    ASSERT_NE(summary, nullptr) << action_debug_text(got[0]);
    // " \t,, ,Ctrl+Alt+O, " loses its outer blanks to give ",, ,Ctrl+Alt+O,", then its leading
    // commas and spaces, leaving "Ctrl+Alt+O,".
    EXPECT_THAT(summary->shortcuts, ElementsAre(BoundShortcut{"translate-selection", "Ctrl+Alt+E"},
                                                BoundShortcut{"ocr-translate", "Ctrl+Alt+O,"}));
    auto* status = std::get_if<action::Status>(&got[1]);
    ASSERT_NE(status, nullptr) << action_debug_text(got[1]);
    EXPECT_EQ(status->text, "Hotkeys registered");

    // The portal saw the version read, then the session, then the binding.
    std::vector<std::string> members;
    // Only method-call records count here; bus-level records such as AddMatch are skipped.
    for (auto& r : portal->records())
        if (r.value("kind", "") == "call") members.push_back(r["member"]);
    EXPECT_THAT(members, ElementsAre("Get", "CreateSession", "BindShortcuts"));
    auto get = portal->calls("Get").at(0);
    EXPECT_EQ(get["interface"], "org.freedesktop.portal.GlobalShortcuts");
    EXPECT_EQ(get["property"], "version");

    auto create = portal->calls("CreateSession").at(0);
    EXPECT_EQ(create["signature"], "sv");
    // Exactly two options, the two tokens, and nothing else.
    ASSERT_EQ(create["options"].size(), 2u) << create.dump();
    std::string handle_token = create["options"]["handle_token"];
    std::string session_token = create["options"]["session_handle_token"];
    EXPECT_TRUE(std::regex_match(handle_token, kTokenForm)) << handle_token;
    EXPECT_TRUE(std::regex_match(session_token, kTokenForm)) << session_token;
    EXPECT_NE(handle_token, session_token);

    auto bind = portal->calls("BindShortcuts").at(0);
    // The session handle comes from the portal's default session path and is sent typed as an
    // object path ("o").
    EXPECT_EQ(bind["session_handle"], Json({{"o", "/org/freedesktop/portal/desktop/session/standin/0"}}));
    // All three shortcuts are requested, with descriptions and preferred triggers, even though the
    // portal reports only two as bound.
    EXPECT_EQ(bind["shortcuts"],
              Json::parse(R"([["translate-selection", {"description": "Translate selection", "preferred_trigger": "CTRL+ALT+e"}],
                               ["translate-input", {"description": "Translate input", "preferred_trigger": "CTRL+ALT+i"}],
                               ["ocr-translate", {"description": "Translate screenshot", "preferred_trigger": "CTRL+ALT+o"}]])"));
    EXPECT_EQ(bind["parent_window"], "");
    ASSERT_EQ(bind["options"].size(), 1u) << bind.dump();
    std::string bind_token = bind["options"]["handle_token"];
    EXPECT_TRUE(std::regex_match(bind_token, kTokenForm)) << bind_token;
    // Each request gets a fresh handle token, so the bind token must differ from the creation
    // token.
    EXPECT_NE(bind_token, handle_token);

    // Each Response was subscribed, from the portal's own name on its request path, before the
    // call that makes it; Activated only after the binding.
    ASSERT_TRUE(portal->wait_activated_subscription());
    auto records = portal->records();
    // Returns the index of the first matching record, or -1 when none matches; the ASSERT_GE
    // checks below catch the -1 case.
    auto index_of = [&](const std::function<bool(const Json&)>& pred) {
        for (size_t i = 0; i < records.size(); ++i)
            if (pred(records[i])) return static_cast<long>(i);
        return -1L;
    };
    auto bus_call = [&](const char* member) {
        return index_of([&](const Json& r) { return r.value("kind", "") == "bus" && r.value("member", "") == member; });
    };
    // A rule counts only if it names the request path, the Response member, and the portal's
    // unique owner as sender.
    auto response_match = [&](const std::string& path) {
        return index_of([&](const Json& r) {
            if (r.value("kind", "") != "bus" || r.value("member", "") != "AddMatch") return false;
            std::string rule = r["rule"];
            return rule.find("path='" + path + "'") != std::string::npos &&
                   rule.find("member='Response'") != std::string::npos &&
                   rule.find("sender='" + portal->owner() + "'") != std::string::npos;
        });
    };
    // The first AddMatch for Activated, whatever its other terms.
    long activated_match = index_of([](const Json& r) {
        return r.value("kind", "") == "bus" && r.value("member", "") == "AddMatch" &&
               r.value("rule", "").find("member='Activated'") != std::string::npos;
    });
    long create_match = response_match(create["request_path"]);
    long bind_match = response_match(bind["request_path"]);
    ASSERT_GE(create_match, 0);
    ASSERT_GE(bind_match, 0);
    EXPECT_LT(create_match, bus_call("CreateSession"));
    EXPECT_LT(bind_match, bus_call("BindShortcuts"));
    EXPECT_GT(activated_match, bus_call("BindShortcuts"));

    // The marker round-trip shows nothing beyond the summary and status was queued.
    EXPECT_THAT(debug_texts(actions_so_far()), ElementsAre(testing::StartsWith("HotkeySummary"), "Status(\"Hotkeys registered\")"));
}

TEST_F(HotkeysTest, ActivationsBecomeActionsInOrderAndOthersAreSkipped) {
    start_portal(kTwoBound);
    start();
    // Summary and status arrive first, before any activation is emitted.
    ASSERT_EQ(actions(2).size(), 2u);
    ASSERT_TRUE(portal->wait_activated_subscription());
    portal->emit_activated("ocr-translate");
    portal->emit_activated("translate-input");
    portal->emit_activated("translate-selection");
    portal->emit_activated("Translate-Selection");  // another id: letter case counts
    portal->emit_activated("something-else");
    portal->emit_activated_malformed("ocr-translate");  // body is not (o, s, t, a{sv})
    portal->emit_activated("translate-input");
    // 2 startup actions + 4 activations = 6. Only the three known ids produce actions, with
    // translate-input counted twice. The case-changed id, the unknown id and the malformed body
    // produce nothing.
    auto got = actions(6);
    ASSERT_EQ(got.size(), 6u);
    // Skips the summary and status to compare only the activation actions.
    EXPECT_THAT(debug_texts(std::vector<Action>(got.begin() + 2, got.end())),
                ElementsAre("Ocr", "Input", "Selection", "Input"));
    // The marker confirms no late seventh action is on its way.
    EXPECT_EQ(actions_so_far().size(), 6u);
    // wait_for(0s) checks the state without waiting.
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout) << "the task must keep listening";
}

TEST_F(HotkeysTest, SessionHandleReportedAsStringIsUsed) {
    // The portal answers with session_handle as a plain string rather than an object path.
    // BindShortcuts must still receive that path typed as "o".
    start_portal({{"create_session", {{"session_handle", "string"}, {"session_path", "/org/freedesktop/portal/desktop/session/s/str1"}}},
                  {"bind", {{"shortcuts", Json::array()}}}});
    start();
    auto got = actions(2);
    ASSERT_EQ(got.size(), 2u);
    // An empty binding still reports an (empty) summary, then the status.
    EXPECT_THAT(debug_texts(got), ElementsAre("HotkeySummary([])", "Status(\"Hotkeys registered\")"));
    EXPECT_EQ(portal->calls("BindShortcuts").at(0)["session_handle"],
              Json({{"o", "/org/freedesktop/portal/desktop/session/s/str1"}}));
}

TEST_F(HotkeysTest, DescriptionsAndStatusFollowTheInterfaceLanguage) {
    set_current_locale("zh-CN");
    start_portal(kTwoBound);
    start();
    auto got = actions(2);
    ASSERT_EQ(got.size(), 2u);
    // The status text must come from the zh-CN locale chosen before start().
    EXPECT_EQ(std::get<action::Status>(got[1]).text, "快捷键已注册");
    std::vector<std::string> descriptions;
    Json bind = portal->calls("BindShortcuts").at(0);
    // entry[1] is the options dictionary of each [id, options] pair.
    for (auto& entry : bind["shortcuts"]) descriptions.push_back(entry[1]["description"]);
    EXPECT_THAT(descriptions, ElementsAre("划词翻译", "输入翻译", "截图翻译"));
}

TEST_F(HotkeysTest, ResponseFromAnotherConnectionIsIgnored) {
    // A forged success with another session, and a forged refusal of the binding, each sent
    // on the request path (broadcast and straight to the client) before the portal answers.
    start_portal({{"create_session", {{"forge", {{"response", 0}, {"session_path", "/forged/session"}}}}},
                  {"bind", {{"shortcuts", bound_entries({{"translate-input", "Ctrl+Alt+I"}})}, {"forge", {{"response", 1}}}}}});
    // The genuine answers must win. The summary shows the portal's real binding, and the session
    // used is the portal's own, not /forged/session.
    start();
    auto got = actions(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_THAT(debug_texts(got),
                ElementsAre(R"(HotkeySummary([("translate-input", "Ctrl+Alt+I")]))", "Status(\"Hotkeys registered\")"));
    EXPECT_EQ(portal->calls("BindShortcuts").at(0)["session_handle"],
              Json({{"o", "/org/freedesktop/portal/desktop/session/standin/0"}}));
}

TEST_F(HotkeysTest, WaitingForTheUserDoesNotHoldTheRuntime) {
    // With hold set, the portal withholds the BindShortcuts response until release().
    start_portal({{"create_session", Json::object()}, {"bind", {{"shortcuts", Json::array()}, {"hold", true}}}});
    start();
    // wait_for returns the matching record, or null on timeout.
    ASSERT_FALSE(portal->wait_for([](const Json& r) { return r.value("member", "") == "BindShortcuts"; }).is_null());
    // The only worker is free while the binding waits.
    std::promise<void> slept;
    // The sleeper can finish only if the single worker thread is not blocked waiting for the held
    // response.
    spawn_detached(
        rt.executor(),
        [](std::promise<void>* p) -> Task<void> {
            co_await sleep_for(20ms);
            p->set_value();
        }(&slept),
        "sleeper");
    EXPECT_EQ(slept.get_future().wait_for(5s), std::future_status::ready);
    // Nothing may be queued while the binding is still unanswered.
    EXPECT_TRUE(actions_so_far().empty());
    // Once released, the summary and status follow.
    portal->release();
    EXPECT_EQ(actions(2).size(), 2u);
}

// Losing the bus after a successful binding ends run_global_shortcuts with an ok Status.
TEST_F(HotkeysTest, BusGoingAwayWhileListeningEndsWithoutFailure) {
    start_portal(kTwoBound);
    start();
    ASSERT_EQ(actions(2).size(), 2u);
    ASSERT_TRUE(portal->wait_activated_subscription());
    bus.kill();
    Status r = result();
    // error() is read only when r is not ok.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
}

// The real daemon on the private bus: its log lines, and that it runs on after a refusal and
// after the bus is gone.
class Daemon {
public:
    // Runs quillwing under setpriv --pdeathsig KILL, so it gets SIGKILL if the parent dies. It
    // gets the sandbox environment plus the private bus address. QUILLWING_LOG, WAYLAND_DISPLAY
    // and DISPLAY are removed from what it inherits. stdout is piped to a reader thread and stderr
    // is discarded.
    Daemon(const qwtest::Sandbox& sb, const std::string& bus_address) {
        SpawnOptions o;
        o.argv = {"setpriv", "--pdeathsig", "KILL", "--", qwtest::bin_path("quillwing").string()};
        o.env_set = sb.env;
        o.env_set.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus_address);
        o.env_unset = {"QUILLWING_LOG", "WAYLAND_DISPLAY", "DISPLAY"};
        o.pipe_stdout = true;
        o.null_stderr = true;
        auto c = spawn(o);
        // A failed spawn is thrown as a runtime_error, which ends the test.
        if (!c) throw std::runtime_error(c.error().display());
        child_ = std::move(*c);
        // Appends each chunk of stdout under m_ and wakes waiters. It stops at end of file (0) or
        // on a read error (negative).
        reader_ = std::thread([this] {
            char buf[4096];
            for (;;) {
                ssize_t n = ::read(child_.stdout_fd().get(), buf, sizeof buf);
                if (n <= 0) return;
                std::lock_guard l(m_);
                out_.append(buf, static_cast<size_t>(n));
                cv_.notify_all();
            }
        });
    }
    // Killing and reaping the child first lets the reader's read reach end of file, so join
    // returns.
    ~Daemon() {
        child_.kill(SIGKILL);
        child_.wait();
        reader_.join();
    }
    // Searches all output gathered so far, so a line logged before the call matches at once.
    // Returns false on timeout.
    bool wait_log(const std::string& text, std::chrono::milliseconds limit = 10s) {
        std::unique_lock l(m_);
        return cv_.wait_for(l, limit, [&] { return out_.find(text) != std::string::npos; });
    }
    std::string log() {
        std::lock_guard l(m_);
        return out_;
    }
    // try_wait yields a value once the child has exited.
    bool running() { return !child_.try_wait().has_value(); }

private:
    Child child_;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::string out_;
};

// Each refusal: the outermost error text, and nothing queued.
struct RefusalCase {
    // Used as the test-name suffix and by PrintTo.
    const char* name;
    std::optional<Json> scenario;  // none: no portal on the bus
    // Expected outermost error text of the failing step.
    const char* outer;
    // When set, the bus is killed once BindShortcuts has been seen, before the portal answers.
    bool kill_bus_while_binding = false;
};

// Makes gtest print only the case name for a parameter.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class HotkeysRefusalTest : public HotkeysTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(HotkeysRefusalTest, FailsWithTheStepsTextAndQueuesNothing) {
    const RefusalCase& c = GetParam();
    if (c.scenario) start_portal(*c.scenario);
    start();
    if (c.kill_bus_while_binding) {
        // Only BusGoneBeforeBindAnswer sets kill_bus_while_binding, and it supplies a scenario, so
        // portal is set here.
        ASSERT_FALSE(portal->wait_for([](const Json& r) { return r.value("member", "") == "BindShortcuts"; }).is_null());
        bus.kill();
    }
    Status r = result();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().outer(), c.outer) << r.error().display();
    // At least two messages: the step's text wrapped around the portal client's own error.
    EXPECT_GE(r.error().messages().size(), 2u) << "the portal client's own error is kept: " << r.error().display();
    if (!c.kill_bus_while_binding) {
        EXPECT_TRUE(actions_so_far().empty());
    }
}

// The same refusals in the real daemon: one WARN line with the step's text, and the daemon
// runs on.
TEST_P(HotkeysRefusalTest, DaemonLogsTheRefusalAndRunsOn) {
    const RefusalCase& c = GetParam();
    if (c.scenario) start_portal(*c.scenario);
    qwtest::Sandbox sb;
    Daemon d(sb, bus.address());
    if (c.kill_bus_while_binding) {
        ASSERT_FALSE(portal->wait_for([](const Json& r) { return r.value("member", "") == "BindShortcuts"; }).is_null());
        bus.kill();
    }
    // The exact line, ending in the outer text and a newline, so nothing may follow the outer text
    // on that line.
    EXPECT_TRUE(d.wait_log(std::string("WARN quillwing::engine: 全局快捷键注册失败 error=") + c.outer + "\n")) << d.log();
    // A pause before checking shows the daemon did not exit soon after the refusal.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(d.running()) << d.log();
}

// Each case makes one step fail. interface false hides the GlobalShortcuts interface. Response 1
// and 2 on the binding are refusals. Response 3 is treated like a failed call, not a refusal.
INSTANTIATE_TEST_SUITE_P(
    Steps, HotkeysRefusalTest,
    testing::Values(
        RefusalCase{"NoPortal", std::nullopt, "GlobalShortcuts portal 不可用"},
        RefusalCase{"NoGlobalShortcutsInterface", Json{{"interface", false}}, "GlobalShortcuts portal 不可用"},
        RefusalCase{"CreateSessionCallFails",
                    Json{{"create_session", {{"error", "org.freedesktop.portal.Error.Failed"}}}},
                    "创建快捷键会话失败"},
        RefusalCase{"CreateSessionCancelled", Json{{"create_session", {{"response", 1}}}}, "创建快捷键会话失败"},
        RefusalCase{"CreateSessionOtherFailure", Json{{"create_session", {{"response", 2}}}}, "创建快捷键会话失败"},
        RefusalCase{"NoSessionHandle", Json{{"create_session", {{"session_handle", "none"}}}}, "创建快捷键会话失败"},
        RefusalCase{"SessionHandleNotAPath", Json{{"create_session", {{"session_handle", "invalid"}}}},
                    "创建快捷键会话失败"},
        RefusalCase{"BindCallFails", Json{{"bind", {{"error", "org.freedesktop.portal.Error.Failed"}}}},
                    "调用 BindShortcuts 失败"},
        RefusalCase{"BindUnknownResponseCode", Json{{"bind", {{"response", 3}, {"shortcuts", Json::array()}}}},
                    "调用 BindShortcuts 失败"},
        RefusalCase{"BindWithoutShortcuts", Json{{"bind", {{"shortcuts", nullptr}}}}, "调用 BindShortcuts 失败"},
        RefusalCase{"BusGoneBeforeBindAnswer", Json{{"bind", {{"hold", true}}}}, "调用 BindShortcuts 失败", true},
        RefusalCase{"UserDeclined", Json{{"bind", {{"response", 1}, {"shortcuts", Json::array()}}}},
                    "快捷键绑定被拒绝"},
        RefusalCase{"PortalFailed", Json{{"bind", {{"response", 2}}}}, "快捷键绑定被拒绝"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// Unicode white space is trimmed from both ends first, then leading commas and U+0020 are
// stripped. For example, ", , " trims to ", ," and then strips to "".
TEST(BoundTriggerText, TrimsBlanksThenLeadingSeparators) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {", Ctrl+Alt+E", "Ctrl+Alt+E"},
        {"  Ctrl+Alt+E  ", "Ctrl+Alt+E"},
        {" ,, , ,Ctrl+Alt+E,", "Ctrl+Alt+E,"},       // a comma at the end stays
        {"Ctrl+Alt+E, Ctrl+Alt+F", "Ctrl+Alt+E, Ctrl+Alt+F"},
        {"\u3000\t,Meta+X\n", "Meta+X"},            // Unicode white space first, then the separators
        {",\tCtrl+X", "\tCtrl+X"},                  // only commas and U+0020 are separators
        {", , ", ""},
        {"", ""},
    };
    // The message quotes the input so blanks in it are visible.
    for (const auto& c : cases) EXPECT_EQ(bound_trigger_text(c.in), c.out) << '"' << c.in << '"';
}

// The engine's handling of the two queued actions puts the summary into its state.
TEST_F(HotkeysTest, EngineStoresTheSummaryAndStatus) {
    start_portal(kTwoBound);
    start();
    auto got = actions(2);
    ASSERT_EQ(got.size(), 2u);
    // A fresh state, so the values checked below come only from these two actions.
    auto state = std::make_shared<EngineState>();
    for (auto& a : got) {
        std::promise<void> ran;
        // command_task runs on the same runtime for each action in order, each with a fresh
        // PopupHost.
        asio::co_spawn(rt.executor(), command_task(EngineCommand(a), std::make_shared<PopupHost>(), state),
                       [&](std::exception_ptr) { ran.set_value(); });
        // Waiting here keeps ran, which the handler captures by reference, alive until the handler
        // has run.
        ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    }
    EXPECT_EQ(read_shared_string(state->status_text), "Hotkeys registered");
    std::lock_guard l(state->bound_shortcuts.m);
    EXPECT_THAT(state->bound_shortcuts.value, ElementsAre(BoundShortcut{"translate-selection", "Ctrl+Alt+E"},
                                                          BoundShortcut{"ocr-translate", "Ctrl+Alt+O,"}));
}

TEST_F(HotkeysTest, DaemonLogsARefusalAndRunsOn) {
    // Only the binding is scripted; it is declined with response 1.
    start_portal({{"bind", {{"response", 1}, {"shortcuts", Json::array()}}}});
    qwtest::Sandbox sb;
    Daemon d(sb, bus.address());
    // This INFO line is logged before the binding, while the portal may still be asking the user.
    EXPECT_TRUE(d.wait_log("INFO quillwing::hotkeys: 正在注册全局快捷键（KDE 可能弹出确认窗口）")) << d.log();
    EXPECT_TRUE(d.wait_log("WARN quillwing::engine: 全局快捷键注册失败 error=快捷键绑定被拒绝\n")) << d.log();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(d.running()) << d.log();
}

// The daemon logs each bound entry with its raw, untrimmed trigger text. It names the action for a
// known activation and warns about an unknown id. After the bus goes away, it logs no registration
// failure and keeps running.
TEST_F(HotkeysTest, DaemonLogsBindingAndActivationsAndOutlivesTheBus) {
    start_portal(kTwoBound);
    qwtest::Sandbox sb;
    Daemon d(sb, bus.address());
    EXPECT_TRUE(d.wait_log("INFO quillwing::hotkeys: 已注册快捷键 id=translate-selection trigger=, Ctrl+Alt+E\n")) << d.log();
    EXPECT_TRUE(d.wait_log("INFO quillwing::hotkeys: 已注册快捷键 id=ocr-translate trigger= \t,, ,Ctrl+Alt+O, \n")) << d.log();
    ASSERT_TRUE(portal->wait_activated_subscription());
    portal->emit_activated("ocr-translate");
    portal->emit_activated("Translate-Selection");
    EXPECT_TRUE(d.wait_log("INFO quillwing::hotkeys: 快捷键触发 action=Ocr\n")) << d.log();
    EXPECT_TRUE(d.wait_log("WARN quillwing::hotkeys: 收到未知快捷键事件 other=Translate-Selection\n")) << d.log();
    bus.kill();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(d.running()) << d.log();
    // Losing the bus after a successful binding must not be reported as a registration failure.
    EXPECT_EQ(d.log().find("全局快捷键注册失败"), std::string::npos) << d.log();
}

}  // namespace
