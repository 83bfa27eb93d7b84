// The popup module driven in-process on Qt's offscreen platform: field application, the
// dismiss grace, the close request, the idle timer and the action client's request line.
#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "popup/popup.hpp"
#include "popup/action_client.hpp"
#include "support/line_recorder.hpp"
#include "support/test_support.hpp"

// Qt's D-Bus and platform layers keep a few allocations for the process's life.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\nleak:libfontconfig.so\n"; }

namespace {

using namespace qw::popup;
using namespace std::chrono_literals;

// One QGuiApplication for the whole test program, on the offscreen platform.
class QtEnvironment : public ::testing::Environment {
public:
    // The platform must be set before the application is constructed, because Qt chooses it then.
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app_ = std::make_unique<QGuiApplication>(argc_, argv_);
        // Keeps a hidden or closed popup window from ending the event loop, which
        // IdleTimeoutEndsTheEventLoopWithStatusZero relies on.
        QGuiApplication::setQuitOnLastWindowClosed(false);
    }
    void TearDown() override {
        // The shared idle timer is released while the application object still exists.
        release_idle_timer();
        app_.reset();
    }

private:
    // QGuiApplication keeps references to argc and argv, so they live as members for as long as
    // app_ does.
    int argc_ = 1;
    char name_[16] = "popup-test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QGuiApplication> app_;
};
// gtest takes ownership of the environment and runs SetUp once before all tests.
[[maybe_unused]] const auto* const qt_env = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

using qwtest::LineRecorder;

class PopupModule : public ::testing::Test {
protected:
    // Applies the sandbox first so the action client's socket path points into it. Then it builds
    // a fresh window, wires its signals to a new shared state and wraps the window in the handle
    // that commands act through.
    void SetUp() override {
        sandbox_.apply_to_process();
        auto created = create_popup_window();
        ASSERT_TRUE(created.ok()) << created.error().display();
        popup_ = std::move(created).value();
        state_ = std::make_shared<PopupState>();
        wire_callbacks(*popup_.window, state_);
        handle_ = PopupHandle(popup_.window.get());
    }
    // idle_timer() returns the same timer in every test; stopping it keeps one test's hide from
    // reaching into the next.
    void TearDown() override { idle_timer()->stop(); }

    // Parses one command line and dispatches it as if it had come from the daemon.
    void command(const std::string& line) { handle_popup_command(qw::Json::parse(line), handle_, *state_); }
    QVariant prop(const char* name) const { return popup_.window->property(name); }

    qwtest::Sandbox sandbox_;
    PopupWindow popup_;
    std::shared_ptr<PopupState> state_;
    PopupHandle handle_;
};

TEST_F(PopupModule, StartsWithTheDocumentedDefaults) {
    EXPECT_EQ(prop("busy_text").toString().toStdString(), "Translating…");
    EXPECT_EQ(prop("copy_label").toString(), "Copy");
    EXPECT_EQ(prop("replace_label").toString(), "Replace");
    EXPECT_EQ(prop("speak_label").toString(), "Speak");
    EXPECT_EQ(prop("favorite_label").toString(), "Save");
    // 420 is the height before any popup_height field arrives.
    EXPECT_EQ(prop("popup_height").toDouble(), 420.0);
    EXPECT_FALSE(prop("busy").toBool());
    EXPECT_FALSE(prop("error").toBool());
    EXPECT_FALSE(prop("favorited").toBool());
    EXPECT_EQ(prop("source_text").toString(), "");
    EXPECT_FALSE(popup_.window->isVisible());
    EXPECT_EQ(popup_.window->title(), "Quillwing");
    EXPECT_TRUE(popup_.window->flags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(popup_.window->flags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(popup_.window->minimumWidth(), 640);
    EXPECT_EQ(popup_.window->maximumWidth(), 640);
}

// Every case uses a new window, so fields set by one case cannot mask another's default.
TEST_F(PopupModule, AppliesOnlyKnownFieldsOfTheRightType) {
    struct Case {
        const char* fields;
        const char* property;
        QVariant expected;
    };
    const Case cases[] = {
        {R"({"source_lang_name":"English"})", "source_lang_name", QString("English")},
        {R"({"result_text":"你好\n世界"})", "result_text", QString::fromUtf8("你好\n世界")},
        {R"({"busy":true})", "busy", true},
        {R"({"busy":"true"})", "busy", false},            // a text is not a boolean
        {R"({"favorited":1})", "favorited", false},        // nor is a number
        {R"({"status_text":5})", "status_text", QString("")},
        {R"({"copy_label":null})", "copy_label", QString("Copy")},
        {R"({"popup_height":316})", "popup_height", 316.0},
        {R"({"popup_height":316.0})", "popup_height", 316.0},
        {R"({"popup_height":236.7})", "popup_height", static_cast<double>(236.7f)},  // 32-bit float
        {R"({"popup_height":"316"})", "popup_height", 420.0},
        {R"({"popup_height":0})", "popup_height", 420.0},   // not positive: ignored
        {R"({"popup_height":-20.5})", "popup_height", 420.0},
        {R"({"popup_height":1e39})", "popup_height", 420.0},  // infinite as a 32-bit float
        {R"({"unknown":1,"error":true})", "error", true},
        {R"(["busy",true])", "busy", false},                   // fields that are not an object
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        auto created = create_popup_window();
        ASSERT_TRUE(created.ok());
        apply_fields(*created->window, qw::Json::parse(c.fields));
        EXPECT_EQ(created->window->property(c.property), c.expected);
    }
}

TEST_F(PopupModule, FieldAccessorsTakeOnlyTheirJsonType) {
    auto f = qw::Json::parse(R"({"s":"x","b":false,"n":1})");
    // Each accessor returns nullopt on a missing key, a value of another JSON type, or a
    // non-object input.
    EXPECT_EQ(field_str(f, "s"), "x");
    EXPECT_EQ(field_str(f, "b"), std::nullopt);
    EXPECT_EQ(field_bool(f, "b"), false);
    EXPECT_EQ(field_bool(f, "n"), std::nullopt);
    EXPECT_EQ(field_str(f, "missing"), std::nullopt);
    EXPECT_EQ(field_str(qw::Json("s"), "s"), std::nullopt);
}

TEST_F(PopupModule, KindsAreExactAndUpdateNeverShows) {
    // Kinds are matched case-sensitively. A "Show", a missing kind or a non-object line changes
    // neither visibility nor fields.
    command(R"({"kind":"Show","fields":{"status_text":"a"}})");
    command(R"({"fields":{"status_text":"b"}})");
    command(R"(["show"])");
    EXPECT_FALSE(popup_.window->isVisible());
    EXPECT_EQ(prop("status_text").toString(), "");
    // An update stores fields, including the height, without showing the window.
    command(R"({"kind":"update","fields":{"status_text":"prepared","popup_height":300}})");
    EXPECT_FALSE(popup_.window->isVisible());
    EXPECT_FALSE(state_->visible);
    EXPECT_EQ(prop("status_text").toString(), "prepared");
    command(R"({"kind":"show"})");  // no fields: shows what is set
    EXPECT_TRUE(popup_.window->isVisible());
    EXPECT_TRUE(state_->visible);
    // A show without fields uses what was set earlier, here the height 300.
    EXPECT_EQ(popup_.window->height(), 300);
    command(R"({"kind":"update","fields":{"popup_height":500.0}})");
    EXPECT_EQ(popup_.window->height(), 500);  // follows at once while shown
}

TEST_F(PopupModule, DismissIsDroppedWithinTheGraceAndReportsCloseAfterIt) {
    LineRecorder daemon(sandbox_.socket());
    command(R"({"kind":"show"})");
    // A dismiss right after a show falls inside the grace. It is dropped: the window stays, the
    // idle timer stays off, and no action line is sent.
    dismiss_popup(handle_, *state_);
    EXPECT_TRUE(state_->visible);
    EXPECT_TRUE(popup_.window->isVisible());
    EXPECT_FALSE(idle_timer()->isActive());

    // 300 ms outlasts the grace, so this dismiss hides the window, starts the idle timer and
    // reports "close".
    std::this_thread::sleep_for(300ms);
    dismiss_popup(handle_, *state_);
    EXPECT_FALSE(state_->visible);
    EXPECT_FALSE(popup_.window->isVisible());
    EXPECT_TRUE(idle_timer()->isActive());
    EXPECT_EQ(daemon.wait_for(1), (std::vector<std::string>{R"({"cmd":"popup_action","id":1,"payload":{"action":"close"}})"}));

    // Hidden: a further dismiss does nothing and reports nothing.
    dismiss_popup(handle_, *state_);
    // Gives a stray second line time to arrive before the count is checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(daemon.lines().size(), 1u);
}

TEST_F(PopupModule, SignalsReportTheirActionsAndReplaceHidesFirst) {
    LineRecorder daemon(sandbox_.socket());
    command(R"({"kind":"show"})");
    size_t n = 0;
    for (const char* sig : {"copy_clicked", "speak_clicked", "favorite_clicked", "swap_clicked"}) {
        QMetaObject::invokeMethod(popup_.window.get(), sig);
        // Waits for each line before sending the next signal, so every action is seen.
        ASSERT_EQ(daemon.wait_for(++n).size(), n) << sig;
    }
    auto lines = daemon.wait_for(4);
    // Sorted so the check does not depend on the order the recorder received the lines in. Each
    // line carries id 1.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         R"({"cmd":"popup_action","id":1,"payload":{"action":"copy"}})",
                         R"({"cmd":"popup_action","id":1,"payload":{"action":"favorite"}})",
                         R"({"cmd":"popup_action","id":1,"payload":{"action":"speak"}})",
                         R"({"cmd":"popup_action","id":1,"payload":{"action":"swap"}})"}));
    EXPECT_TRUE(popup_.window->isVisible());

    // Within the grace still: replace hides at once.
    command(R"({"kind":"show"})");
    // Unlike a dismiss, replace hides at once even within the grace, and it starts the idle timer.
    QMetaObject::invokeMethod(popup_.window.get(), "replace_clicked");
    EXPECT_FALSE(popup_.window->isVisible());
    EXPECT_FALSE(state_->visible);
    EXPECT_TRUE(idle_timer()->isActive());
    EXPECT_EQ(daemon.wait_for(5).back(), R"({"cmd":"popup_action","id":1,"payload":{"action":"replace"}})");
}

TEST_F(PopupModule, CloseRequestHidesTheWindowWithoutDestroyingIt) {
    LineRecorder daemon(sandbox_.socket());
    // Within the grace the request is dropped and the window stays, as the popup counts it.
    command(R"({"kind":"show"})");
    // A close event within the grace is dropped like a dismiss.
    QCloseEvent early;
    QCoreApplication::sendEvent(popup_.window.get(), &early);
    EXPECT_TRUE(popup_.window->isVisible());
    EXPECT_TRUE(state_->visible);
    EXPECT_FALSE(idle_timer()->isActive());

    command(R"({"kind":"show"})");
    std::this_thread::sleep_for(300ms);
    QCloseEvent late;
    QCoreApplication::sendEvent(popup_.window.get(), &late);
    EXPECT_FALSE(popup_.window->isVisible());
    EXPECT_FALSE(state_->visible);
    // After the grace the close event hides the window and reports "close", but the window object
    // stays alive for later shows.
    EXPECT_EQ(daemon.wait_for(1), (std::vector<std::string>{R"({"cmd":"popup_action","id":1,"payload":{"action":"close"}})"}));

    // The window survives and shows again.
    ASSERT_FALSE(handle_.isNull());
    command(R"({"kind":"show","fields":{"status_text":"again"}})");
    EXPECT_TRUE(popup_.window->isVisible());
}

TEST_F(PopupModule, IdleTimerRunsOnlyWhileHidden) {
    QTimer* t = idle_timer();
    // The timer stays off until the first hide, so an instance that was never shown does not exit
    // on idleness.
    EXPECT_FALSE(t->isActive());  // waiting: no idle exit before a first hide
    command(R"({"kind":"hide"})");  // a hide before any show starts it too
    ASSERT_TRUE(t->isActive());
    EXPECT_TRUE(t->isSingleShot());
    // One shot of 45 s, precise, so remainingTime below tracks the wall clock closely.
    EXPECT_EQ(t->interval(), 45'000);
    EXPECT_EQ(t->timerType(), Qt::PreciseTimer);

    command(R"({"kind":"show"})");
    // A show stops the countdown.
    EXPECT_FALSE(t->isActive());
    command(R"({"kind":"hide"})");
    EXPECT_TRUE(t->isActive());

    // A second hide while hidden counts the 45 s from now again.
    std::this_thread::sleep_for(1500ms);
    // After 1.5 s at most 44 s remain; a fresh hide restarts it from 45 s, so more than 44.5 s
    // remain.
    EXPECT_LE(t->remainingTime(), 44'000);
    command(R"({"kind":"hide"})");
    EXPECT_GT(t->remainingTime(), 44'500);
}

TEST_F(PopupModule, IdleTimeoutEndsTheEventLoopWithStatusZero) {
    // Queued with a zero delay so the timeout handler runs inside exec() below.
    QTimer::singleShot(0, [] { on_idle_timeout(); });
    QTimer guard;
    guard.setSingleShot(true);
    // The guard makes a handler that never exits fail with 7 instead of hanging the test.
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    guard.start(5000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
}

TEST(PopupActionClient, SendsOneExactLineAndReturnsWhenTheDaemonCloses) {
    qwtest::Sandbox sb;
    sb.apply_to_process();
    LineRecorder daemon(sb.socket());
    auto start = std::chrono::steady_clock::now();
    send_popup_action("favorite");
    // The client returns as soon as the daemon closes, well under its 10 s reply wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(daemon.lines(), (std::vector<std::string>{R"({"cmd":"popup_action","id":1,"payload":{"action":"favorite"}})"}));
}

TEST(PopupActionClient, GivesUpTenSecondsAfterTheLastReplyBytes) {
    qwtest::Sandbox sb;
    sb.apply_to_process();
    // keep_open leaves the daemon connected and silent, so the client must give up on its own:
    // between 9.5 s and 15 s.
    LineRecorder daemon(sb.socket(), /*keep_open=*/true);
    auto start = std::chrono::steady_clock::now();
    send_popup_action("swap");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 9500ms);
    EXPECT_LT(took, 15s);
    EXPECT_EQ(daemon.lines().size(), 1u);
}

TEST(PopupActionClient, IsSilentWithoutADaemon) {
    qwtest::Sandbox sb;
    sb.apply_to_process();
    auto start = std::chrono::steady_clock::now();
    // Without a socket file the client returns within 1 s and reports nothing.
    send_popup_action("copy");  // no socket file
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(PopupActionClient, EmptyRuntimeDirMeansTheBareNameInTheWorkingDirectory) {
    qwtest::TempDir dir;
    auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path);
    ::setenv("XDG_RUNTIME_DIR", "", 1);
    {
        // The recorder is scoped so it closes before the working directory is restored.
        LineRecorder daemon("quillwing.sock");
        send_popup_action("speak");
        EXPECT_EQ(daemon.lines().size(), 1u);
    }
    std::filesystem::current_path(old_cwd);
}

}  // namespace
